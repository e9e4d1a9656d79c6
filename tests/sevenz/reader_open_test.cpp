// Opening: the budgets of the outer layer, the signature and start header, the next header's range and
// CRC, the end-header search for a blank start header, and packed headers (stored with COPY so their
// sizes are exact) with the metadata budget and ratio rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sevenz/read/decoder.hpp"
#include "sevenz/read/reader.hpp"
#include "sevenz_builder.hpp"

using namespace aw;
using namespace aw::sevenz;
using sevenz_test::ArchiveOptions;
using sevenz_test::Bytes;
using sevenz_test::CopyFile;
using sevenz_test::HeaderWriter;

namespace {

const std::string kEof = "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")";
constexpr std::uint64_t kQuota = 536870912;

std::string other(const std::string& text) { return "Other(\"" + text + "\")"; }

std::string open_error(const Bytes& archive, std::uint64_t quota = kQuota, std::span<const std::uint8_t> pw = {}) {
    auto r = ArchiveReader::open(archive, pw, quota);
    if (r.ok()) return "opened";
    return r.error().to_string();
}

// A plain header of two entries without data; no byte after the first is 0x01 or 0x17, so the
// end-header search finds no false candidate inside it.
Bytes two_empty_entries_header() {
    HeaderWriter w;
    w.u8(0x01).u8(0x05).num(2);
    w.u8(0x0E).num(0).bits({true, true});
    w.raw(sevenz_test::names_property({u"a", u"b"}));
    w.u8(0x00).u8(0x00);
    return w.bytes;
}

// A plain header for the given data-less entries.
Bytes empty_entries_header(const std::vector<std::u16string>& names) {
    std::vector<CopyFile> files;
    for (const auto& n : names) files.push_back({n, {}, true, false});
    Bytes packed;
    return sevenz_test::copy_header(files, packed);
}

struct PackedHeaderOptions {
    std::optional<std::uint64_t> declared;   // unpack size; default: the stored size
    std::optional<std::uint64_t> pack_size;  // default: the stored size
    std::optional<std::uint32_t> crc;        // block CRC of the packed header
};

// An archive whose next header is a packed header that stores `inner` with the COPY coder.
Bytes copy_packed_archive(const Bytes& inner, const PackedHeaderOptions& o = {}) {
    HeaderWriter w;
    w.u8(0x17);
    w.u8(0x06).num(0).num(1).u8(0x09).num(o.pack_size.value_or(inner.size())).u8(0x00);
    w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00);
    w.u8(0x0C).num(o.declared.value_or(inner.size()));
    if (o.crc) w.u8(0x0A).u8(0x01).u32(*o.crc);
    w.u8(0x00);
    w.u8(0x00);
    return sevenz_test::make_archive(inner, w.bytes);
}

Bytes utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

}  // namespace

TEST(SevenZipOpen, QuotaAndInputBudgets) {
    const Bytes good = sevenz_test::make_archive({}, empty_entries_header({u"x"}));
    EXPECT_EQ(open_error(good, kQuota), "opened");
    EXPECT_EQ(open_error(good, kQuota + 1), other("Invalid decoded work quota"));
    // The quota is refused before the archive is looked at.
    EXPECT_EQ(open_error(Bytes{}, kQuota + 1), other("Invalid decoded work quota"));

    // 128 MiB exactly is parsed; one byte more is refused although the archive is otherwise valid.
    const Bytes header = empty_entries_header({u"x"});
    Bytes filler(134217728 - 32 - header.size(), 0);
    Bytes big = sevenz_test::make_archive(filler, header);
    ASSERT_EQ(big.size(), 134217728u);
    EXPECT_EQ(open_error(big), "opened");
    filler.push_back(0);
    big = sevenz_test::make_archive(filler, header);
    EXPECT_EQ(open_error(big), other("Quillnote input budget exceeded"));
}

TEST(SevenZipOpen, SignatureVersionAndStartHeader) {
    const Bytes header = empty_entries_header({u"x"});
    Bytes good = sevenz_test::make_archive({}, header);

    Bytes bad_sig = good;
    bad_sig[0] = 'P';
    bad_sig[1] = 'K';
    Bytes v14 = sevenz_test::make_archive({}, header, ArchiveOptions{1, 4});
    Bytes v099 = sevenz_test::make_archive({}, header, ArchiveOptions{0, 0x99});
    ArchiveOptions bad_crc;
    bad_crc.bad_start_crc = true;
    ArchiveOptions bad_next;
    bad_next.bad_next_header_crc = true;
    Bytes zero_crc = good;  // CRC field 0 but a non-blank start header: checked against 0
    zero_crc[8] = zero_crc[9] = zero_crc[10] = zero_crc[11] = 0;

    struct Case {
        const char* what;
        Bytes archive;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"five bytes", Bytes(good.begin(), good.begin() + 5), kEof},
        {"bad signature", bad_sig, "BadSignature([80, 75, 188, 175, 39, 28])"},
        {"major version 1", v14, "UnsupportedVersion { major: 1, minor: 4 }"},
        {"minor version 0x99", v099, "opened"},
        {"start header cut short", Bytes(good.begin(), good.begin() + 25), kEof},
        {"start header CRC", sevenz_test::make_archive({}, header, bad_crc), "ChecksumVerificationFailed"},
        {"CRC field 0, start header not blank", zero_crc, "ChecksumVerificationFailed"},
        {"next header CRC", sevenz_test::make_archive({}, header, bad_next), "NextHeaderCrcMismatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.archive), c.expected) << c.what;
}

TEST(SevenZipOpen, NextHeaderRangeAndBudget) {
    const Bytes header = empty_entries_header({u"x"});
    Bytes body(2000000, 0);
    std::copy(header.begin(), header.end(), body.begin());
    const std::uint64_t len = 32 + body.size();

    // A header of exactly 1 MiB (a valid header followed by padding) is read.
    const Bytes one_mib(body.begin(), body.begin() + 1048576);
    const std::uint32_t crc_mib = crc32_of(one_mib);
    Bytes mib_plus(body.begin(), body.begin() + 1048577);

    struct Case {
        const char* what;
        std::uint64_t offset, size;
        std::uint32_t crc;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1 MiB header", 0, 1048576, crc_mib, "opened"},
        {"1 MiB + 1", 0, 1048577, crc32_of(mib_plus), other("Quillnote metadata budget exceeded")},
        {"larger than the archive", 0, len + 1, 0, other("Cannot handle next_header_size " + std::to_string(len + 1))},
        {"starts past the end", len - 31, 0, 0, other("next header offset out of range")},
        {"offset overflows", UINT64_MAX - 10, 1, 0, other("next header offset out of range")},
        {"starts at the end, size 0", len - 32, 0, 0, kEof},
        {"starts at the end, size 1", len - 32, 1, 0, kEof},
        {"runs past the end", len - 40, 9, 0, kEof},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(sevenz_test::make_archive_raw(body, c.offset, c.size, c.crc)), c.expected) << c.what;
    }
}

TEST(SevenZipOpen, NextHeaderMustBeAHeader) {
    EXPECT_EQ(open_error(sevenz_test::make_archive({}, Bytes{0x02, 0x00})),
              other("Broken or unsupported archive: no Header"));
    // The available input of a plain header is its length after the kHeader byte.
    HeaderWriter w;
    w.u8(0x01).u8(0x05).num(10001);
    w.bytes.resize(500, 0);
    EXPECT_EQ(open_error(sevenz_test::make_archive({}, w.bytes)),
              other("num files (10001) exceeds the available input (499 bytes)"));
}

TEST(SevenZipOpen, BlankStartHeaderSearchesFromTheEnd) {
    ArchiveOptions blank;
    blank.blank_start_header = true;
    const Bytes header = two_empty_entries_header();

    {
        auto r = ArchiveReader::open(sevenz_test::make_archive({}, header, blank), {}, kQuota);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_EQ(r->archive().files.size(), 2u);
        EXPECT_EQ(r->archive().files[1].name, "b");
    }
    {
        // The last candidate parses to an archive without entries and is passed over.
        Bytes tail = header;
        tail.insert(tail.end(), {0x01, 0x00});
        auto r = ArchiveReader::open(sevenz_test::make_archive({}, tail, blank), {}, kQuota);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->archive().files.size(), 2u);
    }
    {
        // A candidate that fails to parse ends the search with its error.
        Bytes tail = header;
        tail.insert(tail.end(), {0x01, 0xFF});
        EXPECT_EQ(open_error(sevenz_test::make_archive({}, tail, blank)), "BadTerminatedHeader(255)");
    }
    {
        // No candidate byte at all.
        Bytes nothing(64, 0x42);
        EXPECT_EQ(open_error(sevenz_test::make_archive({}, nothing, blank)),
                  other("Start header corrupt and unable to guess end header"));
    }
    {
        // The search window is the last MiB: a header that starts exactly 1 MiB before the end is
        // found, one byte further back it is not.
        Bytes far = header;
        far.resize(1048577, 0x42);
        EXPECT_EQ(open_error(sevenz_test::make_archive({}, far, blank)),
                  other("Start header corrupt and unable to guess end header"));
        far.resize(1048576);
        EXPECT_EQ(open_error(sevenz_test::make_archive({}, far, blank)), "opened");
    }
}

TEST(SevenZipOpen, PackedHeaderStoredWithCopy) {
    const Bytes inner = empty_entries_header({u"one", u"two"});
    {
        auto r = ArchiveReader::open(copy_packed_archive(inner, {std::nullopt, std::nullopt, crc32_of(inner)}), {}, kQuota);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->archive().files.size(), 2u);
        EXPECT_FALSE(r->archive().header_encrypted);
        // The packed header's decoder was metered and its record kept across the header.
        EXPECT_EQ(r->archive().decoded_work_bytes(), inner.size());
        ASSERT_EQ(r->archive().header_consumption.size(), 1u);
        EXPECT_EQ(r->archive().header_consumption[0].form, DecoderForm::Copy);
        EXPECT_TRUE(r->archive().header_consumption[0].finished);
    }

    Bytes nested = inner;
    nested[0] = 0x17;
    const Bytes pw = utf16("pw");
    struct Case {
        const char* what;
        Bytes archive;
        std::vector<std::uint8_t> password;
        std::uint64_t quota;
        std::string expected;
    };
    const std::string short_text = "Custom { kind: UnexpectedEof, error: \"COPY decoded length mismatch\" }";
    const std::vector<Case> cases = {
        {"unpacked bytes start with 0x17", copy_packed_archive(nested), {}, kQuota,
         other("Broken or unsupported archive: no Header")},
        {"block CRC mismatch", copy_packed_archive(inner, {std::nullopt, std::nullopt, crc32_of(inner) ^ 1}), {}, kQuota,
         "Io(Custom { kind: Other, error: \"ChecksumVerificationFailed\" }, \"\")"},
        {"packed stream shorter than declared", copy_packed_archive(inner, {inner.size() + 5, inner.size(), {}}), {},
         kQuota, "Io(" + short_text + ", \"\")"},
        {"the same with a password", copy_packed_archive(inner, {inner.size() + 5, inner.size(), {}}), pw, kQuota,
         "MaybeBadPassword(" + short_text + ")"},
        {"declared smaller than the header", copy_packed_archive(inner, {inner.size() - 3, std::nullopt, {}}), {},
         kQuota, kEof},
        {"quota below the header's decoding", copy_packed_archive(inner), {}, inner.size() - 1,
         "Io(Custom { kind: Other, error: \"Quillnote decoded work budget exceeded\" }, \"\")"},
        {"quota exactly the header's decoding", copy_packed_archive(inner), {}, inner.size(), "opened"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.archive, c.quota, c.password), c.expected) << c.what;
}

TEST(SevenZipOpen, PackedHeaderStructureErrors) {
    auto archive_with = [](const HeaderWriter& w) { return sevenz_test::make_archive(Bytes(64, 0), w.bytes); };
    struct Case {
        const char* what;
        HeaderWriter header;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        HeaderWriter w;
        w.u8(0x17).u8(0x06).num(0).num(1).u8(0x09).num(10).u8(0x00).u8(0x00);
        cases.push_back({"no blocks", w, other("no blocks, can't read encoded header")});
    }
    {
        HeaderWriter w;
        w.u8(0x17).u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00).u8(0x0C).num(10).u8(0x00).u8(0x00);
        cases.push_back({"no packed streams", w, other("no packed streams, can't read encoded header")});
    }
    {
        HeaderWriter w;
        w.u8(0x17).u8(0x06).num(UINT64_MAX - 10).num(1).u8(0x09).num(10).u8(0x00);
        w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00).u8(0x0C).num(10).u8(0x00).u8(0x00);
        cases.push_back({"pack position overflows", w, other("pack position out of range")});
    }
    {
        // A BCJ2 coder reading the first packed stream directly.
        HeaderWriter w;
        w.u8(0x17).u8(0x06).num(0).num(4).u8(0x09).num(1).num(1).num(1).num(1).u8(0x00);
        w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x14).raw({0x03, 0x03, 0x01, 0x1B}).num(4).num(1);
        w.num(0).num(1).num(2).num(3);
        w.u8(0x0C).num(10).u8(0x00).u8(0x00);
        cases.push_back({"multi-stream coder", w, other("Multi input/output stream coders are not yet supported")});
    }
    {
        // A coder outside the decoded set fails the memory accounting before any decoder is built.
        HeaderWriter w;
        w.u8(0x17).u8(0x06).num(0).num(1).u8(0x09).num(10).u8(0x00);
        w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x03).raw({0x04, 0x01, 0x08}).u8(0x0C).num(10).u8(0x00).u8(0x00);
        cases.push_back({"unsupported method", w, "Unsupported(\"Quillnote unsupported decoder memory accounting\")"});
    }
    {
        // An AES coder without a password: the header counts as encrypted and asks for one.
        HeaderWriter w;
        w.u8(0x17).u8(0x06).num(0).num(1).u8(0x09).num(16).u8(0x00);
        w.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x24).raw({0x06, 0xF1, 0x07, 0x01}).num(2).raw({0x13, 0x00});
        w.u8(0x0C).num(16).u8(0x00).u8(0x00);
        cases.push_back({"encrypted header without password", w, "PasswordRequired"});
    }
    for (const auto& c : cases) EXPECT_EQ(open_error(archive_with(c.header)), c.expected) << c.what;
}

TEST(SevenZipOpen, PackedHeaderMetadataBudget) {
    // A stored header of exactly 1 MiB unpacks and parses; a declared size above it stops at 1 MiB + 1.
    Bytes inner = empty_entries_header({u"x"});
    inner.resize(1048576, 0);
    EXPECT_EQ(open_error(copy_packed_archive(inner)), "opened");
    inner.resize(1048577, 0);
    EXPECT_EQ(open_error(copy_packed_archive(inner)), other("Quillnote metadata budget exceeded"));
    inner.resize(2000000, 0);
    EXPECT_EQ(open_error(copy_packed_archive(inner)), other("Quillnote metadata budget exceeded"));
}

TEST(SevenZipOpen, MetadataRatioRule) {
    struct Record {
        std::uint64_t in, out;
        bool finished;
    };
    struct Case {
        const char* what;
        std::uint64_t packed;
        std::vector<Record> records;
        std::uint64_t decoded;
        bool final_call;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"below the floor, never tested", 1, {}, 1048575, true, true},
        {"1,048 packed bytes are too few", 1048, {{1048, 1048576, true}}, 1048576, false, false},
        {"1,049 packed bytes suffice", 1049, {{1049, 1048576, true}}, 1048576, false, true},
        {"final: consumed whole", 1049, {{1049, 1048576, true}}, 1048576, true, true},
        {"final: consumed too little", 1100, {{1048, 1048576, true}}, 1048576, true, false},
        {"final: consumed more than packed", 1049, {{1050, 1048576, true}}, 1048576, true, false},
        {"final: record not finished", 1049, {{1049, 1048576, false}}, 1048576, true, false},
        {"final: output differs", 1049, {{1049, 1048575, true}}, 1048576, true, false},
        {"final: no record", 1049, {}, 1048576, true, false},
        {"final: two records", 2000, {{1049, 1048576, true}, {1, 1, true}}, 1048576, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Archive scratch;
        scratch.pack_sizes = {c.packed};
        scratch.work_meter = std::make_shared<DecodedWork>(kQuota);
        std::vector<DecoderConsumption> records;
        for (const auto& r : c.records) records.push_back({DecoderForm::Lzma, r.in, r.out, r.finished});
        scratch.work_meter->metered_decoders = records.size();
        auto r = check_metadata_ratio(scratch, c.decoded, c.final_call, records);
        EXPECT_EQ(r.ok(), c.pass);
        EXPECT_EQ(scratch.work_meter->failure.failed(), !c.pass);
        if (!r.ok()) {
            EXPECT_EQ(r.error().to_string(), other("Quillnote metadata compression ratio limit exceeded or unavailable"));
        }
    }
}
