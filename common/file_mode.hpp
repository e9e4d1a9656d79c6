// The file-type bits archives carry for their entries, and the few Windows attributes that say the same:
// one place for the numbers the ZIP and 7z listings and the capture check read.
//
// A Unix mode (st_mode) keeps the file type in its top four bits of sixteen; ZIP stores the mode in the
// high half of an entry's external attributes, 7z in the high half of its attribute word (marked by
// kUnixExtension in the low half). The low half of both holds Windows (MS-DOS) attributes.
#pragma once

#include <cstdint>

namespace aw::file_mode {

// Unix file types, within a 16-bit mode.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kDirectory = 0040000;
inline constexpr std::uint32_t kRegular = 0100000;
inline constexpr std::uint32_t kSymlink = 0120000;

// The type of a 16-bit Unix mode.
inline constexpr std::uint32_t type_of(std::uint32_t mode) { return mode & kTypeMask; }

// Windows attributes.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
// 7z: the attribute word's high half holds a Unix mode.
inline constexpr std::uint32_t kUnixExtension = 0x8000;
// Where an attribute word (ZIP external attributes, 7z attributes) keeps its Unix mode.
inline constexpr int kUnixModeShift = 16;

}  // namespace aw::file_mode
