/*
 * Decrypts an AES-256 CBC coder's packed stream as it is read. The key and the initial chaining
 * block come from the coder properties and password; after that, ciphertext is pulled from the
 * input in chunks, turned into plaintext by the cipher, and handed out from a buffer that is
 * refilled once drained. Input reads may end anywhere, so the cipher carries an incomplete block
 * from one update to the next. At end of input, a leftover partial block is an error.
 */
#include "sevenz/read/aes_decoder.hpp"

#include <algorithm>
#include <cstring>

#include <nettle/cbc.h>

namespace aw::sevenz {

Cipher::~Cipher() {
    secure_wipe(&ctx_, sizeof ctx_);
    secure_wipe(chain_.data(), chain_.size());
    secure_wipe(held_.data(), held_.size());
}

Cipher::Cipher(Cipher&& other) noexcept : ctx_(other.ctx_), chain_(other.chain_), held_(other.held_),
                                          held_len_(other.held_len_) {
    secure_wipe(&other.ctx_, sizeof other.ctx_);
    secure_wipe(other.held_.data(), other.held_.size());
    other.held_len_ = 0;
}

Result<Cipher, Error> Cipher::from_properties(std::span<const std::uint8_t> properties,
                                              std::span<const std::uint8_t> password) {
    AW_TRY_ASSIGN(AesKeyIv k, get_aes_key(properties, password));
    Cipher c;
    aes256_set_decrypt_key(&c.ctx_, k.key.data);
    c.chain_ = k.iv;
    return c;
}

// Appends to `out` only what completes whole blocks. With 10 bytes held and 30 arriving, 6
// complete the held block, 16 are decrypted directly and the last 8 are held.
void Cipher::update(std::span<const std::uint8_t> input, SecureBytes& out) {
    if (held_len_ > 0) {
        const std::size_t n = std::min(kAesBlockSize - held_len_, input.size());
        std::memcpy(held_.data() + held_len_, input.data(), n);
        held_len_ += n;
        input = input.subspan(n);
        // Still short of a block: falling through would reset held_len_ to the now empty input's
        // size and lose the held bytes.
        if (held_len_ < kAesBlockSize) return;
        const std::size_t at = out.size();
        out.resize(at + kAesBlockSize);
        cbc_decrypt(&ctx_, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), kAesBlockSize, chain_.data(),
                    kAesBlockSize, out.data() + at, held_.data());
        held_len_ = 0;
    }
    // All complete blocks in one call: the library decrypts several blocks at once.
    const std::size_t whole = input.size() / kAesBlockSize * kAesBlockSize;
    if (whole > 0) {
        const std::size_t at = out.size();
        out.resize(at + whole);
        // cbc_decrypt leaves the last ciphertext block in chain_, so the next call continues the
        // same CBC sequence.
        cbc_decrypt(&ctx_, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), kAesBlockSize, chain_.data(),
                    whole, out.data() + at, input.data());
        input = input.subspan(whole);
    }
    if (!input.empty()) std::memcpy(held_.data(), input.data(), input.size());
    held_len_ = input.size();
}

// Strips no padding: any that fills the last block has already come out as plaintext.
Result<void, IoError> Cipher::do_final() {
    if (held_len_ != 0) return err(io_error_of(Fault::IllegalBlockSize));
    return {};
}

Result<std::unique_ptr<Aes256Sha256Decoder>, Error> Aes256Sha256Decoder::create(
    std::unique_ptr<Reader> input, std::span<const std::uint8_t> properties, std::span<const std::uint8_t> password) {
    AW_TRY_ASSIGN(Cipher cipher, Cipher::from_properties(properties, password));
    return std::unique_ptr<Aes256Sha256Decoder>(new Aes256Sha256Decoder(std::move(input), std::move(cipher)));
}

Result<bool, IoError> Aes256Sha256Decoder::get_more_data() {
    out_.clear();
    out_pos_ = 0;
    if (input_ended_) return false;
    if (chunk_.empty()) chunk_.resize(kCiphertextChunk);
    AW_TRY_ASSIGN(std::size_t n, input_->read(chunk_));
    if (n == 0) {
        input_ended_ = true;
        AW_TRY(cipher_.do_final());
        return false;
    }
    cipher_.update({chunk_.data(), n}, out_);
    return !out_.empty();
}

Result<std::size_t, IoError> Aes256Sha256Decoder::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    // A refill can yield nothing before the end, for instance after a 5-byte input read; returning
    // 0 then would look like end of stream.
    while (out_pos_ == out_.size()) {
        if (input_ended_) return std::size_t{0};
        AW_TRY(get_more_data());
    }
    const std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
}

}  // namespace aw::sevenz
