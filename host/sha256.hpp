// SHA-256 (FIPS 180-4), self-contained: the host library checks the digests replies carry without
// depending on a cryptographic library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace aw::host {

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<std::uint8_t, kDigestBytes>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given so far. The object is spent afterwards (its buffer wiped).
    Digest finish();

private:
    static constexpr std::size_t kBlockBytes = 64;
    void compress(const std::uint8_t* block);

    std::uint32_t state_[8];
    std::uint8_t block_[kBlockBytes];
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
};

Digest sha256(const std::uint8_t* data, std::size_t size);

}  // namespace aw::host
