// ZipError: the one error type of the ZIP container (reading, decryption and writing).
//
// Six variants, each with a fixed display text (`to_string()`):
//   Io                             "i/o error: " + the I/O error's text
//   InvalidArchive                 "invalid Zip archive: " + message
//   UnsupportedArchive             "unsupported Zip archive: " + message
//   FileNotFound                   "specified file not found in archive"
//   InvalidPassword                "provided password is incorrect"
//   CompressionMethodNotSupported  "compression method not supported: " + method in decimal
//
// The pipelines recognise a missing or wrong password by type: `is_invalid_password()` (kind
// InvalidPassword), or `is_password_required()`: the UnsupportedArchive error `password_required()`
// makes for an encrypted entry opened without a password, marked as such (its text is
// kPasswordRequired, but nothing compares texts).
//
// A ZipError that has to travel through a byte stream becomes an IoError (`to_io_error`) whose kind is
// the wrapped kind for Io, InvalidData for InvalidArchive, Unsupported for UnsupportedArchive and
// CompressionMethodNotSupported, NotFound for FileNotFound and InvalidInput for InvalidPassword; the
// ZipError rides along as the typed cause and `zip_error_from_io` gets it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.hpp"

namespace aw::zip {

struct ZipError {
    enum class Kind : std::uint8_t {
        Io,
        InvalidArchive,
        UnsupportedArchive,
        FileNotFound,
        InvalidPassword,
        CompressionMethodNotSupported,
    };

    // The UnsupportedArchive message of an encrypted entry opened without a password.
    static constexpr const char* kPasswordRequired = "Password required to decrypt file";
    // The InvalidArchive message of an AES strength other than 1 (128), 2 (192) and 3 (256 bits).
    static constexpr const char* kInvalidAesStrength = "Invalid AES encryption strength";

    Kind kind = Kind::InvalidArchive;
    IoError io;              // Io
    std::string message;     // InvalidArchive, UnsupportedArchive
    std::uint16_t method = 0;  // CompressionMethodNotSupported
    bool needs_password = false;  // UnsupportedArchive: made by password_required()

    ZipError() = default;
    // An I/O error of a layer below, carried as this container's Io error with the cause inside; so an
    // I/O failure propagates into a ZipError result through the usual AW_TRY.
    ZipError(IoError e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT(google-explicit-constructor)

    static ZipError io_error(IoError e) {
        ZipError z;
        z.kind = Kind::Io;
        z.io = std::move(e);
        return z;
    }
    static ZipError invalid(std::string msg) {
        ZipError z;
        z.kind = Kind::InvalidArchive;
        z.message = std::move(msg);
        return z;
    }
    static ZipError unsupported(std::string msg) {
        ZipError z;
        z.kind = Kind::UnsupportedArchive;
        z.message = std::move(msg);
        return z;
    }
    static ZipError password_required() {
        ZipError z = unsupported(kPasswordRequired);
        z.needs_password = true;
        return z;
    }
    static ZipError invalid_aes_strength() { return invalid(kInvalidAesStrength); }
    static ZipError file_not_found() {
        ZipError z;
        z.kind = Kind::FileNotFound;
        return z;
    }
    static ZipError invalid_password() {
        ZipError z;
        z.kind = Kind::InvalidPassword;
        return z;
    }
    static ZipError method_not_supported(std::uint16_t m) {
        ZipError z;
        z.kind = Kind::CompressionMethodNotSupported;
        z.method = m;
        return z;
    }
    // The `Io` error of a short read inside a variable part: UnexpectedEof "failed to fill whole buffer".
    static ZipError unexpected_eof() { return io_error(IoError::unexpected_eof()); }

    bool is_password_required() const { return kind == Kind::UnsupportedArchive && needs_password; }
    bool is_invalid_password() const { return kind == Kind::InvalidPassword; }

    std::string to_string() const;
};

// The IoError of the mapped kind carrying `e` as its typed cause.
IoError to_io_error(ZipError e);
// The ZipError carried by an IoError made by `to_io_error`; nullopt for any other IoError.
std::optional<ZipError> zip_error_from_io(const IoError& e);

}  // namespace aw::zip
