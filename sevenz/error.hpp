// The 7z container's error type, shared by every module of the container.
//
// A tagged value; `to_string()` gives its text form, the variant name followed by its payload, e.g.
// `Other("Quillnote metadata budget exceeded")`, `UnsupportedVersion { major: 1, minor: 0 }`,
// `BadTerminatedHeader(5)`, `MaxMemLimited { max_kb: 98304, actaul_kb: 131240 }`.
// An I/O error inside (`Io`, `FileOpen`, `MaybeBadPassword`) shows as
// `Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace aw::sevenz {

struct Error {
    enum class Kind : std::uint8_t {
        BadSignature,
        UnsupportedVersion,
        ChecksumVerificationFailed,
        NextHeaderCrcMismatch,
        Io,
        FileOpen,
        Other,
        BadTerminatedStreamsInfo,
        BadTerminatedUnpackInfo,
        BadTerminatedPackInfo,
        BadTerminatedSubStreamsInfo,
        BadTerminatedHeader,
        ExternalUnsupported,
        UnsupportedCompressionMethod,
        MaxMemLimited,
        PasswordRequired,
        Unsupported,
        MaybeBadPassword,
        FileNotFound,
    };

    Kind kind = Kind::Other;
    std::array<std::uint8_t, 6> signature{};  // BadSignature
    std::uint8_t major = 0, minor = 0;        // UnsupportedVersion
    std::uint8_t byte = 0;                    // BadTerminated{StreamsInfo,PackInfo,Header}
    IoError io;                               // Io, FileOpen, MaybeBadPassword
    std::string text;                         // Io/FileOpen context or path; Other, Unsupported,
                                              // UnsupportedCompressionMethod text
    std::uint64_t max_kb = 0, actual_kb = 0;  // MaxMemLimited

    Error() = default;
    // An I/O error of a layer below, carried as this container's Io error with the cause inside (and no
    // context); so an I/O failure propagates into an Error result through the usual AW_TRY.
    Error(IoError e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT(google-explicit-constructor)

    static Error of(Kind k) {
        Error e;
        e.kind = k;
        return e;
    }
    static Error other(std::string t) {
        Error e = of(Kind::Other);
        e.text = std::move(t);
        return e;
    }
    static Error unsupported(std::string t) {
        Error e = of(Kind::Unsupported);
        e.text = std::move(t);
        return e;
    }
    static Error unsupported_method(std::string t) {
        Error e = of(Kind::UnsupportedCompressionMethod);
        e.text = std::move(t);
        return e;
    }
    static Error io_error(IoError io, std::string context = {}) {
        Error e = of(Kind::Io);
        e.io = std::move(io);
        e.text = std::move(context);
        return e;
    }
    static Error maybe_bad_password_of(IoError io) {
        Error e = of(Kind::MaybeBadPassword);
        e.io = std::move(io);
        return e;
    }
    static Error bad_signature(const std::array<std::uint8_t, 6>& sig) {
        Error e = of(Kind::BadSignature);
        e.signature = sig;
        return e;
    }
    static Error unsupported_version(std::uint8_t major, std::uint8_t minor) {
        Error e = of(Kind::UnsupportedVersion);
        e.major = major;
        e.minor = minor;
        return e;
    }
    static Error bad_terminated(Kind k, std::uint8_t b) {
        Error e = of(k);
        e.byte = b;
        return e;
    }
    static Error max_mem_limited(std::uint64_t max_kb, std::uint64_t actual_kb) {
        Error e = of(Kind::MaxMemLimited);
        e.max_kb = max_kb;
        e.actual_kb = actual_kb;
        return e;
    }

    std::string to_string() const;
};

// The text form of an I/O error inside a 7z Error: `Custom { kind: K, error: "message" }`.
std::string io_error_debug(const IoError& io);

// `MaybeBadPassword(io)` when a non-empty password was supplied, else `Io(io, "")`.
Error bad_password(IoError io, bool has_password);
// Turns an `Io` error with an empty context into `MaybeBadPassword` under the same condition; every
// other error passes through.
Error maybe_bad_password(Error e, bool has_password);

// An I/O error that carries a 7z Error as its typed cause (kind Other), for errors that must travel
// through a byte stream. `error_from_io` unwraps such a cause again, or makes `Io(io, "")`.
IoError to_io_error(Error e);
Error error_from_io(IoError io);

// The I/O error of a stream whose CRC-32 differs from the one declared: ChecksumVerificationFailed as its
// cause (the mismatch of common/crc32_reader.hpp's counted reader).
IoError checksum_verification_failed();

// A decoder that has failed (on any error but Interrupted) refuses every later read with this:
// "<codec> decoder already failed" (kind Other).
IoError already_failed(std::string_view codec);

// The decoded-work quota of an archive is spent: the metered read that passes it fails with this, and
// so does every metered read of the archive after it (read/decoder.hpp). A caller that finds the quota
// spent by other means reports the same.
IoError work_budget_exceeded();

}  // namespace aw::sevenz
