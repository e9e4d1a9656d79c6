// Reading ZIP archives held completely in memory: central-directory discovery under budgets, entry
// records, and the readers that deliver an entry's raw or decoded bytes.
//
// ZipArchive::open(archive) reads the end records and the central directory. The archive bytes belong to
// the caller and must outlive the ZipArchive and every ZipFile made from it; they are read in place and
// never copied. Opening:
//   - searches end-of-central-directory signatures backwards over the whole archive (1,024-byte windows
//     overlapping by 3 bytes), tries the candidates from the end towards the start, and uses the first
//     that yields a readable directory; a failed candidate's error is remembered and reported when none
//     is left (or "Could not find EOCD" when no candidate got past the candidate checks);
//   - cross-checks the ZIP64 locator and ZIP64 end record against each other and the end record;
//   - finds the archive's start when data has been prepended (the archive offset);
//   - refuses more than kMaxEntries entries ("Quillnote ZIP entry budget exceeded"), more than
//     kMaxMetadataBytes of central directory ("Quillnote ZIP metadata budget exceeded", checked after
//     each whole entry), multi-disk archives, duplicate raw names ("Duplicate central directory name",
//     judged after Unicode path fields were applied) and every malformed extra field it understands;
//   - bounds its total work (kOpenWork* below), failing with InvalidArchive
//     "Quillnote ZIP open work budget exceeded" beyond it.
// Every error is a ZipError (zip/error.hpp); the texts are listed where they arise in zip/read/.
//
// Entries: ZipArchiveMetadata holds them in central-directory order with a lookup by raw name bytes.
// `entry(i)` gives a ZipFileEntry view (decoded name, Unix mode, symlink test, the ZipFileData record).
//
// Entry data: `ZipFileData::find_content` reads the local header once (its signature and its two length
// fields, nothing else) and remembers the data start in the record; `ZipFileData::make_reader` builds the
// decoding reader: decryption (ZipCrypto or WinZip AES, zip/zipcrypto.hpp and zip/aes.hpp), raw inflate
// (ISA-L; input read in place from the archive, or through an 8,192-byte buffer behind a decryption
// layer) or stored, and the Crc32Reader (CRC-32 and
// declared-size ceiling). `ZipArchive::by_index_raw` and `by_index_decrypt` do both steps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "zip/error.hpp"

namespace aw::zip {

class AesKeyMemo;

// ---- Budgets of the opening -------------------------------------------------------------------------

// At most this many entries; a larger count fails before any central header is read.
constexpr std::uint64_t kMaxEntries = limits::kMaxEntries;
// At most this many central-directory bytes consumed, counted from the directory start after each
// whole entry (one entry can carry the total at most 46 + 3 × 65,535 bytes past it before it fails).
constexpr std::uint64_t kMaxMetadataBytes = limits::kMaxMetadataBytes;

// Total work of one opening. Each end-record candidate can cost a forward signature scan over up to the
// whole archive and a directory read of up to the metadata budget, so an archive crowded with candidate
// signatures would make opening cost grow with (candidates × archive size). The opening therefore keeps
// one account, in units of "bytes examined", and charges to it:
//   - every byte examined by a signature search, backward or forward (each window in full);
//   - every central-directory byte parsed, plus kOpenWorkPerEntry for each central header (parsing a
//     header, with its name, record and index entry, costs about as much as scanning 2 KiB);
//   - kOpenWorkPerCandidate for each end-record hit examined (its record parses, the ZIP64 locator and,
//     after a failed directory, the restart of the backward search).
// The account may reach kOpenWorkPerArchiveByte × archive length + kOpenWorkAllowance; beyond it the
// opening fails at once with InvalidArchive "Quillnote ZIP open work budget exceeded".
// Why every real archive still opens: it is found by its last end record, which costs a backward scan
// of its comment and trailing bytes plus a forward scan no longer than any prepended stub (together at
// most 1 × length) and one directory read (at most 10,000 headers and 1.2 MiB: ~21 MiB of units). The
// factor 2 leaves a second full-length scan for a stray end-record signature in a comment or trailing
// data, and the allowance (48 MiB) two complete 10,000-entry directories plus the flat charges of tens of
// thousands of stray candidates. The bound makes opening cost linear in the archive size: about
// 300 MiB of units for a 128 MiB archive.
constexpr std::uint64_t kOpenWorkPerArchiveByte = 2;
constexpr std::uint64_t kOpenWorkAllowance = 48u * 1024u * 1024u;
constexpr std::uint64_t kOpenWorkPerCandidate = 256;
constexpr std::uint64_t kOpenWorkPerEntry = 2048;
constexpr const char* kOpenWorkExceeded = "Quillnote ZIP open work budget exceeded";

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

class ZipFileReader;

// The DEFLATE decoder state (about 85 KiB) of one entry after another: each entry's decoder borrows the
// block and gives it back when it ends, so that reading an archive zero-fills and wipes it once rather
// than once per entry. Between entries the block still holds decoded bytes of the previous one; it is
// wiped when the store is destroyed (or when a second block is given back).
class InflateStateStore {
public:
    SecureBytes take() {
        SecureBytes b;
        b.swap(block_);
        return b;
    }
    void give_back(SecureBytes&& b) {
        if (block_.empty()) block_.swap(b);
        SecureBytes().swap(b);
    }

private:
    SecureBytes block_;
};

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

    bool encrypted() const { return (flags & 0x0001u) != 0; }
    bool using_data_descriptor() const { return (flags & 0x0008u) != 0; }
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

// ---- Entry readers ----------------------------------------------------------------------------------

class Crc32Reader;
class DeflateReader;

// The state of one entry reader. Raw (content only), stored, deflated, deflated-and-AES, finished (after
// the deflated-and-AES reader's verified end), or invalid (default-constructed or moved-from: reading
// fails with Other "ZipFileReader was in an invalid state").
class ZipFileReader final : public Reader {
public:
    enum class State : std::uint8_t { Invalid, Raw, Stored, Deflated, DeflatedAes, Finished };

    ZipFileReader();
    ~ZipFileReader() override;
    ZipFileReader(ZipFileReader&& o) noexcept;
    ZipFileReader& operator=(ZipFileReader&& o) noexcept;

    static ZipFileReader raw(std::unique_ptr<Reader> content);
    static ZipFileReader stored(std::unique_ptr<Crc32Reader> crc);
    static ZipFileReader deflated(std::unique_ptr<Crc32Reader> crc, DeflateReader* deflate, bool aes);

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    State state() const { return state_; }
    // Compressed input consumed so far: stored, the bytes delivered; deflated (with or without AES), the
    // bytes the DEFLATE decoder consumed; finished, the count at the end. Raw and invalid: nullopt.
    std::optional<std::uint64_t> consumed_input() const;

private:
    State state_ = State::Invalid;
    std::unique_ptr<Reader> top_;        // raw: the content reader; otherwise the Crc32Reader
    Crc32Reader* crc_ = nullptr;         // = top_ when not raw
    DeflateReader* deflate_ = nullptr;   // inside crc_, deflated states only
    std::uint64_t finished_consumed_ = 0;
};

class ZipArchiveMetadata;

// One opened entry: an aw::Reader of its raw or decoded bytes.
class ZipFile final : public Reader {
public:
    ZipFile(std::shared_ptr<const ZipArchiveMetadata> meta, std::size_t index, ZipFileReader reader)
        : meta_(std::move(meta)), index_(index), reader_(std::move(reader)) {}

    // Decoded name (UTF-8 when the raw bytes are valid UTF-8, else code page 437).
    std::string name() const;
    std::string_view raw_name() const;
    const ZipFileData& data() const;
    std::size_t index() const { return index_; }
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override { return reader_.read(buf); }
    std::optional<std::uint64_t> consumed_input() const { return reader_.consumed_input(); }
    ZipFileReader::State state() const { return reader_.state(); }

private:
    std::shared_ptr<const ZipArchiveMetadata> meta_;
    std::size_t index_;
    ZipFileReader reader_;
};

// ---- Archive ----------------------------------------------------------------------------------------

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

class ZipArchiveMetadata {
public:
    struct Entry {
        std::string raw_name;
        ZipFileData data;
    };

    std::size_t len() const { return entries_.size(); }
    // FileNotFound when index ≥ len().
    Result<ZipFileEntry, ZipError> entry(std::size_t index) const;
    std::optional<std::size_t> index_of(std::string_view raw_name) const;
    std::optional<std::size_t> index_of(std::span<const std::uint8_t> raw_name) const {
        return index_of(std::string_view(reinterpret_cast<const char*>(raw_name.data()), raw_name.size()));
    }
    const std::vector<Entry>& entries() const { return entries_; }

    std::uint64_t archive_offset = 0;  // bytes before the archive proper
    std::uint64_t central_start = 0;   // absolute start of the central directory
    std::vector<std::uint8_t> comment;  // raw archive comment of the end record
    std::optional<std::vector<std::uint8_t>> zip64_extensible_data;

private:
    friend class ZipArchiveBuilder;
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

class ZipArchive {
public:
    // Opens the archive in `archive` (owned by the caller, read in place; it must outlive the result).
    static Result<ZipArchive, ZipError> open(std::span<const std::uint8_t> archive);

    std::size_t len() const { return meta_->len(); }
    const ZipArchiveMetadata& metadata() const { return *meta_; }
    std::shared_ptr<const ZipArchiveMetadata> shared_metadata() const { return meta_; }
    std::optional<std::size_t> index_for_name(std::string_view raw_name) const { return meta_->index_of(raw_name); }
    const std::vector<std::uint8_t>& comment() const { return meta_->comment; }
    std::uint64_t offset() const { return meta_->archive_offset; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // FileNotFound for an index out of range; otherwise the raw content (no decryption, decompression or
    // checks): exactly compressed-size bytes unless the archive ends first.
    Result<ZipFile, ZipError> by_index_raw(std::size_t index) const;
    // FileNotFound for an index out of range; otherwise the decoded content (see make_reader).
    Result<ZipFile, ZipError> by_index_decrypt(std::size_t index,
                                               std::optional<std::span<const std::uint8_t>> password) const;

private:
    ZipArchive(std::span<const std::uint8_t> bytes, std::shared_ptr<const ZipArchiveMetadata> meta)
        : bytes_(bytes), meta_(std::move(meta)) {}
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const ZipArchiveMetadata> meta_;
};

}  // namespace aw::zip
