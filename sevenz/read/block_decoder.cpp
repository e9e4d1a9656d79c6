// Decoding one block entry by entry (see block_decoder.hpp for the contract).
#include "sevenz/read/block_decoder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "common/crc32_reader.hpp"
#include "sevenz/read/block.hpp"
#include "sevenz/read/decoder.hpp"

namespace aw::sevenz {

namespace {

class BlockGraphBuilder final : public CoderGraphBuilder {
public:
    BlockGraphBuilder(const Archive& archive, const std::vector<PackRange>& ranges, ArchiveSource& source,
                      std::span<const std::uint8_t> password, ConsumptionRecords& records, std::size_t block_index)
        : archive_(archive), ranges_(ranges), source_(source), password_(password), records_(records),
          block_(archive.blocks[block_index]) {}

    Result<std::unique_ptr<Reader>, Error> packed_stream(std::size_t j) override {
        if (j >= ranges_.size()) return err(pack_index_beyond_pack_sizes());
        const PackRange& r = ranges_[j];
        return std::unique_ptr<Reader>(std::make_unique<SharedBoundedReader>(source_, r.start, r.start + r.size));
    }
    Result<std::unique_ptr<Reader>, Error> single(std::unique_ptr<Reader> input, std::size_t coder_index,
                                                  std::uint64_t unpack_size) override {
        return build_metered_decoder(std::move(input), unpack_size, block_.coders[coder_index], password_, archive_,
                                     records_);
    }
    Result<std::unique_ptr<Reader>, Error> bcj2(std::array<std::unique_ptr<Reader>, 4> inputs, std::size_t,
                                                std::uint64_t unpack_size) override {
        return make_bcj2_work_reader(std::move(inputs[0]), std::move(inputs[1]), std::move(inputs[2]),
                                     std::move(inputs[3]), unpack_size, archive_);
    }

private:
    const Archive& archive_;
    const std::vector<PackRange>& ranges_;
    ArchiveSource& source_;
    std::span<const std::uint8_t> password_;
    ConsumptionRecords& records_;
    const Block& block_;
};

}  // namespace

Result<std::unique_ptr<Reader>, Error> BlockDecoder::multi_stream_reader() {
    const Block& block = archive_->blocks[block_];
    std::vector<PackRange> ranges;
    AW_TRY_ASSIGN(ranges, multi_block_pack_ranges(*archive_, block_));
    BlockGraphBuilder builder(*archive_, ranges, *source_, password_, records_, block_);
    std::unique_ptr<Reader> reader;
    AW_TRY_ASSIGN(reader, build_coder_graph(block, builder));
    if (block.crc)
        reader = Crc32CheckedReader::counted(std::move(reader), block.get_unpack_size(), *block.crc,
                                             checksum_verification_failed);
    return reader;
}

Result<std::unique_ptr<Reader>, Error> BlockDecoder::simple_chain_reader() {
    const Archive& archive = *archive_;
    const Block& block = archive.blocks[block_];
    PackRange range;
    AW_TRY_ASSIGN(range, simple_block_pack_range(archive, block_));

    // The CRC that guards the whole block output: the block's own, or the CRC of its only sub-stream.
    std::optional<std::uint32_t> crc = block.crc;
    if (!crc && block.num_unpack_sub_streams == 1 && archive.sub_streams &&
        block_ < archive.stream_map.first_sub_stream.size()) {
        const std::uint64_t s = archive.stream_map.first_sub_stream[block_];
        if (archive.sub_streams->digests.contains(static_cast<std::size_t>(s)) &&
            s < archive.sub_streams->crcs.size()) {
            crc = static_cast<std::uint32_t>(archive.sub_streams->crcs[static_cast<std::size_t>(s)]);
        }
    }

    std::uint64_t end = 0;
    if (__builtin_add_overflow(range.start, range.size, &end)) end = UINT64_MAX;
    source_->seek(range.start);
    // The block's only packed stream: the packed streams of later blocks follow it, so what it has read
    // may be given back when the caller allows that. (A block without a packed stream of its own would
    // be reading the next block's.)
    std::unique_ptr<Reader> reader = std::make_unique<SharedBoundedReader>(*source_, range.start, end,
                                                                           block.packed_streams.size() == 1);

    std::vector<std::pair<std::size_t, const Coder*>> chain;
    OrderedCoderIter coders(block);
    while (auto step = coders.next()) chain.push_back(*step);
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const auto [index, coder] = chain[k];
        if (coder->num_in_streams != 1 || coder->num_out_streams != 1) {
            return err(Error::of(Fault::MultiStreamCoders));
        }
        const std::uint64_t unpack = coder_unpack_size(block, index);
        const bool last = k + 1 == chain.size();
        AW_TRY_ASSIGN(reader, build_metered_decoder(std::move(reader), unpack, *coder, password_, archive, records_,
                                                    last && flat_output_ && unpack < flat_output_->size() ? flat_output_
                                                                                                        : nullptr));
    }
    if (crc && block.get_unpack_size() == 0) {
        // Nothing to check as it passes: an empty output has the CRC 0. (The reader stays unwrapped so
        // that for_each_entries can still drive the decoders to their end.)
        if (*crc != 0) return err(Error::of(Error::Kind::ChecksumVerificationFailed));
    } else if (crc) {
        reader =
            Crc32CheckedReader::counted(std::move(reader), block.get_unpack_size(), *crc, checksum_verification_failed);
    }
    return reader;
}

Result<BlockOutcome, Error> BlockDecoder::for_each_entries(const EntryCallback& callback) {
    const Archive& archive = *archive_;
    if (block_ >= archive.blocks.size()) return err(Error::of(Fault::BlockIndexOutOfRange));
    const Block& block = archive.blocks[block_];
    AW_TRY(validate_decoder_memory(block));

    std::unique_ptr<Reader> block_reader;
    if (block.total_output_streams < block.total_input_streams) {
        AW_TRY_ASSIGN(block_reader, multi_stream_reader());
    } else {
        AW_TRY_ASSIGN(block_reader, simple_chain_reader());
    }

    const bool with_password = !password_.empty();
    const auto& file_block = archive.stream_map.file_block;
    // No entry before the block's first entry belongs to it, and entries are assigned to blocks in
    // ascending order, so the scan can start there and stop at the first entry of a later block.
    std::size_t first = 0;
    if (block_ < archive.stream_map.first_file.size()) {
        first = static_cast<std::size_t>(std::min<std::uint64_t>(archive.stream_map.first_file[block_],
                                                                 archive.files.size()));
    }
    for (std::size_t i = first; i < archive.files.size() && i < file_block.size(); ++i) {
        if (file_block[i] && *file_block[i] > block_) break;
        if (file_block[i] != std::optional<std::uint64_t>(block_)) continue;
        const ArchiveEntry& entry = archive.files[i];
        if (!entry.has_stream || entry.size == 0) {
            EmptyReader empty;
            bool go_on = false;
            AW_TRY_ASSIGN(go_on, callback(entry, empty));
            if (!go_on) return BlockOutcome{false, records_.values()};
            continue;
        }
        std::unique_ptr<Reader> entry_reader = std::make_unique<TakeReader>(*block_reader, entry.size);
        if (entry.crc)
            entry_reader = Crc32CheckedReader::counted(std::move(entry_reader), entry.size, *entry.crc,
                                                       checksum_verification_failed);
        auto go_on = callback(entry, *entry_reader);
        if (!go_on.ok()) return err(maybe_bad_password(std::move(go_on).error(), with_password));
        if (!go_on.value()) return BlockOutcome{false, records_.values()};
    }
    if (block.get_unpack_size() == 0) {
        // No entry read from an empty block, so its decoders have not met their end yet (an LZMA2
        // stream still has its end marker to read): one read lets them, and must give nothing.
        std::uint8_t probe = 0;
        auto r = block_reader->read(std::span<std::uint8_t>(&probe, 1));
        if (!r.ok()) return err(maybe_bad_password(Error::io_error(std::move(r).error()), with_password));
        if (r.value() != 0) return err(Error::of(Fault::BlockLongerThanDeclared));
    }
    return BlockOutcome{true, records_.values()};
}

}  // namespace aw::sevenz
