// AES in the counter mode of the WinZip AES format, for decryption and encryption alike.
//
// The counter block is a 128-bit little-endian integer that starts at 1; each keystream block is the AES
// encryption of the counter block, after which the counter is incremented. Data is combined with the
// keystream by exclusive or, continuing exactly where the previous call stopped (a partial keystream
// block carries over to the next call). Applying the transform twice restores the input.
//
// Key lengths: 16, 24 or 32 bytes (AES-128, AES-192, AES-256); any other length is refused by `create`.
// The expanded key, the counter and the pending keystream are wiped on destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <nettle/aes.h>

namespace aw::zip {

class AesCtr {
public:
    static std::optional<AesCtr> create(std::span<const std::uint8_t> key);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;
    AesCtr(AesCtr&& other) noexcept;
    AesCtr& operator=(AesCtr&&) = delete;

    // Encrypts or decrypts `data` in place.
    void apply(std::span<std::uint8_t> data);

private:
    static constexpr std::size_t kBlock = 16;
    // Keystream blocks produced per cipher call when a long run of data is processed.
    static constexpr std::size_t kBatchBlocks = 256;

    AesCtr() = default;
    void refill(std::size_t blocks);

    std::size_t key_len_ = 0;
    union {
        aes128_ctx a128;
        aes192_ctx a192;
        aes256_ctx a256;
    } ctx_{};
    std::uint8_t counter_[kBlock] = {};
    std::uint8_t stream_[kBlock * kBatchBlocks] = {};
    std::size_t stream_len_ = 0;  // bytes of keystream produced in stream_
    std::size_t stream_pos_ = 0;  // bytes of it already used
};

}  // namespace aw::zip
