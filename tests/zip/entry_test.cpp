// Entry readers: local headers, stored and deflated decoding, CRC and size checks, consumed input,
// interoperability with Python's zipfile and Info-ZIP's zip.
#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "zip/zip_fixture.hpp"

using namespace ziptest;
using awtest::to_bytes;
using aw::IoKind;
using aw::zip::ZipArchive;
using aw::zip::ZipError;
using aw::zip::ZipFile;
using aw::zip::ZipFileReader;

namespace {

// For stored entries the payload is the content itself, so `plain` stays unset, and size and CRC
// follow from the payload.
CEntry stored(const std::string& name, const std::string& content) {
    CEntry e;
    e.name = name;
    e.payload = to_bytes(content);
    return e;
}

CEntry deflated(const std::string& name, const Bytes& plain) {
    CEntry e;
    e.name = name;
    e.method = 8;
    // The uncompressed content is needed beside the payload, because the declared size and the CRC
    // describe the data after decompression.
    e.plain = plain;
    e.payload = raw_deflate(plain);
    return e;
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The i / 13 term breaks the 256-byte repeat: byte 0 is 0, while byte 256 is (1792 + 19) &
    // 0xff = 19.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 13) & 0xff);
    return b;
}

// Returns an empty string when the entry reads to its end without error. It has to read
// everything, since the CRC is judged at the end.
std::string read_error(ZipFile& f, std::size_t chunk = 4096) {
    auto r = read_all(f, chunk);
    return r.ok() ? "" : r.error().to_string();
}

}  // namespace

TEST(ZipEntry, StoredReadsAndFinalReadPassesCrc) {
    auto c = craft({stored("a", "exactly as declared")});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->state(), ZipFileReader::State::Stored);
    // The 19 bytes arrive as 5 + 5 + 5 + 4, so the running CRC spans several reads.
    auto data = read_all(f.value(), 5);
    ASSERT_TRUE(data.ok()) << data.error().to_string();
    EXPECT_EQ(awtest::to_string(data.value()), "exactly as declared");
    EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(19));
    std::uint8_t buf[4];
    EXPECT_EQ(f->read(buf).value(), 0u);  // end stays clean
}

TEST(ZipEntry, FlippedByteFailsOnlyAtTheEnd) {
    auto c = craft({stored("a", "exactly as declared")});
    // The local header takes 30 bytes and the name 1, so this is data byte 3: 'c' becomes 'b', and
    // the length stays the same.
    c.bytes[30 + 1 + 3] ^= 0x01;  // one data byte
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    std::uint8_t buf[64];
    // The buffer has room to spare, yet this read succeeds and hands out the changed byte. The CRC
    // is compared on the next read, the one that finds no more data.
    auto n = f->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 19u);
    auto end = f->read(buf);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, IoKind::InvalidData);
    EXPECT_EQ(end.error().message, "Invalid checksum");
    // An empty buffer is not an end-of-data read.
    EXPECT_TRUE(f->read(std::span<std::uint8_t>()).ok());
}

TEST(ZipEntry, WrongCrcInCentralDirectory) {
    CEntry e = stored("a", "content");
    // The data is intact and just the declared CRC is wrong, which shows that the declared value
    // is the one the reader compares with.
    e.crc = 0x12345678;
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(read_error(f.value()), "Invalid checksum");
}

TEST(ZipEntry, StoredLongerThanDeclared) {
    CEntry e = stored("a", "0123456789");
    e.uncompressed32 = 5;
    // The CRC fits the first five bytes, so a reader that stopped at the declared size would
    // accept the entry. The size check has to catch it.
    e.crc = aw::crc32_of(to_bytes("01234"));
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    std::uint8_t buf[3];
    ASSERT_EQ(f->read(buf).value(), 3u);
    // The first read brings the total to 3, within the declared 5. The second would bring it to 6,
    // so it fails instead of returning part of its bytes.
    auto r = f->read(buf);  // total 6 > 5
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.error().message, "File is larger than its declared uncompressed size");
}

TEST(ZipEntry, DeflatedExpandingBeyondDeclaredFailsEvenWithMatchingCrc) {
    Bytes plain = pattern(5000);
    CEntry e = deflated("a", plain);
    // One byte less than the stream really expands to, while the CRC still matches all 5000 bytes.
    // With reads of 1000, the first four stay within the limit and the fifth passes it.
    e.uncompressed32 = 4999;
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(read_error(f.value(), 1000), "File is larger than its declared uncompressed size");
}

TEST(ZipEntry, DeflatedReadsAndCountsConsumedInput) {
    Bytes plain = pattern(100000);
    CEntry e = deflated("a", plain);
    // Taken before the entry is crafted, so the consumed count is compared with the encoder's own
    // output length.
    const std::uint64_t packed = e.payload.size();
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->state(), ZipFileReader::State::Deflated);
    auto data = read_all(f.value(), 777);
    ASSERT_TRUE(data.ok()) << data.error().to_string();
    EXPECT_EQ(data.value(), plain);
    // The count is of compressed bytes, not of the 100000 bytes returned.
    EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(packed));
}

TEST(ZipEntry, DeflateTrailingBytesIgnoredAndNotCounted) {
    Bytes plain = to_bytes("trailing bytes after the final block are ignored");
    CEntry e = deflated("a", plain);
    const std::uint64_t packed = e.payload.size();
    // The extra bytes belong to the declared compressed size. The reader accepts them, but the
    // consumed count stops at the end of the deflate stream, so a caller can tell that something
    // follows it.
    e.payload.insert(e.payload.end(), {0xde, 0xad, 0xbe, 0xef});
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, std::nullopt);
    auto data = read_all(f.value());
    ASSERT_TRUE(data.ok()) << data.error().to_string();
    EXPECT_EQ(data.value(), plain);
    EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(packed));
}

TEST(ZipEntry, CorruptAndTruncatedDeflate) {
    CEntry bad;
    bad.name = "bad";
    bad.method = 8;
    bad.plain = to_bytes("whatever");
    // The low three bits of the first byte announce a final block of the reserved type 3, so
    // decoding fails at the first block header.
    bad.payload = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Bytes plain = pattern(20000);
    CEntry cut = deflated("cut", plain);
    // Half a valid stream. The input ends before the final block does, and this has to be told
    // apart from corrupt data by its own error kind.
    cut.payload.resize(cut.payload.size() / 2);
    auto c = craft({bad, cut});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    auto r = read_all(f.value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().message, "corrupt deflate stream");
    auto g = a->by_index_decrypt(1, std::nullopt);
    auto s = read_all(g.value());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(s.error().message, "incomplete deflate stream");
}

TEST(ZipEntry, DataAreaRunningPastArchiveEnd) {
    CEntry e = stored("a", "short");
    e.compressed32 = 1000;  // more than the archive holds after the data start
    e.uncompressed32 = 1000;
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto raw = a->by_index_raw(0);
    ASSERT_TRUE(raw.ok());
    auto bytes = read_all(raw.value());
    ASSERT_TRUE(bytes.ok());
    // The data starts at 30 + 1 = 31. The raw reader returns what is there, central directory
    // included, and does not report that fewer than 1000 bytes came.
    EXPECT_EQ(bytes->size(), c.bytes.size() - 31);  // everything after the data start
    auto f = a->by_index_decrypt(0, std::nullopt);
    // The decoding reader meets the same early end, and for a stored entry this shows up as a
    // checksum error.
    EXPECT_EQ(read_error(f.value()), "Invalid checksum");
}

TEST(ZipEntry, LocalHeaderLengthsDecideDataStart) {
    CEntry e = stored("a", "payload");
    // Gives the local header a different name length and an extra field that the central directory
    // does not have.
    e.local_name = "a-much-longer-local-name";
    e.local_extra = extra(0xCAFE, to_bytes("local only"));
    auto c = craft({e, stored("b", "second")});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    auto data = read_all(f.value());
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(awtest::to_string(data.value()), "payload");
    // 30 fixed bytes, a 24-byte name and an extra field of 4 + 10 bytes put the data at 68. The
    // central lengths would give 31, in the middle of the local name.
    EXPECT_EQ(f->data().data_start, std::optional<std::uint64_t>(30 + 24 + 14));
}

TEST(ZipEntry, BrokenLocalHeaderLeavesOtherEntriesReadable) {
    auto c = craft({stored("a", "one"), stored("b", "two")});
    // Breaks the signature of the first local header. The archive still opens, because local
    // headers are first looked at when an entry is opened.
    c.bytes[c.local_offsets[0]] = 'X';
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), "invalid Zip archive: Invalid local file header");
    // Raw access needs the data start as well, so it fails in the same way.
    EXPECT_EQ(a->by_index_raw(0).error().to_string(), "invalid Zip archive: Invalid local file header");
    auto g = a->by_index_decrypt(1, std::nullopt);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(awtest::to_string(read_all(g.value()).value()), "two");
}

TEST(ZipEntry, LocalHeaderCutShort) {
    CEntry e = stored("a", "x");
    e.offset32 = 0;
    auto c = craft({e});
    // Point the entry at the last 20 bytes of the archive.
    aw::store_u32le(c.bytes.data() + c.central_offsets[0] + 42, static_cast<std::uint32_t>(c.bytes.size() - 20));
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_FALSE(f.ok());
    // The truncation is reported as such, and not as a bad signature.
    EXPECT_EQ(f.error().to_string(), "invalid Zip archive: Unexpected end of aw::zip::ZipLocalEntryBlock");
}

TEST(ZipEntry, DataStartIsRememberedInTheRecord) {
    auto c = craft({stored("a", "cached")});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    // Opening the archive does not work out where the data starts. The first access to the entry
    // does.
    EXPECT_FALSE(a->metadata().entry(0)->data().data_start);
    ASSERT_TRUE(a->by_index_raw(0).ok());
    EXPECT_EQ(a->metadata().entry(0)->data().data_start, std::optional<std::uint64_t>(31));
    // The archive reads from this buffer, so a second look at the local header would now fail. The
    // data itself begins at byte 31 and is untouched.
    c.bytes[0] = 'X';  // the local header is not read again
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(awtest::to_string(read_all(f.value()).value()), "cached");
}

TEST(ZipEntry, RawReaderYieldsCompressedBytes) {
    Bytes plain = pattern(3000);
    CEntry e = deflated("a", plain);
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_raw(0);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->state(), ZipFileReader::State::Raw);
    // The consumed count belongs to decoding, so a raw reader has none.
    EXPECT_EQ(f->consumed_input(), std::nullopt);
    auto data = read_all(f.value());
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data.value(), e.payload);
}

TEST(ZipEntry, InvalidReaderState) {
    // A default-constructed reader is attached to no entry. Reading from it gives an error instead
    // of an empty result, which could pass for an empty file.
    ZipFileReader r;
    std::uint8_t buf[4];
    auto n = r.read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoKind::Other);
    EXPECT_EQ(n.error().message, "ZipFileReader was in an invalid state");
    EXPECT_EQ(r.consumed_input(), std::nullopt);
}

TEST(ZipEntry, PasswordAndMethodChecksInOrder) {
    CEntry enc = stored("enc", "x");
    enc.flags = 1;
    CEntry m12 = stored("m12", "x");
    m12.method = 12;
    CEntry m12enc = m12;
    m12enc.name = "m12enc";
    m12enc.flags = 1;
    CEntry m99 = stored("m99", "x");
    // Method 99 without the encryption flag or an AES field is treated as an ordinary unsupported
    // method.
    m99.method = 99;
    auto c = craft({enc, m12, m12enc, m99, stored("plain", "readable")});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto e0 = a->by_index_decrypt(0, std::nullopt);
    ASSERT_FALSE(e0.ok());
    EXPECT_TRUE(e0.error().is_password_required());
    EXPECT_EQ(e0.error().to_string(), "unsupported Zip archive: Password required to decrypt file");
    auto e1 = a->by_index_decrypt(1, std::nullopt);
    EXPECT_EQ(e1.error().kind, ZipError::Kind::CompressionMethodNotSupported);
    // The error carries the method number as a value too, so callers need not parse the text.
    EXPECT_EQ(e1.error().method, 12);
    // Encrypted and of an unknown method: with a password the method is reported, while without
    // one the missing password comes first.
    auto e2 = a->by_index_decrypt(2, pw("secret"));
    EXPECT_EQ(e2.error().to_string(), "compression method not supported: 12");
    EXPECT_TRUE(a->by_index_decrypt(2, std::nullopt).error().is_password_required());
    EXPECT_EQ(a->by_index_decrypt(3, std::nullopt).error().to_string(), "compression method not supported: 99");
    // A password given for an unencrypted entry is not used.
    auto p = a->by_index_decrypt(4, pw("unused"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(awtest::to_string(read_all(p.value()).value()), "readable");
}

// ---- Interoperability -------------------------------------------------------------------------------

TEST(ZipInterop, PythonStoreAndDeflate) {
    awtest::TempDir dir;
    // The order of the writestr calls fixes the indexes 0 to 4 used below. The stored data is also
    // saved as a plain file, so the comparison does not repeat the formula here.
    ASSERT_TRUE(run_python(dir.path(), R"(
import zipfile
data = bytes((i * 31 + i // 7) & 0xff for i in range(200000))
with zipfile.ZipFile('py.zip', 'w') as z:
    z.writestr('stored.bin', data, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.md', b'# Title\n' + b'Some markdown text. ' * 5000, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    z.writestr('empty.txt', b'', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('folder/', b'')
    z.writestr('caf\u00e9.md', b'accent', compress_type=zipfile.ZIP_DEFLATED)
open('stored.bin', 'wb').write(data)
)"));
    Bytes b = awtest::read_file(dir.file("py.zip"));
    Bytes expected_stored = awtest::read_file(dir.file("stored.bin"));
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_EQ(a->len(), 5u);
    {
        auto f = a->by_index_decrypt(0, std::nullopt);
        ASSERT_TRUE(f.ok());
        auto d = read_all(f.value(), 65536);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value(), expected_stored);
        EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(200000));
    }
    {
        auto f = a->by_index_decrypt(1, std::nullopt);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->data().compression_method.kind, aw::zip::CompressionMethod::Kind::Deflated);
        auto d = read_all(f.value(), 65536);
        ASSERT_TRUE(d.ok());
        // The title line has 8 bytes and the repeated sentence 20, written 5000 times, which makes
        // 100008.
        EXPECT_EQ(d->size(), 8u + 20u * 5000u);
        EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(f->data().compressed_size));
    }
    {
        auto f = a->by_index_decrypt(2, std::nullopt);
        ASSERT_TRUE(f.ok());
        auto d = read_all(f.value());
        ASSERT_TRUE(d.ok());
        // An empty file must read as a clean end with no data.
        EXPECT_TRUE(d->empty());
    }
    auto dir_entry = a->metadata().entry(3);
    EXPECT_EQ(dir_entry->name(), "folder/");
    // The mask 0170000 keeps the file type bits of the Unix mode, and 040000 is a directory. A
    // missing mode becomes 0 and fails the comparison.
    EXPECT_EQ(dir_entry->unix_mode().value_or(0) & 0170000, 040000u);
    auto accent = a->metadata().entry(4);
    // The name is kept as UTF-8 bytes, and flag bit 11 (0x0800), checked below, says that it is
    // encoded so.
    EXPECT_EQ(accent->name(), "caf\xC3\xA9.md");
    EXPECT_EQ(accent->data().flags & 0x0800, 0x0800);
}

TEST(ZipInterop, InfoZipSymlinks) {
    if (!awtest::have_program("zip")) GTEST_SKIP() << "zip not installed";
    awtest::TempDir dir;
    awtest::write_file(dir.file("target.md"), std::string("link target"));
    // The -y option stores the link itself instead of the file it points to.
    ASSERT_EQ(awtest::run_shell("ln -s target.md link.md && zip -q -X -y links.zip target.md link.md", dir.path()), 0);
    Bytes b = awtest::read_file(dir.file("links.zip"));
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto target = a->index_for_name("target.md");
    auto link = a->index_for_name("link.md");
    // Both lookups must succeed before their results are dereferenced below.
    ASSERT_TRUE(target && link);
    EXPECT_FALSE(a->metadata().entry(*target)->is_symlink());
    auto le = a->metadata().entry(*link);
    EXPECT_TRUE(le->is_symlink());
    // 0120000 is the file type of a symbolic link.
    EXPECT_EQ(le->unix_mode().value_or(0) & 0170000, 0120000u);
    EXPECT_EQ(le->data().system, aw::zip::kSystemUnix);
    auto f = a->by_index_decrypt(*link, std::nullopt);
    ASSERT_TRUE(f.ok());
    // The content of a link entry is the path it points to, with no line break, and not the text
    // of the target file.
    EXPECT_EQ(awtest::to_string(read_all(f.value()).value()), "target.md");
}

TEST(ZipInterop, InfoZipStreamedDataDescriptor) {
    if (!awtest::have_program("zip")) GTEST_SKIP() << "zip not installed";
    awtest::TempDir dir;
    // Streaming input: sizes and CRC follow the data in a descriptor, which is never read.
    ASSERT_EQ(awtest::run_shell("printf 'streamed content %.0s' $(seq 1 500) | zip -q - - | cat > s.zip", dir.path()), 0);
    Bytes b = awtest::read_file(dir.file("s.zip"));
    auto a = ZipArchive::open(b);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_EQ(a->len(), 1u);
    // Flag bit 3 is set, yet the entry reads normally because its sizes and CRC are also in the
    // central directory.
    EXPECT_TRUE(a->metadata().entry(0)->data().using_data_descriptor());
    auto f = a->by_index_decrypt(0, std::nullopt);
    ASSERT_TRUE(f.ok());
    auto d = read_all(f.value());
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // "streamed content " is 17 bytes with its trailing space, so 500 copies make 8500.
    EXPECT_EQ(d->size(), 17u * 500u);
}
