// Memory for byte buffers.
//
// Small blocks come from the global operator new. Blocks of kLargeBlockBytes and more are carved from
// large anonymous regions that ask the kernel for transparent huge pages: the worker holds whole archives
// and every decoded byte in memory, and touching that memory one 4 KiB page at a time was the largest
// single cost of a request (a page fault per 4 KiB). Regions are reserved lazily and without commit
// charge; a block costs resident memory only once it is written.
//
// Large blocks are carved from the top of a region or from the best-fitting hole that released blocks
// left below it (so a buffer that grows does not leave its old storage unused behind it); releasing a
// block gives the whole huge pages of the freed range back to the kernel.
//
// block_wipe is the wipe used for blocks that held secrets or decoded content; on a large block it
// skips pages that were never touched (they read as zeros and hold nothing), so a generous reservation
// costs nothing to release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace aw {

inline constexpr std::size_t kLargeBlockBytes = 128 * 1024;

// Throws std::bad_alloc when the memory cannot be had.
void* block_allocate(std::size_t bytes);
// False in AddressSanitizer builds, where every block comes from operator new.
bool block_regions_enabled();
// Tests only: called with the size of every large block before it is taken; it may throw
// std::bad_alloc to simulate exhausted memory. nullptr removes it.
using BlockAllocationProbe = void (*)(std::size_t bytes);
void set_block_allocation_probe(BlockAllocationProbe probe);
// Tests only: called with every large block just before it is released (after any wipe).
using BlockReleaseProbe = void (*)(const void* block, std::size_t bytes);
void set_block_release_probe(BlockReleaseProbe probe);
// For a block that will be written to its end and then only read (a request's archive): the huge page
// its end falls in gets small pages instead, so that the block does not hold up to 2 MiB of memory past
// its end. The first blocks allocated after it share those small pages.
void block_fit_tail(void* block, std::size_t bytes) noexcept;
// For a large block that is read once from its start and not kept (a request's archive while it is
// decoded): gives back the memory of its bytes in [from, upto), whole huge pages only, and returns how
// far that got, to be passed as `from` next time. Bytes given back read as zeros afterwards. The block's
// contents are not wiped (it must not hold secrets). Nothing happens on small blocks, on blocks that do
// not come from a region, or under AddressSanitizer; then `from` is returned.
std::size_t block_discard_front(const void* block, std::size_t from, std::size_t upto) noexcept;
// For a large block that is touched sparsely (a match finder's tables): its pages are to be small, so
// that it costs resident memory only for the 4 KiB pages written, not for every huge page they fall
// in. Call it before the block is written. Nothing happens on small blocks or outside the regions.
void block_prefer_small_pages(void* block, std::size_t bytes) noexcept;
// Zeroes the block's bytes (platform::secure_zero, which the compiler keeps).
void block_wipe(void* block, std::size_t bytes) noexcept;
// `bytes` must be the size the block was allocated with.
void block_release(void* block, std::size_t bytes) noexcept;

// block_allocate for n objects of a trivial type; an overflowing count throws std::bad_alloc.
template <class T>
T* block_allocate_array(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(block_allocate(n * sizeof(T)));
}

// An allocator for byte vectors that may grow large (a whole archive). Elements are default-initialised,
// so resizing before a read does not write the memory twice. It does not wipe.
template <class T>
struct LargeAllocator {
    static_assert(std::is_trivial_v<T>);
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return block_allocate_array<T>(n); }
    void deallocate(T* p, std::size_t n) noexcept { block_release(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace aw
