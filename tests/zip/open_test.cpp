// Opening: end-record search, ZIP64 cross-checks, archive offset, budgets, central headers.
#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "zip/zip_fixture.hpp"

using namespace ziptest;
using awtest::put_u16;
using awtest::put_u32;
using awtest::put_u64;
using awtest::to_bytes;
using aw::zip::ZipArchive;
using aw::zip::ZipError;

namespace {

// Text in front of errors that call the archive invalid. Archives using a feature that isn't
// supported fail with a different prefix, so those tests spell out the whole message.
const std::string kInvalid = "invalid Zip archive: ";

// Sets just the name and payload; the other CEntry fields keep their defaults, and a test
// overwrites the ones it wants to bend before passing the entry to craft.
CEntry file(const std::string& name, const std::string& content) {
    CEntry e;
    e.name = name;
    e.payload = to_bytes(content);
    return e;
}

// The patch helpers overwrite a little-endian field in place, so the archive keeps its length and
// the offsets recorded in Crafted stay right. There is no bounds check: `at` plus the width of the
// field must lie within `b`.
void patch16(Bytes& b, std::uint64_t at, std::uint16_t v) { aw::store_u16le(b.data() + at, v); }
void patch32(Bytes& b, std::uint64_t at, std::uint32_t v) { aw::store_u32le(b.data() + at, v); }
void patch64(Bytes& b, std::uint64_t at, std::uint64_t v) { aw::store_u64le(b.data() + at, v); }

// A Unicode path (0x7075) or comment (0x6375) extra field: version 1, the CRC-32 of the header's text it
// stands for, then its own text.
Bytes unicode_field(std::uint16_t tag, const std::string& crc_of, const std::string& text) {
    Bytes v;
    v.push_back(1);
    // The checksum covers `crc_of`, not `text`. Passing something other than the header's own name
    // or comment gives a well-formed field whose CRC doesn't match.
    put_u32(v, aw::crc32_of(to_bytes(crc_of)));
    awtest::put_str(v, text);
    return extra(tag, v);
}

// Opens entry `i` without a password and returns its content. It uses EXPECT rather than ASSERT
// because gtest's fatal assertions can't be used in a function that returns a value; after a
// failure it returns "<error>", so the caller's comparison fails as well.
std::string read_entry(const ZipArchive& a, std::size_t i) {
    auto f = a.by_index_decrypt(i, std::nullopt);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().to_string());
    if (!f.ok()) return "<error>";
    auto data = read_all(f.value());
    EXPECT_TRUE(data.ok()) << (data.ok() ? "" : data.error().to_string());
    return data.ok() ? awtest::to_string(data.value()) : "<error>";
}

}  // namespace

TEST(ZipOpen, SimpleArchive) {
    auto c = craft({file("a.txt", "hello"), file("dir/b.md", "# title")});
    auto a = ZipArchive::open(c.bytes);
    // The streamed message is evaluated just when the assertion fails, so error() isn't called on
    // a successful result.
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 2u);
    EXPECT_EQ(a->offset(), 0u);
    EXPECT_EQ(a->metadata().central_start, c.cd_start);
    // The index is the entry's position in the central directory, which here is the order passed
    // to craft; an unknown name gives an empty optional, not an error.
    EXPECT_EQ(a->index_for_name("dir/b.md"), std::optional<std::size_t>(1));
    EXPECT_EQ(a->index_for_name("nope"), std::nullopt);
    EXPECT_EQ(read_entry(a.value(), 0), "hello");
    EXPECT_EQ(read_entry(a.value(), 1), "# title");
    auto e = a->metadata().entry(1);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->name(), "dir/b.md");
    EXPECT_EQ(e->data().header_start, c.local_offsets[1]);
    EXPECT_EQ(e->data().central_header_start, c.central_offsets[1]);
    // Index 2 is one past the last of two entries. The metadata lookup and both ways of opening an
    // entry report the same FileNotFound kind for an index out of range.
    auto missing = a->metadata().entry(2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ZipError::Kind::FileNotFound);
    EXPECT_EQ(a->by_index_raw(2).error().kind, ZipError::Kind::FileNotFound);
    EXPECT_EQ(a->by_index_decrypt(7, std::nullopt).error().kind, ZipError::Kind::FileNotFound);
}

TEST(ZipOpen, EmptyArchive) {
    auto c = craft({});
    // With no entries and no comment the archive is just the fixed 22-byte end record, so that
    // record starts at offset 0.
    ASSERT_EQ(c.bytes.size(), 22u);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 0u);
}

TEST(ZipOpen, NoEndRecord) {
    EXPECT_EQ(open_error(to_bytes("just some bytes that are not a zip")), kInvalid + "Could not find EOCD");
    EXPECT_EQ(open_error({}), kInvalid + "Could not find EOCD");
}

// The signature starts at offset 4 of 12 bytes, leaving 8 where 22 are needed. It does get found,
// so the error names the block that was cut short instead of saying that no end record exists.
TEST(ZipOpen, EndRecordCutShort) {
    // A signature within the last 22 bytes: the fixed block cannot be read.
    Bytes b = to_bytes("xxxxPK\x05\x06yyyy");
    EXPECT_EQ(open_error(b), kInvalid + "Unexpected end of aw::zip::Zip32CDEBlock");
}

TEST(ZipOpen, ArchiveComment) {
    CraftOptions o;
    o.archive_comment = to_bytes("archive comment");
    auto c = craft({file("a", "x")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(awtest::to_string(a->comment()), "archive comment");
}

// The length of the comment is the 16-bit field at offset 20 of the end record. With 5 bytes
// present, a claim of 6 is refused and 5 is accepted; open_error returns an empty string when the
// archive opens.
TEST(ZipOpen, CommentRunningPastTheEndRejectsTheCandidate) {
    CraftOptions o;
    o.archive_comment = to_bytes("12345");
    auto c = craft({file("a", "x")}, o);
    patch16(c.bytes, c.eocd + 20, 6);  // one byte more than present
    EXPECT_EQ(open_error(c.bytes), kInvalid + "EOCD comment exceeds file boundary");
    patch16(c.bytes, c.eocd + 20, 5);  // ending exactly at the archive end is fine
    EXPECT_EQ(open_error(c.bytes), "");
}

// The offsets stored in the archive count from its own first byte, so the 1000 bytes in front have
// to be found and added back. The positions in the metadata are absolute: the first local header
// is at 1000, not 0.
TEST(ZipOpen, PrependedData) {
    CraftOptions o;
    o.prefix = Bytes(1000, 'S');
    auto c = craft({file("a.txt", "alpha"), file("b.txt", "beta")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->offset(), 1000u);
    EXPECT_EQ(a->metadata().central_start, c.cd_start);
    EXPECT_EQ(a->metadata().entry(0)->data().header_start, 1000u);
    EXPECT_EQ(a->metadata().entry(1)->data().header_start, c.local_offsets[1]);
    EXPECT_EQ(read_entry(a.value(), 0), "alpha");
    EXPECT_EQ(read_entry(a.value(), 1), "beta");
}

// Here the archive is written by Python's zipfile before the stub is put in front, so its stored
// offsets can't know about the 4096 bytes. One deflated and one stored entry (256 × 4 = 1024
// bytes) check that data is read from the shifted positions.
TEST(ZipOpen, PrependedDataToPythonArchive) {
    awtest::TempDir dir;
    ASSERT_TRUE(run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('p.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('doc.md', '# hello\n' * 100)
    z.writestr('media/x.bin', bytes(range(256)) * 4, compress_type=zipfile.ZIP_STORED)
)"));
    Bytes stub(4096, 0x90);
    Bytes b = stub;
    Bytes zipbytes = awtest::read_file(dir.file("p.zip"));
    b.insert(b.end(), zipbytes.begin(), zipbytes.end());
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->offset(), 4096u);
    std::string md;
    for (int i = 0; i < 100; ++i) md += "# hello\n";
    EXPECT_EQ(read_entry(a.value(), 0), md);
    EXPECT_EQ(read_entry(a.value(), 1).size(), 1024u);
}

// Candidates are tried from the end of the data backwards, so the record inside the comment comes
// before the real one. Ending up with 1 entry instead of the 3 it claims shows that the search
// went on to the real record.
TEST(ZipOpen, SignatureInCommentIsSkipped) {
    // The comment holds a complete but bogus end record pointing nowhere useful.
    Bytes fake;
    // Fields in order: signature, this disk, the directory's disk, entries on this disk, total
    // entries, directory size, directory offset, comment length. Together they are 22 bytes; the
    // other hand-built end records below use the same order.
    put_u32(fake, 0x06054b50);
    put_u16(fake, 0);
    put_u16(fake, 0);
    put_u16(fake, 3);
    put_u16(fake, 3);
    put_u32(fake, 100);
    put_u32(fake, 5);  // relative offset 5: no central header after it
    put_u16(fake, 0);
    CraftOptions o;
    o.archive_comment = fake;
    auto c = craft({file("a", "payload")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 1u);
    EXPECT_EQ(read_entry(a.value(), 0), "payload");
}

// The inner archive has one entry and the outer one two, so a length of 2 tells which end record
// was used.
TEST(ZipOpen, SignatureInDataOfStoredInnerZip) {
    // A stored inner archive carries its own end record inside the outer one's data.
    auto inner = craft({file("inner.txt", "in")});
    CEntry e;
    e.name = "inner.zip";
    e.payload = inner.bytes;
    auto c = craft({e, file("z", "zz")});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->len(), 2u);
}

TEST(ZipOpen, FailedLaterCandidateFallsBackToEarlierOne) {
    // A valid archive followed by trailing data holding an end record whose directory is broken: the
    // later candidate passes the candidate checks but fails at its directory; the earlier one is used.
    auto c = craft({file("a", "first")});
    // The first end record claims no comment, yet bytes follow it from here on. Such trailing data
    // doesn't disqualify it as a candidate.
    Bytes b = c.bytes;
    // Taken before the signature is appended, so it is the position where the second directory
    // starts. The 4 signature bytes and 60 zeros make up the 64 bytes that the second end record
    // claims.
    const std::uint64_t bogus_cd = b.size();
    put_u32(b, 0x02014b50);  // a central header signature, then garbage: "Invalid Central Directory header"
    b.resize(b.size() + 60, 0);
    const std::uint64_t eocd2 = b.size();
    put_u32(b, 0x06054b50);
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, 2);
    put_u16(b, 2);
    put_u32(b, 64);
    put_u32(b, static_cast<std::uint32_t>(bogus_cd));
    put_u16(b, 0);
    (void)eocd2;
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(read_entry(a.value(), 0), "first");
}

TEST(ZipOpen, ReportsErrorOfLastCandidateThatPassedChecks) {
    // Two end records, both passing the candidate checks, both failing at the directory. The earlier one
    // (tried last) decides the error.
    auto c = craft({file("a", "x")});
    Bytes b = c.bytes;
    // Offset 28 of a central header holds the name length. The header's signature stays intact, so
    // this candidate still passes the candidate checks and fails later, when the 65,520-byte name
    // is read.
    patch16(b, c.central_offsets[0] + 28, 0xFFF0);  // name length beyond the archive
    // Second candidate in trailing bytes: 20,000 entries -> entry budget.
    put_u32(b, 0x06054b50);
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, 20000);
    put_u16(b, 20000);
    put_u32(b, 0);
    // Points at the real directory so that a central signature is found there and the candidate
    // gets as far as the entry count. Its budget error is then replaced by that of the earlier
    // record, which is tried after it.
    put_u32(b, static_cast<std::uint32_t>(c.cd_start));
    put_u16(b, 0);
    EXPECT_EQ(open_error(b), kInvalid + "Variable-length field extends beyond file boundary");
}

// Offset 16 of the end record holds the directory's offset. With entries present, an offset equal
// to the end record's own position is already refused. In the empty archive the record sits at 0,
// so an offset of 1 lies past it.
TEST(ZipOpen, InvalidCdfhOffset) {
    auto c = craft({file("a", "x")});
    patch32(c.bytes, c.eocd + 16, static_cast<std::uint32_t>(c.eocd));  // not below the end record
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid CDFH offset in EOCD");
    auto e = craft({});
    patch32(e.bytes, 16, 1);  // empty archive whose offset exceeds its position
    EXPECT_EQ(open_error(e.bytes), kInvalid + "Invalid CDFH offset in EOCD");
}

// The signature of the one central header is destroyed, so no directory start can be found. When
// the first header is intact and a later one is damaged, the error is "Invalid Central Directory
// header" instead.
TEST(ZipOpen, NoCdfhFound) {
    auto c = craft({file("a", "x")});
    patch32(c.bytes, c.central_offsets[0], 0x12345678);
    EXPECT_EQ(open_error(c.bytes), kInvalid + "No CDFH found");
}

// Offset 4 holds the number of this disk and offset 6 that of the directory's disk; a difference
// between them marks a split archive. The error is of the unsupported kind, not the invalid kind.
TEST(ZipOpen, MultiDiskEndRecord) {
    auto c = craft({file("a", "x")});
    patch16(c.bytes, c.eocd + 4, 1);  // disk number 1, directory on disk 0
    EXPECT_EQ(open_error(c.bytes), "unsupported Zip archive: Support for multi-disk files is not implemented");
}

// Lowering the count to 1 while the total stays at 2 opens the archive with the first entry alone;
// the disagreement between the two counts isn't an error here.
TEST(ZipOpen, EntryCountFromThisDiskField) {
    // The count comes from entries-on-this-disk (offset 8), not the total (offset 10).
    auto c = craft({file("a", "x"), file("b", "y")});
    patch16(c.bytes, c.eocd + 8, 1);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->len(), 1u);
}

// The first header is valid, so a directory is found. The second one's signature is off by one,
// and that fails the whole opening rather than ending the list after one entry.
TEST(ZipOpen, InvalidCentralHeader) {
    auto c = craft({file("a", "x"), file("b", "y")});
    patch32(c.bytes, c.central_offsets[1], 0x02014b51);
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid Central Directory header");
}

TEST(ZipOpen, CentralHeaderCutShort) {
    auto c = craft({file("a", "x")});
    patch16(c.bytes, c.eocd + 8, 3);  // three entries claimed, one present: the reads run into the end record
    patch16(c.bytes, c.eocd + 10, 3);
    // The second header would start at the 22-byte end record: fewer than 46 bytes are left.
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Unexpected end of aw::zip::ZipCentralEntryBlock");
    // Directory start placed so that fewer than 46 bytes remain.
    Bytes b = c.bytes;
    // The directory placed here is 4 + 10 = 14 bytes long, and 22 bytes of end record follow: 36
    // bytes up to the end, fewer than the 46 of a fixed header. For the first record, 22 + 36 = 58
    // bytes now follow its one real entry, so the second header can be read in full and fails on
    // its signature instead.
    const std::uint64_t at = b.size();
    put_u32(b, 0x02014b50);
    b.resize(b.size() + 10, 0);
    put_u32(b, 0x06054b50);
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, 1);
    put_u16(b, 1);
    put_u32(b, 46);
    put_u32(b, static_cast<std::uint32_t>(at));
    put_u16(b, 0);
    // The last candidate fails with the cut-short block; the earlier one (3 entries) now finds the end
    // record's signature where its second header should be, and its error is reported.
    EXPECT_EQ(open_error(b), kInvalid + "Invalid Central Directory header");
    // The same tail on its own: 14 bytes of directory and one end record. With no earlier
    // candidate to replace it, the cut-short error reaches the caller.
    Bytes only;
    put_u32(only, 0x02014b50);
    only.resize(14, 0);
    put_u32(only, 0x06054b50);
    put_u16(only, 0);
    put_u16(only, 0);
    put_u16(only, 1);
    put_u16(only, 1);
    put_u32(only, 46);
    put_u32(only, 0);
    put_u16(only, 0);
    EXPECT_EQ(open_error(only), kInvalid + "Unexpected end of aw::zip::ZipCentralEntryBlock");
}

// Offset 32 of a central header holds the comment length. The entry's 1000 claimed bytes would run
// past the end of the archive, since little more than the 22-byte end record follows the header.
TEST(ZipOpen, VariableFieldsBeyondBoundary) {
    auto c = craft({file("a", "x")});
    patch16(c.bytes, c.central_offsets[0] + 32, 1000);  // comment length
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Variable-length field extends beyond file boundary");
}

// The marked 32-bit offset makes the reader take the 64-bit one from the ZIP64 field, 2^64 − 16.
// Adding the 100 bytes of prefix would wrap around to 84, a position that looks usable, so the sum
// has to be checked. Without the prefix there would be no overflow.
TEST(ZipOpen, HeaderOffsetOverflow) {
    CEntry e = file("a", "x");
    e.offset32 = 0xFFFFFFFF;
    Bytes z64;
    put_u64(z64, 0xFFFFFFFFFFFFFFF0ull);
    e.central_extra = extra(0x0001, z64);
    CraftOptions o;
    o.prefix = Bytes(100, 0);
    auto c = craft({e}, o);
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Archive header is too large");
}

// Names are compared exactly. In the second archive "e" with a combining accent and the
// precomposed letter look alike but are different bytes, as are "Same" and "same", so the four
// names coexist.
TEST(ZipOpen, DuplicateNames) {
    auto c = craft({file("same", "1"), file("same", "2")});
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Duplicate central directory name");
    // Case and normalisation differences are not judged here.
    auto d = craft({file("Same", "1"), file("same", "2"), file("e\xCC\x81", "3"), file("\xC3\xA9", "4")});
    EXPECT_EQ(open_error(d.bytes), "");
}

// The field's CRC matches the header's name, so its text takes the name's place. Lookups then know
// the entry by the new name alone, and flag bit 11 is set because the name is now UTF-8.
TEST(ZipOpen, UnicodePathFieldRenames) {
    CEntry e = file("old-name", "x");
    e.central_extra = unicode_field(0x7075, "old-name", "n\xC3\xA9w");
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto entry = a->metadata().entry(0);
    EXPECT_EQ(entry->raw_name(), "n\xC3\xA9w");
    EXPECT_EQ(entry->data().flags & 0x0800, 0x0800);
    EXPECT_EQ(a->index_for_name("n\xC3\xA9w"), std::optional<std::size_t>(0));
    EXPECT_EQ(a->index_for_name("old-name"), std::nullopt);
}

// Two separate reasons to ignore the field: the first has a CRC taken over a different name, the
// second has the right CRC but a text that isn't valid UTF-8. In both cases the archive opens, and
// the header's name and flag stay as they were.
TEST(ZipOpen, UnicodePathFieldIgnoredOnCrcMismatchOrBadUtf8) {
    CEntry e = file("old", "x");
    e.central_extra = unicode_field(0x7075, "other", "new");
    CEntry f = file("old2", "y");
    f.central_extra = unicode_field(0x7075, "old2", "\xFF");
    auto crafted = craft({e, f});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->metadata().entry(0)->raw_name(), "old");
    EXPECT_EQ(a->metadata().entry(1)->raw_name(), "old2");
    EXPECT_EQ(a->metadata().entry(1)->data().flags & 0x0800, 0);
}

// The two header names differ; the clash appears once the second entry has been renamed. The check
// for duplicates therefore has to work on the names after the Unicode path field was applied.
TEST(ZipOpen, UnicodePathRenamingOntoAnotherNameIsDuplicate) {
    CEntry e = file("first", "x");
    CEntry f = file("second", "y");
    f.central_extra = unicode_field(0x7075, "second", "first");
    EXPECT_EQ(open_error(craft({e, f}).bytes), kInvalid + "Duplicate central directory name");
}

// Works like the path field, except that the CRC is taken over the entry's comment.
TEST(ZipOpen, UnicodeCommentField) {
    CEntry e = file("a", "x");
    e.comment = to_bytes("plain");
    e.central_extra = unicode_field(0x6375, "plain", "pl\xC3\xA4in");
    auto crafted = craft({e});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->metadata().entry(0)->data().file_comment, "pl\xC3\xA4in");
}

// Without flag bit 11 the comment is decoded as CP437; with it, as UTF-8 where broken parts are
// replaced. The byte 0xFF gives one U+FFFD, and the cut-off sequence E2 82 gives one more, not one
// per byte.
TEST(ZipOpen, CommentDecoding) {
    CEntry e = file("a", "x");
    e.comment = {0x80, 'A'};  // CP437: U+00C7
    CEntry f = file("b", "y");
    f.flags = 0x0800;
    f.comment = {'o', 'k', 0xFF, 0xE2, 0x82};
    auto crafted = craft({e, f});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    // The literal is split because a hex escape takes in as many hex digits as follow: in one
    // piece, the "A" would become part of \x87.
    EXPECT_EQ(a->metadata().entry(0)->data().file_comment, "\xC3\x87" "A");
    EXPECT_EQ(a->metadata().entry(1)->data().file_comment, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The second name isn't valid UTF-8, as it begins with a lone continuation byte, so CP437 is the
// fallback. An entry that was opened keeps both forms: name() is the decoded text and raw_name()
// the bytes as stored.
TEST(ZipOpen, NamesUtf8OrCp437) {
    CEntry e = file("caf\xC3\xA9.md", "x");  // valid UTF-8 without flag bit 11: used as is
    CEntry f = file(std::string("\x82t\xE9", 3), "y");  // CP437: U+00E9, 't', U+0398
    auto crafted = craft({e, f});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->metadata().entry(0)->name(), "caf\xC3\xA9.md");
    EXPECT_EQ(a->metadata().entry(1)->name(), "\xC3\xA9t\xCE\x98");
    auto zf = a->by_index_raw(1);
    ASSERT_TRUE(zf.ok());
    EXPECT_EQ(zf->name(), "\xC3\xA9t\xCE\x98");
    EXPECT_EQ(zf->raw_name(), std::string("\x82t\xE9", 3));
}

// 0x7F, the last ASCII value, passes through unchanged. From 0x80 up to 0xFF the bytes are mapped,
// giving two or three bytes of UTF-8 each in these samples.
TEST(ZipOpen, Cp437TableEnds) {
    const Bytes all = {0x7F, 0x80, 0x9E, 0xB0, 0xE0, 0xFF};
    EXPECT_EQ(aw::zip::cp437_to_utf8(all), "\x7F\xC3\x87\xE2\x82\xA7\xE2\x96\x91\xCE\xB1\xC2\xA0");
}

// The high byte of version_made_by is the host system and the low byte the version. For host 0 the
// mode is derived from the DOS attributes in the low bits of `external`; otherwise the samples
// carry a Unix mode in its high 16 bits, hence the shifts by 16.
TEST(ZipOpen, UnixModes) {
    CEntry dosdir = file("d/", "");
    dosdir.version_made_by = 0x0014;
    dosdir.external = 0x10;
    CEntry dosro = file("ro", "x");
    dosro.version_made_by = 0x0014;
    dosro.external = 0x01;
    CEntry dosfile = file("f", "x");
    dosfile.version_made_by = 0x0014;
    dosfile.external = 0x20;
    CEntry link = file("l", "target");
    link.external = 0120777u << 16;
    CEntry suid = file("s", "x");
    suid.external = 0104755u << 16;
    CEntry zero = file("z", "x");
    zero.external = 0;
    CEntry other_low = file("o", "x");
    other_low.version_made_by = 0x0A14;  // host 10
    other_low.external = 0x20;
    CEntry other_high = file("h", "x");
    other_high.version_made_by = 0x1414;  // ≥ 0x1400: unknown host
    other_high.external = 0100640u << 16;
    auto crafted = craft({dosdir, dosro, dosfile, link, suid, zero, other_low, other_high});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    auto& m = a->metadata();
    // The DOS directory attribute 0x10 gives 040775. A plain file gets 0100664, and the read-only
    // attribute 0x01 takes the write bits away from that, leaving 0100444.
    EXPECT_EQ(m.entry(0)->unix_mode(), std::optional<std::uint32_t>(040775));
    EXPECT_EQ(m.entry(1)->unix_mode(), std::optional<std::uint32_t>(0100444));
    EXPECT_EQ(m.entry(2)->unix_mode(), std::optional<std::uint32_t>(0100664));
    EXPECT_EQ(m.entry(3)->unix_mode(), std::optional<std::uint32_t>(0120777));
    EXPECT_TRUE(m.entry(3)->is_symlink());
    EXPECT_FALSE(m.entry(2)->is_symlink());
    // The set-user-ID bit is dropped: 0104755 comes back as 0100755.
    EXPECT_EQ(m.entry(4)->unix_mode(), std::optional<std::uint32_t>(0100755));
    // External attributes of 0 mean that the mode is unknown. That gives an empty optional rather
    // than a mode of 0, and such an entry isn't taken for a symlink.
    EXPECT_EQ(m.entry(5)->unix_mode(), std::nullopt);
    EXPECT_FALSE(m.entry(5)->is_symlink());
    // The same 0x20 that made a plain file of the DOS entry gives no mode for host 10.
    EXPECT_EQ(m.entry(6)->unix_mode(), std::nullopt);
    // Host 0x14 is reported as unknown, but a Unix mode in the high bits is still used.
    EXPECT_EQ(m.entry(7)->data().system, aw::zip::kSystemUnknown);
    EXPECT_EQ(m.entry(7)->unix_mode(), std::optional<std::uint32_t>(0100640));
    EXPECT_EQ(m.entry(0)->data().system, aw::zip::kSystemDos);
    EXPECT_EQ(m.entry(0)->data().version_made_by, 0x14);
}

// A DOS date packs the year since 1980, the month and the day into 7, 4 and 5 bits: 44 stands for
// 2024. The time packs the hour, the minute and half the second, so 30 stands for 60, which is
// brought down to 58. Impossible values leave last_modified_time empty and don't fail the opening.
TEST(ZipOpen, ModificationTimes) {
    CEntry ok = file("ok", "x");
    ok.date = static_cast<std::uint16_t>((44 << 9) | (2 << 5) | 29);  // 2024-02-29
    ok.time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 30);  // 23:59:60 -> 58
    CEntry zero = file("zero", "x");
    // A date of 0 has month 0 and day 0, neither of which exists.
    zero.date = 0;
    CEntry feb = file("feb", "x");
    feb.date = static_cast<std::uint16_t>((43 << 9) | (2 << 5) | 29);  // 2023-02-29
    CEntry hour = file("hour", "x");
    hour.time = static_cast<std::uint16_t>(24 << 11);
    CEntry century = file("c", "x");
    // 120 stands for 2100, which is divisible by 100 but not by 400, so 29 February doesn't exist
    // although 2100 is divisible by 4.
    century.date = static_cast<std::uint16_t>((120 << 9) | (2 << 5) | 29);  // 2100-02-29: not leap
    auto crafted = craft({ok, zero, feb, hour, century});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    auto t = a->metadata().entry(0)->data().last_modified_time;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->month, 2);
    EXPECT_EQ(t->day, 29);
    EXPECT_EQ(t->hour, 23);
    EXPECT_EQ(t->minute, 59);
    EXPECT_EQ(t->second, 58);
    EXPECT_FALSE(a->metadata().entry(1)->data().last_modified_time);
    EXPECT_FALSE(a->metadata().entry(2)->data().last_modified_time);
    EXPECT_FALSE(a->metadata().entry(3)->data().last_modified_time);
    EXPECT_FALSE(a->metadata().entry(4)->data().last_modified_time);
}

// ---- Budgets ----------------------------------------------------------------------------------------

namespace {
// Builds `n` empty entries named f00000, f00001 and so on. The names have to differ, or opening
// would fail on a duplicate instead of showing what the budget does.
std::vector<CEntry> many_entries(std::size_t n) {
    std::vector<CEntry> v;
    v.reserve(n);
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "f%05zu", i);
        CEntry e;
        e.name = name;
        v.push_back(std::move(e));
    }
    return v;
}
}  // namespace

// The entry budget includes its limit: 10,000 entries open, and the next test shows that 10,001
// don't.
TEST(ZipBudget, TenThousandEntriesOpen) {
    auto c = craft(many_entries(10000));
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 10000u);
    EXPECT_EQ(a->metadata().entry(9999)->name(), "f09999");
}

TEST(ZipBudget, TenThousandAndOneEntriesFail) {
    auto c = craft(many_entries(10001));
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Quillnote ZIP entry budget exceeded");
    // Refused before any header is read: a count of 10,001 with no directory at all fails the same way.
    auto e = craft({});
    patch16(e.bytes, 8, 10001);
    patch16(e.bytes, 10, 10001);
    patch32(e.bytes, 16, 0);
    // (an empty directory with a count: plain candidate with entries needs a central signature)
    Bytes b;
    // The 4 signature bytes satisfy the check for a directory at offset 0, but with the end record
    // there are 26 bytes in all, too few for a 46-byte header. Had a header been read before the
    // count was checked, the error would be the cut-short one.
    put_u32(b, 0x02014b50);
    b.insert(b.end(), e.bytes.begin(), e.bytes.end());
    patch32(b, 4 + 16, 0);
    EXPECT_EQ(open_error(b), kInvalid + "Quillnote ZIP entry budget exceeded");
}

namespace {
// 16 entries of exactly 65,536 central-directory bytes each (46 + 10-byte name + 65,480-byte comment):
// 1,048,576 bytes in all; `extra_bytes` more on the last entry.
Crafted metadata_archive(std::size_t extra_bytes) {
    std::vector<CEntry> v;
    for (int i = 0; i < 16; ++i) {
        CEntry e;
        char name[32];
        std::snprintf(name, sizeof name, "entry%05d", i);
        e.name = name;
        // One byte more gives a comment of 65,481 bytes, which still fits the 16-bit length field.
        // The header stays well formed, and the total is what goes over the budget.
        e.comment = Bytes(65480 + (i == 15 ? extra_bytes : 0), 'c');
        v.push_back(std::move(e));
    }
    return craft(v);
}
}  // namespace

TEST(ZipBudget, MetadataExactlyAtBudgetOpens) {
    auto c = metadata_archive(0);
    // With no ZIP64 record between the directory and the end record, the distance between their
    // starts is exactly the directory's size.
    ASSERT_EQ(c.zip64_record, 0u);
    ASSERT_EQ(c.eocd - c.cd_start, 1048576u);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 16u);
}

// Sixteen entries are far below the entry budget, so the single extra byte is what makes the
// opening fail.
TEST(ZipBudget, MetadataOneByteOverFails) {
    auto c = metadata_archive(1);
    ASSERT_EQ(c.eocd - c.cd_start, 1048577u);
    EXPECT_EQ(open_error(c.bytes), kInvalid + "Quillnote ZIP metadata budget exceeded");
}

// 47,662 records of 22 bytes fit into the 1 MiB. If each scanned over everything in front of it,
// about 25 billion bytes would be read in total; the work budget ends the search long before that.
TEST(ZipBudget, ScanFloodExceedsOpenWork) {
    // 1 MiB of end records, each claiming one entry at offset 0 with no central header anywhere: every
    // candidate would scan forward over everything before it.
    Bytes b;
    while (b.size() + 22 <= (1u << 20)) {
        put_u32(b, 0x06054b50);
        put_u16(b, 0);
        put_u16(b, 0);
        put_u16(b, 1);
        put_u16(b, 1);
        put_u32(b, 46);
        put_u32(b, 0);
        put_u16(b, 0);
    }
    EXPECT_EQ(open_error(b), kInvalid + "Quillnote ZIP open work budget exceeded");
}

// Here the signatures stand back to back, 1,048,576 of them, so the cost comes from the number of
// hits instead of from long scans. It has to be charged to the same budget, which grows with the
// size of the input.
TEST(ZipBudget, PlainSignatureFloodIsBounded) {
    Bytes b;
    for (int i = 0; i < (1 << 22) / 4; ++i) awtest::put_u32(b, 0x06054b50);  // 4 MiB of "PK\5\6"
    // About a million hits at a flat charge each exceed 2 × 4 MiB + the allowance.
    EXPECT_EQ(open_error(b), kInvalid + "Quillnote ZIP open work budget exceeded");
}

// Guards against a budget that is too tight. The five records in the comment are tried before the
// real one, and each scan crosses the stub of 4 MiB, some 20 MiB in all. They claim 3 entries
// where the directory has 2, so they fail and the real record is reached.
TEST(ZipBudget, RealArchiveWithStubAndStraySignaturesOpens) {
    // A 4 MiB stub, an archive, and a comment with several end-record signatures that each cost a forward
    // scan over the whole archive: still well inside the work budget.
    Bytes comment;
    for (int i = 0; i < 5; ++i) {
        put_u32(comment, 0x06054b50);
        put_u16(comment, 0);
        put_u16(comment, 0);
        put_u16(comment, 3);
        put_u16(comment, 3);
        put_u32(comment, 46);
        put_u32(comment, 0);  // scan from 0: finds the real directory, which has fewer entries
        put_u16(comment, 0);
    }
    CraftOptions o;
    o.prefix = Bytes(4u << 20, 'S');
    o.archive_comment = comment;
    auto c = craft({file("a", "one"), file("b", "two")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->offset(), 4u << 20);
    EXPECT_EQ(read_entry(a.value(), 1), "two");
}

// ---- ZIP64 ------------------------------------------------------------------------------------------

TEST(ZipOpen64, Zip64EndRecordsOpen) {
    CraftOptions o;
    o.zip64 = true;
    auto c = craft({file("a", "alpha"), file("b", "beta")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->len(), 2u);
    EXPECT_EQ(read_entry(a.value(), 1), "beta");
    // The optional stays empty when nothing follows the fixed part of the ZIP64 end record.
    EXPECT_FALSE(a->metadata().zip64_extensible_data);
}

// The extensible data sits between the fixed part of the ZIP64 end record and the locator, so the
// record's size has to count it. The prefix also shifts the record away from the offset stored in
// the locator, and both must be handled together.
TEST(ZipOpen64, Zip64WithPrefixAndExtensibleData) {
    CraftOptions o;
    o.zip64 = true;
    o.prefix = Bytes(333, 'p');
    o.zip64_extensible = to_bytes("EXTDATA");
    auto c = craft({file("a", "alpha")}, o);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->offset(), 333u);
    ASSERT_TRUE(a->metadata().zip64_extensible_data);
    EXPECT_EQ(awtest::to_string(*a->metadata().zip64_extensible_data), "EXTDATA");
    EXPECT_EQ(read_entry(a.value(), 0), "alpha");
}

TEST(ZipOpen64, PythonForcedZip64) {
    awtest::TempDir dir;
    ASSERT_TRUE(run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('z.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('big.md', 'w', force_zip64=True) as f:
        f.write(b'zip64 ' * 1000)
)"));
    Bytes b = awtest::read_file(dir.file("z.zip"));
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    // The ZIP64 field stands in the local header only: the data start follows the local lengths.
    EXPECT_FALSE(a->metadata().entry(0)->data().large_file);
    // The content is 6 bytes written 1000 times.
    EXPECT_EQ(read_entry(a.value(), 0).size(), 6000u);
}

// Each block damages its own copy of one valid archive, so the changes don't add up and the
// message shows which check refused it.
TEST(ZipOpen64, LocatorChecks) {
    CraftOptions o;
    o.zip64 = true;
    auto base = craft({file("a", "x")}, o);
    {
        auto c = base;
        // Offset 16 of the locator is the total number of disks.
        patch32(c.bytes, c.zip64_locator + 16, 2);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Multi-disk ZIP files are not supported");
    }
    {
        auto c = base;
        // Offset 8 of the locator is where the ZIP64 end record starts. It has to lie before the
        // locator, so the locator's own position is already too far.
        patch64(c.bytes, c.zip64_locator + 8, c.zip64_locator);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid EOCD64 Locator CD offset");
    }
    {
        // Damaged locator: treated as a plain candidate; its 32-bit fields are markers, so it fails.
        auto c = base;
        patch32(c.bytes, c.zip64_locator, 0x07064b51);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid CDFH offset in EOCD");
        // ... and with usable 32-bit fields it opens.
        patch32(c.bytes, c.eocd + 16, static_cast<std::uint32_t>(c.cd_start));
        patch16(c.bytes, c.eocd + 8, 1);
        auto a = ZipArchive::open(c.bytes);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        EXPECT_EQ(a->len(), 1u);
    }
    {
        auto c = base;
        // The locator is intact, so the candidate counts as ZIP64. A missing record then fails it;
        // there is no return to the 32-bit fields as with a damaged locator.
        patch32(c.bytes, c.zip64_record, 0x06064b51);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Could not find EOCD64");
    }
    {
        auto c = base;
        patch32(c.bytes, c.zip64_locator + 4, 1);  // directory disk differs from the record's
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid EOCD64: inconsistency with Locator data");
    }
    {
        auto c = base;
        // Offset 4 holds the record's size without the signature and the size field itself: 56 −
        // 12 = 44 for a record with no extensible data. A size of 39 is one below the smallest
        // that passes this check.
        patch64(c.bytes, c.zip64_record + 4, 39);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Low EOCD64 record size");
    }
    {
        auto c = base;
        // One more than the true 44, so the record would reach one byte into the locator that
        // follows it.
        patch64(c.bytes, c.zip64_record + 4, 45);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "EOCD64 extends beyond EOCD64 locator");
    }
    {
        // Record size 40 is accepted by the size check but no longer matches the distance to the locator.
        auto c = base;
        patch64(c.bytes, c.zip64_record + 4, 40);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid EOCD64: inconsistent length");
    }
    {
        auto c = base;
        // Offset 32 is the total count and offset 24 the count on this disk. Both are raised so
        // that they agree with each other, and the 46,000 bytes that the headers would need are
        // what gets refused.
        patch64(c.bytes, c.zip64_record + 32, 1000);  // 1000 × 46 bytes cannot fit before the record
        patch64(c.bytes, c.zip64_record + 24, 1000);
        EXPECT_EQ(open_error(c.bytes), kInvalid + "Invalid EOCD64: inconsistent number of files");
    }
    {
        auto c = base;
        patch64(c.bytes, c.zip64_record + 24, 2);  // on this disk 2, total 1
        EXPECT_EQ(open_error(c.bytes),
                  kInvalid + "ZIP64 footer indicates more files on this disk than in the whole archive");
    }
    {
        auto c = base;
        patch32(c.bytes, c.zip64_record + 16, 1);  // record disk 1, directory disk 0
        EXPECT_EQ(open_error(c.bytes), "unsupported Zip archive: Support for multi-disk files is not implemented");
    }
    {
        CraftOptions p = o;
        p.prefix = Bytes(10, 0);
        auto d = craft({file("a", "x")}, p);
        // Offset 48 holds the directory's offset, set here to 2^64 − 5. Adding the prefix of 10
        // with wrap-around would give 5, a position that looks valid; a saturated sum stays at the
        // maximum, where no entry fits before the record.
        patch64(d.bytes, d.zip64_record + 48, 0xFFFFFFFFFFFFFFFFull - 4);
        // The consistency check saturates and fails first.
        EXPECT_EQ(open_error(d.bytes), kInvalid + "Invalid EOCD64: inconsistent number of files");
    }
}

// ---- Extra fields -----------------------------------------------------------------------------------

namespace {
// Opens an archive with one stored one-byte entry carrying the given central extra field, and
// returns the error text, empty on success. The default sizes are the real ones, so no ZIP64 value
// is asked for.
std::string open_with_extra(const Bytes& central_extra, std::uint32_t compressed32 = 1,
                            std::uint32_t uncompressed32 = 1) {
    CEntry e = file("a", "x");
    e.central_extra = central_extra;
    e.compressed32 = compressed32;
    e.uncompressed32 = uncompressed32;
    return open_error(craft({e}).bytes);
}
}  // namespace

TEST(ZipExtra, Zip64Field) {
    // The value 0xFFFFFFFF in a 32-bit header field says that the real value stands in the ZIP64
    // field.
    constexpr std::uint32_t kMarked = 0xFFFFFFFF;
    const auto values = [](std::initializer_list<std::uint64_t> vs) {
        Bytes v;
        for (std::uint64_t x : vs) put_u64(v, x);
        return v;
    };
    // LEN says 8 while two marked values need 16. A reader that ignored LEN would find 16 bytes
    // and succeed, so this case shows that LEN is the limit. extra_raw writes the given LEN
    // whatever the size of the content.
    Bytes short_then_more = extra_raw(0x0001, 8, Bytes(8, 0));
    short_then_more.insert(short_then_more.end(), 8, 0);  // 8 more bytes inside the extra area
    // One row of the table. An empty optional among the 32-bit inputs keeps the real value, and
    // one among the expected results is not compared. `reads` set to false means that the data
    // isn't read back, not that reading has to fail.
    struct Case {
        const char* what;
        // The central header's 32-bit fields ("a", stored, 1 byte): marked, or the real value.
        std::optional<std::uint32_t> compressed32, uncompressed32, offset32;
        Bytes field;
        std::string error;  // the opening's failure; empty: it opens
        // What the opened entry must show, where given.
        std::optional<std::uint64_t> compressed, uncompressed, header_start;
        std::optional<bool> large_file;
        bool reads;  // its data reads back as "x"
    };
    // The field's values come in the order uncompressed size, compressed size, header offset. In
    // the first row just the compressed size is marked, so the field's first value goes to it. In
    // the second, three values are present but the uncompressed size alone is marked: it becomes
    // 1, while 999 and 5555 are dropped for the header's own 1 and 0.
    const Case cases[] = {
        {"8 bytes, compressed size marked, uncompressed not: sets the compressed size only", kMarked, {}, {},
         extra(0x0001, values({1})), "", 1, 1, {}, true, true},
        {"24 bytes: all three read, only marked values replaced (compressed 999, offset 5555 ignored)", {}, kMarked,
         {}, extra(0x0001, values({1, 999, 5555})), "", 1, 1, 0, {}, false},
        {"marked header offset, value in the field", {}, {}, kMarked, extra(0x0001, values({0})), "", {}, {}, {}, {},
         true},
        {"field shorter than the marked values need, with the bytes present after it", kMarked, kMarked, {},
         short_then_more, kInvalid + "ZIP64 extra-data field is the wrong length", {}, {}, {}, {}, false},
        {"field shorter than the marked value", kMarked, {}, {}, extra_raw(0x0001, 8, Bytes(4, 0)),
         kInvalid + "ZIP64 extra field truncated", {}, {}, {}, {}, false},
        {"rest of LEN missing", kMarked, {}, {}, extra_raw(0x0001, 12, Bytes(8, 0)),
         kInvalid + "ZIP64 extra field truncated", {}, {}, {}, {}, false},
        {"nothing marked, LEN 4: 4 bytes skipped", {}, {}, {}, extra(0x0001, Bytes(4, 0)), "", {}, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        CEntry e = file("a", "x");
        e.compressed32 = c.compressed32;
        e.uncompressed32 = c.uncompressed32;
        e.offset32 = c.offset32;
        e.central_extra = c.field;
        const auto crafted = craft({e});
        EXPECT_EQ(open_error(crafted.bytes), c.error) << c.what;
        // A row that expects an error has no opened archive to look into.
        if (!c.error.empty()) continue;
        auto a = ZipArchive::open(crafted.bytes);
        ASSERT_TRUE(a.ok()) << c.what << ": " << a.error().to_string();
        const auto& d = a->metadata().entry(0)->data();
        if (c.compressed) {
            EXPECT_EQ(d.compressed_size, *c.compressed) << c.what;
        }
        if (c.uncompressed) {
            EXPECT_EQ(d.uncompressed_size, *c.uncompressed) << c.what;
        }
        if (c.header_start) {
            EXPECT_EQ(d.header_start, *c.header_start) << c.what;
        }
        if (c.large_file) {
            EXPECT_EQ(d.large_file, *c.large_file) << c.what;
        }
        if (c.reads) {
            EXPECT_EQ(read_entry(a.value(), 0), "x") << c.what;
        }
    }
}

// A cut-off header is tolerated for an unknown tag but not for a tag the reader interprets, where
// the error names the tag. 0x0001, 0x000A and 0xA11E are tried here, each with one of the two
// length bytes missing.
TEST(ZipExtra, HeaderTruncation) {
    // Unknown tag followed by a single length byte: accepted with the fields before it.
    Bytes ok = extra(0xCAFE, to_bytes("abc"));
    ok.push_back(0x34);
    ok.push_back(0x12);
    ok.push_back(0x01);
    EXPECT_EQ(open_with_extra(ok), "");
    Bytes bad = extra(0xCAFE, to_bytes("abc"));
    bad.push_back(0x01);
    bad.push_back(0x00);
    bad.push_back(0x01);
    EXPECT_EQ(open_with_extra(bad), kInvalid + "Extra field 0x0001 header truncated");
    Bytes ntfs = {0x0a, 0x00, 0x05};
    EXPECT_EQ(open_with_extra(ntfs), kInvalid + "Extra field 0x000A header truncated");
    Bytes align = {0x1e, 0xa1, 0x00};
    EXPECT_EQ(open_with_extra(align), kInvalid + "Extra field 0xA11E header truncated");
    // One byte isn't even a whole tag, and it is ignored.
    Bytes single = {0x07};
    EXPECT_EQ(open_with_extra(single), "");
    // The tolerance for unknown tags ends with the header: once LEN is complete, its 10 bytes have
    // to be there, and just 3 are.
    EXPECT_EQ(open_with_extra(extra_raw(0xCAFE, 10, to_bytes("abc"))), kInvalid + "Extra field content truncated");
    EXPECT_EQ(aw::zip::extra_field_display(0x000a), "0x000A");
    EXPECT_EQ(aw::zip::extra_field_display(0x9901), "0x9901");
}

// The accepted layout is 32 bytes: 4 reserved, an attribute tag of 1, an attribute size of 24, and
// three 8-byte times. A field of 31 bytes is refused by its length before the attributes matter.
TEST(ZipExtra, Ntfs) {
    Bytes good;
    put_u32(good, 0);
    put_u16(good, 1);
    put_u16(good, 24);
    put_u64(good, 1);
    put_u64(good, 2);
    put_u64(good, 3);
    EXPECT_EQ(open_with_extra(extra(0x000a, good)), "");
    const std::string unsupported = "unsupported Zip archive: ";
    EXPECT_EQ(open_with_extra(extra(0x000a, Bytes(good.begin(), good.end() - 1))),
              unsupported + "NTFS extra field has an unsupported length");
    Bytes tag = good;
    // Bytes 4 and 6 are the low bytes of the little-endian attribute tag and attribute size, so
    // one changed byte is enough to alter each value.
    tag[4] = 2;
    EXPECT_EQ(open_with_extra(extra(0x000a, tag)), unsupported + "NTFS extra field has an unsupported attribute tag");
    Bytes size = good;
    size[6] = 23;
    EXPECT_EQ(open_with_extra(extra(0x000a, size)), unsupported + "NTFS extra field has an unsupported attribute size");
    // LEN 32 but the extra area ends inside the fixed part.
    EXPECT_EQ(open_with_extra(extra_raw(0x000a, 32, Bytes(good.begin(), good.begin() + 20))),
              "i/o error: failed to fill whole buffer");
}

// The first byte holds flags, and bit 0 announces a 4-byte modification time. A LEN of 5 is
// exactly that; with LEN 9 the second time is passed over, and with LEN 3 there is no room for a
// time, which is accepted all the same.
TEST(ZipExtra, ExtendedTimestamp) {
    EXPECT_EQ(open_with_extra(extra(0x5455, {})), kInvalid + "Extended timestamp field is empty");
    EXPECT_EQ(open_with_extra(extra(0x5455, {1, 2, 3, 4, 5})), "");
    EXPECT_EQ(open_with_extra(extra(0x5455, {3, 2, 3, 4, 5, 6, 7, 8, 9})), "");  // access time skipped
    EXPECT_EQ(open_with_extra(extra(0x5455, {1, 2, 3})), "");                    // flags, rest skipped
    // LEN is 9 but 6 bytes are present. The flags and the modification time use 5, and the error
    // comes from skipping the other 4 with 1 left. In the next case the data ends inside the
    // modification time itself, which gives the plain i/o error.
    EXPECT_EQ(open_with_extra(extra_raw(0x5455, 9, {1, 2, 3, 4, 5, 6})),
              kInvalid + "unexpected EOF in central header of Extended Timestamp extra field");
    EXPECT_EQ(open_with_extra(extra_raw(0x5455, 5, {1, 2})), "i/o error: failed to fill whole buffer");
    CEntry e = file("a", "x");
    // Stored little-endian, so the bytes 78 56 34 12 read as 0x12345678.
    e.central_extra = extra(0x5455, {1, 0x78, 0x56, 0x34, 0x12});
    auto crafted = craft({e});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    const auto& fields = a->metadata().entry(0)->data().extra_fields;
    ASSERT_EQ(fields.size(), 1u);
    // get_if returns null when the variant holds another kind of field, so the pointer is asserted
    // before it is used.
    auto* ts = std::get_if<aw::zip::ExtendedTimestampField>(&fields[0]);
    ASSERT_TRUE(ts);
    EXPECT_EQ(ts->mod_time, std::optional<std::uint32_t>(0x12345678));
}

// The version byte and the CRC need 5 bytes. A smaller LEN is refused even though 5 bytes are
// present, because LEN decides. A LEN of exactly 5 leaves no text and is accepted; a LEN larger
// than the data fails while reading.
TEST(ZipExtra, Unicode) {
    Bytes small = {1, 0, 0, 0, 0};  // version and CRC present, LEN 3
    EXPECT_EQ(open_with_extra(extra_raw(0x7075, 3, small)), kInvalid + "Unicode extra field is too small");
    EXPECT_EQ(open_with_extra(extra_raw(0x6375, 4, small)), kInvalid + "Unicode extra field is too small");
    EXPECT_EQ(open_with_extra(extra_raw(0x7075, 5, {1, 0})), "i/o error: failed to fill whole buffer");
    EXPECT_EQ(open_with_extra(extra_raw(0x7075, 9, {1, 0, 0, 0, 0, 'a'})), "i/o error: failed to fill whole buffer");
    EXPECT_EQ(open_with_extra(extra(0x7075, {1, 0, 0, 0, 0})), "");
}

// The field is 7 bytes: vendor version, vendor, strength, and the real compression method.
// Versions above 2 and strengths outside 1 to 3 are refused in these samples.
TEST(ZipExtra, Aes) {
    auto aes = [](std::uint16_t vv, std::uint16_t vendor, std::uint8_t strength, std::uint16_t method) {
        Bytes b;
        put_u16(b, vv);
        put_u16(b, vendor);
        b.push_back(strength);
        put_u16(b, method);
        return b;
    };
    const std::string unsupported = "unsupported Zip archive: ";
    EXPECT_EQ(open_with_extra(extra(0x9901, Bytes(6, 0))), unsupported + "AES extra data field has an unsupported length");
    // The strength of 9 is wrong too, so the message also shows that the vendor is checked first.
    EXPECT_EQ(open_with_extra(extra(0x9901, aes(1, 0x4141, 9, 0))), kInvalid + "Invalid AES vendor");
    EXPECT_EQ(open_with_extra(extra(0x9901, aes(3, 0x4541, 1, 0))), kInvalid + "Invalid AES vendor version");
    EXPECT_EQ(open_with_extra(extra(0x9901, aes(2, 0x4541, 4, 0))), kInvalid + "Invalid AES encryption strength");
    EXPECT_EQ(open_with_extra(extra(0x9901, aes(2, 0x4541, 0, 0))), kInvalid + "Invalid AES encryption strength");
    // Four bytes cover the version and the vendor, so the missing byte is the strength, which has
    // its own message. Data ending in the vendor (2 bytes present) or within the method (6
    // present) gives the general i/o error.
    EXPECT_EQ(open_with_extra(extra_raw(0x9901, 7, {1, 0, 0x41, 0x45})), kInvalid + "AES extra field truncated");
    EXPECT_EQ(open_with_extra(extra_raw(0x9901, 7, {1, 0})), "i/o error: failed to fill whole buffer");
    EXPECT_EQ(open_with_extra(extra_raw(0x9901, 7, {1, 0, 0x41, 0x45, 3, 8})), "i/o error: failed to fill whole buffer");
    CEntry e = file("a", "x");
    // Method 99 marks an AES entry and says nothing about its compression; the real method, 8 for
    // Deflate, comes from the field and replaces it in the metadata. The payload isn't really
    // encrypted, so the test stops at the metadata.
    e.method = 99;
    e.flags = 1;
    e.central_extra = extra(0x9901, aes(2, 0x4541, 3, 8));
    auto crafted = craft({e});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    const auto& d = a->metadata().entry(0)->data();
    EXPECT_EQ(d.compression_method.kind, aw::zip::CompressionMethod::Kind::Deflated);
    ASSERT_TRUE(d.aes_field());
    EXPECT_EQ(d.aes_field()->strength, 3);
    EXPECT_EQ(d.aes_field()->vendor_version, 2);
}

// Fields that aren't interpreted are kept with their tag and content, in the order they were
// stored. That includes 0xA11E, although a cut-off header is refused for that tag.
TEST(ZipExtra, CustomFieldsKept) {
    CEntry e = file("a", "x");
    e.central_extra = extra(0xCAFE, to_bytes("abc"));
    Bytes al = extra(0xa11e, {4, 0});
    e.central_extra.insert(e.central_extra.end(), al.begin(), al.end());
    auto crafted = craft({e});
    auto a = ZipArchive::open(crafted.bytes);
    ASSERT_TRUE(a.ok());
    const auto& fields = a->metadata().entry(0)->data().extra_fields;
    ASSERT_EQ(fields.size(), 2u);
    auto* c0 = std::get_if<aw::zip::CustomExtraField>(&fields[0]);
    auto* c1 = std::get_if<aw::zip::CustomExtraField>(&fields[1]);
    ASSERT_TRUE(c0 && c1);
    EXPECT_EQ(c0->tag, 0xCAFE);
    EXPECT_EQ(awtest::to_string(c0->content), "abc");
    EXPECT_EQ(c1->tag, 0xa11e);
}
