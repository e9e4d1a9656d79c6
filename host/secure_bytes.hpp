// Buffers that overwrite their memory with zeros before they give it back: passwords, document texts,
// archives and decoded replies all live in them, so none of it lingers in freed memory (a vector that
// grows releases its old buffer through the same path). Growing one leaves the new bytes uninitialised
// instead of zeroing them: a reply buffer is sized to the length its head announces and then filled
// from the pipe, so zeroing first would touch every page twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string.h>
#include <utility>
#include <vector>

namespace aw::host {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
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
