#include "sevenz/write/aes_encoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nettle/cbc.h>

#include "common/crypto.hpp"
#include "common/secure_buffer.hpp"

namespace aw::sevenz {

namespace {

// Property head: byte 0 carries the cycles power and the "+1" bits of both sizes, byte 1 the
// remaining 15 of each size (salt in the high nibble, IV in the low one).
constexpr std::uint8_t kSaltAndIvExtraBits = 0xC0;
constexpr std::uint8_t kSaltAndIvSizeParts = 0xFF;

static_assert(kAesSaltSize == 1 + 15 && kAesIvSize == 1 + 15, "the property head encodes sizes of 16");
static_assert(Aes256Sha256Encoder::kCiphertextChunk % kAesBlockSize == 0, "staging holds whole blocks");

}  // namespace

AesEncoderOptions AesEncoderOptions::create(Password password) {
    AesEncoderOptions o;
    o.password_ = std::move(password);
    // IV first, then salt. A random source that fails leaves no safe way to go on.
    if (!fill_random(o.iv_)) std::abort();  // "Can't generate IV"
    if (!fill_random(o.salt_)) std::abort();  // "Can't generate salt"
    o.cycles_power_ = kAesWriteCyclesPower;
    return o;
}

AesEncoderOptions AesEncoderOptions::from_parts(Password password, const std::array<std::uint8_t, kAesSaltSize>& salt,
                                                const std::array<std::uint8_t, kAesIvSize>& iv,
                                                std::uint8_t cycles_power) {
    AesEncoderOptions o;
    o.password_ = std::move(password);
    o.salt_ = salt;
    o.iv_ = iv;
    o.cycles_power_ = cycles_power;
    return o;
}

std::array<std::uint8_t, kAesEncoderPropertiesSize> AesEncoderOptions::properties() const {
    std::array<std::uint8_t, kAesEncoderPropertiesSize> p{};
    p[0] = static_cast<std::uint8_t>(cycles_power_ | kSaltAndIvExtraBits);
    p[1] = kSaltAndIvSizeParts;
    std::copy(salt_.begin(), salt_.end(), p.begin() + 2);
    std::copy(iv_.begin(), iv_.end(), p.begin() + 2 + kAesSaltSize);
    return p;
}

Result<std::unique_ptr<Aes256Sha256Encoder>, Error> Aes256Sha256Encoder::create(Writer& output,
                                                                                const AesEncoderOptions& options) {
    const auto props = options.properties();
    AW_TRY_ASSIGN(AesKeyIv k, get_aes_key(props, options.password().bytes()));
    std::unique_ptr<Aes256Sha256Encoder> enc(new Aes256Sha256Encoder(output));
    aes256_set_encrypt_key(&enc->ctx_, k.key.data);
    enc->chain_ = k.iv;
    return enc;
}

Aes256Sha256Encoder::~Aes256Sha256Encoder() {
    secure_wipe(&ctx_, sizeof ctx_);
    secure_wipe(chain_.data(), chain_.size());
    secure_wipe(held_.data(), held_.size());
}

Result<void, IoError> Aes256Sha256Encoder::encrypt_and_write(std::span<const std::uint8_t> blocks) {
    WipedArray<kCiphertextChunk> staged;
    while (!blocks.empty()) {
        const std::size_t n = std::min(blocks.size(), kCiphertextChunk);
        // CBC over the whole chunk: each plaintext block is mixed with the previous ciphertext block (the
        // IV first); chain_ carries the last one to the next chunk.
        cbc_aes256_encrypt(&ctx_, chain_.data(), n, staged.data, blocks.data());
        AW_TRY(write_all(*output_, {staged.data, n}));
        written_ += n;
        blocks = blocks.subspan(n);
    }
    return {};
}

Result<std::size_t, IoError> Aes256Sha256Encoder::write(std::span<const std::uint8_t> buf) {
    if (finished_) return std::size_t{0};
    if (buf.empty()) {
        finished_ = true;
        if (held_len_ > 0) {
            std::fill(held_.begin() + static_cast<std::ptrdiff_t>(held_len_), held_.end(), std::uint8_t{0});
            held_len_ = 0;
            AW_TRY(encrypt_and_write(held_));
        }
        AW_TRY(output_->flush());
        return std::size_t{0};
    }
    std::span<const std::uint8_t> rest = buf;
    if (held_len_ > 0) {
        const std::size_t n = std::min(kAesBlockSize - held_len_, rest.size());
        std::memcpy(held_.data() + held_len_, rest.data(), n);
        held_len_ += n;
        rest = rest.subspan(n);
        if (held_len_ < kAesBlockSize) return buf.size();
        held_len_ = 0;
        AW_TRY(encrypt_and_write(held_));
    }
    const std::size_t whole = rest.size() - rest.size() % kAesBlockSize;
    AW_TRY(encrypt_and_write(rest.first(whole)));
    rest = rest.subspan(whole);
    if (!rest.empty()) std::memcpy(held_.data(), rest.data(), rest.size());
    held_len_ = rest.size();
    return buf.size();
}

}  // namespace aw::sevenz
