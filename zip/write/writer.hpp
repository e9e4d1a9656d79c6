// Writing ZIP archives: stored or deflated entries, unencrypted or WinZip AES, and raw copies of entries
// of an opened archive, closed by the central directory and end records.
//
// Two forms:
//   ZipWriter::new_seekable(out): goes back to patch each local header once the entry's CRC-32 and sizes
//     are known (no data descriptors); AES entries get vendor version 2 (no CRC) when shorter than 20
//     bytes, else 1.
//   ZipWriter::new_stream(out): never seeks; every file entry (a Unix mode that is not a directory) is
//     followed by a data descriptor, and AES entries keep the vendor version their options ask for.
// The output is borrowed and must outlive the writer. Data streams through: DEFLATE (zlib, raw, levels
// 1-9, default 6) and AES (counter mode + HMAC-SHA1, salt from the operating system) work on the
// caller's chunks; key material and buffers are wiped.
//
// Errors: ZipError for the archive-level operations, IoError from the byte-writer interface. Texts:
//   closed writer               Io BrokenPipe "ZipWriter was already closed" (writes: "write(): ZipWriter
//                               was already closed")
//   bad level / method          UnsupportedArchive "Unsupported compression level", "AES encryption is
//                               enabled through FileOptions::with_aes_encryption", "Unsupported compression"
//   name + extra too long       InvalidArchive "ZipLocalBlock + filename + extra fields must be less than
//                               64KiB when combined"; comment: "File comment must be less than 64KiB"
//   duplicate name              InvalidArchive "Duplicate filename: " + escaped name
//   extra fields too long       InvalidArchive "Extra data field is too large" (local),
//                               "Extra field length in central directory exceeds 64KiB" (central)
//   no entry started            Io Other "No file has been started"
//   4 GiB without large_file    entry aborted, Io Other "Large file option has not been set"
//   archive comment too long    truncated to 65,535 bytes; Io InvalidData "Unexpected data comment - N
//                               bytes too long"
// A writer released without `finish()` is released silently: nothing more is written. The caller
// discards such output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_set>
#include <vector>

#include <zlib.h>

#include "common/file_mode.hpp"
#include "common/io.hpp"
#include "common/secure_buffer.hpp"
#include "zip/aes.hpp"
#include "zip/aes_ctr.hpp"
#include "zip/error.hpp"
#include "zip/entry.hpp"

namespace aw::zip {

class ZipFile;  // an entry opened by the reader (zip/read/reader.hpp), for raw copies

constexpr int kDefaultDeflateLevel = 6;
constexpr std::uint32_t kDefaultPermissions = file_mode::kRegular | 0644;

struct AesEncryption {
    std::uint16_t vendor_version = 2;  // 1 = AE-1, 2 = AE-2
    std::uint8_t strength = 3;         // 1, 2, 3 = AES-128, -192, -256
    std::optional<SecureBytes> password;  // none: raw copies of already encrypted data
    std::optional<std::vector<std::uint8_t>> salt;  // none: drawn from the operating system
    AesKeyMemo* keys = nullptr;  // where the key material is derived and remembered (null: derived only)
};

// A custom extra field to write; `central_only` keeps it out of local headers.
struct ExtraDataField {
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> content;
    bool central_only = false;
};

// Options of one entry.
struct FileOptions {
    CompressionMethod compression_method = CompressionMethod::deflated();
    std::optional<std::int64_t> compression_level;  // none: 6 for deflated
    std::optional<std::uint32_t> raw_external_attributes;
    std::optional<std::uint32_t> permissions;  // Unix mode; below 0o1000 gets 0o100000 added
    std::optional<AesEncryption> encryption;
    std::shared_ptr<const std::vector<ExtraDataField>> extra_data;
    std::optional<std::vector<std::uint8_t>> comment;
    DateTime last_modified_time = DateTime::default_time();
    bool large_file = false;
    std::optional<std::uint8_t> system;  // none: Unix

    FileOptions& with_aes_encryption(std::uint8_t strength, std::span<const std::uint8_t> password);
    FileOptions& with_file_comment(std::string_view text);
    // Adds a custom extra field; fails with InvalidArchive "Extra data field would be longer than allowed"
    // when the fields with their 4-byte headers would exceed 65,535 bytes.
    Result<void, ZipError> add_extra_field(std::uint16_t tag, std::span<const std::uint8_t> content,
                                           bool central_only);

    // Options reproducing an entry of an opened archive (for raw copies): its method, external
    // attributes, host, time (or the default), large-file flag, AES parameters (no password), comment and
    // its serializable extra fields other than AES and ZIP64.
    static FileOptions from_entry(const ZipFile& file);
};

// Serializes a parsed extra field (tag, length, content). NTFS and extended-timestamp fields write
// nothing; the ZIP64 field writes the sizes present and, in the central form, the header offset.
void write_extra_field(const ExtraField& field, std::vector<std::uint8_t>& out, bool local);

// An output that cannot seek: counts the bytes it passes on (the streaming writer's output).
class StreamWriter final : public SeekableWriter {
public:
    explicit StreamWriter(Writer& inner) : inner_(&inner) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override { return inner_->flush(); }
    // Only a seek to the current position succeeds; anything else: Unsupported "seek is not supported".
    Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;
    std::uint64_t position() const override { return written_; }

private:
    Writer* inner_;
    std::uint64_t written_ = 0;
};

class ZipWriter final : public Writer {
public:
    // Seekable writer at the output's current position.
    static ZipWriter new_seekable(SeekableWriter& out);
    // Streaming writer: data descriptors, no seeking.
    static ZipWriter new_stream(Writer& out);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter() override;

    Result<void, IoError> set_raw_comment(std::span<const std::uint8_t> comment);
    // Room for this many entries in the writer's lists (an archive's count known in advance); the
    // lists grow as needed past it. Throws std::bad_alloc like any growth of them.
    void reserve(std::size_t entries);
    Result<void, ZipError> start_file(std::string_view name, FileOptions options);
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    // Copies an entry opened with ZipArchive::by_index_raw without decoding it.
    Result<void, ZipError> raw_copy_file(ZipFile& file);
    Result<void, ZipError> abort_file();
    // Finishes the entry in progress, writes the central directory and end records and closes the writer.
    Result<void, ZipError> finish();

    bool is_closed() const { return closed_; }
    std::size_t len() const { return entries_.size(); }

private:
    // The names written so far, for refusing a second entry of one name. Names that come in strictly
    // increasing byte order (as most archives list theirs) cannot repeat, so each is compared with the
    // last one alone; the hashed index is built at the first name out of order and kept from then on.
    class Names {
    public:
        // The kept copy of `name`, or nothing when the name is there already.
        std::optional<std::string_view> insert(std::string_view name);
        // Forgets the name inserted last.
        void erase_last();

    private:
        std::deque<std::string> names_;                 // a deque never moves its elements
        std::unordered_set<std::string_view> index_;    // of names_, once a name came out of order
        bool ordered_ = true;
    };
    struct Entry {
        std::string_view name;  // its copy in names_
        ZipFileData data;
        std::uint16_t version_needed = 10;
        std::optional<std::uint64_t> aes_field_offset;  // absolute, in the local header
        std::vector<bool> central_only_mask;             // parallel to data.extra_fields
    };
    class Encryptor;
    class Compressor;

    ZipWriter(std::unique_ptr<StreamWriter> stream, SeekableWriter& out, bool seekable);
    // `raw_values`: the entry copied raw (its CRC and sizes are taken), or null.
    Result<void, ZipError> start_entry(std::string name, FileOptions options, const ZipFileData* raw_values);
    Result<void, ZipError> check_options(const FileOptions& o) const;
    Entry entry_record(std::string_view name, const FileOptions& o, const ZipFileData* raw_values,
                       std::uint64_t header_start) const;
    Result<void, ZipError> start_layers(const FileOptions& o, bool raw);
    static void place_zip64_field(Entry& e, std::optional<Zip64ExtraField> z);
    static void put_shared_fields(std::vector<std::uint8_t>& h, const Entry& e, std::uint32_t crc,
                                  std::uint32_t compressed, std::uint32_t uncompressed, std::size_t extra_len);
    Result<void, ZipError> write_local_header(Entry& e);
    Result<void, ZipError> finish_file();
    Result<void, IoError> emit(std::span<const std::uint8_t> bytes);  // after compression
    Result<void, ZipError> finish_layers();
    Result<void, ZipError> write_central_and_footer();
    Result<void, ZipError> write_central_header(Entry& e);
    Result<void, ZipError> write_end_records(std::uint64_t cd_start, std::uint64_t cd_end, std::uint16_t highest_version);
    Result<void, IoError> write_out(std::span<const std::uint8_t> bytes);

    std::unique_ptr<StreamWriter> stream_;  // streaming form only
    SeekableWriter* out_;
    bool seekable_;
    std::vector<Entry> entries_;
    Names names_;
    std::vector<std::uint8_t> comment_;
    bool writing_ = false;
    bool writing_raw_ = false;
    bool closed_ = false;
    // Statistics of the entry in progress.
    std::uint32_t crc_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::unique_ptr<Compressor> compressor_;
    std::unique_ptr<Encryptor> encryptor_;
    // Reused from record to record: a header being built, its extra fields, a piece of a raw copy.
    std::vector<std::uint8_t> record_;
    std::vector<std::uint8_t> extra_;
    SecureBytes raw_chunk_;
};

}  // namespace aw::zip
