// The ZIP writer: seekable and streaming forms, AES, raw copies; archives verified by reading them back,
// by Python's zipfile and by 7zz.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "zip/write/writer.hpp"
#include "zip/zip_fixture.hpp"

using namespace ziptest;
using awtest::to_bytes;
using aw::IoKind;
using aw::zip::CompressionMethod;
using aw::zip::FileOptions;
using aw::zip::ZipArchive;
using aw::zip::ZipError;
using aw::zip::ZipWriter;

namespace {

// An in-memory seekable output.
class MemOutput final : public aw::SeekableWriter {
public:
    // Grows the buffer only when a write runs past its end, so a write after seeking back
    // overwrites in place and keeps the length. Nothing here shrinks the buffer: old bytes beyond
    // a rewound position stay until they are written over.
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> buf) override {
        if (pos_ + buf.size() > bytes.size()) bytes.resize(pos_ + buf.size());
        std::copy(buf.begin(), buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += buf.size();
        return buf.size();
    }
    // Moves the position without touching the buffer. After a seek past the end, the next write
    // fills the gap with zeros through resize.
    aw::Result<std::uint64_t, aw::IoError> seek(aw::SeekOrigin origin, std::int64_t offset) override {
        std::int64_t base = origin == aw::SeekOrigin::Start ? 0
                            : origin == aw::SeekOrigin::Current ? static_cast<std::int64_t>(pos_)
                                                                : static_cast<std::int64_t>(bytes.size());
        pos_ = static_cast<std::uint64_t>(base + offset);
        return pos_;
    }
    std::uint64_t position() const override { return pos_; }
    Bytes bytes;

private:
    std::uint64_t pos_ = 0;
};

FileOptions stored_options() {
    FileOptions o;
    o.compression_method = CompressionMethod::stored();
    return o;
}

// Starts an entry and writes its data but does not end it, so a test can still call abort_file
// right after put. The ASSERT macros return from this function alone; the calling test carries on
// after a failure here.
void put(ZipWriter& w, const std::string& name, const Bytes& data, FileOptions o) {
    auto s = w.start_file(name, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto r = aw::write_all(w, data);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Opens the archive afresh from its bytes, independent of writer state. Failures use EXPECT and an
// empty result, since gtest's ASSERT macros need a function that returns void.
Bytes read_back(const Bytes& archive, std::size_t index, const char* password = nullptr) {
    auto a = ZipArchive::open(archive);
    EXPECT_TRUE(a.ok()) << a.error().to_string();
    if (!a.ok()) return {};
    std::optional<std::span<const std::uint8_t>> p;
    // pw returns a view into its argument, so the string has to be a named local that outlives the
    // read below.
    std::string pass = password ? password : "";
    if (password) p = pw(pass);
    auto f = a->by_index_decrypt(index, p);
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    if (!f.ok()) return {};
    auto d = read_all(f.value());
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    return d.ok() ? d.value() : Bytes{};
}

// Repeatable bytes that a test can rebuild for comparison. i * 5 alone would repeat after 256
// bytes; i / 9 shifts the sequence as it goes. Index 60 gives 300 + 6 = 306, masked to 50.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 5 + i / 9) & 0xff);
    return b;
}

std::uint16_t u16(const Bytes& b, std::size_t at) { return awtest::get_u16(b, at); }
std::uint32_t u32(const Bytes& b, std::size_t at) { return awtest::get_u32(b, at); }

}  // namespace

TEST(ZipWriter, EmptyArchive) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    ASSERT_TRUE(w.set_raw_comment(to_bytes("note")).ok());
    ASSERT_TRUE(w.finish().ok());
    EXPECT_EQ(out.bytes.size(), 22u + 4u);
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->len(), 0u);
    EXPECT_EQ(awtest::to_string(a->comment()), "note");
}

// The CRC and sizes are unknown when the local header is first written. On a seekable output the
// writer goes back and fills them in, so the header must hold the real values and needs no data
// descriptor.
TEST(ZipWriter, SeekableStoredEntryPatchesLocalHeader) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    Bytes data = to_bytes("stored content");
    put(w, "a.txt", data, stored_options());
    ASSERT_TRUE(w.finish().ok());
    const Bytes& b = out.bytes;
    EXPECT_EQ(u32(b, 0), 0x04034b50u);
    EXPECT_EQ(u16(b, 4), 10);                 // version needed
    EXPECT_EQ(u16(b, 6) & 0x0008, 0);         // no data descriptor
    EXPECT_EQ(u16(b, 8), 0);                  // stored
    EXPECT_EQ(u16(b, 10), 0);                 // 00:00:00
    // A DOS date holds the years since 1980 from bit 9 up, the month from bit 5 and the day in the
    // low bits: 0 << 9 | 1 << 5 | 1 = 0x21.
    EXPECT_EQ(u16(b, 12), 0x0021);            // 1980-01-01
    EXPECT_EQ(u32(b, 14), aw::crc32_of(data));
    EXPECT_EQ(u32(b, 18), data.size());
    EXPECT_EQ(u32(b, 22), data.size());
    EXPECT_EQ(read_back(b, 0), data);
    auto a = ZipArchive::open(b);
    auto e = a->metadata().entry(0);
    EXPECT_EQ(e->unix_mode(), std::optional<std::uint32_t>(0100644));
    EXPECT_EQ(e->data().system, aw::zip::kSystemUnix);
    auto t = e->data().last_modified_time;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 1980);
    EXPECT_EQ(t->month, 1);
    EXPECT_EQ(t->day, 1);
}

// A stream cannot go back to the header, so flag bit 3 is set, the header's CRC and sizes stay
// zero, and the real values follow the data in a descriptor.
TEST(ZipWriter, StreamingEntryUsesDataDescriptor) {
    aw::VectorWriter sink;
    auto w = ZipWriter::new_stream(sink);
    Bytes data = to_bytes("streamed");
    put(w, "s.txt", data, stored_options());
    ASSERT_TRUE(w.finish().ok());
    const Bytes& b = sink.bytes;
    EXPECT_EQ(u16(b, 6) & 0x0008, 0x0008);
    EXPECT_EQ(u32(b, 14), 0u);
    EXPECT_EQ(u32(b, 18), 0u);
    EXPECT_EQ(u32(b, 22), 0u);
    // 30 fixed header bytes, the 5-byte name and 8 data bytes put the descriptor at 43; there is
    // no local extra field to add. Its four 4-byte fields end at 59, where the directory starts.
    const std::size_t desc = 30 + 5 + data.size();
    EXPECT_EQ(u32(b, desc), 0x08074b50u);
    EXPECT_EQ(u32(b, desc + 4), aw::crc32_of(data));
    EXPECT_EQ(u32(b, desc + 8), data.size());
    EXPECT_EQ(u32(b, desc + 12), data.size());
    EXPECT_EQ(u32(b, desc + 16), 0x02014b50u);  // 16-byte descriptor, then the directory
    EXPECT_EQ(read_back(b, 0), data);
}

// The refused start_file calls come while the "default" entry is still open. They must neither add
// an entry nor harm the open one, which the final count of 4 and the read-back confirm.
TEST(ZipWriter, DeflatedEntriesAndLevels) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    Bytes data = pattern(200000);
    for (int level : {1, 6, 9}) {
        FileOptions o;
        o.compression_level = level;
        put(w, "d" + std::to_string(level), data, o);
    }
    put(w, "default", data, FileOptions());
    FileOptions bad;
    bad.compression_level = 10;
    EXPECT_EQ(w.start_file("x", bad).error().to_string(), "unsupported Zip archive: Unsupported compression level");
    bad.compression_level = 0;
    EXPECT_EQ(w.start_file("x", bad).error().to_string(), "unsupported Zip archive: Unsupported compression level");
    FileOptions stored_level = stored_options();
    stored_level.compression_level = 1;
    EXPECT_EQ(w.start_file("x", stored_level).error().to_string(),
              "unsupported Zip archive: Unsupported compression level");
    FileOptions aes_method;
    // 99 marks an AES entry in the header and is no compression method itself; the real method
    // sits in the AES extra field. Asking for it directly is therefore refused.
    aes_method.compression_method = CompressionMethod::from_u16(99);
    EXPECT_EQ(w.start_file("x", aes_method).error().to_string(),
              "unsupported Zip archive: AES encryption is enabled through FileOptions::with_aes_encryption");
    FileOptions other;
    other.compression_method = CompressionMethod::from_u16(12);
    EXPECT_EQ(w.start_file("x", other).error().to_string(), "unsupported Zip archive: Unsupported compression");
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->len(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read_back(out.bytes, i), data);
        EXPECT_EQ(a->metadata().entry(i)->data().compression_method.kind, CompressionMethod::Kind::Deflated);
        EXPECT_LT(a->metadata().entry(i)->data().compressed_size, data.size());
    }
}

// Vendor version 1 keeps the plaintext CRC in the header; version 2 writes 0 and leaves integrity
// to the authentication code. The seekable writer picks version 2 for 19 bytes and version 1 for
// 20, so the sizes sit on either side of the limit. A stream writes the header before it knows the
// size, and uses version 2 for both.
TEST(ZipWriter, AesVendorVersionBySize) {
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "streaming");
        MemOutput out;
        aw::VectorWriter sink;
        auto w = seekable ? ZipWriter::new_seekable(out) : ZipWriter::new_stream(sink);
        Bytes d19 = pattern(19), d20 = pattern(20);
        put(w, "d19", d19, stored_options().with_aes_encryption(3, pw("pw")));
        put(w, "d20", d20, stored_options().with_aes_encryption(3, pw("pw")));
        ASSERT_TRUE(w.finish().ok());
        const Bytes& b = seekable ? out.bytes : sink.bytes;
        auto a = ZipArchive::open(b);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        const auto& e19 = a->metadata().entry(0)->data();
        const auto& e20 = a->metadata().entry(1)->data();
        ASSERT_TRUE(e19.aes_field() && e20.aes_field());
        EXPECT_EQ(e19.aes_field()->vendor_version, 2);
        EXPECT_EQ(e19.crc32, 0u);
        EXPECT_EQ(e20.aes_field()->vendor_version, seekable ? 1 : 2);
        EXPECT_EQ(e20.crc32, seekable ? aw::crc32_of(d20) : 0u);
        // AES adds 28 bytes: a 16-byte salt for strength 3, a 2-byte password verifier and a
        // 10-byte authentication code. Counter mode needs no padding, so 19 bytes become 47 and 20
        // become 48.
        EXPECT_EQ(e19.compressed_size, 19u + 28u);
        EXPECT_EQ(e20.compressed_size, 20u + 28u);
        EXPECT_EQ(e19.aes_field()->method.kind, CompressionMethod::Kind::Stored);
        EXPECT_EQ(read_back(b, 0, "pw"), d19);
        EXPECT_EQ(read_back(b, 1, "pw"), d20);
        // Central header: method 99, version needed 51.
        EXPECT_EQ(u16(b, e19.central_header_start + 10), 99);
        EXPECT_EQ(u16(b, e19.central_header_start + 6), 51);
        // Local header: method 99, AES field with the same vendor version.
        EXPECT_EQ(u16(b, 8), 99);
        // The 2-byte verifier rejects a wrong password on opening, except for about one salt in
        // 65536 where it matches by chance; then the authentication code has to fail during the
        // read. Accepting either keeps the test from depending on the salt.
        auto wrong = a->by_index_decrypt(1, pw("nope"));
        EXPECT_FALSE(wrong.ok() && read_all(wrong.value()).ok());
    }
}

TEST(ZipWriter, AesDeflatedStrengths) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    Bytes data = pattern(50000);
    for (std::uint8_t s = 1; s <= 3; ++s) {
        FileOptions o;
        o.with_aes_encryption(s, pw("pass"));
        put(w, "aes" + std::to_string(s), data, o);
    }
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = a->metadata().entry(i)->data();
        EXPECT_EQ(d.aes_field()->strength, i + 1);
        // The reader must report the method used before encryption, not the AES marker 99 from the
        // header.
        EXPECT_EQ(d.compression_method.kind, CompressionMethod::Kind::Deflated);
        EXPECT_EQ(read_back(out.bytes, i, "pass"), data);
    }
}

TEST(ZipWriter, NamesAndFlags) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    put(w, "ascii.md", to_bytes("a"), stored_options());
    put(w, "caf\xC3\xA9.md", to_bytes("b"), stored_options());
    // The name counts together with the 30 fixed header bytes: 65505 + 30 = 65535 is refused,
    // while 65504 + 30 = 65534 is accepted.
    EXPECT_EQ(w.start_file(std::string(65505, 'n'), stored_options()).error().to_string(),
              "invalid Zip archive: ZipLocalBlock + filename + extra fields must be less than 64KiB when combined");
    ASSERT_TRUE(w.start_file(std::string(65504, 'n'), stored_options()).ok());
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    // Flag bit 11 declares the name to be UTF-8. It is set for the name with non-ASCII bytes and
    // left clear for the ASCII one.
    EXPECT_EQ(a->metadata().entry(0)->data().flags & 0x0800, 0);
    EXPECT_EQ(a->metadata().entry(1)->data().flags & 0x0800, 0x0800);
    EXPECT_EQ(a->metadata().entry(1)->name(), "caf\xC3\xA9.md");
}

// The second start_file comes while the first entry is still open. It must fail without adding an
// entry or touching that data, so "first" and "second" end up at indexes 0 and 1. Control
// characters in the name are escaped in the message.
TEST(ZipWriter, DuplicateNameLeavesEarlierEntries) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    put(w, "same\n\x01", to_bytes("first"), stored_options());
    auto dup = w.start_file("same\n\x01", stored_options());
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_string(), "invalid Zip archive: Duplicate filename: same\\n\\x01");
    put(w, "other", to_bytes("second"), stored_options());
    ASSERT_TRUE(w.finish().ok());
    EXPECT_EQ(read_back(out.bytes, 0), to_bytes("first"));
    EXPECT_EQ(read_back(out.bytes, 1), to_bytes("second"));
}

TEST(ZipWriter, NamesRepeatedInAnyOrderAreRefused) {
    // Each step starts an entry of that name ("-" aborts the last one) and says whether it may.
    struct Step { const char* name; bool ok; };
    struct Case { const char* what; std::vector<Step> steps; };
    // Names arrive both in rising order and out of it, because a repeat must be caught either way:
    // comparing with the last name alone would miss the "a" after "c" in the first case. Aborting
    // must free the name again. In the fourth case the count goes 1, 2, 1, 2 and stays at 2 when
    // the last "b" is refused.
    const std::vector<Case> cases = {
        {"in order, then an earlier name", {{"a", true}, {"b", true}, {"c", true}, {"a", false}, {"d", true}}},
        {"the last name again", {{"a", true}, {"b", true}, {"b", false}}},
        {"out of order, then repeats", {{"b", true}, {"a", true}, {"b", false}, {"a", false}, {"c", true}}},
        {"an aborted name may come again", {{"a", true}, {"b", true}, {"-", true}, {"b", true}, {"b", false}}},
        {"aborted after the order broke", {{"b", true}, {"a", true}, {"-", true}, {"a", true}, {"b", false}}},
        {"a prefix sorts first", {{"ab", true}, {"a", true}, {"ab", false}, {"abc", true}}},
    };
    for (const auto& c : cases) {
        MemOutput out;
        auto w = ZipWriter::new_seekable(out);
        std::size_t expected = 0;
        for (const auto& step : c.steps) {
            if (std::string_view(step.name) == "-") {
                ASSERT_TRUE(w.abort_file().ok()) << c.what;
                // Cannot go below zero, since in the table each "-" follows a start that was
                // accepted.
                --expected;
                continue;
            }
            auto started = w.start_file(step.name, stored_options());
            EXPECT_EQ(started.ok(), step.ok) << c.what << ": " << step.name;
            if (started.ok()) ++expected;
        }
        ASSERT_TRUE(w.finish().ok()) << c.what;
        auto a = ZipArchive::open(out.bytes);
        ASSERT_TRUE(a.ok()) << c.what << ": " << a.error().to_string();
        EXPECT_EQ(a->len(), expected) << c.what;
    }
}

TEST(ZipWriter, StateErrors) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    std::uint8_t byte = 1;
    auto r = w.write(std::span<const std::uint8_t>(&byte, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No file has been started");
    EXPECT_EQ(w.abort_file().error().kind, ZipError::Kind::FileNotFound);
    // The end record stores the comment length in 16 bits, so this one is 7 bytes over the limit.
    // The call reports an error but still leaves a comment set, cut to 65535 bytes, as the size
    // check after reopening shows.
    Bytes long_comment(65535 + 7, 'c');
    auto c = w.set_raw_comment(long_comment);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, IoKind::InvalidData);
    EXPECT_EQ(c.error().message, "Unexpected data comment - 7 bytes too long");
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->comment().size(), 65535u);
    auto after = w.write(std::span<const std::uint8_t>(&byte, 1));
    EXPECT_EQ(after.error().kind, IoKind::BrokenPipe);
    EXPECT_EQ(after.error().message, "write(): ZipWriter was already closed");
    EXPECT_EQ(w.start_file("x", stored_options()).error().to_string(), "i/o error: ZipWriter was already closed");
    EXPECT_EQ(w.finish().error().to_string(), "i/o error: ZipWriter was already closed");
    FileOptions big_comment = stored_options();
    // One byte over the limit as well, but an entry comment is refused by start_file and not
    // shortened.
    big_comment.comment = Bytes(65536, 'x');
    MemOutput out2;
    auto w2 = ZipWriter::new_seekable(out2);
    EXPECT_EQ(w2.start_file("x", big_comment).error().to_string(),
              "invalid Zip archive: File comment must be less than 64KiB");
}

// abort_file has to move the output back to where the dropped entry began, so that the next local
// header lands there. MemOutput does not shrink: 38 bytes of "keep" plus 34 + 1000 of "drop" leave
// 1072 bytes in the buffer, and the archive written over them must still open.
TEST(ZipWriter, AbortFileRewindsOutput) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    put(w, "keep", to_bytes("kept"), stored_options());
    const std::uint64_t before = out.position();
    put(w, "drop", pattern(1000), stored_options());
    ASSERT_TRUE(w.abort_file().ok());
    EXPECT_EQ(out.position(), before);
    put(w, "next", to_bytes("next"), stored_options());
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_EQ(a->len(), 2u);
    EXPECT_EQ(read_back(out.bytes, 1), to_bytes("next"));
}

// The writer goes out of scope without finish and must not write a central directory, so the
// leftover bytes cannot pass for a complete archive.
TEST(ZipWriter, ReleasedUnfinishedWritesNothingMore) {
    MemOutput out;
    {
        auto w = ZipWriter::new_seekable(out);
        put(w, "a", to_bytes("data"), stored_options());
    }
    EXPECT_EQ(out.bytes.size(), 30u + 1u + 4u);  // the local header and data only
    EXPECT_FALSE(ZipArchive::open(out.bytes).ok());
}

TEST(ZipWriter, CommentsPermissionsAndExtraFields) {
    MemOutput out;
    auto w = ZipWriter::new_seekable(out);
    FileOptions o = stored_options();
    o.with_file_comment("entry comment");
    // Plain permission bits get the regular-file type added, so 0755 reads back as 0100755. The
    // directory below passes its own type bits in 040755.
    o.permissions = 0755;
    ASSERT_TRUE(o.add_extra_field(0xCAFE, to_bytes("both"), false).ok());
    // The last argument makes the field central-only, which leaves it out of the local header.
    ASSERT_TRUE(o.add_extra_field(0xBEEF, to_bytes("central"), true).ok());
    put(w, "x", to_bytes("x"), o);
    FileOptions dir = stored_options();
    dir.permissions = 040755;
    put(w, "d/", {}, dir);
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(out.bytes);
    ASSERT_TRUE(a.ok());
    const auto& d = a->metadata().entry(0)->data();
    EXPECT_EQ(d.file_comment, "entry comment");
    EXPECT_EQ(a->metadata().entry(0)->unix_mode(), std::optional<std::uint32_t>(0100755));
    ASSERT_EQ(d.extra_fields.size(), 2u);
    // The local header carries only the field that is not central-only.
    EXPECT_EQ(u16(out.bytes, 28), 4u + 4u);
    EXPECT_EQ(u16(out.bytes, 4), 10);
    EXPECT_EQ(u16(out.bytes, a->metadata().entry(1)->data().central_header_start + 6), 20);  // directory
    FileOptions huge = stored_options();
    // Extra fields share a 16-bit total length. The first takes 4 + 65531 = 65535 bytes and fills
    // it exactly, so even a one-byte field, 5 bytes with its header, no longer fits.
    EXPECT_TRUE(huge.add_extra_field(1, Bytes(65531, 0), false).ok());
    EXPECT_EQ(huge.add_extra_field(2, Bytes(1, 0), false).error().to_string(),
              "invalid Zip archive: Extra data field would be longer than allowed");
}

// Copies entries in their stored form, with no password and no second round of compression or
// encryption. The AES copy must still open with its old password.
TEST(ZipWriter, RawCopyOfAesEntry) {
    MemOutput src;
    auto w = ZipWriter::new_seekable(src);
    Bytes data = pattern(3000);
    FileOptions o;
    o.with_aes_encryption(3, pw("pw"));
    put(w, "secret.md", data, o);
    put(w, "plain.md", data, FileOptions());
    ASSERT_TRUE(w.finish().ok());
    auto a = ZipArchive::open(src.bytes);
    ASSERT_TRUE(a.ok());
    MemOutput dst;
    auto c = ZipWriter::new_seekable(dst);
    for (std::size_t i = 0; i < 2; ++i) {
        auto f = a->by_index_raw(i);
        ASSERT_TRUE(f.ok());
        auto r = c.raw_copy_file(f.value());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    ASSERT_TRUE(c.finish().ok());
    auto b = ZipArchive::open(dst.bytes);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& s = a->metadata().entry(i)->data();
        const auto& d = b->metadata().entry(i)->data();
        EXPECT_EQ(d.compressed_size, s.compressed_size);
        EXPECT_EQ(d.crc32, s.crc32);
        auto rs = a->by_index_raw(i);
        auto rd = b->by_index_raw(i);
        EXPECT_EQ(read_all(rs.value()).value(), read_all(rd.value()).value());
        // Guards against the writer adding an AES field of its own beside the one carried over
        // from the source. The plain entry must have none.
        std::size_t aes_fields = 0;
        for (const auto& f : d.extra_fields) aes_fields += std::holds_alternative<aw::zip::AesExtraField>(f);
        EXPECT_EQ(aes_fields, i == 0 ? 1u : 0u);
    }
    // One AES field in the local header too.
    const std::uint16_t local_extra = u16(dst.bytes, 28);
    // 4 bytes of id and length plus 7 of content: vendor version 2, vendor id 2, strength 1,
    // method 2. A second AES field would make it 22.
    EXPECT_EQ(local_extra, 11u);
    EXPECT_EQ(read_back(dst.bytes, 0, "pw"), data);
    EXPECT_EQ(read_back(dst.bytes, 1), data);
}

// Independent readers catch an error that ZipWriter and ZipArchive might share. The three archives
// cover seekable, streamed and AES output, with a deflated and a stored entry in each.
TEST(ZipWriter, InteropPythonAnd7zz) {
    awtest::TempDir dir;
    MemOutput plain;
    {
        auto w = ZipWriter::new_seekable(plain);
        put(w, "doc.md", to_bytes("# Title\n\nBody text.\n"), FileOptions());
        put(w, "media/image.bin", pattern(70000), stored_options());
        put(w, "caf\xC3\xA9.md", to_bytes("accent"), FileOptions());
        ASSERT_TRUE(w.finish().ok());
    }
    aw::VectorWriter streamed;
    {
        auto w = ZipWriter::new_stream(streamed);
        put(w, "doc.md", pattern(40000), FileOptions());
        put(w, "s.bin", pattern(100), stored_options());
        ASSERT_TRUE(w.finish().ok());
    }
    MemOutput aes;
    {
        auto w = ZipWriter::new_seekable(aes);
        FileOptions o;
        o.with_aes_encryption(3, pw("p4ss"));
        put(w, "doc.md", pattern(40000), o);
        FileOptions s = stored_options();
        s.with_aes_encryption(1, pw("p4ss"));
        put(w, "tiny.txt", to_bytes("tiny"), s);
        ASSERT_TRUE(w.finish().ok());
    }
    awtest::write_file(dir.file("plain.zip"), plain.bytes);
    awtest::write_file(dir.file("streamed.zip"), streamed.bytes);
    awtest::write_file(dir.file("aes.zip"), aes.bytes);
    // testzip checks the CRCs and returns the first bad name, or None. A failed assert ends Python
    // with a non-zero status, which run_python turns into false. aes.zip is left out because
    // zipfile cannot decrypt AES.
    EXPECT_TRUE(run_python(dir.path(), R"(
import zipfile, sys
for name in ('plain.zip', 'streamed.zip'):
    with zipfile.ZipFile(name) as z:
        if z.testzip() is not None:
            sys.exit(1)
with zipfile.ZipFile('plain.zip') as z:
    assert z.read('doc.md') == b'# Title\n\nBody text.\n'
    assert 'caf\u00e9.md' in z.namelist()
)"));
    // On a machine without 7zz these checks are skipped and the test can still pass. The wrong
    // password must give a non-zero exit.
    if (awtest::have_program("7zz")) {
        EXPECT_EQ(awtest::run_shell("7zz t plain.zip", dir.path()), 0);
        EXPECT_EQ(awtest::run_shell("7zz t streamed.zip", dir.path()), 0);
        EXPECT_EQ(awtest::run_shell("7zz t -pp4ss aes.zip", dir.path()), 0);
        EXPECT_NE(awtest::run_shell("7zz t -pwrong aes.zip", dir.path()), 0);
    }
}

// large_file asks for the ZIP64 form up front, because the header is written before the final size
// is known. With 1000 bytes the test can check that layout without producing 4 GiB.
TEST(ZipWriter, LargeFileEntriesCarryZip64Fields) {
    for (bool seekable : {true, false}) {
        MemOutput out;
        auto w = seekable ? ZipWriter::new_seekable(out) : ZipWriter::new_stream(out);
        FileOptions o = stored_options();
        o.large_file = true;
        Bytes data = pattern(1000);
        put(w, "big.bin", data, o);
        ASSERT_TRUE(w.finish().ok());
        const Bytes& b = out.bytes;
        EXPECT_EQ(u16(b, 4), 45) << seekable;  // version needed for ZIP64
        std::uint16_t name_len = u16(b, 26);
        std::uint16_t extra_len = u16(b, 28);
        ASSERT_GE(extra_len, 20) << seekable;
        EXPECT_EQ(u16(b, 30 + name_len), 0x0001) << seekable;  // the ZIP64 field comes first
        if (seekable) {
            // Sizes 0xFFFFFFFF in the header, the real ones patched into the ZIP64 field.
            EXPECT_EQ(u32(b, 18), 0xFFFFFFFFu);
            EXPECT_EQ(u32(b, 22), 0xFFFFFFFFu);
            // Skips the field's id and length. The uncompressed size comes first and the
            // compressed size 8 bytes later; both are 1000 for a stored entry.
            EXPECT_EQ(awtest::get_u64(b, 30 + name_len + 4), data.size());
            EXPECT_EQ(awtest::get_u64(b, 30 + name_len + 12), data.size());
        } else {
            EXPECT_NE(u16(b, 6) & 0x0008, 0);  // data descriptor with 8-byte sizes
            // The descriptor follows the header, name, extra fields and data. Its signature and
            // CRC take 4 bytes each, so the 8-byte sizes lie at 8 and 16, against 8 and 12 in the
            // short form.
            std::size_t dd = 30 + name_len + extra_len + data.size();
            EXPECT_EQ(u32(b, dd), 0x08074b50u);
            EXPECT_EQ(awtest::get_u64(b, dd + 8), data.size());
            EXPECT_EQ(awtest::get_u64(b, dd + 16), data.size());
        }
        auto a = ZipArchive::open(b);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        EXPECT_TRUE(a->metadata().entry(0)->data().large_file) << seekable;
        EXPECT_EQ(read_back(b, 0), data) << seekable;
    }
}
