/*
 * Hashes pieces in order through one Nettle context, which the destructor wipes; sha256() does it
 * in one call.
 */
#include "host/sha256.hpp"

#include "host/system.hpp"

namespace aw::host {

Sha256::Sha256() { ::sha256_init(&ctx_); }

Sha256::~Sha256() { wipe(&ctx_, sizeof ctx_); }

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    // An empty piece leaves the digest unchanged, so its pointer may be null.
    if (size != 0) ::sha256_update(&ctx_, size, data);
}

Digest Sha256::finish() {
    Digest d;
    ::sha256_digest(&ctx_, d.size(), d.data());  // also resets the context
    return d;
}

Digest sha256(const std::uint8_t* data, std::size_t size) {
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

}  // namespace aw::host
