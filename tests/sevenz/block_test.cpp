// The stream map, the structural queries on a block, packed-stream ranges and the multi-stream coder
// graph (sevenz/read/block.cpp), on archives and blocks built in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sevenz/read/block.hpp"

using namespace aw;
using namespace aw::sevenz;

namespace {

using Entries = std::vector<bool>;  // has_stream per entry

// Both fields are counts, not indices: how many packed streams and how many sub-streams the block
// takes from the archive's lists.
struct BlockShape {
    std::size_t packed_streams;
    std::uint64_t sub_streams;
};

// Fills in the sizes, counts and has_stream flags that the stream map is calculated from. The map
// stays empty until a test calls calculate_stream_map, and the blocks get no unpack sizes.
Archive make_archive(std::vector<std::uint64_t> pack_sizes, std::vector<BlockShape> blocks, Entries entries) {
    Archive a;
    a.pack_sizes = std::move(pack_sizes);
    for (const auto& shape : blocks) {
        Block b;
        b.coders.resize(1);
        // Just the number of packed streams matters to these tests, so each index is simply 0.
        b.packed_streams.assign(shape.packed_streams, 0);
        b.num_unpack_sub_streams = shape.sub_streams;
        a.blocks.push_back(std::move(b));
    }
    for (bool s : entries) {
        ArchiveEntry e;
        e.has_stream = s;
        a.files.push_back(e);
    }
    return a;
}

constexpr bool S = true;   // an entry with a stream
constexpr bool E = false;  // an entry without one
// An empty optional, used in the expected file_block tables for an entry that belongs to no block.
const std::optional<std::uint64_t> kNone;

Coder coder(std::vector<std::uint8_t> id, std::uint64_t in = 1, std::uint64_t out = 1) {
    Coder c;
    c.id_size = id.size();
    // Copies without a bound check, so an id must fit into method_id_store. id_size records how
    // many of the stored bytes count.
    std::copy(id.begin(), id.end(), c.method_id_store.begin());
    c.num_in_streams = in;
    c.num_out_streams = out;
    return c;
}

// In-streams are numbered through all coders in order: after a four-input coder 0, the input of
// coder 1 is in-stream 4. A pair {in, out} feeds in-stream `in` from output `out`, and `packed`
// lists the in-streams that are read from the archive.
Block block_of(std::vector<Coder> coders, std::vector<BindPair> pairs, std::vector<std::uint64_t> packed) {
    Block b;
    b.coders = std::move(coders);
    b.bind_pairs = std::move(pairs);
    b.packed_streams = std::move(packed);
    for (const auto& c : b.coders) {
        b.total_input_streams += c.num_in_streams;
        b.total_output_streams += c.num_out_streams;
    }
    // One size per coder, 100 as a filler. Tests that look at sizes overwrite the list.
    b.unpack_sizes.assign(b.coders.size(), 100);
    return b;
}

// Labels what the graph asks for, so the built tree can be compared as text.
class LabelReader final : public Reader {
public:
    explicit LabelReader(std::string l) : label(std::move(l)) {}
    // Ends at once, because the graph tests compare labels and never need data.
    Result<std::size_t, IoError> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
    std::string label;
};

// The unchecked cast is valid because the readers in these tests all come from LabelBuilder.
std::string label_of(const std::unique_ptr<Reader>& r) { return static_cast<LabelReader&>(*r).label; }

// Each label encloses the labels of its inputs, so the outermost reader spells out the whole tree.
// "C1:900(P0)" is coder 1 with an unpack size of 900 reading packed stream 0.
class LabelBuilder final : public CoderGraphBuilder {
public:
    // j is the position in the block's packed_streams list, not the in-stream number. With {4, 5,
    // 6, 3}, in-stream 4 is P0 and in-stream 3 is P3.
    Result<std::unique_ptr<Reader>, Error> packed_stream(std::size_t j) override {
        return std::unique_ptr<Reader>(std::make_unique<LabelReader>("P" + std::to_string(j)));
    }
    Result<std::unique_ptr<Reader>, Error> single(std::unique_ptr<Reader> input, std::size_t c,
                                                  std::uint64_t size) override {
        return std::unique_ptr<Reader>(std::make_unique<LabelReader>(
            "C" + std::to_string(c) + ":" + std::to_string(size) + "(" + label_of(input) + ")"));
    }
    Result<std::unique_ptr<Reader>, Error> bcj2(std::array<std::unique_ptr<Reader>, 4> in, std::size_t c,
                                                std::uint64_t size) override {
        return std::unique_ptr<Reader>(std::make_unique<LabelReader>(
            "B" + std::to_string(c) + ":" + std::to_string(size) + "(" + label_of(in[0]) + "," + label_of(in[1]) +
            "," + label_of(in[2]) + "," + label_of(in[3]) + ")"));
    }
};

const std::vector<std::uint8_t> kCopy = {0x00};
const std::vector<std::uint8_t> kBcj2 = {0x03, 0x03, 0x01, 0x1B};

}  // namespace

TEST(SevenZipStreamMap, AssignsEntriesToBlocks) {
    // first_file has one value per block, file_block and compressed one per entry.
    struct Case {
        const char* what;
        Archive archive;
        std::vector<std::uint64_t> first_file;
        std::vector<std::optional<std::uint64_t>> file_block;
        std::vector<std::uint64_t> compressed;
    };
    // The first entry with a stream in a block gets the block's packed size, and later ones get 0.
    // In the second case, blocks 0 and 1 have no sub-streams, so entry 1 goes to block 2 and gets
    // 6, and the skipped blocks share its first_file of 1.
    std::vector<Case> cases = {
        {"entries without streams belong to no block", make_archive({4}, {{1, 2}}, {E, E}), {0}, {kNone, kNone},
         {0, 0}},
        {"blocks without sub-streams are passed over", make_archive({4, 5, 6}, {{1, 0}, {1, 0}, {1, 1}}, {E, S}),
         {1, 1, 1}, {kNone, 2}, {0, 6}},
        {"an empty entry inside a block joins it", make_archive({7}, {{1, 2}}, {S, E, S}), {0}, {0, 0, 0}, {7, 0, 0}},
        {"an empty entry before a block does not", make_archive({7}, {{1, 2}}, {E, S, S}), {1}, {kNone, 0, 0},
         {0, 7, 0}},
        {"one block per entry", make_archive({3, 9}, {{1, 1}, {1, 1}}, {S, E, S}), {0, 2}, {0, kNone, 1},
         {3, 0, 9}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = calculate_stream_map(c.archive);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(c.archive.stream_map.first_file, c.first_file);
        EXPECT_EQ(c.archive.stream_map.file_block, c.file_block);
        std::vector<std::uint64_t> compressed;
        for (const auto& f : c.archive.files) compressed.push_back(f.compressed_size);
        EXPECT_EQ(compressed, c.compressed);
    }
}

TEST(SevenZipStreamMap, OffsetsAndFirstIndices) {
    Archive a = make_archive({10, 20, 30, 40}, {{2, 3}, {0, 0}, {2, 1}}, {S, S, S, S});
    ASSERT_TRUE(calculate_stream_map(a).ok());
    // Each offset is the sum of the sizes before it: 0, 10, 10 + 20 = 30, 30 + 30 = 60. They are
    // relative to the archive's pack position.
    EXPECT_EQ(a.stream_map.pack_offsets, (std::vector<std::uint64_t>{0, 10, 30, 60}));
    EXPECT_EQ(a.stream_map.first_pack_stream, (std::vector<std::uint64_t>{0, 2, 2}));
    EXPECT_EQ(a.stream_map.first_sub_stream, (std::vector<std::uint64_t>{0, 3, 3}));
    // Block 0 takes entries 0 to 2. Block 1 is empty and therefore shares the first index 3 with
    // block 2, as it does for pack streams and sub-streams above.
    EXPECT_EQ(a.stream_map.first_file, (std::vector<std::uint64_t>{0, 3, 3}));
    // Block 2 has two packed streams, of 30 and 40 bytes, but the entry gets the size of the first
    // one, not the sum of 70.
    EXPECT_EQ(a.files[3].compressed_size, 30u);
}

TEST(SevenZipStreamMap, RefusesInconsistentCountsAndKeepsTheOldMap) {
    struct Case {
        const char* what;
        Archive archive;
        const char* text;
    };
    // Twice 2^63 is 2^64, one more than 64 bits can hold, so two such sizes are the smallest equal
    // pair that overflows.
    const std::uint64_t half = 1ull << 63;
    // The overflow cases sit on the edge: UINT64_MAX sub-streams still fit and one more does not,
    // and a span of UINT64_MAX entries overflows because it starts at entry 1. "Too few blocks"
    // has a second entry with a stream after the single sub-stream is used up.
    std::vector<Case> cases = {
        {"pack streams beyond the list", make_archive({5}, {{2, 1}}, {S}),
         "block references pack streams beyond the available pack sizes"},
        {"sub-stream index overflow", make_archive({}, {{0, UINT64_MAX}, {0, 1}}, {}), "sub-stream index overflow"},
        {"pack offsets overflow", make_archive({half, half}, {}, {}), "pack stream offset overflow"},
        {"too few blocks", make_archive({5}, {{1, 1}}, {S, S}), "Too few blocks in archive"},
        {"block after all pack streams", make_archive({5}, {{1, 1}, {0, 1}}, {S, S}),
         "block references a pack stream index beyond pack_sizes"},
        {"block file span overflow", make_archive({5}, {{1, UINT64_MAX}}, {E, S}), "block file span overflow"},
        {"more sub-streams than entries", make_archive({4}, {{1, 3}}, {E, E}),
         "block declares more sub-streams than the archive has files"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Marker values that none of these archives would produce. Finding them unchanged
        // afterwards shows that a failed call leaves no half-written map behind.
        c.archive.stream_map.first_file = {42};
        c.archive.stream_map.file_block = {7};
        auto r = calculate_stream_map(c.archive);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), std::string("Other(\"") + c.text + "\")");
        EXPECT_EQ(c.archive.stream_map.first_file, std::vector<std::uint64_t>{42});
        EXPECT_EQ(c.archive.stream_map.file_block, std::vector<std::optional<std::uint64_t>>{7});
    }
}

TEST(SevenZipBlock, UnpackSizeIsTheUnboundOutput) {
    struct Case {
        const char* what;
        Block block;
        std::vector<std::uint64_t> sizes;
        std::uint64_t expected;
    };
    // With the pair {0, 1}, coder 0 consumes the output of coder 1, so output 0 is left over and
    // its size 10 is the result. Turned round, output 1 is left and the result is 20. No free
    // output, or no size for it, gives 0 rather than an error.
    std::vector<Case> cases = {
        {"no outputs", Block{}, {}, 0},
        {"one coder", block_of({coder(kCopy)}, {}, {0}), {42}, 42},
        {"chain: the first coder's output is the result", block_of({coder(kCopy), coder(kCopy)}, {{0, 1}}, {1}),
         {10, 20}, 10},
        {"chain the other way round", block_of({coder(kCopy), coder(kCopy)}, {{1, 0}}, {0}), {10, 20}, 20},
        {"every output bound", block_of({coder(kCopy), coder(kCopy)}, {{0, 1}, {1, 0}}, {}), {10, 20}, 0},
        {"missing size entry", block_of({coder(kCopy)}, {}, {0}), {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.block.unpack_sizes = c.sizes;
        EXPECT_EQ(c.block.get_unpack_size(), c.expected);
    }
    Block b = block_of({coder(kCopy), coder(kCopy)}, {{0, 1}}, {1});
    // In-stream 0 is fed by output 1. In-stream 1 is the packed one, so no pair exists for it and
    // the lookup gives null.
    ASSERT_NE(b.find_bind_pair_for_in_stream(0), nullptr);
    EXPECT_EQ(b.find_bind_pair_for_in_stream(0)->out_index, 1u);
    EXPECT_EQ(b.find_bind_pair_for_in_stream(1), nullptr);
}

TEST(SevenZipBlock, OrderedCoderIterWalksFromThePackedStream) {
    struct Case {
        const char* what;
        Block block;
        std::vector<std::size_t> order;
    };
    // The walk starts at the coder that reads the packed stream and moves on to the consumer of
    // its output. In the loop case it goes from 0 to 2 by the pair {2, 0}, then to 1 by {1, 2},
    // and stops after three steps instead of returning to 0.
    std::vector<Case> cases = {
        {"filter after codec", block_of({coder(kCopy), coder(kCopy)}, {{0, 1}}, {1}), {1, 0}},
        {"three in a row", block_of({coder(kCopy), coder(kCopy), coder(kCopy)}, {{0, 1}, {1, 2}}, {2}), {2, 1, 0}},
        {"a loop ends after as many steps as coders",
         block_of({coder(kCopy), coder(kCopy), coder(kCopy)}, {{0, 1}, {1, 2}, {2, 0}}, {0}), {0, 2, 1}},
        {"no packed stream", block_of({coder(kCopy)}, {}, {}), {}},
        {"packed stream beyond the coders", block_of({coder(kCopy)}, {}, {3}), {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrderedCoderIter it(c.block);
        std::vector<std::size_t> seen;
        while (auto step = it.next()) {
            // The iterator hands out pointers into the block's own coder list, not copies, so the
            // block has to stay alive and unchanged during the walk.
            EXPECT_EQ(step->second, &c.block.coders[step->first]);
            seen.push_back(step->first);
        }
        EXPECT_EQ(seen, c.order);
    }
}

TEST(SevenZipBlock, PackRanges) {
    Archive a = make_archive({10, 20}, {{1, 1}, {1, 1}, {0, 0}}, {S, S});
    a.pack_position = 100;
    ASSERT_TRUE(calculate_stream_map(a).ok());
    auto r = simple_block_pack_range(a, 1);
    ASSERT_TRUE(r.ok());
    // 32 bytes of signature header, the pack position 100 and the 10 bytes of block 0's stream
    // give 142.
    EXPECT_EQ(r->start, 142u);
    EXPECT_EQ(r->size, 20u);

    struct Case {
        const char* what;
        std::uint64_t pack_position;
        std::vector<std::uint64_t> sizes;
        std::vector<BlockShape> blocks;
        std::size_t block;
        bool multi;
        const char* text;
    };
    // The 32-byte header takes part in each sum. UINT64_MAX - 10 overflows as soon as it is added,
    // while UINT64_MAX - 40 survives it and overflows with the 20 bytes of the stream before the
    // block. In the last case the start of 32 is fine, but start plus size is not.
    const std::vector<Case> cases = {
        {"simple: base overflows", UINT64_MAX - 10, {5}, {{1, 0}}, 0, false, "block offset out of range"},
        {"simple: offset overflows", UINT64_MAX - 40, {20, 5}, {{1, 0}, {1, 0}}, 1, false, "block offset out of range"},
        {"simple: no packed stream left", 0, {5}, {{1, 0}, {0, 0}}, 1, false, "block has no packed stream to read"},
        {"simple: block outside the map", 0, {5}, {{1, 0}}, 3, false, "block is not in the stream map"},
        {"multi: base overflows", UINT64_MAX - 10, {5, 5}, {{2, 0}}, 0, true, "pack position out of range"},
        {"multi: offset overflows", 0, {UINT64_MAX - 10, 2, 3}, {{1, 0}, {2, 0}}, 1, true,
         "pack stream offset out of range"},
        {"multi: end overflows", 0, {UINT64_MAX - 10}, {{1, 0}}, 0, true, "pack stream size out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Archive x = make_archive(c.sizes, c.blocks, {});
        ASSERT_TRUE(calculate_stream_map(x).ok());
        // The map holds offsets relative to the pack position, so the position can be set after
        // the map is built.
        x.pack_position = c.pack_position;
        const std::string text = c.multi ? multi_block_pack_ranges(x, c.block).error().to_string()
                                         : simple_block_pack_range(x, c.block).error().to_string();
        EXPECT_EQ(text, std::string("Other(\"") + c.text + "\")");
    }

    Archive m = make_archive({3, 4, 5}, {{1, 0}, {2, 0}}, {});
    m.pack_position = 8;
    ASSERT_TRUE(calculate_stream_map(m).ok());
    auto ranges = multi_block_pack_ranges(m, 1);
    ASSERT_TRUE(ranges.ok());
    ASSERT_EQ(ranges->size(), 2u);
    // The first range starts at 32 + 8 + 3 = 43, behind block 0's stream, and the second follows
    // directly at 43 + 4 = 47.
    EXPECT_EQ((*ranges)[0].start, 43u);
    EXPECT_EQ((*ranges)[0].size, 4u);
    EXPECT_EQ((*ranges)[1].start, 47u);
    EXPECT_EQ((*ranges)[1].size, 5u);
}

TEST(SevenZipCoderGraph, ResolvesTheBcj2Layout) {
    // BCJ2 (in-streams 0..3) fed by three single-input coders (in-streams 4, 5, 6) and one raw stream.
    Block b = block_of({coder(kBcj2, 4, 1), coder({0x21}), coder({0x03, 0x01, 0x01}), coder({0x03, 0x01, 0x01})},
                       {{0, 1}, {1, 2}, {2, 3}}, {4, 5, 6, 3});
    b.unpack_sizes = {1000, 900, 80, 70};
    LabelBuilder builder;
    auto r = build_coder_graph(b, builder);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // In-streams 0 to 2 are bound to coders 1 to 3, whose own inputs 4 to 6 are the first three
    // packed streams. In-stream 3 has no pair and reads the fourth packed stream directly.
    EXPECT_EQ(label_of(r.value()), "B0:1000(C1:900(P0),C2:80(P1),C3:70(P2),P3)");

    // The main coder is the lowest one whose output nothing consumes, wherever it sits.
    Block moved = block_of({coder({0x21}), coder(kBcj2, 4, 1)}, {{1, 0}}, {0, 2, 3, 4});
    moved.unpack_sizes = {5, 6};
    auto r2 = build_coder_graph(moved, builder);
    ASSERT_TRUE(r2.ok()) << r2.error().to_string();
    // Here coder 0 owns in-stream 0 and the BCJ2 coder owns 1 to 4, so the pair {1, 0} feeds its
    // first input.
    EXPECT_EQ(label_of(r2.value()), "B1:6(C0:5(P0),P1,P2,P3)");
}

TEST(SevenZipCoderGraph, RefusesBadGraphs) {
    struct Case {
        const char* what;
        Block block;
        std::string text;
    };
    Block short_sizes = block_of({coder(kBcj2, 4, 1), coder(kCopy)}, {{0, 1}}, {1, 2, 3, 4});
    // Two coders but one size: the main coder has its 10, and coder 1 has none.
    short_sizes.unpack_sizes = {10};
    // Sixteen BCJ2 coders, all four inputs of each bound to the next one: without a rule against
    // reusing a coder's output this would ask for 4^15 decoders.
    std::vector<Coder> ladder_coders(16, coder(kBcj2, 4, 1));
    // The other fifteen coders have one output each, so the total is 61. That keeps the 60 bind
    // pairs at one less than the outputs, as the 7z format requires, and leaves the reuse of
    // outputs as the fault to be found.
    ladder_coders[15].num_out_streams = 46;
    std::vector<BindPair> ladder_pairs;
    for (std::uint64_t k = 0; k < 15; ++k) {
        // In-stream 4k + j is input j of coder k. For k = 14 the last in-stream is 59, so 60 to
        // 63, the inputs of coder 15, are left for the packed streams.
        for (std::uint64_t j = 0; j < 4; ++j) ladder_pairs.push_back({4 * k + j, k + 1});
    }
    Block ladder = block_of(ladder_coders, ladder_pairs, {60, 61, 62, 63});
    // In the cycle case in-stream 4 is coder 1's own input, bound to coder 1's own output. The
    // main coder 0 is still found, so the loop shows up while its first input is resolved. The
    // unsupported id is printed as decimal bytes.
    std::vector<Case> cases = {
        {"out index beyond the coders", block_of({coder(kBcj2, 4, 1)}, {{0, 5}}, {1, 2, 3}),
         "Other(\"bind pair out index exceeds coder count\")"},
        {"a coder feeding itself", block_of({coder(kBcj2, 4, 1), coder(kCopy), coder(kCopy)}, {{0, 1}, {4, 1}},
                                            {1, 2, 3, 5}),
         "Other(\"cyclic coder bind-pair graph\")"},
        {"BCJ2 with three inputs", block_of({coder(kBcj2, 3, 1)}, {}, {0, 1, 2}),
         "Other(\"BCJ2 coder must declare exactly four input streams\")"},
        {"another multi-input coder", block_of({coder({0x04, 0x01, 0x08}, 2, 1)}, {}, {0, 1}),
         "Unsupported(\"Unsupported multi-input coder: [4, 1, 8]\")"},
        {"an in-stream nothing provides", block_of({coder(kBcj2, 4, 1)}, {}, {1, 2, 3, 9}),
         "Other(\"Couldn't find bind pair for stream 0\")"},
        {"a coder without an unpack size", short_sizes, "Other(\"in_stream_index out of range\")"},
        {"one coder feeding two inputs", block_of({coder(kBcj2, 4, 1), coder(kCopy, 1, 2)}, {{0, 1}, {1, 1}}, {2, 3, 4}),
         "Other(\"coder output consumed more than once\")"},
        {"a ladder of shared BCJ2 coders", ladder, "Other(\"coder output consumed more than once\")"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LabelBuilder builder;
        auto r = build_coder_graph(c.block, builder);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}
