// The budgets that more than one layer enforces, each defined once: the containers check them while
// they parse, the wire messages before they allocate, the operations as they decode. Every layer names
// the constant from here rather than repeating its value.
#pragma once

#include <cstdint>

namespace aw::limits {

// Archive bytes: the archive in a request, a produced archive, a captured file (128 MiB).
inline constexpr std::uint64_t kMaxArchiveBytes = 134217728;
// Decoded work: the work limit a request may set, and so the quota a 7z archive may be opened with
// (512 MiB).
inline constexpr std::uint64_t kMaxWorkLimit = 536870912;
// Entries of one archive: the ZIP and 7z directories, the name validator, a rename table.
inline constexpr std::uint64_t kMaxEntries = 10000;
// Metadata bytes: a ZIP central directory, a 7z header stored or unpacked (1 MiB).
inline constexpr std::uint64_t kMaxMetadataBytes = 1048576;
// The compression-ratio rule: D decoded bytes from P packed bytes are allowed while D < kRatioGraceBytes
// or kMaxRatio × P ≥ D. It holds per ZIP entry, per 7z block and per packed 7z header.
inline constexpr std::uint64_t kMaxRatio = 1000;
inline constexpr std::uint64_t kRatioGraceBytes = 1048576;  // equals kMaxMetadataBytes by coincidence only
inline bool ratio_allows(std::uint64_t decoded, std::uint64_t packed) {
    return decoded < kRatioGraceBytes ||
           static_cast<unsigned __int128>(packed) * kMaxRatio >= static_cast<unsigned __int128>(decoded);
}

}  // namespace aw::limits
