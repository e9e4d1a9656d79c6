#include "zip/aes_ctr.hpp"

#include <bit>
#include <cstring>

#include <nettle/memxor.h>

#include "common/bytes.hpp"
#include "common/secure_buffer.hpp"

namespace aw::zip {

namespace {

// The little-endian representation of `v`, to be copied to memory as it is.
std::uint64_t to_le(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    else return __builtin_bswap64(v);
}

}  // namespace

std::optional<AesCtr> AesCtr::create(std::span<const std::uint8_t> key) {
    AesCtr c;
    switch (key.size()) {
        case 16: aes128_set_encrypt_key(&c.ctx_.a128, key.data()); break;
        case 24: aes192_set_encrypt_key(&c.ctx_.a192, key.data()); break;
        case 32: aes256_set_encrypt_key(&c.ctx_.a256, key.data()); break;
        default: return std::nullopt;
    }
    c.key_len_ = key.size();
    c.counter_[0] = 1;
    return std::optional<AesCtr>(std::move(c));
}

AesCtr::AesCtr(AesCtr&& o) noexcept
    : key_len_(o.key_len_), ctx_(o.ctx_), stream_len_(o.stream_len_), stream_pos_(o.stream_pos_) {
    std::memcpy(counter_, o.counter_, sizeof counter_);
    std::memcpy(stream_, o.stream_, sizeof stream_);
    secure_wipe(&o.ctx_, sizeof o.ctx_);
    secure_wipe(o.counter_, sizeof o.counter_);
    secure_wipe(o.stream_, sizeof o.stream_);
    o.key_len_ = 0;
}

AesCtr::~AesCtr() {
    secure_wipe(&ctx_, sizeof ctx_);
    secure_wipe(counter_, sizeof counter_);
    secure_wipe(stream_, sizeof stream_);
}

void AesCtr::refill(std::size_t blocks) {
    // Lay out the counter blocks, then encrypt them all with one call. The counter is a 128-bit
    // little-endian integer, counted here in two 64-bit halves.
    std::uint64_t low = load_u64le(counter_), high = load_u64le(counter_ + 8);
    std::uint64_t le_high = to_le(high);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint64_t le_low = to_le(low);
        std::memcpy(stream_ + b * kBlock, &le_low, 8);
        std::memcpy(stream_ + b * kBlock + 8, &le_high, 8);
        if (++low == 0) le_high = to_le(++high);
    }
    store_u64le(counter_, low);
    store_u64le(counter_ + 8, high);
    const std::size_t len = blocks * kBlock;
    switch (key_len_) {
        case 16: aes128_encrypt(&ctx_.a128, len, stream_, stream_); break;
        case 24: aes192_encrypt(&ctx_.a192, len, stream_, stream_); break;
        default: aes256_encrypt(&ctx_.a256, len, stream_, stream_); break;
    }
    stream_len_ = len;
    stream_pos_ = 0;
}

void AesCtr::apply(std::span<std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (stream_pos_ == stream_len_) {
            // As many keystream blocks as this call still needs, at most one batch; unused keystream
            // stays for the next call, so the stream continues in order whatever the call sizes.
            std::size_t need = (data.size() - done + kBlock - 1) / kBlock;
            refill(need < kBatchBlocks ? need : kBatchBlocks);
        }
        std::size_t n = std::min(stream_len_ - stream_pos_, data.size() - done);
        memxor(data.data() + done, stream_ + stream_pos_, n);
        stream_pos_ += n;
        done += n;
    }
}

}  // namespace aw::zip
