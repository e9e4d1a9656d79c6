// The 7z AES256_SHA256 coder (method id 06 F1 07 01), reading side: AES-256 in CBC mode with the key
// of aes_key.hpp.
//
// Contract:
// - `Cipher`: AES-256-CBC decryption state; `do_final` fails with InvalidData "IllegalBlockSize" when a
//   partial block is left over. Creating one fails as `get_aes_key` does.
// - `Aes256Sha256Decoder`: a reader of plaintext over a reader of ciphertext; reads the ciphertext in
//   pieces of at most 512 bytes; ciphertext that is not a whole number of 16-byte blocks fails at
//   its end with "IllegalBlockSize". The plaintext is not unpadded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <nettle/aes.h>

#include "common/io.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/error.hpp"
#include "sevenz/read/decoder.hpp"

namespace aw::sevenz {

// AES-256-CBC decryption: feed ciphertext, collect plaintext of every complete block.
class Cipher {
public:
    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    Cipher(Cipher&&) noexcept;
    Cipher& operator=(Cipher&&) = delete;

    static Result<Cipher, Error> from_properties(std::span<const std::uint8_t> properties,
                                                 std::span<const std::uint8_t> password);
    // Decrypts the complete blocks of held ‖ input into `out` (appended) and holds the remainder.
    void update(std::span<const std::uint8_t> input, SecureBytes& out);
    // Ends decryption: a held partial block fails with InvalidData "IllegalBlockSize".
    Result<void, IoError> do_final();

private:
    Cipher() = default;
    aes256_ctx ctx_{};
    std::array<std::uint8_t, kAesBlockSize> chain_{};
    std::array<std::uint8_t, kAesBlockSize> held_{};
    std::size_t held_len_ = 0;
};

class Aes256Sha256Decoder final : public Decoder {
public:
    // Ciphertext read from the input per refill.
    static constexpr std::size_t kCiphertextChunk = 512;

    static Result<std::unique_ptr<Aes256Sha256Decoder>, Error> create(std::unique_ptr<Reader> input,
                                                                      std::span<const std::uint8_t> properties,
                                                                      std::span<const std::uint8_t> password);
    static Result<std::unique_ptr<Aes256Sha256Decoder>, Error> create(std::unique_ptr<Reader> input,
                                                                      std::span<const std::uint8_t> properties,
                                                                      const Password& password) {
        return create(std::move(input), properties, password.bytes());
    }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    DecoderForm form() const override { return DecoderForm::Aes; }

    // Refills the plaintext buffer: true when it produced bytes, false at end of input.
    Result<bool, IoError> get_more_data();

private:
    Aes256Sha256Decoder(std::unique_ptr<Reader> input, Cipher cipher)
        : input_(std::move(input)), cipher_(std::move(cipher)) {}
    std::unique_ptr<Reader> input_;
    Cipher cipher_;
    SecureBytes chunk_;  // ciphertext of one refill
    SecureBytes out_;
    std::size_t out_pos_ = 0;
    bool input_ended_ = false;
};

}  // namespace aw::sevenz
