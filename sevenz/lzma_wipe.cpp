/*
 * Supplies liblzma with memory that is wiped before it is given back. The free callback receives
 * only a pointer, so each allocation stores its size in front of the block handed out, and release
 * steps back to find it. Both allocators share one release function, which works because they use
 * the same layout.
 */
#include "sevenz/lzma_wipe.hpp"

#include <cstddef>
#include <new>

#include "common/secure_buffer.hpp"

namespace aw::sevenz {

namespace {

// Each block carries its size in a header so that it can be wiped whole on release.
constexpr std::size_t kHeader = sizeof(std::max_align_t);

void* wiping_alloc_pages(std::size_t nmemb, std::size_t size, bool small_pages) {
    // Rejects a product that would overflow once the header is added; a `size` of 0 is tested
    // first to avoid dividing by zero.
    if (size != 0 && nmemb > (static_cast<std::size_t>(-1) - kHeader) / size) return nullptr;
    std::size_t bytes = nmemb * size;
    std::uint8_t* base = nullptr;
    try {
        base = static_cast<std::uint8_t*>(block_allocate(bytes + kHeader));
    } catch (const std::bad_alloc&) {
        // An exception must not pass through liblzma's C code, which expects a null pointer on
        // failure.
        return nullptr;
    }
    if (small_pages) block_prefer_small_pages(base, bytes + kHeader);
    *reinterpret_cast<std::size_t*>(base) = bytes;
    return base + kHeader;
}

void* wiping_alloc(void*, std::size_t nmemb, std::size_t size) { return wiping_alloc_pages(nmemb, size, false); }
void* wiping_alloc_small_pages(void*, std::size_t nmemb, std::size_t size) {
    return wiping_alloc_pages(nmemb, size, true);
}

void wiping_free(void*, void* block) {
    if (!block) return;
    auto* base = static_cast<std::uint8_t*>(block) - kHeader;
    std::size_t bytes = *reinterpret_cast<std::size_t*>(base);
    block_wipe(block, bytes);
    block_release(base, bytes + kHeader);
}

const lzma_allocator kWipingAllocator = {wiping_alloc, wiping_free, nullptr};
const lzma_allocator kWipingSparseAllocator = {wiping_alloc_small_pages, wiping_free, nullptr};

}  // namespace

const lzma_allocator* wiping_lzma_allocator() { return &kWipingAllocator; }
const lzma_allocator* wiping_sparse_lzma_allocator() { return &kWipingSparseAllocator; }

}  // namespace aw::sevenz
