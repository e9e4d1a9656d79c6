// Wiping buffers.
//
// WipingAllocator overwrites every block it releases with zeros (platform::secure_zero, which the
// compiler keeps) over the block's whole capacity (pages of a large block that were never written are
// skipped: they hold nothing). A SecureBytes vector therefore wipes its old storage on every growth, on
// clear-and-shrink, on destruction and on every failure path, without code at each exit.
//
// Use SecureBytes for every buffer that holds a password, key material, decoded entry data, retained
// maps, replacement texts, resource bytes or a produced archive. Do not keep secrets in std::string:
// its small-string storage lives inside the object and never passes through the allocator.
//
// A process-wide release hook (tests only) sees every block after it is wiped, so tests can prove that
// the bytes really are zero when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "common/blocks.hpp"

namespace aw {

// Called with (pointer, byte count) after a block was wiped and before it is freed. Tests only.
using WipeObserver = void (*)(const void* data, std::size_t bytes);
void set_wipe_observer(WipeObserver observer);
void wipe_release_notify(const void* data, std::size_t bytes);

void secure_wipe(void* data, std::size_t bytes);

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return block_allocate_array<T>(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        block_wipe(p, n * sizeof(T));
        wipe_release_notify(p, n * sizeof(T));
        block_release(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecureBytes secure_copy(std::span<const std::uint8_t> bytes) { return SecureBytes(bytes.begin(), bytes.end()); }
inline SecureBytes secure_copy(std::string_view text) {
    auto p = reinterpret_cast<const std::uint8_t*>(text.data());
    return SecureBytes(p, p + text.size());
}
inline std::string_view as_text(const SecureBytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fixed-size buffer of block memory that is not initialised: a large one costs memory only where it is
// written. Wiped (the pages it touched) and released on destruction, like SecureBytes. Throws
// std::bad_alloc when the memory cannot be had.
class WipedBlock {
public:
    explicit WipedBlock(std::size_t size) : data_(size ? block_allocate_array<std::uint8_t>(size) : nullptr), size_(size) {}
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;
    ~WipedBlock() {
        if (!data_) return;
        block_wipe(data_, size_);
        wipe_release_notify(data_, size_);
        block_release(data_, size_);
    }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// A fixed-size scratch area that wipes itself when it goes out of scope.
template <std::size_t N>
struct WipedArray {
    std::uint8_t data[N] = {};
    ~WipedArray() { secure_wipe(data, N); }
    std::span<std::uint8_t> span() { return {data, N}; }
    static constexpr std::size_t size() { return N; }
};

}  // namespace aw
