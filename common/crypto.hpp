// Hashes, checksums and random bytes used across the project.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <nettle/sha2.h>
#include <zlib.h>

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
inline std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    // zlib's length type is uInt; feed in pieces so spans of any size work.
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    uLong c = crc;
    while (n) {
        uInt piece = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
        c = ::crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return static_cast<std::uint32_t>(c);
}
inline std::uint32_t crc32_of(std::span<const std::uint8_t> data) { return crc32_update(0, data); }

// Fills buf from the operating system's random source (getrandom). False on failure.
bool fill_random(std::span<std::uint8_t> buf);

}  // namespace aw
