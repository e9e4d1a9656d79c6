// Hashes, checksums and random bytes used across the project.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <nettle/sha2.h>

namespace aw {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. The state is wiped on destruction (it may hold key-derivation input).
class Sha256 {
public:
    Sha256() { sha256_init(&ctx_); }
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    Sha256Digest finish();

private:
    sha256_ctx ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);

// CRC-32 (IEEE, as in ZIP and 7z), incremental: crc32_update(0, ...) starts a new checksum.
// (The carry-less-multiplication implementation of the ISA-L library: several times zlib's speed.)
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
inline std::uint32_t crc32_of(std::span<const std::uint8_t> data) { return crc32_update(0, data); }

// Fills buf from the operating system's random source (platform::random_bytes). False on failure.
bool fill_random(std::span<std::uint8_t> buf);

}  // namespace aw
