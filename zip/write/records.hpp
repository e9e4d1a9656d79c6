// What the ZIP writer's parts share: the limits of the records it writes and the helpers that lay
// them out. Internal to the writer (zip/write/).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_mode.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "zip/error.hpp"
#include "zip/format.hpp"
#include "zip/entry.hpp"

namespace aw::zip::detail {

using namespace format;

inline constexpr std::uint64_t kMaxLocalBlock = 0xFFFE;     // local header + name + extra fields
inline constexpr std::uint64_t kMaxNameWithoutExtra = 0xFFE0;
inline constexpr std::uint64_t kMaxU16Field = 0xFFFF;       // comments, extra-field totals
inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFF;  // sizes from here on need ZIP64
inline constexpr std::uint64_t kMaxPlainSize = 0xFFFFFFFE;
inline constexpr std::uint64_t kMaxU32Exclusive = 0x100000000ull;
inline constexpr std::size_t kMaxEocdEntries = 0xFFFF;

// Permissions given without a file type (below this) are a regular file's.
inline constexpr std::uint32_t kPermissionBitsLimit = 01000;

// Below this many bytes an AES entry written by the seekable writer gets AE-2 (its CRC would give away
// too much about very short contents).
inline constexpr std::uint64_t kAe2Below = 20;
// Random salt bytes are requested in chunks of at most this size.
inline constexpr std::size_t kSaltChunk = 256;
// Compressed output is handed on in chunks of this size; raw copies use the copy buffer.
inline constexpr std::size_t kDeflateOutChunk = 16384;
inline constexpr std::size_t kRawCopyChunk = 8192;

bool has_non_ascii(std::string_view s);
bool utf8_non_ascii(std::string_view s);
// The name with its bytes escaped as ASCII (printable as is, \t \r \n \\ \' \", else \xNN).
std::string escape_ascii(std::string_view s);
// Little-endian fields appended to a record.
// (Byte by byte: a record's buffer is reused and has the room, and a push stays inline where a
// resize or an insert of a few bytes calls out.)
inline void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) { put_le(b, v, 2); }
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) { put_le(b, v, 4); }
inline void put64(std::vector<std::uint8_t>& b, std::uint64_t v) { put_le(b, v, 8); }
inline void put_bytes(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }
inline void put_text(std::vector<std::uint8_t>& b, std::string_view s) {
    put_bytes(b, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// The "version needed" of a method.
std::uint16_t method_version(const CompressionMethod& m);
// The method number of the headers: 99 for an entry with an AES field, else the method's own number.
std::uint16_t extern_compression(const ZipFileData& d);
// Flags as written: bits 0 and 3 of the record, bit 11 for a non-ASCII UTF-8 name (or an ASCII name
// with a non-ASCII comment).
std::uint16_t header_flags(std::string_view name, const ZipFileData& d);
// A size as its 32-bit header field: the ZIP64 marker for a large-file entry, else the size itself
// (or the largest plain size); a size no 32-bit field can hold without ZIP64 is an error.
Result<std::uint32_t, ZipError> clamp_size_field(std::uint64_t size, bool large_file);
// A time that DOS fields can hold, else the default time.
DateTime normalized_time(const DateTime& t);

}  // namespace aw::zip::detail
