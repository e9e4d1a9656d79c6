// Buffers that overwrite their memory with zeros before they give it back: passwords, document texts,
// archives and decoded replies all live in them, so none of it lingers in freed memory (a vector that
// grows releases its old buffer through the same path). Growing one leaves the new bytes uninitialised
// instead of zeroing them: a reply buffer is sized to the length its head announces and then filled
// from the pipe, so zeroing first would touch every page twice.
//
// Large buffers (1 MiB and more) are mappings of their own: a reply buffer sized to what a head announces
// costs memory only for the pages the reply actually filled, and its wipe skips the pages that were never
// touched (a page that is not resident holds nothing of ours in memory), so a head that
// announces 128 MiB and sends nothing costs neither 128 MiB nor their wipe.
#pragma once

#include <new>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "host/system.hpp"

namespace aw::host {

// Allocations of at least this many bytes are mappings of their own (host/system.hpp's map_bytes).
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

// Wipes the pages of a mapping that can hold written bytes, and gives it back.
inline void unmap_wiped(void* p, std::size_t bytes) noexcept {
    wipe_resident(p, bytes);
    unmap_bytes(p, bytes);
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
        wipe(p, n * sizeof(T));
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
