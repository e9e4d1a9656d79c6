// The 7z format's fixed layout, shared by the reader and the writer: the signature header every archive
// starts with, the property ids of the header grammar, and the bytes that encode coder records, bit
// vectors and numbers. The grammar itself is read in read/header.cpp and written in write/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/archive_format.hpp"

namespace aw::sevenz {

// ---- The signature header ---------------------------------------------------------------------------
// Signature (6), version (2: major, minor), start-header CRC (4), then the start header: next-header
// offset (8), size (8) and CRC (4), all little-endian; the start-header CRC covers the start header.
// Every position recorded in the archive (the packed streams', the next header's) counts from its end.

// The six bytes every 7z archive starts with.
inline constexpr std::array<std::uint8_t, 6> kSignature = kSevenSignature;
inline constexpr std::size_t kVersionOffset = 6;
inline constexpr std::size_t kStartHeaderCrcOffset = 8;
inline constexpr std::size_t kStartHeaderOffset = 12;
inline constexpr std::size_t kStartHeaderSize = 20;
inline constexpr std::size_t kSignatureHeaderSize = kStartHeaderOffset + kStartHeaderSize;
// Fields of the start header, from its first byte.
inline constexpr std::size_t kNextHeaderOffsetField = 0;
inline constexpr std::size_t kNextHeaderSizeField = 8;
inline constexpr std::size_t kNextHeaderCrcField = 16;
// The version the writer records (0.4). The reader accepts every minor version of major version 0.
inline constexpr std::uint8_t kMajorVersion = 0;
inline constexpr std::uint8_t kMinorVersion = 4;

// ---- Property ids of the header ----------------------------------------------------------------------

namespace prop {
inline constexpr std::uint8_t kEnd = 0x00, kHeader = 0x01, kArchiveProperties = 0x02, kAdditionalStreamsInfo = 0x03,
                              kMainStreamsInfo = 0x04, kFilesInfo = 0x05, kPackInfo = 0x06, kUnPackInfo = 0x07,
                              kSubStreamsInfo = 0x08, kSize = 0x09, kCRC = 0x0A, kFolder = 0x0B,
                              kCodersUnpackSize = 0x0C, kNumUnpackStream = 0x0D, kEmptyStream = 0x0E,
                              kEmptyFile = 0x0F, kAnti = 0x10, kName = 0x11, kCTime = 0x12, kATime = 0x13,
                              kMTime = 0x14, kWinAttributes = 0x15, kComment = 0x16, kEncodedHeader = 0x17,
                              kStartPos = 0x18, kDummy = 0x19;
}

// ---- Encodings inside the header ---------------------------------------------------------------------

// A NUMBER: the leading one bits of its first byte count the little-endian bytes that follow (at most
// eight); the remaining low bits of the first byte are the value's high part.
inline constexpr int kMaxNumberTailBytes = 8;

// The flag byte of a coder record: the low nibble is the length of the method id; then whether stream
// counts follow (a coder with other than one input and one output), whether properties follow, and
// whether alternative methods follow (which nothing reads or writes).
inline constexpr std::uint8_t kCoderIdSizeMask = 0x0F;
inline constexpr std::uint8_t kCoderIsComplex = 0x10;
inline constexpr std::uint8_t kCoderHasProperties = 0x20;
inline constexpr std::uint8_t kCoderHasAlternatives = 0x80;
// The longest method id the flag byte can announce.
inline constexpr std::size_t kMaxMethodIdSize = kCoderIdSizeMask;

// The first byte of an all-or-bits vector: every item has the property, or a bit vector (most
// significant bit first) says which do.
inline constexpr std::uint8_t kAllDefined = 0x01;
inline constexpr std::uint8_t kSomeDefined = 0x00;
// The external byte of the records that have one: the data follows inline (the only form there is).
inline constexpr std::uint8_t kNotExternal = 0x00;

// The values of the files-info records: a time (kCTime, kATime, kMTime) is a 64-bit count of 100 ns
// intervals, the attributes (kWinAttributes) are 32 bits.
inline constexpr std::size_t kTimeSize = 8;
inline constexpr std::size_t kAttributesSize = 4;

}  // namespace aw::sevenz
