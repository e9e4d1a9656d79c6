// Opening a 7z archive held in memory, and reading its blocks entry by entry.
//
// ArchiveReader::open(archive, password, quota)
//   Accepts: the whole archive in memory (owned by the caller, which keeps it alive and unchanged for
//   the reader's life; it is read in place, never copied), the password as UTF-16LE bytes (empty: no
//   password) and a decoded-work quota of at most kMaxDecodedWorkQuota bytes.
//   Refuses, in this order:
//     quota above 536,870,912                          Other("Invalid decoded work quota")
//     archive longer than kMaxArchiveSize              Other("Quillnote input budget exceeded")
//     fewer than 32 header bytes                        Io(UnexpectedEof "failed to fill whole buffer")
//     wrong signature                                   BadSignature(the six bytes)
//     major version other than 0                        UnsupportedVersion { major, minor }
//     start-header CRC mismatch                         ChecksumVerificationFailed
//     next header larger than the archive               Other("Cannot handle next_header_size {size}")
//     next header above kMaxNextHeaderSize              Other("Quillnote metadata budget exceeded")
//     next header starting past the end                 Other("next header offset out of range")
//     next-header CRC mismatch                          NextHeaderCrcMismatch
//     neither a header nor a packed header               Other("Broken or unsupported archive: no Header")
//     a packed header over the ratio rule               Other("Quillnote metadata compression ratio limit
//                                                        exceeded or unavailable")
//     a blank start header and no usable header in the last MiB
//                                                       Other("Start header corrupt and unable to guess end
//                                                        header")
//   plus every error of the header grammar (header.hpp) and of the packed header's decoders
//   (decoder.hpp; PasswordRequired for an encrypted header without a password). A failed read while
//   unpacking a packed header is MaybeBadPassword when a password was given, Io otherwise.
//
// BlockDecoder::for_each_entries(callback)
//   Decodes one block and hands each of its entries, in header order, to the callback with a reader
//   that yields exactly that entry's bytes and checks its CRC-32 on the read that delivers the last
//   byte (an I/O error carrying ChecksumVerificationFailed, see error.hpp `error_from_io`). The
//   callback must read each reader to its end before it returns true; false stops the block (the
//   outcome's `completed` is then false). On success it returns what each COPY, LZMA and LZMA2 decoder
//   of the block consumed and produced (BlockOutcome). Errors: Other("block index out of range"), the decoder-memory and method
//   errors of decoder.hpp, the range and graph errors of block.hpp,
//   Unsupported("Multi input/output stream coders are not supported") for a simple chain that meets a
//   multi-stream coder, and the callback's own errors (an Io error with an empty context becomes
//   MaybeBadPassword when a password was given).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

struct DecodedWork;

// The whole input the worker accepts; a larger archive is refused before its signature is read.
inline constexpr std::uint64_t kMaxArchiveSize = limits::kMaxArchiveBytes;
// Header bytes an archive may have, stored or unpacked; also the window of the end-header search.
inline constexpr std::uint64_t kMaxNextHeaderSize = limits::kMaxMetadataBytes;
// A packed header may unpack to at most this many times its packed size ...
inline constexpr std::uint64_t kMetadataRatioLimit = limits::kMaxRatio;
// ... once it has unpacked this many bytes; smaller headers are never ratio-tested.
inline constexpr std::uint64_t kMetadataRatioFloor = limits::kRatioGraceBytes;
// The packed header is unpacked in reads of at most this size, so a limit is noticed within one read.
inline constexpr std::size_t kHeaderUnpackChunk = 8192;

// The archive bytes with a position. Positions past the end are allowed; reads there return 0.
class ArchiveSource {
public:
    ArchiveSource() = default;
    explicit ArchiveSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t len() const { return data_.size(); }
    std::uint64_t position() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }
    // Copies up to buf.size() bytes from the position and advances it; 0 at or past the end.
    std::size_t read(std::span<std::uint8_t> buf);
    // The next n bytes in place, advancing the position; std::nullopt (and no move) when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n);
    std::span<const std::uint8_t> data() const { return data_; }

    // Lets a reader that will not come back give back the memory of the bytes it has passed (see
    // `release_before`). Only for data that is read once and then dropped, such as a request's archive
    // that nothing else shares.
    void allow_release() { release_allowed_ = true; }
    // Bytes before `pos` will not be read again: when releasing is allowed and the data lies in a large
    // block, their memory goes back to the system in steps of whole huge pages, and they read as zeros.
    void release_before(std::uint64_t pos);

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    bool release_allowed_ = false;
    std::uint64_t released_ = 0;  // bytes from the start whose memory was given back
};

// A window [start, end) of the shared source with its own position: every read first moves the
// source to that position, so several windows can be read alternately.
class SharedBoundedReader final : public Reader {
public:
    // `releasing`: the window is the only reader of its bytes and of every byte before it, so what it
    // has read may be given back (see ArchiveSource::release_before).
    SharedBoundedReader(ArchiveSource& source, std::uint64_t start, std::uint64_t end, bool releasing = false)
        : source_(&source), pos_(start), end_(end), releasing_(releasing) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    ArchiveSource* source_;
    std::uint64_t pos_;
    std::uint64_t end_;
    bool releasing_;
};

// Passes `size` bytes through and checks their CRC-32 when the count is reached: the read that
// completes the count fails with an I/O error (kind Other) carrying ChecksumVerificationFailed when
// the CRC differs. A read with the count spent returns 0; a 0-byte inner read is passed on unchecked.
class Crc32VerifyingReader final : public Reader {
public:
    Crc32VerifyingReader(std::unique_ptr<Reader> inner, std::uint64_t size, std::uint32_t expected_crc)
        : inner_(std::move(inner)), remaining_(static_cast<std::int64_t>(size)), expected_(expected_crc) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    std::unique_ptr<Reader> inner_;
    std::int64_t remaining_;
    std::uint32_t expected_;
    std::uint32_t crc_ = 0;
};

// ---- Opening, step by step (exposed for ArchiveReader and for tests) -------------------------------

struct StartHeader {
    std::uint64_t next_header_offset = 0;
    std::uint64_t next_header_size = 0;
    std::uint32_t next_header_crc = 0;
};

// The whole opening sequence; `source` is positioned at 0 by the caller.
Result<Archive, Error> read_with_work_limit(ArchiveSource& source, std::span<const std::uint8_t> password,
                                            std::uint64_t quota);
// Reads the 20 start-header bytes at the source's position and checks them against `expected_crc`.
Result<StartHeader, Error> read_start_header(ArchiveSource& source, std::uint32_t expected_crc);
// The search for a header in the last MiB when the start header is blank ("locale": locate).
Result<Archive, Error> try_to_locale_end_header(ArchiveSource& source, std::uint64_t archive_len,
                                                std::span<const std::uint8_t> password,
                                                const std::shared_ptr<DecodedWork>& meter);
// Loads, verifies (when `verify_crc`), unpacks and parses the next header.
Result<Archive, Error> init_archive(ArchiveSource& source, const StartHeader& start,
                                    std::span<const std::uint8_t> password, bool verify_crc,
                                    const std::shared_ptr<DecodedWork>& meter);

struct EncodedHeader {
    std::unique_ptr<Reader> reader;  // yields the unpacked header; reads from `source`
    std::uint64_t unpack_size = 0;
    ConsumptionRecords records;      // of the header's decoders
};
// Parses a packed header's streams information (cursor just after its 0x17 byte) into `scratch` and
// builds the reader that unpacks it. Errors: Other("no blocks, can't read encoded header"),
// Other("pack position out of range"), Other("no packed streams, can't read encoded header"),
// Other("Multi input/output stream coders are not yet supported"), decoder-memory and decoder errors.
Result<EncodedHeader, Error> read_encoded_header(ByteCursor& header, ArchiveSource& source, Archive& scratch,
                                                 std::span<const std::uint8_t> password, std::uint64_t available);
// The metadata ratio rule for `decoded` bytes unpacked from the scratch archive's first packed stream.
// The final call also requires exactly one consumption record, that of the only metered decoder the
// archive's meter has counted, to agree with the unpacked count. A failure trips the meter and returns
// Other("Quillnote metadata compression ratio limit exceeded or unavailable").
Result<void, Error> check_metadata_ratio(const Archive& scratch, std::uint64_t decoded, bool final_call,
                                         std::span<const DecoderConsumption> records);

// ---- Reading ----------------------------------------------------------------------------------------

// What decoding one block gave besides its entries.
struct BlockOutcome {
    bool completed = true;  // false: the callback stopped the block
    // Per COPY, LZMA or LZMA2 decoder of the block, from the packed side: what it consumed and produced.
    std::vector<DecoderConsumption> consumption;
};

class BlockDecoder {
public:
    using EntryCallback = std::function<Result<bool, Error>(const ArchiveEntry&, Reader&)>;

    // Borrows everything; all three must outlive the decoder.
    BlockDecoder(const Archive& archive, std::span<const std::uint8_t> password, ArchiveSource& source,
                 std::size_t block_index)
        : archive_(&archive), password_(password), source_(&source), block_(block_index) {}

    // Decodes the block and hands each of its entries to the callback in turn (see the contract above).
    Result<BlockOutcome, Error> for_each_entries(const EntryCallback& callback);

    // Decodes the block's whole output into `output` (at least its unpack size + 1 bytes) when its last
    // coder is LZMA or LZMA2 with nothing after it: the output is then also the decoder's window, and an
    // entry read into `output` at its place in the block is decoded in place. Other blocks ignore it.
    void set_flat_output(std::shared_ptr<WipedBlock> output) { flat_output_ = std::move(output); }

private:
    Result<std::unique_ptr<Reader>, Error> multi_stream_reader();
    Result<std::unique_ptr<Reader>, Error> simple_chain_reader();

    const Archive* archive_;
    std::span<const std::uint8_t> password_;
    ArchiveSource* source_;
    std::size_t block_;
    std::shared_ptr<WipedBlock> flat_output_;
    ConsumptionRecords records_;  // of the decoders built for the block
};

class ArchiveReader {
public:
    struct NameIndexEntry {
        std::size_t entry_index = 0;
        std::optional<std::uint64_t> block_index;
    };

    // Opens the archive (see the contract at the top of this file). The archive bytes must outlive the
    // reader; the password bytes are copied into wiped storage.
    static Result<ArchiveReader, Error> open(std::span<const std::uint8_t> archive,
                                             std::span<const std::uint8_t> password, std::uint64_t quota);

    const Archive& archive() const { return archive_; }
    // The caller decodes each block at most once, in order, and reads nothing of the archive afterwards;
    // nothing else shares the archive bytes. Blocks with a single packed stream then give back the memory
    // of the packed bytes they have read (whole huge pages, when the archive lies in a large block).
    void release_consumed_input() { source_.allow_release(); }
    std::span<const std::uint8_t> password() const { return {password_.data(), password_.size()}; }
    // The last entry of that name, or nullptr. The name table is built on the first call: listing an
    // archive never needs it.
    const NameIndexEntry* find_by_name(std::string_view name) const;

    // A decoder for one block; borrows this reader, which must not move while it is in use.
    BlockDecoder block_decoder(std::size_t block_index) {
        return BlockDecoder(archive_, password(), source_, block_index);
    }
    // `flat_output`: see BlockDecoder::set_flat_output.
    Result<BlockOutcome, Error> for_each_entries(std::size_t block_index, const BlockDecoder::EntryCallback& callback,
                                         std::shared_ptr<WipedBlock> flat_output = nullptr) {
        BlockDecoder decoder = block_decoder(block_index);
        decoder.set_flat_output(std::move(flat_output));
        return decoder.for_each_entries(callback);
    }

private:
    ArchiveReader() = default;

    Archive archive_;
    ArchiveSource source_;
    SecureBytes password_;
    mutable std::unordered_map<std::string, NameIndexEntry> names_;
    mutable bool names_built_ = false;
};

}  // namespace aw::sevenz
