// The bytes the 7z writer produces: NUMBERs, pack / unpack / sub-stream records, the files-info
// properties, the signature header, and whole archives for fixed inputs.

#include <gtest/gtest.h>
#include <nettle/aes.h>

#include <map>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "sevenz/read/header.hpp"
#include "sevenz/write/writer.hpp"
#include "sevenz_builder.hpp"
#include "writer_test_util.hpp"

namespace {

using namespace writer_test;
using sevenz_test::HeaderWriter;

// Compares the writer's output with exact bytes at three levels. Record tests serialise numbers
// and stream records into a HeaderBuffer and match them against literals. Files-info tests push
// entries into an ArchiveWriter and let files_info cut the property bodies out of its plain
// header, past a prefix rebuilt from the same records. Whole-archive tests finish a writer and
// match the output with a signature header, cipher text and header assembled here. Tests share no
// state.
Bytes to_vec(const sz::HeaderBuffer& b) { return Bytes(b.begin(), b.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le32(std::uint32_t v) {
    Bytes b(4);
    aw::store_u32le(b.data(), v);
    return b;
}

// The 32-byte signature header for a next header at `offset` (from byte 32) of the given bytes,
// built independently of the writer.
Bytes signature_header(std::uint64_t offset, const Bytes& next_header) {
    // The offset sits at 0, the size at 8 and the next header's CRC at 16. They must be in place
    // before the last statement checksums them and puts that CRC in front: 8 + 4 + 20 = 32 bytes.
    Bytes start(20);
    aw::store_u64le(start.data(), offset);
    aw::store_u64le(start.data() + 8, next_header.size());
    aw::store_u32le(start.data() + 16, aw::crc32_of(next_header));
    return concat({{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}, le32(aw::crc32_of(start)), start});
}

// ---- NUMBERs -----------------------------------------------------------------------------------------

TEST(WriterFormat, NumbersUseTheShortestForm) {
    // The one bits at the top of the first byte count the bytes that follow. Those hold the low
    // part of the value, lowest byte first, and the first byte's spare bits hold the top part. So
    // n extra bytes carry 7 * (n + 1) bits up to n = 7: 0x3FFF fits one extra byte as BF FF, while
    // 0x4000 needs two and becomes C0 00 40. FF announces a full eight-byte value.
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {0xFF, {0x80, 0xFF}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x00, 0x00, 0x20}},
        {0x0FFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {0x10000000, {0xF0, 0x00, 0x00, 0x00, 0x10}},
        {0x00FFFFFFFFFFFFFFull, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x0100000000000000ull, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        sz::HeaderBuffer out;
        sz::write_u64(out, c.value);
        EXPECT_EQ(to_vec(out), c.bytes) << c.value;
    }
}

TEST(WriterFormat, NumbersReadBackThroughTheHeaderGrammar) {
    std::vector<std::uint64_t> values;
    // Powers of two and their neighbours fall on both sides of each length limit. At bit 63, p - 1
    // is still just 2^63 - 1, which is why UINT64_MAX is added separately.
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t p = std::uint64_t{1} << bit;
        values.insert(values.end(), {p - 1, p, p + 1, p | (p >> 1)});
    }
    values.push_back(UINT64_MAX);
    sz::HeaderBuffer out;
    for (std::uint64_t v : values) sz::write_u64(out, v);
    const Bytes bytes = to_vec(out);
    aw::ByteCursor cur(bytes);
    for (std::uint64_t v : values) {
        auto got = sz::read_variable_u64(cur);
        ASSERT_TRUE(got.ok()) << v;
        EXPECT_EQ(*got, v);
    }
    EXPECT_TRUE(cur.at_end());
}

// ---- Records -----------------------------------------------------------------------------------------

TEST(WriterFormat, PackInfoRecordsOnlyNonZeroCrcs) {
    // After the CRC id 0x0A, a 1 means that every stream has a CRC; a 0 is followed by a bit
    // vector, highest bit first, and then the CRCs present. A CRC of 0 counts as absent. Nine
    // streams need two vector bytes, with the ninth stream in the top bit of the second: 00 80.
    // With no CRC the vector is still written.
    const struct {
        const char* what;
        std::vector<std::uint64_t> sizes;
        std::vector<std::uint32_t> crcs;
        Bytes expected;
    } cases[] = {
        {"all CRCs", {3, 300}, {0x11223344, 0x55667788},
         concat({{0x06, 0x00, 0x02, 0x09, 0x03, 0x81, 0x2C, 0x0A, 0x01}, le32(0x11223344), le32(0x55667788), {0x00}})},
        {"second CRC absent", {3, 0}, {0x11223344, 0},
         concat({{0x06, 0x00, 0x02, 0x09, 0x03, 0x00, 0x0A, 0x00, 0x80}, le32(0x11223344), {0x00}})},
        {"only CRC absent", {0}, {0}, {0x06, 0x00, 0x01, 0x09, 0x00, 0x0A, 0x00, 0x00, 0x00}},
        {"nine streams, last has a CRC", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 7},
         concat({{0x06, 0x00, 0x09, 0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x0A, 0x00, 0x00, 0x80}, le32(7), {0x00}})},
    };
    for (const auto& c : cases) {
        sz::PackInfo p;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) p.add_stream(c.sizes[i], c.crcs[i]);
        sz::HeaderBuffer out;
        p.write_to(out);
        EXPECT_EQ(to_vec(out), c.expected) << c.what;
    }
}

sz::ContentMethods methods_of(std::vector<sz::EncoderConfiguration> m) {
    return std::make_shared<const std::vector<sz::EncoderConfiguration>>(std::move(m));
}

TEST(WriterFormat, UnpackInfoChainsCodersWithBindPairs) {
    sz::UnpackInfo u;
    sz::BlockInfo three;
    three.coders = methods_of({sz::EncoderConfiguration::delta(*sz::DeltaOptions::create(4)),
                               sz::EncoderConfiguration::of(sz::methods::BCJ_X86),
                               sz::EncoderConfiguration::of(sz::methods::LZMA2)});
    // There is one unpack size per coder. The sizes do not follow their own block: they are
    // gathered behind 0x0C after the last block's coders, here 10, 10, 10 and then 200 as the
    // NUMBER 80 C8.
    three.sizes = {10, 10, 10};
    sz::BlockInfo one;
    one.coders = methods_of({sz::EncoderConfiguration::of(sz::methods::COPY)});
    one.sizes = {200};
    u.add(three);
    u.add(one);
    sz::HeaderBuffer out;
    u.write_to(out);
    const Bytes expected = {0x07, 0x0B, 0x02, 0x00,
                            // block 0: DELTA (props 03), BCJ_X86, LZMA2 (props 16), bind pairs (1,0) (2,1)
                            0x03, 0x21, 0x03, 0x01, 0x03, 0x04, 0x03, 0x03, 0x01, 0x03, 0x21, 0x21, 0x01, 0x16,
                            0x01, 0x00, 0x02, 0x01,
                            // block 1: COPY
                            0x01, 0x01, 0x00,
                            0x0C, 10, 10, 10, 0x80, 200, 0x00};
    EXPECT_EQ(to_vec(out), expected);
}

TEST(WriterFormat, SubStreamsRecordCountsSizesAndDigests) {
    auto block = [](std::uint64_t n, std::vector<std::uint64_t> sizes, std::vector<std::uint32_t> crcs,
                    std::uint32_t crc) {
        sz::BlockInfo b;
        b.coders = methods_of({sz::EncoderConfiguration::of(sz::methods::COPY)});
        b.num_sub_streams = n;
        b.sub_stream_sizes = std::move(sizes);
        b.sub_stream_crcs = std::move(crcs);
        b.crc = crc;
        return b;
    };
    // The counts after 0x0D appear as soon as one block does not have exactly one sub-stream. The
    // sizes after 0x09 leave out the last of each block, which a reader gets by subtracting the
    // others from the block's unpack size: {3, 4} writes just 03. A block's CRC stands in only for
    // a single sub-stream without its own, so neither 0xAA nor 0xEE reaches the record.
    const struct {
        const char* what;
        std::vector<sz::BlockInfo> blocks;
        Bytes expected;
    } cases[] = {
        {"no blocks", {}, {0x08, 0x00}},
        {"block CRC lent to its only sub-stream", {block(1, {}, {}, 0xA1)}, concat({{0x08, 0x0A, 0x01}, le32(0xA1), {0x00}})},
        {"a sub-stream CRC wins over the block CRC", {block(1, {}, {0xB2}, 0xA1)},
         concat({{0x08, 0x0A, 0x01}, le32(0xB2), {0x00}})},
        {"two sub-streams, then one", {block(2, {3, 4}, {0xC1, 0xC2}, 0xAA), block(1, {}, {}, 0xD1)},
         concat({{0x08, 0x0D, 0x02, 0x01, 0x09, 0x03, 0x0A, 0x01}, le32(0xC1), le32(0xC2), le32(0xD1), {0x00}})},
        {"a block without sub-streams", {block(0, {}, {}, 0xEE), block(1, {}, {}, 0xD1)},
         concat({{0x08, 0x0D, 0x00, 0x01, 0x0A, 0x01}, le32(0xD1), {0x00}})},
    };
    for (const auto& c : cases) {
        sz::UnpackInfo u;
        for (const auto& b : c.blocks) u.add(b);
        sz::HeaderBuffer out;
        u.write_substreams(out);
        EXPECT_EQ(to_vec(out), c.expected) << c.what;
    }
}

// ---- Files information -------------------------------------------------------------------------------

struct FilesInfo {
    std::uint64_t count = 0;
    std::vector<std::uint8_t> order;       // property ids in header order
    std::map<std::uint8_t, Bytes> bodies;  // property id -> body
};

// The files-info section of a plain header. Its offset is found from the writer's own records, whose
// bytes are checked by the tests above.
FilesInfo files_info(const sz::ArchiveWriter& w) {
    sz::HeaderBuffer prefix;
    prefix.push_back(0x01);
    prefix.push_back(0x04);
    // Without packed streams the header leaves out the pack and unpack records but keeps the
    // sub-stream record. The prefix has to follow the same rule, or the offset below would be
    // wrong.
    if (!w.pack_info().sizes.empty()) {
        w.pack_info().write_to(prefix);
        w.unpack_info().write_to(prefix);
    }
    w.unpack_info().write_substreams(prefix);
    prefix.push_back(0x00);
    const Bytes header = to_vec(w.plain_header());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), header.begin()));
    aw::ByteCursor cur(header);
    cur.skip(prefix.size());
    FilesInfo info;
    EXPECT_EQ(cur.u8(), std::optional<std::uint8_t>(0x05));
    info.count = sz::read_variable_u64(cur).value();
    // Each property is an id, a size and a body of that size, so a wrong size from the writer
    // would derail the next id. Id 0 ends the section, and a second 0 then ends the header.
    for (;;) {
        const std::uint8_t id = cur.u8().value();
        if (id == 0) break;
        const std::uint64_t size = sz::read_variable_u64(cur).value();
        auto body = cur.take(size);
        EXPECT_TRUE(body.has_value());
        if (!body) break;
        info.order.push_back(id);
        info.bodies[id] = Bytes(body->begin(), body->end());
    }
    EXPECT_EQ(cur.u8(), std::optional<std::uint8_t>(0x00));  // end of header
    EXPECT_TRUE(cur.at_end());
    return info;
}

// EmptyFile and EmptySource both describe files without bytes, but the first is pushed with a null
// source and has no stream, while the second has a reader that yields nothing and still counts as
// streamed.
enum class Kind { Streamed, EmptyFile, Directory, AntiFile, AntiDirectory, EmptySource };

void push(sz::ArchiveWriter& w, const std::string& name, Kind kind) {
    sz::ArchiveEntry e = entry_named(name, kind == Kind::Directory || kind == Kind::AntiDirectory);
    e.is_anti_item = kind == Kind::AntiFile || kind == Kind::AntiDirectory;
    BytesReader data(Bytes{'d', 'a', 't', 'a'});
    BytesReader nothing(Bytes{});
    aw::Reader* source = kind == Kind::Streamed ? static_cast<aw::Reader*>(&data)
                         : kind == Kind::EmptySource ? &nothing
                                                     : nullptr;
    ASSERT_TRUE(w.push_archive_entry(e, source).ok()) << name;
}

TEST(WriterFormat, EmptyStreamEmptyFileAndAntiVectors) {
    using K = Kind;
    // The 0x0E vector has one bit per entry, highest bit first, but 0x0F and 0x10 have one bit per
    // entry without a stream. In the anti-item case the entries give 0111, so 0x0E is 70. Of the
    // three without streams, the first is a file, giving 100 or 80; the first and third are anti
    // items, giving 101 or A0. A vector with no bit set is left out.
    const struct {
        const char* what;
        std::vector<Kind> kinds;
        std::map<std::uint8_t, Bytes> expected;  // 0x0E / 0x0F / 0x10 bodies; absent ones must be absent
    } cases[] = {
        {"eleven entries, only the first without a stream",
         {K::EmptyFile, K::Streamed, K::Streamed, K::Streamed, K::Streamed, K::Streamed, K::Streamed, K::Streamed,
          K::Streamed, K::Streamed, K::Streamed},
         {{0x0E, {0x80, 0x00}}, {0x0F, {0x80}}}},
        {"a file then a directory, both without streams", {K::EmptyFile, K::Directory},
         {{0x0E, {0xC0}}, {0x0F, {0x80}}}},
        {"nine without streams, only the first a file",
         {K::EmptyFile, K::Directory, K::Directory, K::Directory, K::Directory, K::Directory, K::Directory,
          K::Directory, K::Directory},
         {{0x0E, {0xFF, 0x80}}, {0x0F, {0x80, 0x00}}}},
        {"directories only", {K::Directory, K::Streamed, K::Directory}, {{0x0E, {0xA0}}}},
        {"anti items among entries without streams", {K::Streamed, K::AntiFile, K::Directory, K::AntiDirectory},
         {{0x0E, {0x70}}, {0x0F, {0x80}}, {0x10, {0xA0}}}},
        {"every entry streamed, an empty source included", {K::Streamed, K::EmptySource}, {}},
    };
    for (const auto& c : cases) {
        MemoryOutput out;
        auto w = sz::ArchiveWriter::create(out);
        w.set_content_methods({sz::EncoderConfiguration::of(sz::methods::COPY)});
        for (std::size_t i = 0; i < c.kinds.size(); ++i) push(w, "f" + std::to_string(i), c.kinds[i]);
        const FilesInfo info = files_info(w);
        EXPECT_EQ(info.count, c.kinds.size()) << c.what;
        for (const std::uint8_t id : std::initializer_list<std::uint8_t>{0x0E, 0x0F, 0x10}) {
            auto want = c.expected.find(id);
            auto got = info.bodies.find(id);
            if (want == c.expected.end()) {
                EXPECT_EQ(got, info.bodies.end()) << c.what << " property " << int(id);
            } else {
                ASSERT_NE(got, info.bodies.end()) << c.what << " property " << int(id);
                EXPECT_EQ(got->second, want->second) << c.what << " property " << int(id);
            }
        }
    }
}

TEST(WriterFormat, NamesAreUtf16WithSurrogatePairs) {
    // Code points above U+FFFF become two units: U+1F600 minus 0x10000 leaves F600, whose upper
    // ten bits give D83D and lower ten DE00. Invalid input is replaced byte by byte, so the
    // encoded surrogate turns into three U+FFFD, not one. An empty name still gets its terminator.
    const struct {
        std::string name;
        Bytes utf16;
    } cases[] = {
        {"a\xF0\x9F\x98\x80", {0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE}},      // U+1F600
        {"\xE5\x90\x8D", {0x0D, 0x54}},                                     // U+540D
        {"\xF4\x8F\xBF\xBF", {0xFF, 0xDB, 0xFF, 0xDF}},                     // U+10FFFF
        {"", {}},
        {"x\xFFy", {0x78, 0x00, 0xFD, 0xFF, 0x79, 0x00}},                   // invalid byte -> U+FFFD
        {"\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},             // encoded surrogate refused
    };
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    Bytes expected = {0x00};  // external
    for (const auto& c : cases) {
        push(w, c.name, Kind::EmptyFile);
        expected.insert(expected.end(), c.utf16.begin(), c.utf16.end());
        expected.insert(expected.end(), {0x00, 0x00});
    }
    EXPECT_EQ(files_info(w).bodies[0x11], expected);
}

TEST(WriterFormat, TimesAndAttributesAllOrSome) {
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    const std::uint64_t t[3] = {0x01D0000000000001ull, 0x01D0000000000002ull, 0x01D0000000000003ull};
    for (int i = 0; i < 3; ++i) {
        sz::ArchiveEntry e = entry_named("e" + std::to_string(i));
        e.modified_time = t[i];
        if (i == 1) e.creation_time = t[i] + 100;
        if (i != 1) e.attributes = 0x20u + static_cast<std::uint32_t>(i);
        ASSERT_TRUE(w.push_archive_entry(e, nullptr).ok());
    }
    const FilesInfo info = files_info(w);
    // kName, kCTime, kMTime, kWinAttributes in this order; no kATime since no entry has one.
    EXPECT_EQ(info.order, (std::vector<std::uint8_t>{0x0E, 0x0F, 0x11, 0x12, 0x14, 0x15}));
    HeaderWriter ctime, mtime, attrs;
    // When some entries lack the value, 00 is followed by a bit vector, the external byte and the
    // values present: 40 is 010, the second entry. When all have it, 01 comes first and the vector
    // is dropped. Attributes on the first and third entries give 101, or A0.
    ctime.u8(0x00).u8(0x40).u8(0x00).u64(t[1] + 100);
    mtime.u8(0x01).u8(0x00).u64(t[0]).u64(t[1]).u64(t[2]);
    attrs.u8(0x00).u8(0xA0).u8(0x00).u32(0x20).u32(0x22);
    EXPECT_EQ(info.bodies.at(0x12), ctime.bytes);
    EXPECT_EQ(info.bodies.at(0x14), mtime.bytes);
    EXPECT_EQ(info.bodies.at(0x15), attrs.bytes);
}

TEST(WriterFormat, DirectoryEntryIgnoresItsSource) {
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    BytesReader source(Bytes(100, 'x'), SIZE_MAX, aw::IoError(aw::IoKind::Other, "must not be read"));
    sz::ArchiveEntry dir = entry_named("d", true);
    dir.size = 55;
    dir.crc = 1;
    auto stored = w.push_archive_entry(dir, &source);
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->has_stream);
    EXPECT_EQ(stored->size, 0u);
    EXPECT_FALSE(stored->crc.has_value());
    EXPECT_TRUE(w.pack_info().sizes.empty());
    // The count also covers the creation of the writer: up to here neither create nor the push may
    // write to the output.
    EXPECT_EQ(out.write_calls, 0);
}

// ---- Whole archives ----------------------------------------------------------------------------------

TEST(WriterFormat, EmptyArchiveIs44Bytes) {
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    ASSERT_TRUE(std::move(w).finish().ok());
    // 01 opens the header and 04 the streams info, which holds just an empty sub-stream record. 05
    // 00 starts a files section without entries, and the names property 11 contains one external
    // byte. Two zeros end section and header. With the 32-byte signature header, these 12 bytes
    // make 44.
    const Bytes header = {0x01, 0x04, 0x08, 0x00, 0x00, 0x05, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(out.bytes, concat({signature_header(0, header), header}));
}

TEST(WriterFormat, EmptySourceGivesAStreamWithoutPackCrc) {
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({sz::EncoderConfiguration::of(sz::methods::COPY)});
    BytesReader abc(Bytes{'a', 'b', 'c'});
    BytesReader nothing(Bytes{});
    ASSERT_TRUE(w.push_archive_entry(entry_named("x"), &abc).ok());
    auto empty = w.push_archive_entry(entry_named("e"), &nothing);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->has_stream);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->compressed_size, 0u);
    EXPECT_EQ(empty->crc, std::optional<std::uint32_t>(0));

    // COPY leaves the bytes as they are, so the CRC of "abc" is also that of the first packed
    // stream. The second stream's CRC is 0, which the entry keeps as a value but the pack record
    // treats as absent.
    const std::uint32_t crc_abc = aw::crc32_of(Bytes{'a', 'b', 'c'});
    sz::HeaderBuffer pack;
    w.pack_info().write_to(pack);
    EXPECT_EQ(to_vec(pack), concat({{0x06, 0x00, 0x02, 0x09, 0x03, 0x00, 0x0A, 0x00, 0x80}, le32(crc_abc), {0x00}}));
}

TEST(WriterFormat, EmptyMethodListKeepsThePreviousMethods) {
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({});
    ASSERT_EQ(w.content_methods().size(), 1u);
    EXPECT_EQ(w.content_methods()[0].method().name, "LZMA2");
    BytesReader data(Bytes(10, 'z'));
    ASSERT_TRUE(w.push_archive_entry(entry_named("z"), &data).ok());
    sz::HeaderBuffer unpack;
    w.unpack_info().write_to(unpack);
    // One block, one LZMA2 coder with dictionary byte 0x16, unpack size 10.
    EXPECT_EQ(to_vec(unpack), (Bytes{0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x01, 0x16, 0x0C, 0x0A, 0x00}));

    // The empty list keeps COPY, the last methods set, and does not go back to the LZMA2 default.
    w.set_content_methods({sz::EncoderConfiguration::of(sz::methods::COPY)}).set_content_methods({});
    ASSERT_EQ(w.content_methods().size(), 1u);
    EXPECT_EQ(w.content_methods()[0].method().name, "COPY");
}

// AES-256-CBC of `data` zero-padded to whole blocks, with the key derived as 7z does (2^power SHA-256
// rounds over salt, UTF-16LE password and a 64-bit counter), computed here without the writer.
Bytes reference_encrypt(const Bytes& data, const std::string& password, const sz::AesEncoderOptions& o) {
    const sz::Password pw = sz::Password::from_text(password);
    aw::Sha256 h;
    // One hash runs through the rounds without being restarted, and the key is its 32-byte digest
    // at the end. A power of 8, for example, would mean 256 rounds. The shift needs a power below
    // 64.
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << o.cycles_power()); ++i) {
        std::uint8_t counter[8];
        aw::store_u64le(counter, i);
        h.update(o.salt());
        h.update(pw.bytes());
        h.update(counter);
    }
    const aw::Sha256Digest key = h.finish();
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key.data());
    Bytes padded = data;
    // Rounds up to a multiple of 16: 20 bytes become 32, while 32 stay 32 and get no extra block.
    padded.resize((data.size() + 15) / 16 * 16, 0);
    Bytes out(padded.size());
    std::array<std::uint8_t, 16> chain = o.iv();
    for (std::size_t at = 0; at < padded.size(); at += 16) {
        // chain starts as the IV and afterwards holds the previous cipher block. The XOR must come
        // before the in-place encryption, whose result is both copied out and carried into the
        // next round.
        for (int k = 0; k < 16; ++k) chain[k] ^= padded[at + k];
        aes256_encrypt(&ctx, 16, chain.data(), chain.data());
        std::copy(chain.begin(), chain.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return out;
}

TEST(WriterFormat, AesThenCopyBlocksExactly) {
    const std::string password = "pw";
    const sz::AesEncoderOptions aes = fixed_aes_options(password);
    // One entry per archive: two blocks would repeat the 34 property bytes, which LZMA would pack.
    for (const std::size_t size : {std::size_t{20}, std::size_t{32}}) {
        SCOPED_TRACE(size);
        const Bytes data = sample_bytes(size, 1);
        MemoryOutput out;
        auto w = sz::ArchiveWriter::create(out);
        w.set_content_methods({sz::EncoderConfiguration::aes(aes), sz::EncoderConfiguration::of(sz::methods::COPY)});
        // With AES among the methods the header would otherwise be encrypted as well, and its
        // bytes could not be compared as plain ones.
        w.set_encrypt_header(false);
        BytesReader source(data);
        auto stored = w.push_archive_entry(entry_named("a.txt"), &source);
        ASSERT_TRUE(stored.ok());
        ASSERT_TRUE(std::move(w).finish().ok());

        const Bytes cipher = reference_encrypt(data, password, aes);
        ASSERT_EQ(cipher.size(), 32u);
        EXPECT_EQ(stored->size, size);
        EXPECT_EQ(stored->compressed_size, 32u);
        EXPECT_EQ(stored->compressed_crc, aw::crc32_of(cipher));
        EXPECT_EQ(stored->crc, aw::crc32_of(data));

        HeaderWriter h;
        h.u8(0x01).u8(0x04);
        h.u8(0x06).num(0).num(1).u8(0x09).num(32).u8(0x0A).u8(0x01).u32(aw::crc32_of(cipher)).u8(0x00);
        h.u8(0x07).u8(0x0B).num(1).u8(0x00).num(2);
        h.u8(0x24).raw({0x06, 0xF1, 0x07, 0x01}).u8(34).raw({0xC8, 0xFF});  // AES256_SHA256, 34 property bytes
        h.raw(Bytes(aes.salt().begin(), aes.salt().end())).raw(Bytes(aes.iv().begin(), aes.iv().end()));
        h.u8(0x01).u8(0x00);  // COPY
        h.num(1).num(0);      // bind pair (1, 0)
        // Both coders record the unpadded length. For 20 bytes the pack record says 32 and both
        // unpack sizes say 20, which tells a reader to drop the last 12 decrypted bytes.
        h.u8(0x0C).num(size).num(size).u8(0x00);
        h.u8(0x08).u8(0x0A).u8(0x01).u32(aw::crc32_of(data)).u8(0x00);
        h.u8(0x00);
        h.u8(0x05).num(1).raw(sevenz_test::names_property({u"a.txt"})).u8(0x00).u8(0x00);

        // Stored plain: random-looking property bytes and CRCs leave LZMA nothing to save.
        ASSERT_GT(out.bytes.size(), 64u);
        EXPECT_EQ(out.bytes[64], 0x01) << "header was packed";
        // The offset counts from byte 32, so 32 bytes of cipher text put the header at byte 64,
        // the position checked above.
        EXPECT_EQ(out.bytes, concat({signature_header(32, h.bytes), cipher, h.bytes}));
    }
}

}  // namespace
