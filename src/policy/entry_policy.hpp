// Entry classes and capped reads: the only code that pulls entry data out of a container reader.
//
// `EntryKind::from_name` sorts an entry by its last path component (ASCII case ignored): ".md" /
// ".markdown" are Markdown (cap 16 MiB), "manifest.json" is the Manifest (cap 1 MiB), everything else
// is a Resource (cap 64 MiB).
//
// `EntrySession::read_entry_capped` reads one entry through a ratio-guarded reader, counting every
// decoded byte against the entry's cap and the operation's budget, keeping or discarding the bytes.
// Failures are PolicyError values; the first one kills the session: every later read returns
// FailedSession without touching its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/secure_buffer.hpp"
#include "common/sticky.hpp"

namespace aw {

struct EntryKind {
    enum Value : std::uint8_t { Markdown = 0, Manifest = 1, Resource = 2 };
    Value value = Resource;

    static EntryKind from_name(std::string_view path);
    std::uint64_t cap() const;
    bool operator==(const EntryKind&) const = default;
};

struct PolicyError {
    enum Kind : std::uint8_t { EntryLimit = 0, SessionLimit = 1, ReadFailure = 2, RatioLimit = 3, FailedSession = 4 };
    Kind kind = ReadFailure;

    std::string to_string() const;
    const char* debug_name() const;
    bool operator==(const PolicyError&) const = default;
};

struct CappedRead {
    std::optional<SecureBytes> bytes;  // present when kept
    std::uint64_t taken = 0;           // decoded bytes of this entry
};

class EntrySession {
public:
    explicit EntrySession(std::uint64_t limit) : limit_(limit) {}

    // size_hint: the entry's declared decoded size, or 0 when unknown. It only sizes the first buffer.
    // `into` (kept entries only): the bytes go there instead of a buffer of their own, and `bytes` stays
    // empty; it must have room for one byte more than the entry may have, or the read fails.
    Result<CappedRead, PolicyError> read_entry_capped(Reader& guarded, EntryKind kind, bool keep, std::uint64_t cap,
                                                      std::uint64_t size_hint = 0, std::span<std::uint8_t> into = {});

    std::uint64_t decoded() const { return decoded_; }
    std::uint64_t limit() const { return limit_; }
    bool failed() const { return failure_.failed(); }

private:
    Result<CappedRead, PolicyError> fail(PolicyError::Kind k) { return failure_.with(PolicyError{k}); }
    std::uint64_t decoded_ = 0;
    std::uint64_t limit_;
    StickyFailure failure_;
};

}  // namespace aw
