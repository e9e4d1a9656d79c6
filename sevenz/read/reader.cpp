// Opening an archive held in memory: the signature header, the search for an end header when the start
// header is blank, and the next header, unpacked under the metadata budgets when it is packed (see
// reader.hpp for the contract). Decoding the blocks is block_decoder.cpp's.
#include "sevenz/read/reader.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/crc32_reader.hpp"
#include "common/crypto.hpp"
#include "sevenz/read/block.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/read/header.hpp"

namespace aw::sevenz {

namespace {

// The end-header search never looks below the start header (signature, version and start-header CRC).
constexpr std::uint64_t kEndHeaderSearchFloor = kStartHeaderOffset;

Error eof_error() { return Error::io_error(IoError::unexpected_eof()); }

Error metadata_budget_exceeded() { return Error::of(Fault::MetadataBudgetExceeded); }

Error metadata_ratio_error() {
    return Error::of(Fault::MetadataRatioExceeded);
}

// Unpacks a packed header into `out` under the metadata budgets.
Result<void, Error> unpack_header(ByteCursor& header, ArchiveSource& source, Archive& scratch,
                                  std::span<const std::uint8_t> password, std::uint64_t available,
                                  SecureBytes& out) {
    // Each read from `encoded.reader` pulls packed bytes out of the archive through the whole
    // coder chain of the header's block. On success `out` holds exactly the declared number of
    // bytes, and the scratch archive keeps the decoders' consumption records.
    EncodedHeader encoded;
    AW_TRY_ASSIGN(encoded, read_encoded_header(header, source, scratch, password, available));

    // One byte beyond the budget is let through so that an oversized header shows itself. A
    // declared size within the budget is read to its end; a larger one brings `total` to
    // kMaxMetadataBytes + 1 and fails the check below. The buffer grows read by read, so a huge
    // declared size reserves nothing up front.
    const std::uint64_t allowance = std::min<std::uint64_t>(encoded.unpack_size, limits::kMaxMetadataBytes + 1);
    std::uint64_t total = 0;
    for (;;) {
        // A declared size of 20000 asks for 8192, 8192 and 3616 bytes when each read is filled.
        // `want` is then 0, the read yields nothing and the loop ends. Short reads only add
        // rounds.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(allowance - total, kHeaderUnpackChunk));
        out.resize(static_cast<std::size_t>(total) + want);
        // The pointer must be taken after the resize, which may have moved the storage.
        auto got = read_retry(*encoded.reader, std::span<std::uint8_t>(out.data() + total, want));
        if (!got.ok()) {
            out.resize(static_cast<std::size_t>(total));
            return err(bad_password(std::move(got).error(), !password.empty()));
        }
        const std::size_t n = got.value();
        out.resize(static_cast<std::size_t>(total) + n);
        if (n == 0) break;
        total += n;
        if (total > limits::kMaxMetadataBytes) return err(metadata_budget_exceeded());
        // The decoders have not finished yet, so this check measures against the declared packed
        // size and passes no records. It stops an excessive expansion early; the stricter check
        // follows the loop.
        AW_TRY(check_metadata_ratio(scratch, total, false, {}));
    }
    // A stream that ends before its declared size is refused, even when every read succeeded. With
    // a password given, the error allows for a wrong key, which cannot be told apart from damaged
    // data here.
    if (total != encoded.unpack_size) {
        return err(bad_password(io_error_of(Fault::PackedHeaderEndedEarly),
                                !password.empty()));
    }
    // The records are collected only now, after the last read, because the final check needs the
    // decoder's finished counts. init_archive later carries them over into the real archive.
    scratch.header_consumption = encoded.records.values();
    return check_metadata_ratio(scratch, total, true, scratch.header_consumption);
}

}  // namespace

// ---- Opening ----------------------------------------------------------------------------------------

Result<Archive, Error> read_with_work_limit(ArchiveSource& source, std::span<const std::uint8_t> password,
                                            std::uint64_t quota) {
    if (quota > limits::kMaxWorkLimit) return err(Error::of(Fault::InvalidQuota));
    // One meter serves the whole opening. The end-header search passes it to every guess, so a new
    // guess does not start with a fresh count.
    auto meter = std::make_shared<DecodedWork>(quota);
    const std::uint64_t archive_len = source.len();
    if (archive_len > limits::kMaxArchiveBytes) return err(Error::of(Fault::InputBudgetExceeded));

    auto signature = source.take(kSignature.size());
    if (!signature) return err(eof_error());
    if (!std::equal(signature->begin(), signature->end(), kSignature.begin())) {
        std::array<std::uint8_t, 6> seen{};
        std::copy(signature->begin(), signature->end(), seen.begin());
        return err(Error::bad_signature(seen));
    }
    auto version = source.take(2);
    if (!version) return err(eof_error());
    if ((*version)[0] != 0) return err(Error::unsupported_version((*version)[0], (*version)[1]));

    auto crc_bytes = source.take(4);
    if (!crc_bytes) return err(eof_error());
    const std::uint32_t start_crc = load_u32le(crc_bytes->data());

    // A zero CRC alone does not prove a blank header, since real bytes may have that checksum; the
    // 20 bytes after it must be zero too. The position is restored because read_start_header has
    // to read the same bytes when they are not blank, or report the end of input when there are
    // too few.
    if (start_crc == 0) {
        const std::uint64_t here = source.position();
        auto peek = source.take(kStartHeaderSize);
        source.seek(here);
        if (peek && std::all_of(peek->begin(), peek->end(), [](std::uint8_t b) { return b == 0; })) {
            return try_to_locale_end_header(source, archive_len, password, meter);
        }
    }
    StartHeader start;
    AW_TRY_ASSIGN(start, read_start_header(source, start_crc));
    return init_archive(source, start, password, true, meter);
}

Result<StartHeader, Error> read_start_header(ArchiveSource& source, std::uint32_t expected_crc) {
    auto bytes = source.take(kStartHeaderSize);
    if (!bytes) return err(eof_error());
    // The checksum covers all the bytes taken, so no offset or size is read from them until it
    // matches.
    if (crc32_of(*bytes) != expected_crc) return err(Error::of(Error::Kind::ChecksumVerificationFailed));
    StartHeader start;
    start.next_header_offset = load_u64le(bytes->data() + kNextHeaderOffsetField);
    start.next_header_size = load_u64le(bytes->data() + kNextHeaderSizeField);
    start.next_header_crc = load_u32le(bytes->data() + kNextHeaderCrcField);
    return start;
}

Result<Archive, Error> try_to_locale_end_header(ArchiveSource& source, std::uint64_t archive_len,
                                                std::span<const std::uint8_t> password,
                                                const std::shared_ptr<DecodedWork>& meter) {
    // The subtraction is made only when the archive is longer than the window; otherwise the
    // unsigned result would wrap. For shorter archives the floor alone sets the limit.
    const std::uint64_t lowest =
        std::max<std::uint64_t>(kEndHeaderSearchFloor, archive_len > limits::kMaxMetadataBytes ? archive_len - limits::kMaxMetadataBytes : 0);
    auto data = source.data();
    if (archive_len >= 2) {
        // The scan runs from the end towards the front, so the candidate nearest the end is tried
        // first. Starting at archive_len - 2 leaves at least one byte after the header's type
        // byte.
        for (std::uint64_t p = archive_len - 2; p >= lowest; --p) {
            const std::uint8_t b = data[static_cast<std::size_t>(p)];
            // A matching byte value is only a guess. The position must also lie past the signature
            // header, or the offset computed below would wrap.
            if ((b == prop::kEncodedHeader || b == prop::kHeader) && p >= kSignatureHeaderSize) {
                StartHeader start;
                // Offsets count from the end of the 32-byte signature header: in a 1000-byte
                // archive, p = 900 gives offset 868 and size 100, which init_archive turns back
                // into position 900. No stored CRC exists for a guess, so verification is turned
                // off.
                start.next_header_offset = p - kSignatureHeaderSize;
                start.next_header_size = archive_len - p;
                start.next_header_crc = 0;
                Archive archive;
                AW_TRY_ASSIGN(archive, init_archive(source, start, password, false, meter));
                // A guess that parses but lists no files is taken as a chance match, and the scan
                // goes on.
                if (!archive.files.empty()) return archive;
            }
            if (p == 0) break;
        }
    }
    return err(Error::of(Fault::StartHeaderCorrupt));
}

Result<Archive, Error> init_archive(ArchiveSource& source, const StartHeader& start,
                                    std::span<const std::uint8_t> password, bool verify_crc,
                                    const std::shared_ptr<DecodedWork>& meter) {
    const std::uint64_t archive_len = source.len();
    // Size and offset come from the archive, or from a guess, so both are bounded before use. The
    // take below then catches a header that starts inside the archive but runs past its end.
    if (start.next_header_size > archive_len) {
        return err(Error::of(Fault::NextHeaderTooLarge, {std::to_string(start.next_header_size)}));
    }
    if (start.next_header_size > limits::kMaxMetadataBytes) return err(metadata_budget_exceeded());
    std::uint64_t header_pos = 0;
    // The overflow test comes first: a huge offset could wrap to a small position that passes the
    // range check.
    if (__builtin_add_overflow(start.next_header_offset, kSignatureHeaderSize, &header_pos) ||
        header_pos > archive_len) {
        return err(Error::of(Fault::NextHeaderOffsetOutOfRange));
    }
    source.seek(header_pos);
    auto header_bytes = source.take(start.next_header_size);
    if (!header_bytes) return err(eof_error());
    if (verify_crc && crc32_of(*header_bytes) != start.next_header_crc) {
        return err(Error::of(Error::Kind::NextHeaderCrcMismatch));
    }

    Archive archive;
    archive.work_meter = meter;
    ByteCursor header(*header_bytes);
    auto first = header.u8();
    if (!first) return err(eof_error());

    // Holds the unpacked bytes of a packed header; the cursor below then reads from here.
    SecureBytes unpacked;
    // Here `archive` serves as scratch space: unpack_header fills it with the streams that hold
    // the packed header, not with the archive's contents.
    if (*first == prop::kEncodedHeader) {
        AW_TRY(unpack_header(header, source, archive, password, start.next_header_size, unpacked));
        const bool encrypted = archive.header_encrypted;
        std::vector<DecoderConsumption> consumption = std::move(archive.header_consumption);
        // The scratch archive is replaced so that its blocks and pack sizes do not mix with those
        // read_header adds. Only the encryption flag, the consumption records and the shared meter
        // are kept.
        archive = Archive{};
        archive.work_meter = meter;
        archive.header_encrypted = encrypted;
        archive.header_consumption = std::move(consumption);
        // The cursor now views `unpacked`, which is declared outside this branch so that it
        // outlives the parsing below.
        header = ByteCursor(std::span<const std::uint8_t>(unpacked.data(), unpacked.size()));
        first = header.u8();
        if (!first) return err(eof_error());
    }
    // This also refuses a packed header that unpacks to another packed header, since unpacking
    // happens only once.
    if (*first != prop::kHeader) return err(Error::of(Fault::NoHeader));

    AW_TRY(read_header(header, archive, header.remaining()));
    archive.is_solid = std::any_of(archive.blocks.begin(), archive.blocks.end(),
                                   [](const Block& b) { return b.num_unpack_sub_streams >= 2; });
    return archive;
}

Result<EncodedHeader, Error> read_encoded_header(ByteCursor& header, ArchiveSource& source, Archive& scratch,
                                                 std::span<const std::uint8_t> password, std::uint64_t available) {
    // This fills `scratch` with the block and pack sizes used below, and check_metadata_ratio
    // later reads the same pack sizes.
    AW_TRY(read_streams_info(header, scratch, available));
    if (scratch.blocks.empty()) return err(Error::of(Fault::NoBlocksForHeader));
    // The flag looks at every block listed, although only the first one is decoded as the header.
    scratch.header_encrypted = std::any_of(scratch.blocks.begin(), scratch.blocks.end(), block_encrypted);
    const Block& block = scratch.blocks.front();
    AW_TRY(validate_decoder_memory(block));
    AW_TRY_ASSIGN(const std::uint64_t start, packed_area_start(scratch));
    if (scratch.pack_sizes.empty()) return err(Error::of(Fault::NoPackedStreamsForHeader));

    std::uint64_t end = 0;
    // On overflow the end is saturated, as a wrapped one could fall below the start. The source
    // still stops at the archive's real end.
    if (__builtin_add_overflow(start, scratch.pack_sizes.front(), &end)) end = UINT64_MAX;
    std::unique_ptr<Reader> reader = std::make_unique<SharedBoundedReader>(source, start, end);

    ConsumptionRecords records;
    OrderedCoderIter coders(block);
    // Each decoder takes the reader built so far as its input, so after the loop `reader` is the
    // outermost one and yields the block's final output. This works only for a straight chain,
    // hence the refusal of coders with several streams.
    while (auto step = coders.next()) {
        const auto [index, coder] = *step;
        if (coder->num_in_streams != 1 || coder->num_out_streams != 1) {
            return err(Error::of(Fault::HeaderMultiStreamCoders));
        }
        AW_TRY_ASSIGN(reader, build_metered_decoder(std::move(reader), coder_unpack_size(block, index), *coder,
                                                    password, scratch, records));
    }
    // The checksum reader goes on last because the stored CRC is that of the fully decoded block.
    if (block.crc)
        reader = Crc32CheckedReader::counted(std::move(reader), block.get_unpack_size(), *block.crc,
                                             checksum_verification_failed);
    return EncodedHeader{std::move(reader), block.get_unpack_size(), std::move(records)};
}

Result<void, Error> check_metadata_ratio(const Archive& scratch, std::uint64_t decoded, bool final_call,
                                         std::span<const DecoderConsumption> records) {
    // Small headers pass whatever their ratio, and even without a meter. From kRatioGraceBytes on,
    // a missing meter is an error.
    if (decoded < limits::kRatioGraceBytes) return {};
    DecodedWork* meter = scratch.work_meter.get();
    if (!meter) return err(metadata_ratio_error());
    const std::uint64_t packed = scratch.pack_sizes.empty() ? 0 : scratch.pack_sizes.front();

    // Failure is the default, so a final call with no record, several records or a second metered
    // decoder is refused.
    bool pass = false;
    if (!final_call) {
        pass = limits::ratio_allows(decoded, packed);
    } else if (records.size() == 1 && meter->metered_decoders == 1) {
        // The only metered decoder of the whole opening so far (a header found after a failed guess
        // would be the second): its own count of what it took decides.
        const DecoderConsumption& record = records.front();
        // The ratio is taken over the input really consumed, not the declared size. If 100000
        // packed bytes are declared but the decoder took 1000, the output is measured against
        // 1000. The output count must also match what unpack_header received.
        pass = record.finished && record.output_bytes == decoded && record.input_bytes <= packed &&
               limits::ratio_allows(decoded, record.input_bytes);
    }
    if (pass) return {};
    return meter->failure.with(metadata_ratio_error());
}

// ---- ArchiveReader ----------------------------------------------------------------------------------

Result<ArchiveReader, Error> ArchiveReader::open(std::span<const std::uint8_t> archive,
                                                 std::span<const std::uint8_t> password, std::uint64_t quota) {
    ArchiveReader reader;
    reader.source_ = ArchiveSource(archive);
    // The password is copied before opening, so the call below already works on the reader's own
    // copy. The source stays in the reader for decoding blocks later.
    reader.password_ = secure_copy(password);
    AW_TRY_ASSIGN(reader.archive_, read_with_work_limit(reader.source_, reader.password(), quota));
    return reader;
}

const ArchiveReader::NameIndexEntry* ArchiveReader::find_by_name(std::string_view name) const {
    // Although the method is const, its first call fills the mutable table. Later calls leave the
    // table unchanged, so the pointers returned earlier stay valid.
    if (!names_built_) {
        const auto& files = archive_.files;
        const auto& file_block = archive_.stream_map.file_block;
        for (std::size_t i = 0; i < files.size(); ++i) {
            NameIndexEntry entry;
            entry.entry_index = i;
            // An entry beyond the block map keeps an empty block_index.
            if (i < file_block.size()) entry.block_index = file_block[i];
            // Assigning over an earlier entry makes the last duplicate win: for the names a, b, a,
            // looking up a gives index 2.
            names_.insert_or_assign(files[i].name, entry);
        }
        names_built_ = true;
    }
    auto it = names_.find(std::string(name));
    return it == names_.end() ? nullptr : &it->second;
}

}  // namespace aw::sevenz
