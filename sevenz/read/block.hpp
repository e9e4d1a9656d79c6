// Structural queries on the blocks of an archive: the stream map that ties packed streams, blocks,
// sub-streams and entries together, the decoding order of a simple coder chain and whether it can be
// metered, the absolute byte ranges of a block's packed streams, and the resolution of a multi-stream
// coder graph.
//
// Nothing here indexes outside a table: every disagreement between the header's counts is returned as
// an Error (kind Other unless stated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/result.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/error.hpp"
#include "sevenz/methods.hpp"

namespace aw::sevenz {

// Fills `archive.stream_map` and every entry's `compressed_size` from the parsed blocks, pack sizes,
// sub-stream counts and entries. On failure nothing is changed. Errors (Other): "block references pack
// streams beyond the available pack sizes", "sub-stream index overflow", "pack stream offset overflow",
// "Too few blocks in archive", "block references a pack stream index beyond pack_sizes", "block file
// span overflow", "block declares more sub-streams than the archive has files".
Result<void, Error> calculate_stream_map(Archive& archive);

// Walks a chain of single-stream coders in decoding order: from the coder that reads the block's first
// packed stream towards the coder whose output is the block's result. Stops after as many steps as the
// block has coders (so a loop of bind pairs ends), when no bind pair leads on, or at an index that is
// not a coder.
class OrderedCoderIter {
public:
    explicit OrderedCoderIter(const Block& block);
    std::optional<std::pair<std::size_t, const Coder*>> next();

private:
    const Block* block_;
    std::optional<std::uint64_t> current_;
    std::size_t steps_left_;
};

// The unpack size of a coder's output (0 for a coder the block records no size for).
std::uint64_t coder_unpack_size(const Block& block, std::size_t coder_index);

// True when a coder of the block encrypts (the method table's MeterRole::Encryption: AES256_SHA256).
bool block_encrypted(const Block& block);

// A block whose output one decoder measures: walked in decoding order (OrderedCoderIter), each coder
// once, its coders are an optional encryption, one primary codec, then branch filters only (the
// MeterRole of each in the method table). The primary decoder's consumption record (of the form
// `primary->form`, one of those BlockDecoder returns) then counts the block's packed bytes and its
// output.
struct MeteredChain {
    const CoderMethod* primary = nullptr;  // COPY, LZMA or LZMA2
    // The primary comes last and decodes flat (LZMA, LZMA2): the block can be decoded into one buffer
    // that holds its output and is also the decoder's window (BlockDecoder::set_flat_output).
    bool flat = false;
};
// The block's metered chain, or std::nullopt when its coders are not one.
std::optional<MeteredChain> metered_chain(const Block& block);

// The absolute position of the archive's packed area (its pack position counts from the end of the
// signature header). Errors: Other("pack position out of range") when that overflows.
Result<std::uint64_t, Error> packed_area_start(const Archive& archive);
// Other("block references a pack stream index beyond pack_sizes").
Error pack_index_beyond_pack_sizes();

// An absolute byte range of the archive: [start, start + size).
struct PackRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// The packed stream of a simple block (one packed stream). Errors: Other("block is not in the stream
// map") for a block index the stream map does not cover; Other("block has no packed stream to read")
// when the block's first packed stream lies past the pack list (a block without packed streams placed
// after all of them); Other("block offset out of range") when the position overflows.
Result<PackRange, Error> simple_block_pack_range(const Archive& archive, std::size_t block_index);

// The packed streams of a multi-stream block, in the block's order. Errors: Other("block is not in the
// stream map"), Other("pack position out of range"), Other("pack stream offset out of range"),
// Other("pack stream size out of range"), Other("block references a pack stream index beyond
// pack_sizes").
Result<std::vector<PackRange>, Error> multi_block_pack_ranges(const Archive& archive, std::size_t block_index);

// What the coder graph asks of its caller: a reader for packed stream j (the block's j-th packed
// stream, read raw), the decoder of a single-input coder on its input, and the BCJ2 decoder on its four
// inputs (main, call, jump, range coder).
class CoderGraphBuilder {
public:
    virtual ~CoderGraphBuilder() = default;
    virtual Result<std::unique_ptr<Reader>, Error> packed_stream(std::size_t j) = 0;
    virtual Result<std::unique_ptr<Reader>, Error> single(std::unique_ptr<Reader> input, std::size_t coder_index,
                                                          std::uint64_t unpack_size) = 0;
    virtual Result<std::unique_ptr<Reader>, Error> bcj2(std::array<std::unique_ptr<Reader>, 4> inputs,
                                                        std::size_t coder_index, std::uint64_t unpack_size) = 0;
};

// Resolves a multi-stream block from its main coder (the lowest-numbered coder whose output no bind
// pair consumes) and returns the reader of the block's output. Errors: Other("bind pair out index
// exceeds coder count"), Other("cyclic coder bind-pair graph"), Other("in_stream_index out of range"),
// Unsupported("Unsupported multi-input coder: [..]"), Other("BCJ2 coder must declare exactly four
// input streams"), Other("Couldn't find bind pair for stream {s}"), and whatever the builder returns.
Result<std::unique_ptr<Reader>, Error> build_coder_graph(const Block& block, CoderGraphBuilder& builder);

}  // namespace aw::sevenz
