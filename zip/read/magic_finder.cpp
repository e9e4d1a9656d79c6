#include "zip/read/magic_finder.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"

namespace aw::zip {

MagicFinder::MagicFinder(std::span<const std::uint8_t> data, std::uint32_t magic, Direction dir,
                         std::uint64_t start, std::uint64_t end)
    : data_(data), dir_(dir), start_(start), end_(std::min<std::uint64_t>(end, data.size())) {
    store_u32le(magic_, magic);
}

bool MagicFinder::enter_first_window() {
    started_ = true;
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
    for (;;) {
        if (scan_hi_ - scan_lo_ >= kMagicLen) {
            const std::uint8_t* base = data_.data();
            if (dir_ == Direction::Backwards) {
                for (std::uint64_t p = scan_hi_ - kMagicLen + 1; p-- > scan_lo_;) {
                    if (base[p] == magic_[0] && std::memcmp(base + p, magic_, kMagicLen) == 0) {
                        scan_hi_ = p;  // continue before the hit
                        return p;
                    }
                }
            } else {
                const void* hit = memmem(base + scan_lo_, scan_hi_ - scan_lo_, magic_, kMagicLen);
                if (hit) {
                    const std::uint64_t p = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
                    scan_lo_ = p + kMagicLen;  // resume after the hit
                    return p;
                }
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
        if (hint_ < end_ && end_ - hint_ >= MagicFinder::kMagicLen) {
            hint_examined_ = MagicFinder::kMagicLen;
            if (load_u32le(data_.data() + hint_) == magic_) {
                hint_reported_ = hint_;
                return hint_;
            }
        }
    }
    for (;;) {
        auto p = inner_.next();
        if (p && hint_reported_ && *p == *hint_reported_) continue;
        return p;
    }
}

}  // namespace aw::zip
