// SHA-256 with Nettle (Linux).
#include "host/sha256.hpp"

#include <new>

#include <nettle/sha2.h>

#include "host/system.hpp"

namespace aw::host {

static_assert(kDigestBytes == SHA256_DIGEST_SIZE);

namespace {
// The context lives in raw bytes, so launder is needed to reach the object the constructor placed
// there.
sha256_ctx* context(unsigned char* state) { return std::launder(reinterpret_cast<sha256_ctx*>(state)); }
}  // namespace

Sha256::Sha256() {
    // Nettle's context must fit the 128 bytes aligned to 8 that the header reserves, or the build
    // stops.
    static_assert(sizeof(sha256_ctx) <= kStateBytes && alignof(sha256_ctx) <= 8);
    ::sha256_init(new (state_) sha256_ctx);
}

Sha256::~Sha256() { wipe(state_, sizeof state_); }

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    if (size != 0) ::sha256_update(context(state_), size, data);
}

Digest Sha256::finish() {
    // Starts uninitialised; the call below fills all 32 bytes.
    Digest d;
    ::sha256_digest(context(state_), d.size(), d.data());  // also resets the context
    return d;
}

}  // namespace aw::host
