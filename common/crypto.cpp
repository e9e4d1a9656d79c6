#include "common/crypto.hpp"

#include <isa-l/crc.h>

#include "common/platform/platform.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

Sha256::~Sha256() { secure_wipe(&ctx_, sizeof ctx_); }

void Sha256::update(std::span<const std::uint8_t> data) { sha256_update(&ctx_, data.size(), data.data()); }

// Nettle resets the context once the digest is written, so the object can then hash a new message.
Sha256Digest Sha256::finish() {
    Sha256Digest d;
    sha256_digest(&ctx_, d.size(), d.data());
    return d;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

bool fill_random(std::span<std::uint8_t> buf) { return platform::random_bytes(buf); }

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    // The library's length type is 64 bits wide, so spans of any size go in one call.
    return data.empty() ? crc : crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace aw
