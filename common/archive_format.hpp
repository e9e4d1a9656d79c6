// The signatures that tell the two archive formats apart: every layer that must know which format an
// archive is in (the request reader of the ZIP-only requests, the operations, the containers) asks here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace aw {

enum class ArchiveFormat { Zip, SevenZip };

// Every ZIP record's signature begins with "PK"; a ZIP archive (or data prepended to one that starts
// with a local header) is recognised by these two bytes.
inline constexpr std::array<std::uint8_t, 2> kZipSignature = {0x50, 0x4B};
// The six bytes every 7z archive starts with.
inline constexpr std::array<std::uint8_t, 6> kSevenSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

inline bool has_zip_signature(std::span<const std::uint8_t> archive) {
    return archive.size() >= kZipSignature.size() && std::equal(kZipSignature.begin(), kZipSignature.end(), archive.begin());
}
inline bool has_seven_signature(std::span<const std::uint8_t> archive) {
    return archive.size() >= kSevenSignature.size() &&
           std::equal(kSevenSignature.begin(), kSevenSignature.end(), archive.begin());
}
// The format the archive's first bytes announce, if any.
inline std::optional<ArchiveFormat> archive_format(std::span<const std::uint8_t> archive) {
    if (has_zip_signature(archive)) return ArchiveFormat::Zip;
    if (has_seven_signature(archive)) return ArchiveFormat::SevenZip;
    return std::nullopt;
}

}  // namespace aw
