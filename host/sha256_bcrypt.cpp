// SHA-256 with the system's BCrypt (Windows): one reusable hash object per digest being made.
#include "host/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

#include "host/system.hpp"

namespace aw::host {

namespace {

// The algorithm provider, opened once for the process (BCrypt's providers are safe to share between
// threads) and never closed.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE p = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG)))
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        return h;
    }();
    return p;
}

struct State {
    BCRYPT_HASH_HANDLE hash;
};

State& state(unsigned char* bytes) { return *std::launder(reinterpret_cast<State*>(bytes)); }

}  // namespace

Sha256::Sha256() {
    static_assert(sizeof(State) <= kStateBytes);
    State* s = new (state_) State{nullptr};
    // The hash object's memory is BCrypt's own. Without a provider or memory a digest cannot be made at
    // all: that is memory exhaustion, which ends the process.
    if (!provider() || !BCRYPT_SUCCESS(BCryptCreateHash(provider(), &s->hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG)))
        std::abort();
}

Sha256::~Sha256() {
    BCryptDestroyHash(state(state_).hash);  // BCrypt wipes the object it releases
    wipe(state_, sizeof state_);
}

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    // BCryptHashData takes 32-bit lengths.
    while (size != 0) {
        const ULONG n = static_cast<ULONG>(size > 0x40000000u ? 0x40000000u : size);
        (void)BCryptHashData(state(state_).hash, const_cast<PUCHAR>(data), n, 0);
        data += n;
        size -= n;
    }
}

Digest Sha256::finish() {
    Digest d;
    (void)BCryptFinishHash(state(state_).hash, d.data(), static_cast<ULONG>(d.size()), 0);  // reusable: starts again
    return d;
}

}  // namespace aw::host
