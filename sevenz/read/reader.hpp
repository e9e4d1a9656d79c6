// Opening a 7z archive held in memory, and reading its blocks entry by entry: ArchiveReader is the
// container's entry point. Opening is reader.cpp's; decoding a block, block_decoder.cpp's.
//
// ArchiveReader::open(archive, password, quota)
//   Accepts: the whole archive in memory (owned by the caller, which keeps it alive and unchanged for
//   the reader's life; it is read in place, never copied), the password as UTF-16LE bytes (empty: no
//   password) and a decoded-work quota of at most limits::kMaxWorkLimit bytes.
//   Refuses, in this order:
//     quota above 536,870,912                          Other("Invalid decoded work quota")
//     archive longer than limits::kMaxArchiveBytes      Other("Quillnote input budget exceeded")
//     fewer than 32 header bytes                        Io(UnexpectedEof "failed to fill whole buffer")
//     wrong signature                                   BadSignature(the six bytes)
//     major version other than 0                        UnsupportedVersion { major, minor }
//     start-header CRC mismatch                         ChecksumVerificationFailed
//     next header larger than the archive               Other("Cannot handle next_header_size {size}")
//     next header above limits::kMaxMetadataBytes      Other("Quillnote metadata budget exceeded")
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
// ArchiveReader::for_each_entries(block, callback)
//   Decodes one block and hands each of its entries to the callback (BlockDecoder, block_decoder.hpp).
#pragma once

#include <cstdint>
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
#include "sevenz/read/block_decoder.hpp"
#include "sevenz/read/source.hpp"

namespace aw::sevenz {

// The budgets of opening, from common/limits.hpp: the whole input is at most limits::kMaxArchiveBytes (a
// larger archive is refused before its signature is read); the header, stored or unpacked, at most
// limits::kMaxMetadataBytes, which is also the window of the end-header search; a packed header is held
// to the ratio rule (limits::ratio_allows: smaller than limits::kRatioGraceBytes, or at most
// limits::kMaxRatio times its packed size).
// The packed header is unpacked in reads of at most this size, so a limit is noticed within one read.
inline constexpr std::size_t kHeaderUnpackChunk = 8192;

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
