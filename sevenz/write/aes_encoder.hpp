// The 7z AES256_SHA256 coder (method id 06 F1 07 01), writing side: the options of a new encrypted
// archive and the encrypting writer.
//
// Contract:
// - `AesEncoderOptions::create(password)`: options with a fresh 16-byte IV and then a fresh 16-byte
//   salt from the operating system's random source, and cycles power kAesWriteCyclesPower. It cannot
//   fail on any input. If the random source itself fails the process ends (std::abort): an archive
//   must never be written with a predictable IV or salt, and there is no caller that could recover.
//   `from_parts` builds options from given values (deterministic archives for tests).
// - `properties()`: the 34 coder property bytes: cycles power | 0xC0, 0xFF, the salt, the IV.
// - `Aes256Sha256Encoder::create(output, options)`: derives key and IV through `get_aes_key`
//   (aes_key.hpp) from the options' properties and password. Refuses an empty password with PasswordRequired and
//   passes on every other error of `get_aes_key`. The output is borrowed and must outlive the encoder.
// - Writing: a non-empty write encrypts every complete 16-byte block (AES-256-CBC) and writes it to
//   the output, holding back fewer than 16 bytes; it returns the whole length, or the output's error.
//   A write of 0 bytes finishes: a held partial block is filled with zero bytes to 16, encrypted and
//   written, then the output is flushed. After finishing the encoder accepts nothing (writes return 0).
//   `flush()` flushes the output only; it never finishes and never pads.
//   So n plaintext bytes become 16 * ceil(n / 16) ciphertext bytes; nothing is unpadded on reading,
//   the unpack size recorded in the archive says how many plaintext bytes count.
// Key schedule, chaining block and held bytes are wiped when the encoder is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <nettle/aes.h>

#include "common/io.hpp"
#include "common/result.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// Cycles power of archives this program writes: 2^8 SHA-256 rounds per derivation. Every reader,
// ours included, runs these rounds once per archive (the key cache), so a low power keeps writing and
// the read-back verification cheap; the password's strength is the caller's concern.
inline constexpr std::uint8_t kAesWriteCyclesPower = 8;
// Salt and IV of new archives: one full AES block each.
inline constexpr std::size_t kAesSaltSize = 16;
inline constexpr std::size_t kAesIvSize = kAesBlockSize;
// Two head bytes, then salt and IV.
inline constexpr std::size_t kAesEncoderPropertiesSize = 2 + kAesSaltSize + kAesIvSize;

class AesEncoderOptions {
public:
    // Fresh IV, then fresh salt, from the random source; cycles power kAesWriteCyclesPower.
    static AesEncoderOptions create(Password password);
    // Given values; `cycles_power` must be at most kMaxAesCyclesPower for the archive to be readable.
    static AesEncoderOptions from_parts(Password password, const std::array<std::uint8_t, kAesSaltSize>& salt,
                                        const std::array<std::uint8_t, kAesIvSize>& iv,
                                        std::uint8_t cycles_power = kAesWriteCyclesPower);

    std::array<std::uint8_t, kAesEncoderPropertiesSize> properties() const;
    const Password& password() const { return password_; }
    const std::array<std::uint8_t, kAesSaltSize>& salt() const { return salt_; }
    const std::array<std::uint8_t, kAesIvSize>& iv() const { return iv_; }
    std::uint8_t cycles_power() const { return cycles_power_; }

private:
    AesEncoderOptions() = default;
    Password password_;
    std::array<std::uint8_t, kAesSaltSize> salt_{};
    std::array<std::uint8_t, kAesIvSize> iv_{};
    std::uint8_t cycles_power_ = kAesWriteCyclesPower;
};

class Aes256Sha256Encoder final : public Writer {
public:
    // Ciphertext collected before one write to the output.
    static constexpr std::size_t kCiphertextChunk = 4096;

    static Result<std::unique_ptr<Aes256Sha256Encoder>, Error> create(Writer& output,
                                                                      const AesEncoderOptions& options);
    ~Aes256Sha256Encoder() override;
    Aes256Sha256Encoder(const Aes256Sha256Encoder&) = delete;
    Aes256Sha256Encoder& operator=(const Aes256Sha256Encoder&) = delete;

    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override { return output_->flush(); }

    // Ciphertext bytes written to the output so far.
    std::uint64_t bytes_written() const { return written_; }
    bool finished() const { return finished_; }

private:
    explicit Aes256Sha256Encoder(Writer& output) : output_(&output) {}
    // Encrypts `blocks` (a whole number of blocks) into the staging area and writes it out.
    Result<void, IoError> encrypt_and_write(std::span<const std::uint8_t> blocks);

    Writer* output_;
    aes256_ctx ctx_{};
    std::array<std::uint8_t, kAesBlockSize> chain_{};
    std::array<std::uint8_t, kAesBlockSize> held_{};
    std::size_t held_len_ = 0;
    std::uint64_t written_ = 0;
    bool finished_ = false;
};

}  // namespace aw::sevenz
