// The record layouts of the ZIP format that both the reader and the writer use: record signatures and
// fixed lengths, the general-purpose flags, the method numbers and the "see ZIP64" markers.
#pragma once

#include <cstdint>

namespace aw::zip::format {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kEocdSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EocdSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr std::uint64_t kLocalLen = 30;
inline constexpr std::uint64_t kCentralLen = 46;
inline constexpr std::uint64_t kEocdLen = 22;
inline constexpr std::uint64_t kZip64LocatorLen = 20;
inline constexpr std::uint64_t kZip64EocdLen = 56;
// The ZIP64 end record's record-size field counts the bytes after itself: its fixed part is this long
// (more means extensible data follows).
inline constexpr std::uint64_t kZip64FixedRecordSize = 44;
// Where a local header's fields start: the CRC-32 (then the two sizes), and the name length (then the
// extra-field length).
inline constexpr std::uint64_t kLocalCrcOffset = 14;
inline constexpr std::uint64_t kLocalNameLengthOffset = 26;

// Every extra field starts with its tag and its content length, two bytes each.
inline constexpr std::uint64_t kExtraFieldHeaderLen = 4;
// The WinZip AES field's content: vendor version, vendor id, strength, the actual method.
inline constexpr std::uint16_t kAesFieldLen = 7;
// A Unicode path or comment field's content before its text: version and the CRC-32 of the header's field.
inline constexpr std::uint16_t kUnicodeFieldFixedLen = 5;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
inline constexpr std::uint16_t kMethodAes = 99;  // the method number of every WinZip AES entry

// "Version needed to extract" (times ten): stored entries and plain files; Deflate, folders and
// traditional encryption; ZIP64; WinZip AES.
inline constexpr std::uint16_t kVersionStored = 10;
inline constexpr std::uint16_t kVersionDeflate = 20;
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint16_t kVersionAes = 51;

inline constexpr std::uint32_t kU32Marker = 0xFFFFFFFFu;  // "see the ZIP64 record / extra field"
inline constexpr std::uint16_t kU16Marker = 0xFFFF;

}  // namespace aw::zip::format
