// The plain-header grammar (sevenz/read/header.cpp): NUMBER decoding, budgets, the count rule,
// terminators, structure errors and the entry completion rules, on header bytes written by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sevenz/read/header.hpp"
#include "sevenz_builder.hpp"

using namespace aw;
using namespace aw::sevenz;
using sevenz_test::Bytes;
using sevenz_test::HeaderWriter;

namespace {

// Parses header bytes that follow the kHeader byte, with all of them as the available input.
Result<Archive, Error> parse(const Bytes& body) {
    // The whole length of the body serves as the available input, so it is also the figure that
    // count rule messages quote, however far the cursor has moved by then.
    ByteCursor cursor(body);
    Archive archive;
    AW_TRY(read_header(cursor, archive, body.size()));
    return archive;
}

// Rebuilds the string form of an Other error. The text goes in unescaped, so it must be given
// exactly as the error prints it.
std::string other(const std::string& text) { return "Other(\"" + text + "\")"; }
// Gives the message for a declared count larger than the input. The block count case has four body
// bytes and declares 50 blocks, so count_rule("num blocks", 50, 4) ends in "(50) exceeds the
// available input (4 bytes)".
std::string count_rule(const std::string& label, std::uint64_t value, std::uint64_t available) {
    return other(label + " (" + std::to_string(value) + ") exceeds the available input (" + std::to_string(available) +
                 " bytes)");
}
// The error text of a read that runs out of bytes, wherever in the header that happens.
const std::string kEof = "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")";

// Grows a header with zero bytes so that a large count can pass the count rule and reach the check
// behind it. The writer is taken by value, so the caller's copy stays as it was.
Bytes padded(HeaderWriter w, std::size_t total) {
    // The maximum keeps resize from cutting off bytes already written when total is the smaller
    // number.
    w.bytes.resize(std::max(total, w.bytes.size()), 0);
    return w.bytes;
}

// kMainStreamsInfo with one packed stream of `size` bytes and one COPY block of that size.
HeaderWriter main_streams_prefix(std::uint64_t size) {
    HeaderWriter w;
    w.u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(size).u8(0x00);
    // The coder byte 0x01 means an id of one byte, with no explicit stream counts and no
    // properties; the 0x00 after it is that id, COPY. The last 0x00 ends only the unpack info, so
    // callers can go on with sub-streams or close the streams info themselves.
    w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00).u8(0x0C).num(size).u8(0x00);
    return w;
}

// A block header prefix up to (not including) the coder count: kMainStreamsInfo, kUnPackInfo, kFolder,
// one block, external 0.
HeaderWriter one_block_prefix() {
    // There is no pack info here: the cases built on this prefix expect an error from the block
    // itself or from the unpack info after it.
    HeaderWriter w;
    w.u8(0x04).u8(0x07).u8(0x0B).num(1).u8(0);
    return w;
}

// One malformed header and the error it must give. The body is a function so that a case can build
// its bytes in several steps.
struct FailCase {
    const char* what;
    std::function<Bytes()> body;
    // Receives the real body length, so a count rule message follows the bytes when a case is
    // edited and no length has to be counted by hand.
    std::function<std::string(std::size_t available)> expected;
};

// Adapts a message that does not depend on the body length. The string is captured by value
// because the returned function outlives the argument.
std::function<std::string(std::size_t)> fixed(std::string s) {
    return [s](std::size_t) { return s; };
}

}  // namespace

TEST(SevenZipNumber, DecodesEveryLength) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
    };
    // The leading one bits of the first byte tell how many bytes follow, lowest byte first; the
    // bits left over in the first byte are the top of the value. In C1 34 12 two bytes follow and
    // give 0x1234, and the leftover 1 adds 0x10000, which makes 0x11234.
    const std::vector<Case> cases = {
        {{0x00}, 0},
        {{0x7F}, 0x7F},
        {{0x80, 0x80}, 0x80},
        {{0xBF, 0xFF}, 0x3FFF},
        {{0xC1, 0x34, 0x12}, 0x11234},
        {{0xE0, 0x01, 0x02, 0x03}, 0x030201},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x07060504030201},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
    };
    for (const auto& c : cases) {
        ByteCursor cur(c.bytes);
        auto v = read_variable_u64(cur);
        ASSERT_TRUE(v.ok()) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(v.value(), c.value) << ::testing::PrintToString(c.bytes);
        // The right value is not enough: a decoder that read too few bytes would leave the cursor
        // in the wrong place for the next field.
        EXPECT_TRUE(cur.at_end());
        // Every shorter prefix runs out of bytes.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // The cut starts at length 0, so empty input is covered too, and stops one byte before
            // the full encoding.
            Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            ByteCursor short_cur(cut);
            auto r = read_variable_u64(short_cur);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), kEof);
        }
    }
    // The test writer's encoding round-trips through the reader.
    for (std::uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 40, (1ull << 56) - 1, 1ull << 56}) {
        // The values sit on both sides of length steps: 127 is the last one-byte number, 16383 the
        // last of two bytes, and 2^56 the first that needs all nine.
        HeaderWriter w;
        w.num(v);
        ByteCursor cur(w.bytes);
        EXPECT_EQ(read_variable_u64(cur).value(), v);
    }
}

TEST(SevenZipHeaderGrammar, RefusesMalformedHeadersWithTheirExactError) {
    // Many bodies stop right after the offending value, so the error has to come from there. The
    // three budget cases are padded instead, because with fewer bytes than the declared count the
    // count rule would answer first.
    const std::vector<FailCase> cases = {
        {"additional streams", [] { return Bytes{0x03, 0x00, 0x00}; }, fixed(other("Additional streams unsupported"))},
        {"header terminator", [] { return Bytes{0x09}; }, fixed("BadTerminatedHeader(9)")},
        {"archive property size", [] { return HeaderWriter().raw({0x02, 0x05}).num(1000).bytes; },
         [](std::size_t n) { return count_rule("propertySize", 1000, n); }},
        {"streams-info terminator", [] { return Bytes{0x04, 0x0A}; }, fixed("BadTerminatedStreamsInfo(10)")},
        {"pack-info terminator", [] { return Bytes{0x04, 0x06, 0x00, 0x01, 0x09, 0x05, 0x07}; },
         fixed("BadTerminatedPackInfo(7)")},
        {"pack stream count", [] { return HeaderWriter().raw({0x04, 0x06, 0x00}).num(100).bytes; },
         [](std::size_t n) { return count_rule("num pack streams", 100, n); }},
        {"kFolder expected", [] { return Bytes{0x04, 0x07, 0x0C}; }, fixed(other("Expected kFolder, got 12"))},
        {"block count", [] { return HeaderWriter().raw({0x04, 0x07, 0x0B}).num(50).bytes; },
         [](std::size_t n) { return count_rule("num blocks", 50, n); }},
        {"block budget", [] { return padded(HeaderWriter().raw({0x04, 0x07, 0x0B}).num(10001), 10010); },
         fixed(other("Quillnote block budget exceeded"))},
        {"block external", [] { return Bytes{0x04, 0x07, 0x0B, 0x01, 0x01}; }, fixed("ExternalUnsupported")},
        {"coder count", [] { return one_block_prefix().num(40).bytes; },
         [](std::size_t n) { return count_rule("num coders", 40, n); }},
        {"coder budget", [] { return padded(one_block_prefix().num(17), 64); },
         fixed(other("Quillnote coder budget exceeded"))},
        {"coder stream counts", [] { return one_block_prefix().num(1).u8(0x11).u8(0x21).num(200).num(1).bytes; },
         fixed(other("coder stream counts exceed available input"))},
        {"properties size", [] { return one_block_prefix().num(1).u8(0x21).u8(0x21).num(100).bytes; },
         [](std::size_t n) { return count_rule("properties size", 100, n); }},
        {"alternative methods", [] { return one_block_prefix().num(1).u8(0x81).u8(0x21).bytes; },
         fixed(other("Alternative methods are unsupported, please report. The reference implementation doesn't "
                     "support them either."))},
        {"no output streams", [] { return one_block_prefix().num(1).u8(0x11).u8(0x21).num(1).num(0).bytes; },
         fixed(other("Total output streams can't be 0"))},
        {"bind pair out of range",
         [] { return one_block_prefix().num(2).u8(0x01).u8(0x21).u8(0x01).u8(0x00).num(0).num(5).bytes; },
         fixed(other("bind pair references an out-of-range stream"))},
        {"bind pair in-stream out of range",
         [] { return one_block_prefix().num(2).u8(0x01).u8(0x21).u8(0x01).u8(0x00).num(2).num(0).bytes; },
         fixed(other("bind pair references an out-of-range stream"))},
        {"fewer inputs than bind pairs",
         [] { return one_block_prefix().num(1).u8(0x11).u8(0x21).num(1).num(3).num(0).num(0).num(0).num(1).bytes; },
         fixed(other("Total input streams can't be less than the number of bind pairs"))},
        {"kCodersUnpackSize expected", [] { return one_block_prefix().num(1).u8(0x01).u8(0x00).u8(0x0B).bytes; },
         fixed(other("Expected kCodersUnpackSize, got 11"))},
        {"unpack-info terminator",
         [] { return one_block_prefix().num(1).u8(0x01).u8(0x00).u8(0x0C).num(5).u8(0x05).bytes; },
         fixed("BadTerminatedUnpackInfo")},
        {"sub-stream count", [] { return main_streams_prefix(5).u8(0x08).u8(0x0D).num(100).bytes; },
         [](std::size_t n) { return count_rule("numStreams", 100, n); }},
        {"sub-stream total",
         [] {
             // Two blocks, each declaring 30 sub-streams: each passes the count rule, the sum does not.
             HeaderWriter w;
             // Declares two blocks in one folder list; the pack info is left out, as the check
             // under test concerns only the sub-stream counts.
             w.u8(0x04).u8(0x07).u8(0x0B).num(2).u8(0);
             w.num(1).u8(0x01).u8(0x00).num(1).u8(0x01).u8(0x00);
             w.u8(0x0C).num(5).num(5).u8(0x00);
             w.u8(0x08).u8(0x0D).num(30).num(30);
             // With 40 bytes available, 30 is allowed for either block, but the total of 60 is
             // not.
             return padded(w, 40);
         },
         fixed(other("total unpack streams exceeds available input"))},
        {"sub-stream size overflow",
         [] {
             // Three sub-streams need two written sizes, as the last is what remains of the block.
             // Twice 2^63 is 2^64, which wraps to 0 in 64 bits and would then look smaller than
             // the block's 5 bytes, so the addition itself must be checked.
             return main_streams_prefix(5).u8(0x08).u8(0x0D).num(3).u8(0x09).num(1ull << 63).num(1ull << 63).bytes;
         },
         fixed(other("sub-stream size sum overflow"))},
        {"sub-stream sizes above the block",
         [] { return main_streams_prefix(10).u8(0x08).u8(0x0D).num(2).u8(0x09).num(11).bytes; },
         fixed(other("sum of unpack sizes of block exceeds total unpack size"))},
        {"sub-streams terminator", [] { return main_streams_prefix(5).u8(0x08).u8(0x05).bytes; },
         fixed("BadTerminatedSubStreamsInfo")},
        {"entry count", [] { return padded(HeaderWriter().u8(0x05).num(10001), 499); },
         fixed(count_rule("num files", 10001, 499))},
        {"entry budget", [] { return padded(HeaderWriter().u8(0x05).num(10001), 10002); },
         fixed(other("Quillnote entry budget exceeded"))},
        {"empty file before empty stream", [] { return Bytes{0x05, 0x01, 0x0F, 0x01, 0x00}; },
         fixed(other("Header format error: kEmptyStream must appear before kEmptyFile"))},
        {"anti before empty stream", [] { return Bytes{0x05, 0x01, 0x10, 0x01, 0x00}; },
         fixed(other("Header format error: kEmptyStream must appear before kEmptyFile"))},
        {"names external", [] { return Bytes{0x05, 0x01, 0x11, 0x03, 0x01, 'a', 0}; },
         fixed(other("Not implemented:external != 0"))},
        {"names length even", [] { return Bytes{0x05, 0x01, 0x11, 0x04, 0x00, 'a', 0, 0}; },
         fixed(other("file names length invalid"))},
        {"names length", [] { return HeaderWriter().u8(0x05).num(1).u8(0x11).num(301).u8(0).bytes; },
         [](std::size_t n) { return count_rule("file names length", 301, n); }},
        {"names run out before the entries",
         [] { return HeaderWriter().u8(0x05).num(2).raw(sevenz_test::names_property({u"a"})).u8(0).u8(0).bytes; },
         fixed(other("Error parsing file names"))},
        {"more names than entries",
         [] { return HeaderWriter().u8(0x05).num(1).raw(sevenz_test::names_property({u"a", u"b"})).u8(0).u8(0).bytes; },
         fixed(other("Error parsing file names"))},
        {"names past the header end", [] { return Bytes{0x05, 0x01, 0x11, 0x07, 0x00, 'a', 0}; }, fixed(kEof)},
        {"lone high surrogate",
         [] { return HeaderWriter().u8(0x05).num(1).raw(sevenz_test::names_property({u"\xD800" u"a"})).u8(0).u8(0).bytes; },
         fixed(other("invalid utf-16: lone surrogate found"))},
        {"lone low surrogate",
         [] { return HeaderWriter().u8(0x05).num(1).raw(sevenz_test::names_property({u"a\xDC00"})).u8(0).u8(0).bytes; },
         fixed(other("invalid utf-16: lone surrogate found"))},
        {"creation time external", [] { return Bytes{0x05, 0x01, 0x12, 0x03, 0x01, 0x01}; },
         fixed(other("kCTime Unimplemented:external=1"))},
        {"access time external", [] { return Bytes{0x05, 0x01, 0x13, 0x03, 0x01, 0x02}; },
         fixed(other("kATime Unimplemented:external=2"))},
        {"modified time external", [] { return Bytes{0x05, 0x01, 0x14, 0x03, 0x01, 0x03}; },
         fixed(other("kMTime Unimplemented:external=3"))},
        {"attributes external", [] { return Bytes{0x05, 0x01, 0x15, 0x03, 0x01, 0x07}; },
         fixed(other("kWinAttributes Unimplemented:external=7"))},
        {"start position", [] { return Bytes{0x05, 0x01, 0x18, 0x00}; },
         fixed(other("kStartPos is unsupported, please report"))},
        {"unknown property size", [] { return HeaderWriter().u8(0x05).num(1).u8(0x19).num(300).bytes; },
         [](std::size_t n) { return count_rule("files-info property size", 300, n); }},
        {"streamed entry without sub-streams", [] { return Bytes{0x05, 0x01, 0x00, 0x00}; },
         fixed(other("Archive contains file with streams but no subStreamsInfo"))},
        {"more streamed entries than sub-streams",
         [] { return main_streams_prefix(5).u8(0x08).u8(0x00).u8(0x00).u8(0x05).num(2).u8(0x00).u8(0x00).bytes; },
         fixed(other("Archive declares more streamed files than sub-streams"))},
    };
    for (const auto& c : cases) {
        // Built once and kept, so that the parsed bytes and the length given to expected are the
        // same.
        const Bytes body = c.body();
        auto r = parse(body);
        // A case that parses ends the whole test here, since there is no error to read; a wrong
        // message below is only recorded and the loop goes on.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.expected(body.size())) << c.what;
    }
}

TEST(SevenZipHeaderGrammar, CountRuleComesBeforeTheBudget) {
    // 10,001 entries in a header too short for them: the count rule speaks, not the entry budget.
    const Bytes body = padded(HeaderWriter().u8(0x05).num(10001), 10000);
    auto r = parse(body);
    ASSERT_FALSE(r.ok());
    // The body is one byte short of the count. The same count in 10,002 bytes gives the entry
    // budget error in the table above, so the two tests together pin the order of the checks.
    EXPECT_EQ(r.error().to_string(), count_rule("num files", 10001, 10000));
}

TEST(SevenZipHeaderGrammar, SkipsArchivePropertiesAndUnknownFileProperties) {
    HeaderWriter w;
    // Type 0x05 has two data bytes and type 0x07 has none. Inside this list 0x05 is just a
    // property type to skip by its size, although outside it the same byte opens the files info.
    w.raw({0x02, 0x05, 0x02, 0xAA, 0xBB, 0x07, 0x00, 0x00});  // two archive properties, then their end
    w.u8(0x05).num(1);
    // Bit vectors start at the highest bit, so 0x80 marks entry 0.
    w.raw({0x0E, 0x01, 0x80});                                 // the entry has no stream
    w.raw({0x19, 0x03, 0x11, 0x11, 0x11});                     // a dummy property, skipped
    w.raw(sevenz_test::names_property({u"dir"}));
    // The first zero ends the file properties and the second ends the header.
    w.raw({0x00, 0x00});
    auto r = parse(w.bytes);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].name, "dir");
    // No empty-file property was given, and an entry without a stream counts as a directory unless
    // that property marks it as a file.
    EXPECT_TRUE(r->files[0].is_directory);
}

TEST(SevenZipHeaderGrammar, AcceptsSixteenCoders) {
    // Sixteen COPY coders chained by fifteen bind pairs, coder k reading coder k+1's output.
    HeaderWriter w;
    // One packed stream is enough, because the chain leaves a single in-stream open.
    w.u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(3).u8(0x00);
    // Sixteen is the largest count accepted; the table of malformed headers has 17 refused.
    w.u8(0x07).u8(0x0B).num(1).u8(0).num(16);
    for (int i = 0; i < 16; ++i) w.u8(0x01).u8(0x00);
    // A pair names the in-stream first, then the out-stream that feeds it. The last pair is (14,
    // 15), so in-stream 15 stays unbound and out-stream 0 is the block's result.
    for (int i = 0; i < 15; ++i) w.num(static_cast<std::uint64_t>(i)).num(static_cast<std::uint64_t>(i + 1));
    w.u8(0x0C);
    // An unpack size is needed for every out-stream, including the ones used only inside the
    // chain.
    for (int i = 0; i < 16; ++i) w.num(3);
    // Closes the unpack info, the streams info and the header, in that order.
    w.u8(0x00).u8(0x00).u8(0x00);
    auto r = parse(w.bytes);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].coders.size(), 16u);
    // The one in-stream no bind pair consumes is the last coder's.
    EXPECT_EQ(r->blocks[0].packed_streams, std::vector<std::uint64_t>{15});
}

TEST(SevenZipHeaderGrammar, ParsesEntriesStreamsAndSubStreams) {
    // Two blocks: block 0 holds one sub-stream and has a block CRC; block 1 (one coder with a
    // property byte, no block CRC) holds three sub-streams, two of which have a CRC.
    HeaderWriter w;
    w.u8(0x04);
    // The 0x00 after 0x0A says that not all CRCs are defined, so a bit vector follows, and then
    // one value for each set bit: here a single CRC, for the second stream.
    w.u8(0x06).num(7).num(2).u8(0x09).num(11).num(22).u8(0x0A).u8(0x00).bits({false, true}).u32(0xCAFEBABE).u8(0x00);
    w.u8(0x07).u8(0x0B).num(2).u8(0);
    w.num(1).u8(0x01).u8(0x00);                                   // block 0: COPY
    // The first 0x21 is the coder byte, a one-byte id plus the flag for properties; the second is
    // the id itself.
    w.num(1).u8(0x21).u8(0x21).num(1).u8(0x18);                   // block 1: id 21 with one property byte
    w.u8(0x0C).num(5).num(30);
    w.u8(0x0A).u8(0x00).bits({true, false}).u32(0x11111111).u8(0x00);
    w.u8(0x08).u8(0x0D).num(1).num(3);
    // Block 0 writes no size here: its only sub-stream takes the block's whole 5 bytes.
    w.u8(0x09).num(10).num(15);                                   // block 1: 10, 15 and the rest (5)
    // The vector has three bits, not four. Block 0 has one sub-stream and a known block CRC, so
    // its digest is not repeated, and these bits belong to block 1 alone.
    w.u8(0x0A).u8(0x00).bits({true, false, true}).u32(0x22222222).u32(0x33333333);
    w.u8(0x00);
    w.u8(0x00);
    // Six entries: streamed a, empty dir d, streamed b, anti empty file x, streamed c, streamed e.
    w.u8(0x05).num(6);
    // Entries 1 and 3, d and x, have no stream.
    w.u8(0x0E).num(1).bits({false, true, false, true, false, false});
    // These bits count only the entries without a stream, so there are two: d is not an empty file
    // and becomes a directory, while x is one. The anti bits below are indexed in the same way.
    w.u8(0x0F).num(1).bits({false, true});
    w.u8(0x10).num(1).bits({false, true});
    // Covers a two-byte UTF-8 result and a surrogate pair that must be joined into one four-byte
    // character.
    w.raw(sevenz_test::names_property({u"a", u"d", u"b\u00e9", u"x", u"c\U0001F600", u"e"}));
    // The property size is written as 0 although data follows, so this test relies on the reader
    // taking the length from the entry count; the attributes below do the same. Only entries 0 and
    // 5 have a time, hence two values for six bits.
    w.u8(0x14).num(0).u8(0x00).bits({true, false, false, false, false, true}).u8(0x00).u64(1234).u64(5678);
    w.u8(0x15).num(0).u8(0x01).u8(0x00);
    // A different value per entry makes a shift by one entry visible.
    for (int i = 0; i < 6; ++i) w.u32(0x20u + static_cast<std::uint32_t>(i));
    w.u8(0x00);
    w.u8(0x00);

    auto r = parse(w.bytes);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const Archive& a = *r;
    EXPECT_EQ(a.pack_position, 7u);
    EXPECT_EQ(a.pack_sizes, (std::vector<std::uint64_t>{11, 22}));
    EXPECT_FALSE(a.pack_crcs_defined.contains(0));
    EXPECT_TRUE(a.pack_crcs_defined.contains(1));
    // The index is the packed stream's own number, not its place among the CRCs that were stored.
    EXPECT_EQ(a.pack_crcs[1], 0xCAFEBABEu);
    ASSERT_EQ(a.blocks.size(), 2u);
    EXPECT_EQ(a.blocks[0].crc, std::optional<std::uint32_t>(0x11111111));
    EXPECT_FALSE(a.blocks[1].crc.has_value());
    EXPECT_EQ(a.blocks[1].coders[0].properties, Bytes{0x18});
    EXPECT_EQ(a.blocks[1].num_unpack_sub_streams, 3u);

    ASSERT_TRUE(a.sub_streams.has_value());
    // The sizes of both blocks in one list, in block order. The final 5 is not in the header: it
    // is 30 - 10 - 15.
    EXPECT_EQ(a.sub_streams->unpack_sizes, (std::vector<std::uint64_t>{5, 10, 15, 5}));

    ASSERT_EQ(a.files.size(), 6u);
    struct Expect {
        const char* name;
        bool has_stream, is_dir, is_anti;
        std::uint64_t size;
        std::optional<std::uint32_t> crc;
    };
    // Sub-streams go in order to the entries that have a stream, so a, b, c and e take numbers 0
    // to 3, and d and x use none up.
    const Expect expect[] = {
        {"a", true, false, false, 5, 0x11111111},  // the block CRC lent to its only sub-stream
        {"d", false, true, false, 0, std::nullopt},
        {"b\xC3\xA9", true, false, false, 10, 0x22222222},
        {"x", false, false, true, 0, std::nullopt},
        {"c\xF0\x9F\x98\x80", true, false, false, 15, std::nullopt},
        {"e", true, false, false, 5, 0x33333333},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.files[i].name, expect[i].name);
        EXPECT_EQ(a.files[i].has_stream, expect[i].has_stream);
        EXPECT_EQ(a.files[i].is_directory, expect[i].is_dir);
        EXPECT_EQ(a.files[i].is_anti_item, expect[i].is_anti);
        EXPECT_EQ(a.files[i].size, expect[i].size);
        EXPECT_EQ(a.files[i].crc, expect[i].crc);
        EXPECT_EQ(a.files[i].attributes, std::optional<std::uint32_t>(0x20u + static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(a.files[0].modified_time, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(a.files[5].modified_time, std::optional<std::uint64_t>(5678));
    EXPECT_FALSE(a.files[1].modified_time.has_value());

    // The stream map was computed: entries to blocks, and the first entry of each block carries the
    // block's packed size.
    EXPECT_EQ(a.stream_map.file_block,
              (std::vector<std::optional<std::uint64_t>>{0, std::nullopt, 1, 1, 1, 1}));
    EXPECT_EQ(a.files[0].compressed_size, 11u);
    EXPECT_EQ(a.files[2].compressed_size, 22u);
    // Entry c lies in block 1 behind b, which already carries the 22 bytes; repeating them would
    // count the block twice in a sum.
    EXPECT_EQ(a.files[4].compressed_size, 0u);
}

TEST(SevenZipHeaderGrammar, EveryTruncationFails) {
    Bytes packed;
    const Bytes full = sevenz_test::copy_header(
        {{u"one", sevenz_test::bytes_of("hello")}, {u"dir", {}, true, true}, {u"two", sevenz_test::bytes_of("world!")}},
        packed);
    // Drops the leading kHeader byte, which parse expects to be gone.
    const Bytes body(full.begin() + 1, full.end());
    // The uncut body must parse, or the failures below would prove nothing about truncation.
    ASSERT_TRUE(parse(body).ok());
    for (std::size_t n = 0; n < body.size(); ++n) {
        const Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        // Only failure is checked, not its text: the available input shrinks with the cut, so a
        // prefix may break a count rule or simply run out of bytes.
        EXPECT_FALSE(parse(cut).ok()) << "prefix of " << n << " bytes";
    }
}

TEST(SevenZipHeaderGrammar, NamesReaderStopsAtItsBudget) {
    HeaderWriter w;
    // The empty name in the middle checks that a terminator with nothing before it is still a name
    // and not the end of the list.
    w.name(u"ab").name(u"").name(u"c");
    ByteCursor cur(w.bytes);
    NamesReader names(cur, w.bytes.size());
    std::vector<std::string> seen;
    for (;;) {
        auto n = names.next();
        ASSERT_TRUE(n.ok());
        // Two layers are tested apart: the Result says whether reading worked, the optional inside
        // whether there was another name. An empty string still counts as present, so the loop
        // ends only when the budget is used up.
        if (!n.value()) break;
        seen.push_back(*n.value());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "", "c"}));
    // Stopping must leave the cursor exactly behind the last terminator, where the next property
    // would begin.
    EXPECT_TRUE(cur.at_end());
}
