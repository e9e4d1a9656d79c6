// 7z key material: the password as the format encodes it, and the key and IV that the AES256_SHA256
// coder's properties and the password describe. Both sides of the container use it: the reader to
// decrypt, the writer to encrypt.
//
// Contract:
// - `Password`: the UTF-16LE bytes of the password text, no terminator, held in wiped memory. Empty
//   means "no password". `from_text` takes UTF-8; a byte sequence that is not valid UTF-8 is encoded
//   as U+FFFD, so every input gives a password.
// - `get_aes_key(properties, password)`: the 32-byte key and 16-byte IV described by the coder's
//   properties. Refuses, in this order:
//     empty properties                                -> Other("AES256 properties too short")
//     properties shorter than 2 + salt + IV sizes      -> Other("Salt size + IV size too long")
//     empty password                                   -> PasswordRequired (before any hashing)
//     cycles power 25..62                              -> Other("AES num_cycles_power exceeds the supported maximum")
//     derivation beyond the process's hashing budget   -> Other("Quillnote key derivation budget exceeded")
//                                                         (checked before any hashing)
//   Power 63 takes salt ‖ password as the key (cut or zero-filled to 32 bytes) without hashing.
// - `KEY_CACHE`: the process-wide one-slot cache of the last derived key and the process-wide budget
//   of bytes hashed by derivations. A cache hit runs no rounds and costs no budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

class Password {
public:
    Password() = default;
    // UTF-8 text to UTF-16LE bytes (characters beyond the basic plane as surrogate pairs).
    static Password from_text(std::string_view text);
    static Password create(std::string_view text) { return from_text(text); }
    // Bytes that already are the UTF-16LE form.
    static Password from_utf16le(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    bool empty() const { return bytes_.empty(); }

private:
    SecureBytes bytes_;
};

// Highest cycles power that is hashed: 2^24 = 16,777,216 SHA-256 rounds per derivation. A larger power
// (except the unhashed 63) would let an archive buy arbitrarily long work with one header byte.
inline constexpr std::uint8_t kMaxAesCyclesPower = 24;
// The cycles power that means "no hashing: salt ‖ password is the key".
inline constexpr std::uint8_t kAesRawKeyCyclesPower = 63;
// Bytes that key derivation may hash in one process, all derivations together. Every round hashes
// salt ‖ password ‖ 8-byte counter, so a derivation costs 2^power × (salt + password + 8) bytes: what
// bounds the work is that product, not the rounds alone (a 4,096-character password makes each round
// 8 KiB). Every AES coder of an archive may also carry its own salt, and each new salt is a new
// derivation. 1.75 GiB is about 1.3 s of SHA-256 on this machine (1.4 GB/s), leaving room below 2 s
// on a busy one. It admits one 2^24-round derivation with a password of up to 44 characters (16-byte
// salt), or one 2^19-round derivation (the usual default) with a password of up to 1,788 characters;
// archives that need more are refused.
inline constexpr std::uint64_t kMaxKeyDerivationBytesPerProcess = std::uint64_t{7} << 28;
// The 8-byte little-endian round counter hashed after salt and password.
inline constexpr std::size_t kKeyDerivationCounterSize = 8;

// The bytes one derivation of 2^power rounds hashes.
constexpr std::uint64_t key_derivation_cost(std::uint8_t power, std::size_t salt_size, std::size_t password_size) {
    return (std::uint64_t{1} << power) * (salt_size + password_size + kKeyDerivationCounterSize);
}

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;

struct AesKeyIv {
    WipedArray<kAesKeySize> key;
    std::array<std::uint8_t, kAesBlockSize> iv{};
};

// One-slot cache of the last derivation and the process's derivation budget. The worker runs one
// thread, so the slot needs no lock.
class KeyCache {
public:
    // The key for (power, salt, password), from the slot when its tag matches, else derived by 2^power
    // SHA-256 rounds (power <= kMaxAesCyclesPower; checked by the caller) and stored in the slot. A
    // derivation whose cost would take the bytes hashed past kMaxKeyDerivationBytesPerProcess is refused
    // before it starts.
    Result<void, Error> derive(std::uint8_t power, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> password, std::span<std::uint8_t, kAesKeySize> key);

    std::uint64_t bytes_spent() const { return bytes_spent_; }
    std::uint64_t derivations_run() const { return derivations_run_; }
    // Empties the slot and sets the bytes already spent. For tests, which share one process.
    void reset_for_testing(std::uint64_t bytes_spent = 0);

private:
    bool filled_ = false;
    WipedArray<kAesKeySize> tag_;  // SHA-256 of power, salt size, salt and password
    WipedArray<kAesKeySize> key_;
    std::uint64_t bytes_spent_ = 0;
    std::uint64_t derivations_run_ = 0;
};

extern KeyCache KEY_CACHE;

Result<AesKeyIv, Error> get_aes_key(std::span<const std::uint8_t> properties, std::span<const std::uint8_t> password);

}  // namespace aw::sevenz
