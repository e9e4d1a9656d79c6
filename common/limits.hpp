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
// One entry name (an archive's, a wanted resource's, a rewrite's primary, rename and resource names),
// and all entry names of one archive together (1 MiB).
inline constexpr std::uint64_t kMaxNameBytes = 4096;
inline constexpr std::uint64_t kMaxTotalNameBytes = 1048576;
// A request's password, in bytes of UTF-8.
inline constexpr std::uint64_t kMaxPasswordBytes = 4096;
// Decoded bytes of one entry, by its class: a Markdown document (and so a rewrite's new text, 16 MiB),
// the manifest (1 MiB), anything else (64 MiB, and so the one entry a resource reply carries).
inline constexpr std::uint64_t kMarkdownCap = 16777216;
inline constexpr std::uint64_t kManifestCap = 1048576;
inline constexpr std::uint64_t kResourceCap = 67108864;
// A rewrite request: its encoded rename table, and the resources it adds (how many, and their bytes
// together).
inline constexpr std::uint64_t kMaxRenameTableBytes = 2097152;
inline constexpr std::uint64_t kMaxAddedResources = 33;
inline constexpr std::uint64_t kMaxAddedResourceBytes = 52428800;
// An export's document name: one path component on common file systems.
inline constexpr std::uint64_t kMaxDocumentNameBytes = 255;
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
