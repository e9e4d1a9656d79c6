/*
 * Finds a 4-byte signature in an archive by moving a window over the bytes and handing out one
 * position per call. The first next() enters a window; this and later calls scan what is left of
 * it with find_first or find_last, shrink that part at a hit, and move the window once nothing is
 * left. Position and direction live in the finder, so calls continue where the last one stopped,
 * and after exhaustion the result stays empty. OptimisticMagicFinder wraps a forward finder that
 * starts at its hint and filters out the repeated hit.
 */
#include "zip/read/magic_finder.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace aw::zip {

namespace {

// Searches for the 4-byte `magic` starting at positions [lo, hi − 3) of `base`, first (forward) or
// last (backward) occurrence. Sixteen candidate positions are compared at once where SSE2 is available;
// the cost per byte does not depend on the data.
constexpr std::size_t kLen = MagicFinder::kMagicLen;

#if defined(__SSE2__)
// Bit i of the result is set when all four bytes match at p + i: byte k of the signature is
// compared at offset k and the results are ANDed. The last load ends at p + 18, so 19 bytes must
// be readable.
inline unsigned match_mask(const std::uint8_t* p, const __m128i m[kLen]) {
    __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m[0]);
    for (std::size_t k = 1; k < kLen; ++k)
        eq = _mm_and_si128(eq, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), m[k]));
    return static_cast<unsigned>(_mm_movemask_epi8(eq));
}
#endif

inline bool match_at(const std::uint8_t* base, std::size_t p, const std::uint8_t magic[kLen]) {
    return std::memcmp(base + p, magic, kLen) == 0;
}

std::optional<std::size_t> find_first(const std::uint8_t* base, std::size_t lo, std::size_t hi,
                                      const std::uint8_t magic[kLen]) {
    // Needs lo <= hi, as the difference is unsigned. next() keeps to this because a hit lies
    // wholly inside the scanned part.
    if (hi - lo < kLen) return std::nullopt;
    const std::size_t last = hi - kLen;  // last possible start
    std::size_t p = lo;
#if defined(__SSE2__)
    __m128i m[kLen];
    for (std::size_t k = 0; k < kLen; ++k) m[k] = _mm_set1_epi8(static_cast<char>(magic[k]));
    // Sixteen starts p..p+15 need bytes up to p + 15 + 3 ≤ last + 3.
    for (; p + 15 <= last; p += 16) {
        // The lowest set bit is the earliest start: a mask of 0x28 gives p + 3. The builtin is
        // undefined for zero, which the condition excludes.
        if (unsigned mask = match_mask(base + p, m)) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    // Handles the fewer than 16 starts left over, or all of them without SSE2.
    for (; p <= last; ++p)
        if (match_at(base, p, magic)) return p;
    return std::nullopt;
}

std::optional<std::size_t> find_last(const std::uint8_t* base, std::size_t lo, std::size_t hi,
                                     const std::uint8_t magic[kLen]) {
    if (hi - lo < kLen) return std::nullopt;
    // Kept exclusive so that the descending loops can stop at lo = 0 without wrapping.
    std::size_t end = hi - kLen + 1;  // one past the last possible start
#if defined(__SSE2__)
    __m128i m[kLen];
    for (std::size_t k = 0; k < kLen; ++k) m[k] = _mm_set1_epi8(static_cast<char>(magic[k]));
    for (; end >= lo + 16; end -= 16) {
        // The block covers starts end - 16 to end - 1, and the highest set bit is the latest: 0x28
        // gives bit 5, so end - 11. Its loads reach end + 2, the last byte before hi.
        if (unsigned mask = match_mask(base + end - 16, m))
            return end - 16 + static_cast<std::size_t>(31 - __builtin_clz(mask));
    }
#endif
    while (end > lo) {
        --end;
        if (match_at(base, end, magic)) return end;
    }
    return std::nullopt;
}

}  // namespace

MagicFinder::MagicFinder(std::span<const std::uint8_t> data, std::uint32_t magic, Direction dir,
                         std::uint64_t start, std::uint64_t end)
    : data_(data), dir_(dir), start_(start), end_(std::min<std::uint64_t>(end, data.size())) {
    // Stored in archive byte order so that it can be compared bytewise: 0x04034B50 becomes 50 4B
    // 03 04.
    store_u32le(magic_, magic);
}

bool MagicFinder::enter_first_window() {
    started_ = true;
    // The order matters: with start_ past end_, the subtraction would wrap.
    if (start_ >= end_ || end_ - start_ < kMagicLen) return false;
    if (dir_ == Direction::Backwards) {
        win_hi_ = end_;
        win_lo_ = end_ - start_ > kWindow ? end_ - kWindow : start_;
    } else {
        win_lo_ = start_;
        win_hi_ = end_ - start_ > kWindow ? start_ + kWindow : end_;
    }
    scan_lo_ = win_lo_;
    scan_hi_ = win_hi_;
    examined_ += win_hi_ - win_lo_;
    return true;
}

// Over [0, 3000), going backwards visits [1976, 3000), [955, 1979) and [0, 958); going forward
// visits [0, 1024), [1021, 2045) and [2042, 3000). The shared 3 bytes are too few to hold a whole
// signature, so no hit turns up in two windows.
bool MagicFinder::move_window() {
    if (dir_ == Direction::Backwards) {
        if (win_lo_ <= start_) return false;
        const std::uint64_t hi = win_lo_ + kOverlap;
        win_lo_ = win_lo_ - start_ > kStep ? win_lo_ - kStep : start_;
        win_hi_ = hi;
    } else {
        if (win_hi_ >= end_) return false;
        win_lo_ += kStep;
        win_hi_ = end_ - win_lo_ > kWindow ? win_lo_ + kWindow : end_;
    }
    scan_lo_ = win_lo_;
    scan_hi_ = win_hi_;
    examined_ += win_hi_ - win_lo_;
    return true;
}

std::optional<std::uint64_t> MagicFinder::next() {
    if (done_) return std::nullopt;
    if (!started_ && !enter_first_window()) {
        done_ = true;
        return std::nullopt;
    }
    // Windows without a hit are passed over within the same call; the loop ends because every move
    // brings the window closer to its bound.
    for (;;) {
        const std::uint8_t* base = data_.data();
        if (dir_ == Direction::Backwards) {
            if (auto p = find_last(base, scan_lo_, scan_hi_, magic_)) {
                scan_hi_ = *p;  // continue before the hit
                return *p;
            }
        } else {
            if (auto p = find_first(base, scan_lo_, scan_hi_, magic_)) {
                scan_lo_ = *p + kMagicLen;  // resume after the hit
                return *p;
            }
        }
        if (!move_window()) {
            done_ = true;
            return std::nullopt;
        }
    }
}

OptimisticMagicFinder::OptimisticMagicFinder(std::span<const std::uint8_t> data, std::uint32_t magic,
                                             std::uint64_t start, std::uint64_t end)
    : data_(data),
      magic_(magic),
      hint_(start),
      end_(std::min<std::uint64_t>(end, data.size())),
      inner_(data, magic, MagicFinder::Direction::Forward, start, end) {}

std::optional<std::uint64_t> OptimisticMagicFinder::next() {
    if (!hint_tried_) {
        hint_tried_ = true;
        // The 4-byte load below needs the whole signature inside the bounds.
        if (hint_ < end_ && end_ - hint_ >= MagicFinder::kMagicLen) {
            hint_examined_ = MagicFinder::kMagicLen;
            if (load_u32le(data_.data() + hint_) == magic_) {
                hint_reported_ = hint_;
                return hint_;
            }
        }
    }
    // The inner search starts at the hint too, so after a reported hint it finds that position
    // again; the loop drops it and goes on to the next one.
    for (;;) {
        auto p = inner_.next();
        if (p && hint_reported_ && *p == *hint_reported_) continue;
        return p;
    }
}

}  // namespace aw::zip
