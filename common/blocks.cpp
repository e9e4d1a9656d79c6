#include "common/blocks.hpp"

#include <algorithm>
#include <map>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/platform/platform.hpp"

namespace aw {

namespace {

constexpr std::size_t kPage = platform::kPageBytes;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Address space reserved per region; a block larger than a region gets a region of its own.
constexpr std::size_t kRegionBytes = std::size_t{1} << 30;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct Region {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    std::size_t top = 0;   // bytes handed out from the base, in address order
    std::size_t live = 0;  // blocks not yet released
    // Released ranges below the top, coalesced: offset -> size, and size -> offset for best fit.
    std::map<std::size_t, std::size_t> holes;
    std::multimap<std::size_t, std::size_t> holes_by_size;
};

class LargeBlocks {
public:
    void* allocate(std::size_t bytes) {
        std::size_t size = round_up(bytes, kPage);
        std::lock_guard<std::mutex> lock(mu_);
        try {
            if (!regions_.empty()) {
                Region& r = regions_.back();
                if (void* p = take_hole(r, size)) return p;
                if (r.size - r.top >= size) return take(r, size);
            }
            Region* r = add_region(std::max(kRegionBytes, round_up(size, kHugePage)));
            if (!r) return nullptr;
            return take(*r, size);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    // Returns false when the block is not one of ours.
    bool release(void* block, std::size_t bytes) {
        auto* p = static_cast<std::uint8_t*>(block);
        std::size_t size = round_up(bytes, kPage);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = regions_.begin(); it != regions_.end(); ++it) {
            Region& r = *it;
            if (p < r.base || p >= r.base + r.size) continue;
            if (--r.live == 0 && regions_.size() > 1) {
                platform::region_unreserve(r.base, r.size);
                regions_.erase(it);
                return true;
            }
            std::size_t from = static_cast<std::size_t>(p - r.base);
            std::size_t to = from + size;
            if (r.live == 0) {
                // Nothing left in the region: all of it below the top is free again.
                from = 0;
                to = r.top;
                r.top = 0;
                r.holes.clear();
                r.holes_by_size.clear();
            } else {
                // Coalesce with the released neighbours, then give the range back to the top or keep it
                // as a hole for later blocks (a buffer that grows leaves its old storage behind). Without
                // memory to remember a hole, its addresses are simply not reused.
                auto next = r.holes.find(to);
                if (next != r.holes.end()) {
                    to += next->second;
                    erase_hole(r, next);
                }
                auto prev = r.holes.lower_bound(from);
                if (prev != r.holes.begin()) {
                    --prev;
                    if (prev->first + prev->second == from) {
                        from = prev->first;
                        erase_hole(r, prev);
                    }
                }
                if (to == r.top) r.top = from;
                else (void)add_hole(r, from, to - from);
            }
            // Whole huge pages of the released range go back to the kernel; the next write to them gets
            // fresh zeroed pages. Partial huge pages at its edges stay: giving back part of a huge page
            // splits it into small pages, and every later touch of the rest then costs a page fault of
            // its own (on some virtual machines, a very expensive one).
            auto* lo = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(r.base + from), kHugePage));
            auto* hi = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(r.base + to) / kHugePage * kHugePage);
            if (hi > lo) platform::region_give_back(lo, static_cast<std::size_t>(hi - lo));
            return true;
        }
        return false;
    }

    bool owns(const void* block) {
        auto* p = static_cast<const std::uint8_t*>(block);
        std::lock_guard<std::mutex> lock(mu_);
        for (const Region& r : regions_)
            if (p >= r.base && p < r.base + r.size) return true;
        return false;
    }

private:
    void* take(Region& r, std::size_t size) {
        void* p = r.base + r.top;
        r.top += size;
        ++r.live;
        return p;
    }

    // Best fit among the holes; the rest of the hole stays a hole.
    void* take_hole(Region& r, std::size_t size) {
        auto fit = r.holes_by_size.lower_bound(size);
        if (fit == r.holes_by_size.end()) return nullptr;
        std::size_t offset = fit->second;
        std::size_t hole = fit->first;
        r.holes_by_size.erase(fit);
        r.holes.erase(offset);
        if (hole > size) (void)add_hole(r, offset + size, hole - size);  // else its rest is not reused
        ++r.live;
        return r.base + offset;
    }

    bool add_hole(Region& r, std::size_t offset, std::size_t size) {
        try {
            r.holes.emplace(offset, size);
            try {
                r.holes_by_size.emplace(size, offset);
            } catch (...) {
                r.holes.erase(offset);
                throw;
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    void erase_hole(Region& r, std::map<std::size_t, std::size_t>::iterator it) {
        auto range = r.holes_by_size.equal_range(it->second);
        for (auto s = range.first; s != range.second; ++s)
            if (s->second == it->first) {
                r.holes_by_size.erase(s);
                break;
            }
        r.holes.erase(it);
    }

    Region* add_region(std::size_t size) {
        // Over-reserve by one huge page so that the region can start on a huge-page boundary.
        std::size_t span = size + kHugePage;
        void* raw = platform::region_reserve(span);
        if (!raw) return nullptr;
        auto* start = static_cast<std::uint8_t*>(raw);
        auto* base = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(start), kHugePage));
        if (base > start) platform::region_unreserve(start, static_cast<std::size_t>(base - start));
        std::uint8_t* end = base + size;
        if (start + span > end) platform::region_unreserve(end, static_cast<std::size_t>(start + span - end));
        platform::region_prefer(base, size, platform::PageSize::Large);
        try {
            regions_.push_back(Region{base, size, 0, 0, {}, {}});
        } catch (...) {
            platform::region_unreserve(base, size);
            return nullptr;
        }
        return &regions_.back();
    }

    std::mutex mu_;
    std::vector<Region> regions_;
};

LargeBlocks& large_blocks() {
    static LargeBlocks* blocks = new LargeBlocks();  // never destroyed: blocks may outlive static objects
    return *blocks;
}

// Under AddressSanitizer large blocks come from operator new like the rest, so that the sanitizer
// still sees every access to them; so do they on a system without regions.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
bool regions() noexcept { return !kSanitized && platform::regions_available(); }

BlockAllocationProbe g_probe = nullptr;
BlockReleaseProbe g_release_probe = nullptr;

}  // namespace

void set_block_allocation_probe(BlockAllocationProbe probe) { g_probe = probe; }
void set_block_release_probe(BlockReleaseProbe probe) { g_release_probe = probe; }

bool block_regions_enabled() { return regions(); }

void* block_allocate(std::size_t bytes) {
    if (bytes < kLargeBlockBytes) return ::operator new(bytes);
    if (g_probe) g_probe(bytes);
    if (!regions()) return ::operator new(bytes);
    if (void* p = large_blocks().allocate(bytes)) return p;
    return ::operator new(bytes);  // no address space for a region: the general heap still may serve it
}

void block_fit_tail(void* block, std::size_t bytes) noexcept {
    if (!regions() || !block || bytes < kLargeBlockBytes || !large_blocks().owns(block)) return;
    auto end = reinterpret_cast<std::uintptr_t>(static_cast<std::uint8_t*>(block) + bytes);
    if (end % kHugePage == 0) return;
    platform::region_prefer(reinterpret_cast<void*>(end / kHugePage * kHugePage), kHugePage, platform::PageSize::Small);
}

void block_prefer_small_pages(void* block, std::size_t bytes) noexcept {
    if (!regions() || !block || bytes < kLargeBlockBytes || !large_blocks().owns(block)) return;
    // Large blocks start on a page and span whole pages; a huge page shared with a neighbour keeps
    // whatever it already has.
    platform::region_prefer(block, round_up(bytes, kPage), platform::PageSize::Small);
}

std::size_t block_discard_front(const void* block, std::size_t from, std::size_t upto) noexcept {
    if (!regions() || !block || upto <= from || !large_blocks().owns(block)) return from;
    const auto base = reinterpret_cast<std::uintptr_t>(block);
    // The huge pages at either edge may hold other blocks' bytes (or bytes still to be read): they stay.
    const std::uintptr_t lo = round_up(base + from, kHugePage);
    const std::uintptr_t hi = (base + upto) / kHugePage * kHugePage;
    if (hi <= lo) return from;
    platform::region_give_back(reinterpret_cast<void*>(lo), hi - lo);
    return hi - base;
}

void block_wipe(void* block, std::size_t bytes) noexcept {
    if (!block || !bytes) return;
    if (!regions() || bytes < kLargeBlockBytes || !large_blocks().owns(block)) {
        platform::secure_zero(block, bytes);
        return;
    }
    // Wipe only the runs of resident pages: a page never written is not resident and holds nothing.
    auto* p = static_cast<std::uint8_t*>(block);
    auto* first_page = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) / kPage * kPage);
    std::uint8_t* end = p + bytes;
    std::size_t pages = round_up(static_cast<std::size_t>(end - first_page), kPage) / kPage;
    constexpr std::size_t kBatch = 4096;
    unsigned char resident[kBatch];
    auto wipe_pages = [&](std::size_t from_page, std::size_t to_page) {
        std::uint8_t* from = std::max(p, first_page + from_page * kPage);
        std::uint8_t* to = std::min(end, first_page + to_page * kPage);
        if (to > from) platform::secure_zero(from, static_cast<std::size_t>(to - from));
    };
    for (std::size_t batch = 0; batch < pages; batch += kBatch) {
        std::size_t count = std::min(kBatch, pages - batch);
        if (!platform::region_resident(first_page + batch * kPage, count, resident)) {
            wipe_pages(batch, batch + count);
            continue;
        }
        std::size_t i = 0;
        while (i < count) {
            if (!(resident[i] & 1)) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < count && (resident[j] & 1)) ++j;
            wipe_pages(batch + i, batch + j);
            i = j;
        }
    }
}

void block_release(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (bytes >= kLargeBlockBytes && g_release_probe) g_release_probe(block, bytes);
    if (regions() && bytes >= kLargeBlockBytes && large_blocks().release(block, bytes)) return;
    ::operator delete(block);
}

}  // namespace aw
