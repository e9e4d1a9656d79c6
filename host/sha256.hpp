// SHA-256, the digest every reply carries, computed with Nettle (the same library the worker uses, so a
// security or speed fix to it reaches both sides).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <nettle/sha2.h>

namespace aw::host {

inline constexpr std::size_t kDigestBytes = 32;
static_assert(kDigestBytes == SHA256_DIGEST_SIZE);
using Digest = std::array<std::uint8_t, kDigestBytes>;

class Sha256 {
public:
    Sha256();
    ~Sha256();  // wipes the state
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given so far; the object starts again empty afterwards.
    Digest finish();

private:
    sha256_ctx ctx_;
};

Digest sha256(const std::uint8_t* data, std::size_t size);

}  // namespace aw::host
