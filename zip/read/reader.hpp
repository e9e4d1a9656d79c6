// Reading ZIP archives held completely in memory: central-directory discovery under budgets, the entry
// records (their model is zip/entry.hpp, shared with the writer), and the readers that deliver an
// entry's raw or decoded bytes.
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
// Every error is a ZipError (zip/error.hpp), made from its Fault; the texts are in the one table of
// zip/error.cpp.
//
// Entries: ZipArchiveMetadata holds them in central-directory order with a lookup by raw name bytes.
// `entry(i)` gives a ZipFileEntry view (decoded name, Unix mode, symlink test, the ZipFileData record).
//
// Entry data: `ZipFileData::find_content` reads the local header once (its signature and its two length
// fields, nothing else) and remembers the data start in the record; `ZipFileData::make_reader` builds the
// decoding reader: decryption (ZipCrypto or WinZip AES, zip/zipcrypto.hpp and zip/aes.hpp), raw inflate
// (ISA-L; input read in place from the archive, or through an 8,192-byte buffer behind a decryption
// layer) or stored, and the CRC-32 layer (common/crc32_reader.hpp, checked at the end, with the declared
// size as a ceiling). `ZipArchive::by_index_raw` and `by_index_decrypt` do both steps.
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
#include "zip/entry.hpp"
#include "zip/error.hpp"

namespace aw {
class Crc32CheckedReader;  // common/crc32_reader.hpp
}

namespace aw::zip {

// ---- Budgets of the opening -------------------------------------------------------------------------

// At most limits::kMaxEntries entries; a larger count fails before any central header is read.
// At most limits::kMaxMetadataBytes central-directory bytes consumed, counted from the directory start
// after each whole entry (one entry can carry the total at most 46 + 3 × 65,535 bytes past it before it
// fails).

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

// ---- Entry readers ----------------------------------------------------------------------------------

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
    static ZipFileReader stored(std::unique_ptr<Crc32CheckedReader> crc);
    static ZipFileReader deflated(std::unique_ptr<Crc32CheckedReader> crc, DeflateReader* deflate, bool aes);

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    State state() const { return state_; }
    // Compressed input consumed so far: stored, the bytes delivered; deflated (with or without AES), the
    // bytes the DEFLATE decoder consumed; finished, the count at the end. Raw and invalid: nullopt.
    std::optional<std::uint64_t> consumed_input() const;

private:
    State state_ = State::Invalid;
    std::unique_ptr<Reader> top_;        // raw: the content reader; otherwise the CRC-32 layer
    Crc32CheckedReader* crc_ = nullptr;  // = top_ when not raw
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
