// Compression-ratio guards: decoded bytes may not exceed 1000 times the packed bytes behind them once
// they reach 1 MiB. A refusal is `RatioViolation` ("Archive compression ratio limit exceeded") carried
// as the typed cause of an IoError of kind Other.
//
// - RatioGroup / GroupMember: the entries of one 7z block share one group; every member read is judged
//   against the block's packed size, and the pipeline closes (or fails) the group after the block.
// - EntryRatioGuard: one ZIP entry; every read is judged against the entry's codec span, and the end of
//   the entry is judged again against the compressed bytes the entry reader really consumed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/sticky.hpp"

namespace aw {

// The rule itself is limits::ratio_allows (common/limits.hpp): decoded bytes below kRatioGraceBytes
// pass at any ratio (small entries are never refused), beyond them at most kMaxRatio per packed byte.

struct RatioViolation {
    std::string to_string() const { return "Archive compression ratio limit exceeded"; }
};


IoError ratio_violation();

struct RatioGroup {
    std::uint64_t packed = 0;
    std::uint64_t decoded = 0;
    StickyFailure failure;
    bool closed = false;
};

class GroupMember final : public Reader {
public:
    GroupMember(Reader& inner, RatioGroup& group) : inner_(inner), group_(group) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    Reader& inner_;
    RatioGroup& group_;
};

class EntryRatioGuard final : public Reader {
public:
    // `consumed` reports the compressed bytes the entry reader has consumed, or nothing when the
    // reader keeps no such count (which fails the end check).
    EntryRatioGuard(Reader& entry, std::function<std::optional<std::uint64_t>()> consumed, std::uint64_t packed)
        : entry_(entry), consumed_(std::move(consumed)), packed_(packed) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    std::uint64_t decoded() const { return decoded_; }

private:
    Reader& entry_;
    std::function<std::optional<std::uint64_t>()> consumed_;
    std::uint64_t packed_;
    std::uint64_t decoded_ = 0;
    StickyFailure failure_;
    bool finished_ = false;
};

}  // namespace aw
