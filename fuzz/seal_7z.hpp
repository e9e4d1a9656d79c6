// Fuzz targets only: puts right the two checksums that guard a 7z archive's structure, so that a
// mutated input reaches the header grammar behind them instead of stopping at a CRC mismatch. The
// worker itself never does this; its readers check both CRCs as they always do.
//
// The signature header is: signature (6), version (2), start-header CRC (4), then the start header:
// next-header offset (8), size (8), CRC (4). When the next header lies inside the input its CRC is
// recomputed, then the start header's. An input that is not 7z, too short, or has a blank start header
// (all zeros with a zero CRC: the reader's end-header search) is left as it is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/crypto.hpp"

namespace awfuzz {

inline constexpr std::array<std::uint8_t, 6> k7zSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t k7zStartCrcAt = 8;
inline constexpr std::size_t k7zStartHeaderAt = 12;
inline constexpr std::size_t k7zStartHeaderSize = 20;
inline constexpr std::size_t k7zSignatureHeaderSize = 32;

inline std::uint64_t load_le(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Returns true when a byte changed.
inline bool reseal_7z(std::span<std::uint8_t> a) {
    if (a.size() < k7zSignatureHeaderSize || !std::equal(k7zSignature.begin(), k7zSignature.end(), a.begin()))
        return false;
    std::uint8_t* const start = a.data() + k7zStartHeaderAt;
    const bool blank = load_le(a.data() + k7zStartCrcAt, 4) == 0 &&
                       std::all_of(start, start + k7zStartHeaderSize, [](std::uint8_t b) { return b == 0; });
    if (blank) return false;
    std::array<std::uint8_t, k7zSignatureHeaderSize> before{};
    std::copy_n(a.begin(), before.size(), before.begin());
    const std::uint64_t offset = load_le(start, 8), size = load_le(start + 8, 8);
    const std::uint64_t room = a.size() - k7zSignatureHeaderSize;
    if (offset <= room && size <= room - offset) {
        const std::span<const std::uint8_t> next(a.data() + k7zSignatureHeaderSize + offset, size);
        store_le32(start + 16, aw::crc32_of(next));
    }
    store_le32(a.data() + k7zStartCrcAt, aw::crc32_of({start, k7zStartHeaderSize}));
    return !std::equal(before.begin(), before.end(), a.begin());
}

}  // namespace awfuzz
