// Fuzz targets only: puts right the two checksums that guard a 7z archive's structure, so that a
// mutated input reaches the header grammar behind them instead of stopping at a CRC mismatch. The
// worker itself never does this; its readers check both CRCs as they always do.
//
// The signature header's layout is the container's own (sevenz/format.hpp). When the next header lies
// inside the input its CRC is recomputed, then the start header's. An input that is not 7z, too short,
// or has a blank start header (all zeros with a zero CRC: the reader's end-header search) is left as it
// is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "sevenz/format.hpp"

namespace awfuzz {

// Returns true when a byte changed.
inline bool reseal_7z(std::span<std::uint8_t> a) {
    namespace sz = aw::sevenz;
    if (a.size() < sz::kSignatureHeaderSize || !std::equal(sz::kSignature.begin(), sz::kSignature.end(), a.begin()))
        return false;
    std::uint8_t* const start = a.data() + sz::kStartHeaderOffset;
    const bool blank = aw::load_u32le(a.data() + sz::kStartHeaderCrcOffset) == 0 &&
                       std::all_of(start, start + sz::kStartHeaderSize, [](std::uint8_t b) { return b == 0; });
    if (blank) return false;
    std::array<std::uint8_t, sz::kSignatureHeaderSize> before{};
    std::copy_n(a.begin(), before.size(), before.begin());
    const std::uint64_t offset = aw::load_u64le(start + sz::kNextHeaderOffsetField);
    const std::uint64_t size = aw::load_u64le(start + sz::kNextHeaderSizeField);
    const std::uint64_t room = a.size() - sz::kSignatureHeaderSize;
    if (offset <= room && size <= room - offset) {
        const std::span<const std::uint8_t> next(a.data() + sz::kSignatureHeaderSize + offset, size);
        aw::store_u32le(start + sz::kNextHeaderCrcField, aw::crc32_of(next));
    }
    aw::store_u32le(a.data() + sz::kStartHeaderCrcOffset, aw::crc32_of({start, sz::kStartHeaderSize}));
    return !std::equal(before.begin(), before.end(), a.begin());
}

}  // namespace awfuzz
