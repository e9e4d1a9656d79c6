// The ZIP entry model that the reader (zip/read/) and the writer (zip/write/) share: an entry's record
// as its central header and extra fields give it (ZipFileData), the compression method, DOS time and
// extra fields, how a name and a Unix mode are read from the raw record, and a view of one entry.
//
// ZipFileData also declares the two steps that open an entry's data; they are the reader's
// (zip/read/entry_reader.cpp), named here so that a record carries its own way in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io.hpp"
#include "common/result.hpp"
#include "zip/error.hpp"
#include "zip/format.hpp"

namespace aw::zip {

class AesKeyMemo;
class InflateStateStore;
class ZipFileReader;

// ---- Entry record -----------------------------------------------------------------------------------

struct CompressionMethod {
    enum class Kind : std::uint8_t { Stored, Deflated, Aes, Unsupported };
    Kind kind = Kind::Stored;
    std::uint16_t raw = 0;  // the stored method number (0, 8, 99 or any other)

    static CompressionMethod from_u16(std::uint16_t v);
    static CompressionMethod stored() { return from_u16(0); }
    static CompressionMethod deflated() { return from_u16(8); }
    bool operator==(const CompressionMethod& o) const { return raw == o.raw; }
};

// A DOS date and time that passed validation (see try_from_msdos).
struct DateTime {
    std::uint16_t year = 1980;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;

    // Valid when 1 ≤ month ≤ 12, 1 ≤ day ≤ days of that month (Gregorian leap years), hour < 24,
    // minute < 60 and second (twice the 5-bit field) < 61; a second of 60 is kept as 58.
    static std::optional<DateTime> try_from_msdos(std::uint16_t date, std::uint16_t time);
    static DateTime default_time() { return DateTime{}; }  // 1980-01-01 00:00:00
    std::uint16_t datepart() const;
    std::uint16_t timepart() const;
};

// Host systems (high byte of version-made-by).
constexpr std::uint8_t kSystemDos = 0;
constexpr std::uint8_t kSystemUnix = 3;
constexpr std::uint8_t kSystemUnknown = 255;

// Extra-field tags this reader understands; their display form is "0x" + four upper-case hex digits.
enum class UsedExtraField : std::uint16_t {
    Zip64ExtendedInformation = 0x0001,
    Ntfs = 0x000a,
    ExtendedTimestamp = 0x5455,
    UnicodeComment = 0x6375,
    UnicodePath = 0x7075,
    AeXEncryption = 0x9901,
    DataAlignment = 0xa11e,
};
std::string extra_field_display(std::uint16_t tag);

struct Zip64ExtraField {
    // The values that replace the header's 32-bit fields (those that were 0xFFFFFFFF).
    std::optional<std::uint64_t> uncompressed_size, compressed_size, header_start;
};
struct NtfsExtraField {
    std::uint64_t mtime = 0, atime = 0, ctime = 0;
};
struct ExtendedTimestampField {
    std::uint8_t flags = 0;
    std::optional<std::uint32_t> mod_time;
};
struct AesExtraField {
    std::uint16_t vendor_version = 1;  // 1 = AE-1, 2 = AE-2 (no CRC)
    std::uint8_t strength = 3;         // 1, 2, 3 = AES-128, -192, -256
    CompressionMethod method;          // the actual method of the data inside
};
struct UnicodeCommentField {
    std::uint8_t version = 1;
    std::uint32_t crc = 0;
    std::string content;
};
struct UnicodePathField {
    std::uint8_t version = 1;
    std::uint32_t crc = 0;
    std::string content;
};
struct CustomExtraField {
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> content;
};
using ExtraField = std::variant<Zip64ExtraField, NtfsExtraField, ExtendedTimestampField, AesExtraField,
                                UnicodeCommentField, UnicodePathField, CustomExtraField>;

// The record of one entry, built from its central header (the raw name is the table's key, not here).
struct ZipFileData {
    std::vector<ExtraField> extra_fields;
    std::string file_comment;  // decoded: UTF-8 (lossy) with flag bit 11, else code page 437
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_start = 0;          // absolute offset of the local header
    std::uint64_t central_header_start = 0;  // absolute offset of the central header
    // Absolute offset of the entry data: unknown until find_content, then remembered (set once).
    mutable std::optional<std::uint64_t> data_start;
    CompressionMethod compression_method;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::optional<DateTime> last_modified_time;
    std::uint16_t flags = 0;
    bool large_file = false;
    std::uint8_t system = kSystemUnknown;
    std::uint8_t version_made_by = 0;

    bool encrypted() const { return (flags & format::kFlagEncrypted) != 0; }
    bool using_data_descriptor() const { return (flags & format::kFlagDescriptor) != 0; }
    // The last AES extra field of the entry, or nullptr.
    const AesExtraField* aes_field() const;

    // The content reader: the archive bytes from the data start on, limited to the compressed size (fewer
    // when the archive ends first). Reads the local header on first use:
    //   too short: InvalidArchive "Unexpected end of aw::zip::ZipLocalEntryBlock";
    //   wrong signature: InvalidArchive "Invalid local file header".
    Result<SliceReader, ZipError> find_content(std::span<const std::uint8_t> archive) const;

    // The decoding reader over `content`, in this order:
    //   encrypted (bit 0) without password: UnsupportedArchive "Password required to decrypt file";
    //   unsupported method: CompressionMethodNotSupported(number);
    //   AES extra field: with a usable password (given and bit 0 set) the AES layer, else InvalidPassword;
    //   otherwise with a usable password the ZipCrypto layer, else none;
    //   stored or deflated (AES finishing step when the layer is AES); a method still marked AES:
    //   CompressionMethodNotSupported(99);
    //   CRC-32 checked unless the AES field says AE-2; size ceiling always on.
    //   `states`: where a DEFLATE decoder borrows its state from and gives it back to (may be null: a
    //   state of its own); it must outlive the reader.
    //   `aes_keys`: where the AES layer takes its key material from (may be null: derived for the entry).
    Result<ZipFileReader, ZipError> make_reader(SliceReader content,
                                                std::optional<std::span<const std::uint8_t>> password,
                                                InflateStateStore* states = nullptr,
                                                AesKeyMemo* aes_keys = nullptr) const;
};

// Unix mode of an entry (see ZipFileEntry::unix_mode).
std::optional<std::uint32_t> unix_mode_of(const ZipFileData& data);
// An entry name as text: the raw bytes when they are valid UTF-8, else translated from code page 437.
std::string decode_entry_name(std::string_view raw);
// Code page 437 to UTF-8 (bytes below 0x80 unchanged); cannot fail.
std::string cp437_to_utf8(std::span<const std::uint8_t> bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD (maximal subparts, one replacement each).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// A view of one entry of the metadata.
class ZipFileEntry {
public:
    ZipFileEntry(std::string_view raw_name, const ZipFileData& data) : raw_name_(raw_name), data_(&data) {}
    std::string_view raw_name() const { return raw_name_; }
    std::string name() const { return decode_entry_name(raw_name_); }
    // None when the external attributes are 0. MS-DOS host: 0o40775 for a directory (attribute 0x10),
    // else 0o100664, masked with 0o140555 when read-only (attribute 0x01). Unix host: the upper 16 bits
    // masked with 0o170777. Other hosts: the same, only when the upper 16 bits are not all zero.
    std::optional<std::uint32_t> unix_mode() const { return unix_mode_of(*data_); }
    bool is_symlink() const;
    const ZipFileData& data() const { return *data_; }

private:
    std::string_view raw_name_;
    const ZipFileData* data_;
};

}  // namespace aw::zip
