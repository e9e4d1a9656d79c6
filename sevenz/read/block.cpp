// Stream map, coder order, packed-stream ranges and the multi-stream coder graph (see block.hpp).
#include "sevenz/read/block.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "sevenz/methods.hpp"

namespace aw::sevenz {

namespace {

// The first-input table has a fixed number of slots; the coder budget keeps blocks well below it.
constexpr std::size_t kFirstInputSlots = 32;
// BCJ2 reads a main stream, a call stream, a jump stream and a range-coded stream.
constexpr std::uint64_t kBcj2Inputs = 4;
// BCJ2 is the only multi-input coder this reader decodes.
bool is_bcj2(const Coder& coder) { return method_is(coder.encoder_method_id(), methods::BCJ2); }

// A coder's output is one stream and can feed one input only.
Error output_consumed_twice() { return Error::of(Fault::OutputConsumedTwice); }

}  // namespace

// ---- Stream map -----------------------------------------------------------------------------------

Result<void, Error> calculate_stream_map(Archive& archive) {
    // The tables are built in a local map, and the entry sizes in a local vector, so that an error
    // return part way through leaves the archive as it was.
    const std::size_t num_blocks = archive.blocks.size();
    const std::size_t num_packs = archive.pack_sizes.size();
    const std::size_t num_files = archive.files.size();
    StreamMap map;

    // A running sum of packed-stream counts: blocks with 1, 4 and 1 packed streams start at 0, 1
    // and 5, and the final sum 6 may not exceed the number of pack sizes. The start is stored
    // before the check, so a last block without packed streams may get a start equal to the number
    // of pack sizes; users of the table must test for that.
    map.first_pack_stream.reserve(num_blocks);
    std::uint64_t next_pack = 0;
    for (const Block& block : archive.blocks) {
        map.first_pack_stream.push_back(next_pack);
        if (__builtin_add_overflow(next_pack, block.packed_streams.size(), &next_pack) || next_pack > num_packs) {
            return err(Error::of(Fault::PackStreamsBeyondSizes));
        }
    }

    map.first_sub_stream.reserve(num_blocks);
    std::uint64_t next_sub = 0;
    for (const Block& block : archive.blocks) {
        map.first_sub_stream.push_back(next_sub);
        if (__builtin_add_overflow(next_sub, block.num_unpack_sub_streams, &next_sub)) {
            return err(Error::of(Fault::SubStreamIndexOverflow));
        }
    }

    // These offsets count from the start of the packed area, not of the archive; the range
    // functions below add the base.
    map.pack_offsets.reserve(num_packs);
    std::uint64_t offset = 0;
    for (std::uint64_t size : archive.pack_sizes) {
        map.pack_offsets.push_back(offset);
        if (__builtin_add_overflow(offset, size, &offset)) return err(Error::of(Fault::PackStreamOffsetOverflow));
    }

    // Blocks that the walk below does not reach keep first_file 0, and entries that belong to no
    // block keep nullopt.
    map.first_file.assign(num_blocks, 0);
    map.file_block.assign(num_files, std::nullopt);
    std::vector<std::uint64_t> compressed(num_files, 0);
    std::size_t b = 0;
    std::uint64_t k = 0;
    // Here b is the current block and k the number of its sub-streams already handed out. With one
    // block of two sub-streams and the entries directory, A, directory, B, the first directory
    // gets no block (k is 0), A opens block 0 and sets first_file to 1, the second directory is
    // put in block 0 without advancing k, and B brings k to 2, which closes the block.
    for (std::size_t i = 0; i < num_files; ++i) {
        const bool has_stream = archive.files[i].has_stream;
        if (k == 0) {
            if (!has_stream) continue;
            // A new block begins; blocks without sub-streams are passed over and point at this entry.
            while (b < num_blocks) {
                map.first_file[b] = i;
                if (archive.blocks[b].num_unpack_sub_streams != 0) break;
                ++b;
            }
            if (b >= num_blocks) return err(Error::of(Fault::TooFewBlocks));
        }
        map.file_block[i] = b;
        if (!has_stream) continue;
        // The first entry of a block carries the size of the block's first packed stream; the
        // later entries of the block keep 0, since their share of a common stream is not known.
        if (map.first_file[b] == i) {
            const std::uint64_t p = map.first_pack_stream[b];
            // A block without packed streams that still declares sub-streams can start at the end
            // of the pack list, so the index is tested before use.
            if (p >= num_packs) return err(pack_index_beyond_pack_sizes());
            compressed[i] = archive.pack_sizes[static_cast<std::size_t>(p)];
        }
        ++k;
        if (k >= archive.blocks[b].num_unpack_sub_streams) {
            ++b;
            k = 0;
        }
    }

    // The span is the first entry plus the sub-stream count, without the streamless entries in
    // between: first entry 1 with two sub-streams ends at 3. Blocks that were not reached are
    // tested too, from entry 0.
    for (std::size_t i = 0; i < num_blocks; ++i) {
        std::uint64_t end = 0;
        if (__builtin_add_overflow(map.first_file[i], archive.blocks[i].num_unpack_sub_streams, &end)) {
            return err(Error::of(Fault::BlockFileSpanOverflow));
        }
        if (end > num_files) return err(Error::of(Fault::MoreSubStreamsThanFiles));
    }

    // Nothing from here on returns an error, so the sizes and the map are committed together.
    for (std::size_t i = 0; i < num_files; ++i) archive.files[i].compressed_size = compressed[i];
    archive.stream_map = std::move(map);
    return {};
}

// ---- Coder order ----------------------------------------------------------------------------------

OrderedCoderIter::OrderedCoderIter(const Block& block)
    : block_(&block), steps_left_(block.coders.size()) {
    // The first packed stream is an input stream number but is used as a coder index. The two
    // agree only while every coder has one input, so this walk does not suit BCJ2 blocks.
    if (!block.packed_streams.empty()) current_ = block.packed_streams.front();
}

// Follows the bind pair that consumes the current coder's output to the coder it feeds. With
// packed stream 1 and a bind pair from output 1 to input 0, the calls yield coder 1, then coder 0,
// then nullopt.
std::optional<std::pair<std::size_t, const Coder*>> OrderedCoderIter::next() {
    if (steps_left_ == 0 || !current_) return std::nullopt;
    const std::uint64_t c = *current_;
    const BindPair* bp = block_->find_bind_pair_for_out_stream(c);
    current_ = bp ? std::optional<std::uint64_t>(bp->in_index) : std::nullopt;
    if (c >= block_->coders.size()) {
        // The successor was already stored above; clearing it keeps later calls at nullopt after a
        // bad index.
        current_.reset();
        return std::nullopt;
    }
    --steps_left_;
    const std::size_t index = static_cast<std::size_t>(c);
    return std::make_pair(index, &block_->coders[index]);
}

std::uint64_t coder_unpack_size(const Block& block, std::size_t coder_index) {
    return coder_index < block.unpack_sizes.size() ? block.unpack_sizes[coder_index] : 0;
}

// ---- Metering -------------------------------------------------------------------------------------

namespace {

// A method missing from the table gets None, so it does not count as encryption and rules out a
// metered chain.
MeterRole meter_role(const Coder& coder) {
    const CoderMethod* m = find_method(coder.encoder_method_id());
    return m ? m->meter : MeterRole::None;
}

}  // namespace

// Scans the coder table rather than the decoding order, so it also answers for blocks whose coders
// form a graph.
bool block_encrypted(const Block& block) {
    return std::any_of(block.coders.begin(), block.coders.end(),
                       [](const Coder& c) { return meter_role(c) == MeterRole::Encryption; });
}

std::optional<MeteredChain> metered_chain(const Block& block) {
    std::vector<const Coder*> walk;
    std::vector<bool> seen(block.coders.size(), false);
    OrderedCoderIter it(block);
    while (auto step = it.next()) {
        // The iterator limits the number of steps but can still return a coder twice when bind
        // pairs form a loop; a repeat is refused here.
        if (step->first >= seen.size() || seen[step->first]) return std::nullopt;
        seen[step->first] = true;
        walk.push_back(step->second);
    }
    // A shorter walk means that some coder is not on the chain, so the primary's record could not
    // speak for the whole block.
    if (walk.empty() || walk.size() != block.coders.size()) return std::nullopt;
    std::size_t i = 0;
    if (meter_role(*walk[0]) == MeterRole::Encryption) ++i;
    if (i >= walk.size()) return std::nullopt;
    const CoderMethod* primary = find_method(walk[i]->encoder_method_id());
    if (!primary || primary->meter != MeterRole::Primary) return std::nullopt;
    for (std::size_t k = i + 1; k < walk.size(); ++k)
        if (meter_role(*walk[k]) != MeterRole::BranchFilter) return std::nullopt;
    // For encryption, LZMA2 and a branch filter, i is 1 and the walk has 3 coders, so flat is
    // false: the filter still has to change the primary's output.
    return MeteredChain{primary, primary->flat && i + 1 == walk.size()};
}

// ---- Packed-stream ranges -------------------------------------------------------------------------

namespace {

// The map is filled separately from the blocks, so the index is checked against both tables before
// either is used.
Result<void, Error> check_block_in_map(const Archive& archive, std::size_t b) {
    if (b >= archive.blocks.size() || b >= archive.stream_map.first_pack_stream.size()) {
        return err(Error::of(Fault::BlockNotInStreamMap));
    }
    return {};
}

}  // namespace

Result<PackRange, Error> simple_block_pack_range(const Archive& archive, std::size_t b) {
    AW_TRY(check_block_in_map(archive, b));
    const std::uint64_t q = archive.stream_map.first_pack_stream[b];
    if (q >= archive.pack_sizes.size() || q >= archive.stream_map.pack_offsets.size()) {
        return err(Error::of(Fault::BlockWithoutPackedStream));
    }
    const std::size_t qi = static_cast<std::size_t>(q);
    std::uint64_t base = 0, start = 0;
    if (__builtin_add_overflow(archive.pack_position, kSignatureHeaderSize, &base) ||
        __builtin_add_overflow(base, archive.stream_map.pack_offsets[qi], &start)) {
        return err(Error::of(Fault::BlockOffsetOutOfRange));
    }
    return PackRange{start, archive.pack_sizes[qi]};
}

Error pack_index_beyond_pack_sizes() { return Error::of(Fault::PackIndexBeyondSizes); }

Result<std::uint64_t, Error> packed_area_start(const Archive& archive) {
    std::uint64_t start = 0;
    if (__builtin_add_overflow(archive.pack_position, kSignatureHeaderSize, &start))
        return err(Error::of(Fault::PackPositionOutOfRange));
    return start;
}

// Packed streams of a block are consecutive in the archive's pack list, so stream j has index
// first_pack_stream + j. The position in the result is the j that CoderGraphBuilder::packed_stream
// receives.
Result<std::vector<PackRange>, Error> multi_block_pack_ranges(const Archive& archive, std::size_t b) {
    AW_TRY(check_block_in_map(archive, b));
    AW_TRY_ASSIGN(const std::uint64_t base, packed_area_start(archive));
    const Block& block = archive.blocks[b];
    std::vector<PackRange> ranges;
    ranges.reserve(block.packed_streams.size());
    for (std::size_t j = 0; j < block.packed_streams.size(); ++j) {
        std::uint64_t q = 0;
        if (__builtin_add_overflow(archive.stream_map.first_pack_stream[b], j, &q) || q >= archive.pack_sizes.size() ||
            q >= archive.stream_map.pack_offsets.size()) {
            return err(pack_index_beyond_pack_sizes());
        }
        const std::size_t qi = static_cast<std::size_t>(q);
        std::uint64_t start = 0, end = 0;
        if (__builtin_add_overflow(archive.stream_map.pack_offsets[qi], base, &start)) {
            return err(Error::of(Fault::PackStreamOffsetOutOfRange));
        }
        // The end is computed to prove that start + size fits in 64 bits; end - start below is the
        // pack size again.
        if (__builtin_add_overflow(start, archive.pack_sizes[qi], &end))
            return err(Error::of(Fault::PackStreamSizeOutOfRange));
        ranges.push_back(PackRange{start, end - start});
    }
    return ranges;
}

// ---- Coder graph ----------------------------------------------------------------------------------

namespace {

// Builds the readers by recursion from the output back to the packed streams: coder() asks
// in_stream() for its inputs, and in_stream() returns either a packed stream or the coder bound to
// that input. The resolver keeps its marks between calls, so one instance serves one graph.
class GraphResolver {
public:
    GraphResolver(const Block& block, CoderGraphBuilder& builder) : block_(block), builder_(builder) {
        std::uint64_t total = 0;
        // Input streams are numbered through the coders in order: a BCJ2 coder followed by three
        // single-input coders gives first inputs 0, 4, 5 and 6. Coders past the last slot get no
        // entry and are refused in coder().
        for (std::size_t k = 0; k < block.coders.size() && k < kFirstInputSlots; ++k) {
            first_input_[k] = total;
            total += block.coders[k].num_in_streams;  // bounded by the header's available input
        }
    }

    Result<std::unique_ptr<Reader>, Error> coder(std::uint64_t c, std::uint64_t depth) {
        const std::size_t num_coders = block_.coders.size();
        // A coder is marked as resolved only after its inputs, so a loop comes back to an unmarked
        // coder. Depth grows by one per coder, and a path longer than the coder count must have
        // repeated one.
        if (depth > num_coders) return err(Error::of(Fault::CyclicBindPairs));
        // The slot limit is tested before the array is indexed. A coder without a recorded unpack
        // size is an error here, whereas coder_unpack_size gives 0.
        if (c >= num_coders || c >= kFirstInputSlots || !first_input_[static_cast<std::size_t>(c)] ||
            c >= block_.unpack_sizes.size()) {
            return err(Error::of(Fault::InStreamIndexOutOfRange));
        }
        const std::size_t ci = static_cast<std::size_t>(c);
        // A coder's output is one stream and can feed one input only. Refusing a second use also keeps
        // the work bounded: bind pairs that share coders would otherwise multiply the paths through the
        // graph (four BCJ2 inputs per level, sixteen levels).
        if (resolved_[ci]) return err(output_consumed_twice());
        const Coder& cd = block_.coders[ci];
        const std::uint64_t first = *first_input_[ci];
        const std::uint64_t unpack_size = block_.unpack_sizes[ci];
        if (cd.num_in_streams == 1) {
            std::unique_ptr<Reader> input;
            AW_TRY_ASSIGN(input, in_stream(first, depth + 1));
            // Resolving the input recurses through this same object, so the mark is tested again
            // before it is set.
            if (resolved_[ci]) return err(output_consumed_twice());
            resolved_[ci] = true;
            return builder_.single(std::move(input), ci, unpack_size);
        }
        if (!is_bcj2(cd)) {
            return err(Error::of(Fault::UnsupportedMultiInputCoder, {method_id_text(cd.encoder_method_id())}));
        }
        if (cd.num_in_streams != kBcj2Inputs) {
            return err(Error::of(Fault::Bcj2InputCount));
        }
        // The order of the inputs is the one the builder expects: main, call, jump, range coder.
        // If one fails, the readers already built are released with the array.
        std::array<std::unique_ptr<Reader>, kBcj2Inputs> inputs;
        for (std::uint64_t i = 0; i < kBcj2Inputs; ++i) {
            AW_TRY_ASSIGN(inputs[static_cast<std::size_t>(i)], in_stream(first + i, depth + 1));
        }
        if (resolved_[ci]) return err(output_consumed_twice());
        resolved_[ci] = true;
        return builder_.bcj2(std::move(inputs), ci, unpack_size);
    }

    // Packed streams are looked up before bind pairs. The builder receives the position j, not the
    // stream number: with packed streams 4, 5 and 1, stream 5 is j = 1.
    Result<std::unique_ptr<Reader>, Error> in_stream(std::uint64_t s, std::uint64_t depth) {
        for (std::size_t j = 0; j < block_.packed_streams.size(); ++j) {
            if (block_.packed_streams[j] == s) return builder_.packed_stream(j);
        }
        if (const BindPair* bp = block_.find_bind_pair_for_in_stream(s)) return coder(bp->out_index, depth);
        return err(Error::of(Fault::NoBindPairForStream, {std::to_string(s)}));
    }

private:
    const Block& block_;
    CoderGraphBuilder& builder_;
    std::array<std::optional<std::uint64_t>, kFirstInputSlots> first_input_{};
    std::array<bool, kFirstInputSlots> resolved_{};
};

}  // namespace

Result<std::unique_ptr<Reader>, Error> build_coder_graph(const Block& block, CoderGraphBuilder& builder) {
    const std::size_t num_coders = block.coders.size();
    std::vector<bool> bound(num_coders, false);
    for (const BindPair& bp : block.bind_pairs) {
        if (bp.out_index >= num_coders) return err(Error::of(Fault::BindPairOutIndex));
        bound[static_cast<std::size_t>(bp.out_index)] = true;
    }
    // Coder 0 is also the choice when every output is bound. With no coders at all, coder()
    // rejects index 0.
    std::size_t main_coder = 0;
    for (std::size_t k = 0; k < num_coders; ++k) {
        if (!bound[k]) {
            main_coder = k;
            break;
        }
    }
    GraphResolver resolver(block, builder);
    return resolver.coder(main_coder, 0);
}

}  // namespace aw::sevenz
