// The LZMA coder properties as a 7z header stores them, for both sides of the container: the lc/lp/pb
// byte, (pb * 5 + lp) * 9 + lc, then the dictionary size as 4 bytes little-endian. (LZMA2 chunks that
// set new properties carry the same byte.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace aw::sevenz {

inline constexpr std::size_t kLzmaPropertiesSize = 5;

// The literal context bits lc (below 9), literal position bits lp and position bits pb (below 5 each) of
// a byte below kLzmaPropertiesLimit; a larger byte splits into a pb of 5 or more, which no decoder takes.
inline constexpr unsigned kLzmaLcRange = 9;
inline constexpr unsigned kLzmaLpRange = 5;
inline constexpr unsigned kLzmaPbRange = 5;
inline constexpr unsigned kLzmaPropertiesLimit = kLzmaLcRange * kLzmaLpRange * kLzmaPbRange;

// The largest lc + lp that liblzma decodes, and so the flat decoder (lzma_flat.hpp).
inline constexpr unsigned kLzmaMaxLcPlusLp = 4;

struct LzmaLcLpPb {
    unsigned lc = 0;
    unsigned lp = 0;
    unsigned pb = 0;
};

constexpr LzmaLcLpPb split_lclppb(unsigned byte) {
    return {byte % kLzmaLcRange, byte / kLzmaLcRange % kLzmaLpRange, byte / (kLzmaLcRange * kLzmaLpRange)};
}

constexpr std::uint8_t join_lclppb(unsigned lc, unsigned lp, unsigned pb) {
    return static_cast<std::uint8_t>((pb * kLzmaLpRange + lp) * kLzmaLcRange + lc);
}

}  // namespace aw::sevenz
