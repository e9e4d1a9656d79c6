// Archives written by the 7z writer, read back by our reader and checked by 7zz (test, extract,
// list), for every content-method chain the writer supports; when the header is packed or encrypted;
// and how the writer fails.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/bytes.hpp"
#include "sevenz/read/header.hpp"
#include "sevenz/write/writer.hpp"
#include "writer_test_util.hpp"

namespace {

using namespace writer_test;
using sz::EncoderConfiguration;

// One planned entry, used both to write the archive and to state what must come back. The data
// field has three useful states: no value pushes a null source, an empty Bytes pushes a source
// that yields nothing, and anything else is real content.
struct EntryPlan {
    std::string name;
    bool directory = false;
    std::optional<Bytes> data;  // no value: pushed without a source
    std::optional<std::uint64_t> mtime, ctime, atime;
    std::optional<std::uint32_t> attributes;
};

// Entries add or subtract a few units from this value, so a time stored against the wrong entry or
// in the wrong field shows up as a mismatch.
constexpr std::uint64_t kSomeTime = 0x01DA000000000000ull;  // a FILETIME in 2023

// The mix matters more than the contents: a directory, an entry with an empty source, one with no
// source, non-ASCII path parts, and optional times and attributes set on some entries but not on
// others, so that partly defined properties are written too.
std::vector<EntryPlan> standard_entries() {
    return {
        {"docs", true, std::nullopt, kSomeTime, std::nullopt, std::nullopt, 0x10},
        {"docs/readme.md", false, sample_bytes(5000, 1, true), kSomeTime + 1, kSomeTime - 1, std::nullopt, 0x20},
        {"empty.txt", false, Bytes{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"nodata.txt", false, std::nullopt, kSomeTime + 2, std::nullopt, std::nullopt, std::nullopt},
        {"media/pic.bin", false, sample_bytes(70000, 2), std::nullopt, std::nullopt, kSomeTime + 3, std::nullopt},
        {"\xE5\x90\x8D\xE5\x89\x8D/\xF0\x9F\x98\x80.txt", false, sample_bytes(300, 3, true), kSomeTime + 4,
         std::nullopt, std::nullopt, std::nullopt},
        {"big.txt", false, sample_bytes(200000, 4, true), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
}

// Carries over the metadata alone. The data is handed to the writer separately as a source, so
// sizes and CRCs have to come from the writer.
sz::ArchiveEntry to_entry(const EntryPlan& s) {
    sz::ArchiveEntry e = entry_named(s.name, s.directory);
    e.modified_time = s.mtime;
    e.creation_time = s.ctime;
    e.access_time = s.atime;
    e.attributes = s.attributes;
    return e;
}

// The archive bytes together with the entries push_archive_entry returned, in push order, so that
// stored[i] belongs to plan i.
struct Written {
    Bytes archive;
    std::vector<sz::ArchiveEntry> stored;
};

// Writes the entries with the given methods (none: the writer's default) and header setting.
aw::Result<Written, sz::Error> write_archive(const std::vector<EntryPlan>& entries,
                                             std::vector<EncoderConfiguration> methods, bool encrypt_header) {
    // The archive is collected in this object, which is declared before the writer that is created
    // on it and read once the writer has finished.
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods(std::move(methods));
    w.set_encrypt_header(encrypt_header);
    Written result;
    for (const EntryPlan& s : entries) {
        BytesReader source(s.data.value_or(Bytes{}), 3000);  // pieces that do not line up with 4096
        // The null pointer, not an empty reader, is what marks an entry without data. The reader
        // lives for one iteration, so its bytes have to be consumed within this call. An error
        // leaves the function at once with no archive.
        AW_TRY_ASSIGN(sz::ArchiveEntry stored, w.push_archive_entry(to_entry(s), s.data ? &source : nullptr));
        result.stored.push_back(std::move(stored));
    }
    // Finishing gives up the writer and still sends the header to the output, so the bytes may be
    // moved out only after this step.
    AW_TRY(std::move(w).finish());
    result.archive = std::move(out.bytes);
    return result;
}

// Tells a plain header (0x01) from a packed or encrypted one (0x17). The 64-bit offset sits at
// byte 12, after 6 signature bytes, 2 version bytes and a 4-byte CRC, and counts from the end of
// the 32-byte signature header. The archive must hold at least 20 bytes; an offset past its end
// makes at() throw.
std::uint8_t next_header_first_byte(const Bytes& archive) {
    const std::uint64_t offset = aw::load_u64le(archive.data() + 12);
    return archive.at(32 + offset);
}

// Compares three lists position by position: what was read, what was planned and what the writer
// reported. The caller must supply one stored entry per plan, since that list is indexed without a
// size check of its own. A failed ASSERT leaves this helper, not the calling test.
void expect_same_entries(const std::vector<ReadBackEntry>& got, const std::vector<EntryPlan>& plans,
                         const std::vector<sz::ArchiveEntry>& stored) {
    ASSERT_EQ(got.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(plans[i].name);
        const sz::ArchiveEntry& g = got[i].entry;
        const sz::ArchiveEntry& s = stored[i];
        EXPECT_EQ(g.name, plans[i].name);
        // A file pushed with an empty source still counts as having a stream, so empty.txt expects
        // true while nodata.txt and the directories expect false.
        EXPECT_EQ(g.has_stream, plans[i].data.has_value() && !plans[i].directory);
        EXPECT_EQ(g.has_stream, s.has_stream);
        EXPECT_EQ(g.is_directory, plans[i].directory);
        EXPECT_FALSE(g.is_anti_item);
        EXPECT_EQ(g.size, s.size);
        EXPECT_EQ(g.crc, s.crc);
        EXPECT_EQ(g.modified_time, plans[i].mtime);
        EXPECT_EQ(g.creation_time, plans[i].ctime);
        EXPECT_EQ(g.access_time, plans[i].atime);
        EXPECT_EQ(g.attributes, plans[i].attributes);
        if (g.has_stream) {
            EXPECT_EQ(g.compressed_size, s.compressed_size);
        }
        // A missing source and an empty one both read back as no bytes; has_stream above is what
        // tells them apart.
        EXPECT_EQ(got[i].data, plans[i].directory ? Bytes{} : plans[i].data.value_or(Bytes{}));
    }
}

// 7zz must test the archive, and extract exactly these entries.
void check_with_7zz(const Bytes& archive, const std::vector<EntryPlan>& entries, const std::string& password) {
    // The skip returns from this helper and marks the test as skipped, while the caller carries on
    // with its remaining checks.
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    awtest::TempDir dir;
    const std::string path = dir.file("a.7z");
    awtest::write_file(path, archive);
    EXPECT_EQ(run_7zz("t", path, password), 0);
    // This is an ASSERT, unlike the test run before it, because without extracted files the loop
    // below would have nothing to compare.
    ASSERT_EQ(run_7zz("x", path, password, "-y -o" + shell_quote(dir.file("out"))), 0);
    for (const EntryPlan& s : entries) {
        SCOPED_TRACE(s.name);
        const std::string p = dir.file("out/" + s.name);
        ASSERT_TRUE(std::filesystem::exists(awtest::native_path(p)));
        if (s.directory) {
            EXPECT_TRUE(std::filesystem::is_directory(awtest::native_path(p)));
        } else {
            // An entry pushed without a source must still be extracted, as a file of zero length.
            EXPECT_EQ(awtest::read_file(p), s.data.value_or(Bytes{}));
        }
    }
}

// The password doubles as the sign that AES is in the chain: the test derives its expectations
// from whether it is empty. A new row with AES must therefore set it, and a row without AES must
// leave it empty.
struct MethodCase {
    const char* what;
    std::vector<EncoderConfiguration> methods;
    std::string password;
    bool encrypt_header;
};

// Rows without AES also ask for header encryption, where the setting must have no effect. The AES
// rows share a password with non-ASCII characters, so its conversion is tested both by the reader
// here and through the 7zz command line.
std::vector<MethodCase> method_cases() {
    const std::string pw = "p\xC3\xA4ss \xF0\x9F\x94\x91";
    const EncoderConfiguration aes = EncoderConfiguration::aes(sz::AesEncoderOptions::create(sz::Password::from_text(pw)));
    const EncoderConfiguration copy = EncoderConfiguration::of(sz::methods::COPY);
    return {
        {"COPY", {copy}, "", true},
        {"LZMA", {EncoderConfiguration::of(sz::methods::LZMA)}, "", true},
        {"default LZMA2", {}, "", true},
        {"AES + COPY, header encrypted", {aes, copy}, pw, true},
        {"AES + COPY, header not encrypted", {aes, copy}, pw, false},
        {"AES + LZMA2, header encrypted", {aes, EncoderConfiguration::of(sz::methods::LZMA2)}, pw, true},
        {"LZMA2 + BCJ_X86", {EncoderConfiguration::of(sz::methods::LZMA2), EncoderConfiguration::of(sz::methods::BCJ_X86)},
         "", true},
        {"LZMA + DELTA 2", {EncoderConfiguration::of(sz::methods::LZMA), EncoderConfiguration::delta(*sz::DeltaOptions::create(2))},
         "", true},
    };
}

// Each chain is written once, and that one archive is then read back, given to 7zz and opened
// without the right password. An ASSERT failing directly in the loop ends the test, so later
// chains are not tried.
TEST(WriterRoundTrip, EveryChainReadsBackHereAndIn7zz) {
    const std::vector<EntryPlan> entries = standard_entries();
    for (const MethodCase& c : method_cases()) {
        SCOPED_TRACE(c.what);
        auto written = write_archive(entries, c.methods, c.encrypt_header);
        ASSERT_TRUE(written.ok()) << written.error().to_string();
        auto back = read_back(written->archive, c.password);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        expect_same_entries(*back, entries, written->stored);
        check_with_7zz(written->archive, entries, c.password);

        const bool aes = !c.password.empty();
        // Both conditions are needed: AES without the setting leaves the header readable, and the
        // setting without AES does nothing.
        const bool header_hidden = aes && c.encrypt_header;
        // The other cases make no claim about the first byte, because an unencrypted header may be
        // packed or plain depending on how much space that saves.
        if (header_hidden) {
            EXPECT_EQ(next_header_first_byte(written->archive), 0x17);
        }
        // Without the password an encrypted header cannot even be listed, here or by 7zz.
        auto no_password = read_back(written->archive, "");
        if (header_hidden) {
            ASSERT_FALSE(no_password.ok());
            EXPECT_EQ(no_password.error().kind, sz::Error::Kind::PasswordRequired);
        } else {
            // With AES and an open header, reading the contents would still need the password, so
            // this checks just that the archive opens and can be listed.
            EXPECT_TRUE(sz::ArchiveReader::open(written->archive, {}, aw::limits::kMaxWorkLimit).ok());
        }
        if (aes && awtest::have_program("7zz")) {
            awtest::TempDir dir;
            awtest::write_file(dir.file("a.7z"), written->archive);
            // A wrong password must break listing exactly when the header is encrypted. With AES
            // and an open header, 7zz returns 0, the left side is false and so is header_hidden.
            // The test command below has to fail in both cases because it decrypts the contents.
            EXPECT_EQ(run_7zz("l", dir.file("a.7z"), "wrong") != 0, header_hidden);
            EXPECT_NE(run_7zz("t", dir.file("a.7z"), "wrong"), 0);
        }
    }
}

TEST(WriterRoundTrip, HeaderIsPackedOnlyWhenItPays) {
    // A single short entry: LZMA cannot save 20 bytes on its header, which is stored plain.
    {
        MemoryOutput out;
        auto w = sz::ArchiveWriter::create(out);
        w.set_content_methods({EncoderConfiguration::of(sz::methods::COPY)});
        BytesReader source(Bytes{'h', 'i'});
        ASSERT_TRUE(w.push_archive_entry(entry_named("a"), &source).ok());
        // Taken after the push, so that it includes the entry, and before finish, which gives up
        // the writer.
        const sz::HeaderBuffer plain = w.plain_header();
        ASSERT_TRUE(std::move(w).finish().ok());
        // Guards the next line, where stepping back from the end by more than the archive's length
        // would be undefined.
        ASSERT_GE(out.bytes.size(), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.bytes.end() - static_cast<std::ptrdiff_t>(plain.size())));
    }
    // Hundreds of similar names: the packed header is far smaller and is used.
    std::vector<EntryPlan> many;
    // Even numbers become directories and odd ones files with an empty source. The numbers 1000 to
    // 1299 keep all names the same length and nearly identical, which LZMA shortens well, and no
    // entry adds packed bytes.
    for (int i = 0; i < 300; ++i)
        many.push_back({"some/long/directory/name/entry_" + std::to_string(1000 + i), i % 2 == 0,
                        i % 2 ? std::optional<Bytes>(Bytes{}) : std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt});
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({EncoderConfiguration::of(sz::methods::COPY)});
    for (const EntryPlan& s : many) {
        BytesReader source(s.data.value_or(Bytes{}));
        ASSERT_TRUE(w.push_archive_entry(to_entry(s), s.data ? &source : nullptr).ok());
    }
    // Copied out now because the writer cannot be asked once it has finished.
    const std::vector<sz::ArchiveEntry> stored = w.files();
    const std::size_t plain_size = w.plain_header().size();
    ASSERT_TRUE(std::move(w).finish().ok());
    ASSERT_EQ(next_header_first_byte(out.bytes), 0x17);
    // The packed stream sits right after the (empty) entries' streams, before the header.
    const std::uint64_t packed_size = aw::load_u64le(out.bytes.data() + 12);
    // The next-header offset serves as the packed header's length here: the entries contribute no
    // bytes, so the packed area holds nothing else. The 20 is the saving a packed header has to
    // exceed.
    EXPECT_GT(plain_size, packed_size + 20);
    auto back = read_back(out.bytes, "");
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    expect_same_entries(*back, many, stored);
    check_with_7zz(out.bytes, many, "");
}

// The 20-byte rule at its edge: headers whose LZMA form is exactly 20 bytes shorter stay plain, those
// 21 bytes shorter are packed. Candidates are searched among lists of empty files and directories of varying shape.
TEST(WriterRoundTrip, PackedHeaderMustSaveMoreThan20Bytes) {
    // Compresses a plain header on its own with LZMA, to predict the size the writer will weigh
    // up. It uses EXPECT because ASSERT returns without a value, which a lambda that returns a
    // size cannot do.
    auto lzma_size = [](const sz::HeaderBuffer& plain) {
        auto out = std::make_unique<aw::VectorWriter>();
        // Ownership moves into the encoder on the next line, so this raw pointer stays usable only
        // while enc is alive, which covers the read in the return statement.
        aw::VectorWriter* bytes = out.get();
        auto enc = sz::add_encoder(std::move(out), EncoderConfiguration::of(sz::methods::LZMA));
        EXPECT_TRUE(enc.ok());
        EXPECT_TRUE(aw::write_all(**enc, {plain.data(), plain.size()}).ok());
        // The empty write ends the stream. The length is read after it, since an encoder may hold
        // back output until then.
        EXPECT_TRUE((*enc)->write({}).ok());
        return bytes->bytes.size();
    };
    std::map<std::size_t, bool> seen;  // saving (20 or 21) -> checked
    // Both loops stop as soon as a saving of 20 and one of 21 have been found. The entry count and
    // the prefix length vary the header's size and how well it compresses.
    for (int n = 1; n <= 60 && seen.size() < 2; ++n) {
        for (int k = 0; k <= 16 && seen.size() < 2; ++k) {
            MemoryOutput out;
            auto w = sz::ArchiveWriter::create(out);
            // The multiplier makes the digits differ from name to name, so sizes shift in small
            // steps. With k = 2 and i = 3 the entry is "xx/23757", a file because 3 is divisible
            // by 3; indexes not divisible by 3 give directories.
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(w.push_archive_entry(entry_named(std::string(k, 'x') + "/" + std::to_string(i * 7919), i % 3 != 0),
                                                 nullptr)
                                .ok());
            const sz::HeaderBuffer plain = w.plain_header();
            const std::size_t packed = lzma_size(plain);
            // Written as sums because the sizes are unsigned: plain minus packed would wrap around
            // for a short header that LZMA makes longer.
            if (plain.size() != packed + 20 && plain.size() != packed + 21) continue;
            const std::size_t saving = plain.size() - packed;
            // One header per saving is enough. A writer that is not needed is dropped here without
            // being finished.
            if (seen.count(saving)) continue;
            seen[saving] = true;
            SCOPED_TRACE("saving " + std::to_string(saving));
            ASSERT_TRUE(std::move(w).finish().ok());
            // For example, a 150-byte header that packs to 130 saves 20 and stays plain (0x01),
            // while one that packs to 129 saves 21 and is packed (0x17).
            EXPECT_EQ(next_header_first_byte(out.bytes), saving == 20 ? 0x01 : 0x17);
            EXPECT_TRUE(read_back(out.bytes, "").ok());
        }
    }
    // Without this check the test would pass even if the search had found nothing. If a change to
    // the encoder shifts the sizes, the search ranges may need widening.
    EXPECT_EQ(seen.size(), 2u) << "no header found at the edge of the rule";
}

TEST(WriterRoundTrip, HeaderEncryptionNeedsAesAmongTheMethods) {
    const sz::AesEncoderOptions aes = fixed_aes_options("pw");
    const std::vector<EntryPlan> entries = standard_entries();
    // Without AES the switch changes nothing, byte for byte.
    for (const auto& methods : {std::vector<EncoderConfiguration>{EncoderConfiguration::of(sz::methods::COPY)},
                                std::vector<EncoderConfiguration>{}}) {
        auto on = write_archive(entries, methods, true);
        auto off = write_archive(entries, methods, false);
        ASSERT_TRUE(on.ok() && off.ok());
        // Comparing whole archives also requires the writer to give the same output for the same
        // input.
        EXPECT_EQ(on->archive, off->archive);
    }
    // With AES but the switch off, an empty archive is the plain 44-byte one.
    auto plain_empty = write_archive({}, {EncoderConfiguration::of(sz::methods::COPY)}, true);
    auto aes_empty_open = write_archive({}, {EncoderConfiguration::aes(aes), EncoderConfiguration::of(sz::methods::COPY)}, false);
    ASSERT_TRUE(plain_empty.ok() && aes_empty_open.ok());
    // That is the 32-byte signature header followed by a 12-byte header.
    EXPECT_EQ(plain_empty->archive.size(), 44u);
    EXPECT_EQ(aes_empty_open->archive, plain_empty->archive);
    // With the switch on, even an empty archive's header is packed and encrypted.
    auto aes_empty = write_archive({}, {EncoderConfiguration::aes(aes), EncoderConfiguration::of(sz::methods::COPY)}, true);
    ASSERT_TRUE(aes_empty.ok());
    // A 12-byte header could not save more than 20 bytes, so this shows that encryption takes
    // place regardless of the size rule.
    EXPECT_EQ(next_header_first_byte(aes_empty->archive), 0x17);
    auto back = read_back(aes_empty->archive, "pw");
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(back->empty());
    auto no_password = read_back(aes_empty->archive, "");
    ASSERT_FALSE(no_password.ok());
    EXPECT_EQ(no_password.error().kind, sz::Error::Kind::PasswordRequired);
    // With no entries to look for, this comes down to 7zz testing and extracting the archive
    // without an error.
    check_with_7zz(aes_empty->archive, {}, "pw");
}

// The encrypted header's block: AES256_SHA256 then LZMA, bind pair (1, 0), unpack sizes [LZMA output
// length, plain header length], with the content's salt and IV.
TEST(WriterRoundTrip, EncryptedHeaderBlockLayout) {
    const sz::AesEncoderOptions aes = fixed_aes_options("pw");
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({EncoderConfiguration::aes(aes), EncoderConfiguration::of(sz::methods::COPY)});
    // AES works in 16-byte blocks, so these 50 bytes take up 64 in the packed area. The pack
    // position expected below rests on that.
    BytesReader source(sample_bytes(50, 9));
    ASSERT_TRUE(w.push_archive_entry(entry_named("x"), &source).ok());
    const std::size_t plain_size = w.plain_header().size();
    ASSERT_TRUE(std::move(w).finish().ok());

    const std::uint64_t header_offset = aw::load_u64le(out.bytes.data() + 12);
    const std::uint64_t header_size = aw::load_u64le(out.bytes.data() + 20);
    // The header must reach the very end of the archive, which is why the slice below can run to
    // end().
    ASSERT_EQ(32 + header_offset + header_size, out.bytes.size());
    const Bytes header(out.bytes.begin() + static_cast<std::ptrdiff_t>(32 + header_offset), out.bytes.end());
    sz::Archive scratch;
    aw::ByteCursor cur(header);
    // This byte has to be consumed first, because read_streams_info starts with what follows it.
    ASSERT_EQ(cur.u8(), std::optional<std::uint8_t>(0x17));
    auto parsed = sz::read_streams_info(cur, scratch, header.size());
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_TRUE(cur.at_end());
    // The packed header follows the entry's 64-byte packed stream.
    EXPECT_EQ(scratch.pack_position, 64u);
    ASSERT_EQ(scratch.pack_sizes.size(), 1u);
    // The packed header ends exactly where the next header begins, with no gap between them.
    EXPECT_EQ(scratch.pack_position + scratch.pack_sizes[0], header_offset);
    EXPECT_EQ(scratch.pack_sizes[0] % 16, 0u);
    ASSERT_EQ(scratch.blocks.size(), 1u);
    const sz::Block& b = scratch.blocks[0];
    ASSERT_EQ(b.coders.size(), 2u);
    EXPECT_TRUE(sz::method_is(b.coders[0].encoder_method_id(), sz::methods::AES256_SHA256));
    const auto props = aes.properties();
    EXPECT_EQ(b.coders[0].properties, Bytes(props.begin(), props.end()));
    EXPECT_TRUE(sz::method_is(b.coders[1].encoder_method_id(), sz::methods::LZMA));
    // The extra parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_EQ(b.coders[1].properties, (Bytes{0x5D, 0x00, 0x00, 0x80, 0x00}));
    ASSERT_EQ(b.bind_pairs.size(), 1u);
    // Input 1 belongs to the LZMA coder and output 0 to the AES coder, so when reading, the
    // decrypted bytes are what LZMA unpacks.
    EXPECT_EQ(b.bind_pairs[0].in_index, 1u);
    EXPECT_EQ(b.bind_pairs[0].out_index, 0u);
    ASSERT_EQ(b.unpack_sizes.size(), 2u);
    // Rounds up to whole blocks: an LZMA output of 130 bytes gives 145 / 16 = 9, so 144 packed
    // bytes.
    EXPECT_EQ((b.unpack_sizes[0] + 15) / 16 * 16, scratch.pack_sizes[0]);  // LZMA output, padded by AES
    EXPECT_EQ(b.unpack_sizes[1], plain_size);
}

// A source that reports Interrupted before every piece and remembers the largest buffer it was given.
class InterruptingReader final : public aw::Reader {
public:
    explicit InterruptingReader(Bytes data) : inner_(std::move(data)) {}
    aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override {
        // Recorded before the interruption is decided, so calls that deliver nothing count as
        // well.
        largest = std::max(largest, buf.size());
        // Flipped before it is tested, so the first call is interrupted, the second delivers data,
        // and so on in turn.
        interrupt_ = !interrupt_;
        if (interrupt_) return aw::err(aw::IoError::interrupted());
        return inner_.read(buf);
    }
    std::size_t largest = 0;

private:
    BytesReader inner_;
    bool interrupt_ = false;
};

TEST(WriterRoundTrip, SourceIsReadInPiecesAndInterruptionsAreRetried) {
    const Bytes data = sample_bytes(20000, 12);
    MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({EncoderConfiguration::of(sz::methods::COPY)});
    InterruptingReader source(data);
    auto stored = w.push_archive_entry(entry_named("d"), &source);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    // Equality fixes the piece size in both directions: a writer that asks for larger or smaller
    // pieces fails here.
    EXPECT_EQ(source.largest, sz::kEntryPieceSize);
    // The size must count just the delivered bytes, so a retry may neither drop a piece nor count
    // one twice.
    EXPECT_EQ(stored->size, data.size());
    ASSERT_TRUE(std::move(w).finish().ok());
    auto back = read_back(out.bytes, "");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->at(0).data, data);
}

// Each row makes the second push fail in its own way. The test then checks the exact error text
// and that the writer's lists look as they did before that push.
TEST(WriterRoundTrip, FailuresWhileWriting) {
    const aw::IoError gone(aw::IoKind::Other, "disk gone");
    const Bytes data = sample_bytes(5000, 13);
    const struct {
        const char* what;
        std::vector<EncoderConfiguration> methods;
        std::optional<std::uint64_t> output_room;  // bytes the output accepts
        bool source_fails;
        std::string expected;  // the error's text form
    } cases[] = {
        {"source fails", {EncoderConfiguration::of(sz::methods::COPY)}, std::nullopt, true,
         "Io(Custom { kind: Other, error: \"disk gone\" }, \"Encode entry:bad.bin\")"},
        {"source fails behind LZMA", {EncoderConfiguration::of(sz::methods::LZMA)}, std::nullopt, true,
         "Io(Custom { kind: Other, error: \"disk gone\" }, \"Encode entry:bad.bin\")"},
        {"output fills up", {EncoderConfiguration::of(sz::methods::COPY)}, 1000, false,
         "Io(Custom { kind: Other, error: \"test output full\" }, \"Encode entry:bad.bin\")"},
        {"output fills up while finishing AES", {EncoderConfiguration::aes(fixed_aes_options("pw")),
                                                 EncoderConfiguration::of(sz::methods::COPY)},
         4992, false, "Io(Custom { kind: Other, error: \"test output full\" }, \"Encode entry:bad.bin\")"},
        {"no encoder for the method", {EncoderConfiguration::of(sz::methods::PPMD)}, std::nullopt, false,
         "UnsupportedCompressionMethod(\"PPMD\")"},
        {"AES without a password", {EncoderConfiguration::aes(fixed_aes_options(""))}, std::nullopt, false,
         "PasswordRequired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With AES, 5000 bytes make 312 full blocks, or 4992 bytes, and the 8 left over are padded
        // into one more. Room for 4992 therefore runs out on that last block, which is written
        // when the encoder finishes.
        MemoryOutput out = c.output_room ? MemoryOutput(*c.output_room) : MemoryOutput();
        auto w = sz::ArchiveWriter::create(out);
        w.set_content_methods(c.methods);
        // This push succeeds even in the rows whose method or password is unusable, because an
        // entry without a source needs no encoder. It also takes none of the limited room.
        ASSERT_TRUE(w.push_archive_entry(entry_named("first"), nullptr).ok());
        BytesReader source(data, 1000, c.source_fails ? std::optional<aw::IoError>(gone) : std::nullopt);
        auto r = w.push_archive_entry(entry_named("bad.bin"), &source);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.expected);
        // The failed entry is not recorded.
        EXPECT_EQ(w.files().size(), 1u);
        // The first entry had no stream, so both lists must still be empty. A size or block left
        // by the failed entry would put later streams out of step with their entries.
        EXPECT_TRUE(w.pack_info().sizes.empty());
        EXPECT_TRUE(w.unpack_info().blocks.empty());
    }
}

TEST(WriterRoundTrip, FinishReportsOutputFailures) {
    // Room for the entry's 5 bytes but not for the header.
    MemoryOutput out(5);
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({EncoderConfiguration::of(sz::methods::COPY)});
    BytesReader source(Bytes{'a', 'b', 'c', 'd', 'e'});
    ASSERT_TRUE(w.push_archive_entry(entry_named("e"), &source).ok());
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.ok());
    // The second part of the error is empty because no entry is being encoded at this point,
    // unlike the failures during a push, which name theirs.
    EXPECT_EQ(r.error().to_string(), "Io(Custom { kind: Other, error: \"test output full\" }, \"\")");
}

}  // namespace
