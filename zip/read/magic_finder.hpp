// Signature search over an archive held in memory.
//
// MagicFinder looks for a 4-byte signature inside bounds [start, end) through windows of kWindow bytes
// that overlap by kOverlap bytes (a step of kWindow − kOverlap), so a signature straddling two windows is
// found in the later one. The windows are views into the caller's bytes: nothing is copied.
//   Backward: the first window is [max(end − kWindow, start), end); each window reports its occurrences
//   from last to first; then the window moves back by the step (its start clamped at `start`, its end
//   kOverlap bytes past the previous window's start).
//   Forward: the first window is [start, min(start + kWindow, end)); each window reports its occurrences
//   from first to last, the search resuming 4 bytes after a hit; then the window moves on by the step.
// Only occurrences lying wholly inside [start, end) are reported, each exactly once (the ZIP signatures
// cannot overlap themselves), and in strictly monotone order.
//
// OptimisticMagicFinder (forward) first compares the 4 bytes at a hint and reports the hint at once on a
// match; otherwise, and for every later call, it runs the forward search above (never reporting the hint
// twice).
//
// Every finder counts the bytes it examined (`examined()`: the hint's 4 bytes, every window in full as it
// is entered), which the archive opening charges against its work budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace aw::zip {

class MagicFinder {
public:
    static constexpr std::size_t kMagicLen = 4;
    static constexpr std::uint64_t kWindow = 1024;
    static constexpr std::uint64_t kOverlap = kMagicLen - 1;
    static constexpr std::uint64_t kStep = kWindow - kOverlap;

    enum class Direction { Forward, Backwards };

    MagicFinder(std::span<const std::uint8_t> data, std::uint32_t magic, Direction dir, std::uint64_t start,
                std::uint64_t end);

    // The next occurrence, or nullopt when the bounds are exhausted.
    std::optional<std::uint64_t> next();
    std::uint64_t examined() const { return examined_; }

private:
    bool enter_first_window();
    bool move_window();

    std::span<const std::uint8_t> data_;
    std::uint8_t magic_[kMagicLen];
    Direction dir_;
    std::uint64_t start_, end_;
    // Current window [win_lo_, win_hi_) and the part of it still to search [scan_lo_, scan_hi_).
    std::uint64_t win_lo_ = 0, win_hi_ = 0, scan_lo_ = 0, scan_hi_ = 0;
    bool started_ = false, done_ = false;
    std::uint64_t examined_ = 0;
};

class OptimisticMagicFinder {
public:
    OptimisticMagicFinder(std::span<const std::uint8_t> data, std::uint32_t magic, std::uint64_t start,
                          std::uint64_t end);
    std::optional<std::uint64_t> next();
    std::uint64_t examined() const { return hint_examined_ + inner_.examined(); }

private:
    std::span<const std::uint8_t> data_;
    std::uint32_t magic_;
    std::uint64_t hint_, end_;
    bool hint_tried_ = false;
    std::optional<std::uint64_t> hint_reported_;
    std::uint64_t hint_examined_ = 0;
    MagicFinder inner_;
};

}  // namespace aw::zip
