// Buffers that overwrite their memory with zeros before they give it back: passwords, document texts,
// archives and decoded replies all live in them, so none of it lingers in freed memory (a vector that
// grows releases its old buffer through the same path). Growing one leaves the new bytes uninitialised
// instead of zeroing them: a reply buffer is sized to the length its head announces and then filled
// from the pipe, so zeroing first would touch every page twice.
//
// Large buffers (1 MiB and more) are mappings of their own: a reply buffer sized to what a head announces
// costs memory only for the pages the reply actually filled, and its wipe skips the pages that were never
// touched (mincore: a page that is not resident holds nothing of ours in memory), so a head that
// announces 128 MiB and sends nothing costs neither 128 MiB nor their wipe.
#pragma once

#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string.h>
#include <utility>
#include <vector>

namespace aw::host {

// Allocations of at least this many bytes are mappings of their own.
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

inline std::size_t mapped_length(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

inline void* map_bytes(std::size_t bytes) {
    void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// Wipes the pages of a mapping (from map_bytes) that are resident, the only ones that can hold bytes
// that were written: the pages never touched stay untouched.
inline void wipe_resident(void* p, std::size_t bytes) noexcept {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = mapped_length(bytes);
    auto* base = static_cast<unsigned char*>(p);
    constexpr std::size_t kPagesAtOnce = 1024;
    unsigned char resident[kPagesAtOnce];
    for (std::size_t at = 0; at < length; at += kPagesAtOnce * page) {
        const std::size_t span = std::min(length - at, kPagesAtOnce * page);
        if (::mincore(base + at, span, resident) != 0) {
            ::explicit_bzero(base + at, span);  // cannot tell: every page
            continue;
        }
        for (std::size_t i = 0; i < span / page; ++i)
            if (resident[i] & 1) ::explicit_bzero(base + at + i * page, page);
    }
}

// Wipes the resident pages of a mapping and unmaps it.
inline void unmap_wiped(void* p, std::size_t bytes) noexcept {
    wipe_resident(p, bytes);
    ::munmap(p, mapped_length(bytes));
}

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

    T* allocate(std::size_t n) {
        if (n >= kMappedBytes / sizeof(T)) return static_cast<T*>(map_bytes(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    // resize() default-initialises: bytes are left as they are (see above).
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n >= kMappedBytes / sizeof(T)) return unmap_wiped(p, n * sizeof(T));
        ::explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline Bytes copy_bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return size == 0 ? Bytes() : Bytes(p, p + size);
}

}  // namespace aw::host
