// Block decoding and entry iteration on COPY archives written by hand: entry boundaries, empty
// entries, early stop, CRC checks of entries and of whole blocks, password mapping of callback errors
// and the decoded-work quota across blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sevenz/read/reader.hpp"
#include "sevenz_builder.hpp"

using namespace aw;
using namespace aw::sevenz;
using sevenz_test::Bytes;
using sevenz_test::bytes_of;
using sevenz_test::CopyBlock;
using sevenz_test::Member;

namespace {

// Far more than the few bytes the archives here decode, so the limit plays no part except in
// QuotaCoversAllBlocks, which passes its own 1000 and 999.
constexpr std::uint64_t kQuota = 536870912;

// Name and bytes are copied out during the callback, because the entry's Reader is handed over
// just for that call.
struct Seen {
    std::string name;
    std::string data;
};

// Reads every entry of a block in pieces of `piece` bytes.
Result<std::vector<Seen>, Error> read_block(BlockDecoder decoder, std::size_t piece = 4096) {
    std::vector<Seen> seen;
    auto r = decoder.for_each_entries([&](const ArchiveEntry& e, Reader& reader) -> Result<bool, Error> {
        Seen s{e.name, {}};
        std::vector<std::uint8_t> buf(piece);
        for (;;) {
            auto n = reader.read(buf);
            // A failed read leaves through the callback's own error result, so for_each_entries
            // treats it like any other callback error and hands it back as the result for the
            // block.
            if (!n.ok()) return err(error_from_io(std::move(n).error()));
            if (n.value() == 0) break;
            s.data.append(reinterpret_cast<const char*>(buf.data()), n.value());
        }
        seen.push_back(std::move(s));
        return true;
    });
    if (!r.ok()) return err(std::move(r).error());
    // The callback never returns false, so a successful run must have completed. EXPECT is needed
    // here, since the ASSERT macros return void and cannot be used in a function that returns a
    // Result.
    EXPECT_TRUE(r->completed);
    return seen;
}

}  // namespace

TEST(SevenZipBlockReader, SolidBlocksHandEachEntryItsBytes) {
    // Block 0 mixes a stream of zero bytes ("zero") with an entry that has no stream at all
    // ("gap", third field false). Block 1 carries a matching block CRC, and blocks 0 and 2 have
    // none.
    const Bytes archive = sevenz_test::copy_blocks_archive({
        {{{u"zero", {}}, {u"a", bytes_of("alpha")}, {u"gap", {}, false}, {u"b", bytes_of("bravo!")}}, std::nullopt},
        {{{u"c", bytes_of("charlie")}}, crc32_of(bytes_of("charlie"))},
        {{{u"d", bytes_of("delta")}, {u"e", bytes_of("echo")}}, std::nullopt},
    });
    auto opened = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    ArchiveReader& reader = *opened;
    // Blocks 0 and 2 each pack several entries into one stream, which is what solid means.
    EXPECT_TRUE(reader.archive().is_solid);

    // Blocks can be read in any order: every block positions the shared source itself.
    auto last = read_block(reader.block_decoder(2), 1);
    ASSERT_TRUE(last.ok()) << last.error().to_string();
    ASSERT_EQ(last->size(), 2u);
    // Read one byte at a time, so the reader has to end after the five bytes of "delta" and must
    // not run on into "echo", which follows directly in the block.
    EXPECT_EQ((*last)[0].data, "delta");
    EXPECT_EQ((*last)[1].data, "echo");

    // With a 3-byte buffer "alpha" ends inside a piece (3 + 2) and "bravo!" exactly on the edge of
    // one (3 + 3), so both kinds of entry end are covered.
    auto first = read_block(reader.block_decoder(0), 3);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_EQ(first->size(), 4u);
    // A zero-size first entry gets an empty reader and the next entry still starts at the block's start;
    // an entry without a stream inside the block is handed over in its place.
    EXPECT_EQ((*first)[0].name, "zero");
    EXPECT_EQ((*first)[0].data, "");
    EXPECT_EQ((*first)[1].data, "alpha");
    EXPECT_EQ((*first)[2].name, "gap");
    EXPECT_EQ((*first)[2].data, "");
    EXPECT_EQ((*first)[3].data, "bravo!");

    auto middle = read_block(reader.block_decoder(1));
    ASSERT_TRUE(middle.ok()) << middle.error().to_string();
    ASSERT_EQ(middle->size(), 1u);
    EXPECT_EQ((*middle)[0].data, "charlie");

    // The work of all three blocks adds up in one counter: alpha 5, bravo! 6, charlie 7, delta 5
    // and echo 4 make 27. The entries without bytes add nothing.
    EXPECT_EQ(reader.archive().decoded_work_bytes(), 5u + 6u + 7u + 5u + 4u);
    ASSERT_NE(reader.find_by_name("gap"), nullptr);
    // "gap" has no stream but lies between two entries of block 0, so it is counted as part of
    // that block.
    EXPECT_EQ(reader.find_by_name("gap")->block_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(reader.find_by_name("nope"), nullptr);
}

TEST(SevenZipBlockReader, CallbackStopsEarly) {
    const Bytes archive = sevenz_test::copy_blocks_archive(
        {{{{u"a", bytes_of("1")}, {u"b", bytes_of("2")}, {u"c", bytes_of("3")}}, std::nullopt}});
    auto reader = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_TRUE(reader.ok());
    int calls = 0;
    auto r = reader->block_decoder(0).for_each_entries([&](const ArchiveEntry&, Reader& in) -> Result<bool, Error> {
        ++calls;
        // The buffer is larger than the one-byte entry, and the block still holds bytes of the
        // entries behind it when the callback stops.
        std::uint8_t b[4];
        (void)in.read(b);
        return false;
    });
    // Returning false is a normal way to stop, not a failure: the result is ok with completed
    // false, and "b" and "c" are not handed over.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(calls, 1);
}

TEST(SevenZipBlockReader, EntryCrcFailsOnTheLastByte) {
    // The last field of "bad" is a stored CRC that does not match "broken". The block has no CRC
    // of its own, so the failure has to come from the check of the entry.
    const Bytes archive = sevenz_test::copy_blocks_archive(
        {{{{u"ok", bytes_of("fine")}, {u"bad", bytes_of("broken"), true, false, 0x12345678u}}, std::nullopt}});
    auto reader = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_TRUE(reader.ok());
    std::vector<std::string> log;
    auto r = reader->block_decoder(0).for_each_entries([&](const ArchiveEntry& e, Reader& in) -> Result<bool, Error> {
        std::uint8_t b;
        // Reads exactly e.size bytes and never makes the extra read that would return 0. The check
        // therefore has to fire together with the last data byte, not at the end-of-data read
        // after it.
        for (std::uint64_t i = 0; i < e.size; ++i) {
            auto n = in.read({&b, 1});
            if (!n.ok()) {
                log.push_back(e.name + " failed at " + std::to_string(i));
                return err(error_from_io(std::move(n).error()));
            }
        }
        log.push_back(e.name + " read");
        return true;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "ChecksumVerificationFailed");
    // "broken" has six bytes, so the reads at 0 to 4 succeed and the one at index 5 fails. "ok"
    // comes first and is not affected by the bad entry behind it.
    EXPECT_EQ(log, (std::vector<std::string>{"ok read", "bad failed at 5"}));
}

TEST(SevenZipBlockReader, SingleSubStreamCrcGuardsTheWholeBlock) {
    // One sub-stream, no block CRC, a sub-stream CRC that does not match the data.
    const Bytes archive = sevenz_test::copy_blocks_archive(
        {{{{u"only", bytes_of("payload"), true, false, 0xDEADBEEFu}}, std::nullopt}});
    auto reader = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_TRUE(reader.ok());
    // Without the entry's own CRC the block-level check still catches it.
    Archive copy = reader->archive();
    // Done on a copy so that the opened reader keeps its archive. The sub-stream CRC from the
    // header is still in the copy, and with a single sub-stream it covers the same bytes as the
    // block.
    copy.files[0].crc.reset();
    ArchiveSource source(archive);
    auto r = read_block(BlockDecoder(copy, {}, source, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "ChecksumVerificationFailed");

    // A matching sub-stream CRC reads cleanly.
    const Bytes good = sevenz_test::copy_blocks_archive({{{{u"only", bytes_of("payload")}}, std::nullopt}});
    auto ok = ArchiveReader::open(good, {}, kQuota);
    ASSERT_TRUE(ok.ok());
    auto seen = read_block(ok->block_decoder(0));
    ASSERT_TRUE(seen.ok()) << seen.error().to_string();
    EXPECT_EQ((*seen)[0].data, "payload");
}

namespace {

// An Other error with a text of the test's own (the container makes its own from its faults).
Error other_error(std::string text) {
    Error e = Error::of(Error::Kind::Other);
    e.text = std::move(text);
    return e;
}

}  // namespace

TEST(SevenZipBlockReader, CallbackErrorsAndPasswords) {
    const Bytes archive = sevenz_test::copy_blocks_archive({{{{u"a", bytes_of("data")}}, std::nullopt}});
    // The text "pw" in UTF-16LE, two bytes for each character with the low byte first.
    const Bytes password = {'p', 0, 'w', 0};
    struct Case {
        const char* what;
        Error error;
        bool with_password;
        std::string expected;
    };
    // The archive is not encrypted, so what decides is whether a password was given. An I/O error
    // without a context then becomes MaybeBadPassword, while one with a context, or an error of
    // another kind, passes through unchanged.
    const std::vector<Case> cases = {
        {"I/O error, no password", Error::io_error(IoError::other("boom")), false,
         "Io(Custom { kind: Other, error: \"boom\" }, \"\")"},
        {"I/O error, password", Error::io_error(IoError::other("boom")), true,
         "MaybeBadPassword(Custom { kind: Other, error: \"boom\" })"},
        {"I/O error with a context", Error::io_error(IoError::other("boom"), "ctx"), true,
         "Io(Custom { kind: Other, error: \"boom\" }, \"ctx\")"},
        {"another error", other_error("nope"), true, "Other(\"nope\")"},
    };
    for (const auto& c : cases) {
        auto reader = ArchiveReader::open(archive, c.with_password ? std::span<const std::uint8_t>(password)
                                                                    : std::span<const std::uint8_t>(),
                                          kQuota);
        ASSERT_TRUE(reader.ok()) << c.what;
        // The callback fails before it reads anything, so the error under test is the one from the
        // table and not one raised by decoding.
        auto r = reader->block_decoder(0).for_each_entries(
            [&](const ArchiveEntry&, Reader&) -> Result<bool, Error> { return err(c.error); });
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.expected) << c.what;
    }
}

TEST(SevenZipBlockReader, QuotaCoversAllBlocks) {
    const Bytes thousand(1000, 'x');
    const Bytes archive = sevenz_test::copy_blocks_archive(
        {{{{u"a", thousand}}, std::nullopt}, {{{u"b", bytes_of("more")}}, std::nullopt}});
    {
        // The limit is inclusive: block 0 decodes exactly 1000 bytes and 1000 is enough, while 999
        // below is one byte short. Opening succeeds with both limits.
        auto reader = ArchiveReader::open(archive, {}, 1000);
        ASSERT_TRUE(reader.ok());
        auto seen = read_block(reader->block_decoder(0));
        ASSERT_TRUE(seen.ok()) << seen.error().to_string();
        EXPECT_EQ(reader->archive().decoded_work_bytes(), 1000u);
    }
    {
        auto reader = ArchiveReader::open(archive, {}, 999);
        ASSERT_TRUE(reader.ok());
        auto seen = read_block(reader->block_decoder(0));
        ASSERT_FALSE(seen.ok());
        EXPECT_EQ(seen.error().to_string(),
                  "Io(Custom { kind: Other, error: \"Quillnote decoded work budget exceeded\" }, \"\")");
        // The tripped meter refuses the next block too.
        auto next = read_block(reader->block_decoder(1));
        // Block 1 holds just four bytes, but it is refused with the same text: once exceeded, the
        // budget stays exceeded for the whole archive.
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().to_string(), seen.error().to_string());
    }
}

TEST(SevenZipBlockReader, RefusesBlocksItCannotRead) {
    const Bytes archive = sevenz_test::copy_blocks_archive({{{{u"a", bytes_of("data")}}, std::nullopt}});
    auto reader = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_TRUE(reader.ok());
    // The archive has one block, so index 1 is the first invalid one. Asking for the decoder
    // reports nothing, and the error appears when the entries are read.
    EXPECT_EQ(read_block(reader->block_decoder(1)).error().to_string(), "Other(\"block index out of range\")");

    // A simple block placed after all packed streams has nothing to read.
    Archive extra = reader->archive();
    // The duplicate keeps a valid coder and loses its packed streams. The stream map is extended
    // by hand, and its first pack stream of 1 equals the number of pack sizes, one past the last.
    extra.blocks.push_back(extra.blocks[0]);
    extra.blocks[1].packed_streams.clear();
    extra.stream_map.first_pack_stream.push_back(1);
    extra.stream_map.first_sub_stream.push_back(1);
    ArchiveSource source(archive);
    EXPECT_EQ(read_block(BlockDecoder(extra, {}, source, 1)).error().to_string(),
              "Other(\"block has no packed stream to read\")");

    // A packed stream that runs past the end of the archive comes out short.
    Archive longer = reader->archive();
    // Packed, unpacked and entry sizes are raised to 100 together so that they agree with each
    // other. All the CRCs are dropped as well, which leaves the decoded length as the check that
    // must report the missing bytes.
    longer.pack_sizes[0] = 100;
    longer.blocks[0].unpack_sizes[0] = 100;
    longer.files[0].size = 100;
    longer.files[0].crc.reset();
    longer.blocks[0].crc.reset();
    longer.sub_streams.reset();
    EXPECT_EQ(read_block(BlockDecoder(longer, {}, source, 0)).error().to_string(),
              "Io(Custom { kind: UnexpectedEof, error: \"COPY decoded length mismatch\" }, \"\")");
}
