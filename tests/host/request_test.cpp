// The host library's requests: every field's rule at its limit and one past it, and every encoding read
// back by the worker's own request readers (so the two sides agree on layout, order and widths).
#include <gtest/gtest.h>

#include <functional>

#include "common/io.hpp"
#include "common/utf8.hpp"
#include "host/request.hpp"
#include "wire/archive_export_ipc.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "host_util.hpp"

using namespace awtest;
using aw::host::Request;

namespace {

// A request with only its command set. The setters check their field against that command, so it
// has to be chosen before any of them is called.
Request make(aw_command c) {
    Request r;
    r.command = c;
    return r;
}

std::string text(const aw::SecureBytes& b) { return std::string(b.begin(), b.end()); }

// A view of the string's bytes and not a copy, so s has to outlive the call it is passed to.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The request as the worker receives it.
aw::host::Bytes wire(const Request& r) {
    std::uint64_t archive_size = 0;
    EXPECT_EQ(aw::host::check_ready(r, archive_size), AW_OK);
    return aw::host::flatten(aw::host::encode(r, archive_size));
}

// Gives only the verdict of check_ready and drops the size, for tests about requests that may not
// be sendable.
aw_status ready(const Request& r) {
    std::uint64_t archive_size = 0;
    return aw::host::check_ready(r, archive_size);
}

// Sets the three fields that every command but capture has; for capture these setters return
// AW_ERR_ARGUMENT. Callers often pass string literals, whose temporaries are gone once base
// returns, so the request must hold copies of the archive and the password.
Request base(aw_command c, const std::string& archive, const std::string& password, std::uint64_t work) {
    Request r = make(c);
    EXPECT_EQ(aw::host::set_archive(r, u8(archive), archive.size()), AW_OK);
    EXPECT_EQ(aw::host::set_password(r, password.data(), password.size()), AW_OK);
    EXPECT_EQ(aw::host::set_work_limit(r, work), AW_OK);
    return r;
}

// Compares the shared part of a request after the worker's reader has taken it apart. The
// resource, rewrite and export requests carry the same part as a member and are checked through it
// too.
void expect_base(const aw::ipc::Request& got, const std::string& archive, const std::string& password, std::uint64_t work) {
    EXPECT_EQ(std::string(got.archive_bytes().begin(), got.archive_bytes().end()), archive);
    EXPECT_EQ(got.password_text(), password);
    EXPECT_EQ(got.work_limit, work);
}

}  // namespace

// --- encodings, read back by the worker's readers -----------------------------------------------------

TEST(HostRequestEncoding, IndexAndBatchAreTheBaseRequest) {
    // Both commands go through the same reader, so nothing in these bytes tells them apart. The
    // "ä" in the password takes two bytes in UTF-8, which shows that its length is counted in
    // bytes.
    for (aw_command c : {AW_CMD_INDEX, AW_CMD_BATCH}) {
        const Request r = base(c, "PK\x03\x04 archive bytes", "pässword", 12345);
        const auto bytes = wire(r);
        aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        auto got = aw::ipc::Request::read(in);
        ASSERT_TRUE(got.ok());
        expect_base(*got, "PK\x03\x04 archive bytes", "pässword", 12345);
    }
}

TEST(HostRequestEncoding, DefaultsAreAnEmptyArchiveNoPasswordAndTheLargestWorkLimit) {
    // No setter is called, and check_ready still accepts the request: an index needs no archive to
    // be ready, and an empty one is sent.
    const auto bytes = wire(make(AW_CMD_INDEX));
    aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    auto got = aw::ipc::Request::read(in);
    ASSERT_TRUE(got.ok());
    expect_base(*got, "", "", AW_MAX_WORK_LIMIT);
}

TEST(HostRequestEncoding, ResourceBothForms) {
    for (bool verified : {false, true}) {
        Request r = base(AW_CMD_RESOURCE, "PK-zip", "pw", 99);
        // The length is in bytes: 7 for "images/", 2 for "ä" and 4 for ".png" make 13. The
        // verified form needs an archive that check_ready takes for a ZIP, and the text "PK-zip"
        // is enough for that.
        ASSERT_EQ(aw::host::set_resource(r, "images/ä.png", 13, verified), AW_OK);
        const auto bytes = wire(r);
        aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        auto got = aw::ipc::ResourceRequest::read(in);
        ASSERT_TRUE(got.ok()) << verified;
        EXPECT_EQ(got->name, "images/ä.png");
        EXPECT_EQ(got->verified_zip, verified);
        expect_base(got->request, "PK-zip", "pw", 99);
    }
}

TEST(HostRequestEncoding, RewriteWithRenamesAndResources) {
    // This archive does not begin with "PK", and wire still expects the request to be ready: a
    // rewrite is not held to ZIP input as an export is.
    Request r = base(AW_CMD_REWRITE, "7z archive", "", 4096);
    const std::string doc = "# Title\n\nnew text\n";
    ASSERT_EQ(aw::host::set_primary(r, "index.md", 8, doc.data(), doc.size()), AW_OK);
    ASSERT_EQ(aw::host::add_rename(r, "a.png", 5, "images/a.png", 12), AW_OK);
    ASSERT_EQ(aw::host::add_rename(r, "old.md", 6, "new.md", 6), AW_OK);
    // The length is given explicitly because the data has a zero byte in it; without it the string
    // would end after "PNG". The 6 bytes are 1 + 3 + 1 + 1.
    const std::string png = std::string("\x89PNG\0\x01", 6);
    ASSERT_EQ(aw::host::add_resource(r, "images/b.png", 12, u8(png), png.size()), AW_OK);
    // A null pointer is accepted when the length is 0. With a length of 1 it would be an argument
    // error.
    ASSERT_EQ(aw::host::add_resource(r, "empty.txt", 9, nullptr, 0), AW_OK);
    const auto bytes = wire(r);
    aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    auto got = aw::ipc::RewriteRequest::read(in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->primary_name, "index.md");
    EXPECT_EQ(text(got->primary_text), doc);
    // Renames and resources have to arrive in the order in which they were added, so they are
    // compared by position.
    ASSERT_EQ(got->renames.size(), 2u);
    EXPECT_EQ(got->renames[0].from, "a.png");
    EXPECT_EQ(got->renames[0].to, "images/a.png");
    EXPECT_EQ(got->renames[1].from, "old.md");
    EXPECT_EQ(got->renames[1].to, "new.md");
    ASSERT_EQ(got->resources.size(), 2u);
    EXPECT_EQ(got->resources[0].name, "images/b.png");
    EXPECT_EQ(text(got->resources[0].data), png);
    EXPECT_EQ(got->resources[1].name, "empty.txt");
    EXPECT_TRUE(got->resources[1].data.empty());
    expect_base(got->request, "7z archive", "", 4096);
}

TEST(HostRequestEncoding, RewriteWithNothingButTheText) {
    Request r = base(AW_CMD_REWRITE, "PK", "", 1);
    // Setting a primary with empty text counts as having set it. Only a rewrite on which
    // set_primary was never called is incomplete.
    ASSERT_EQ(aw::host::set_primary(r, "d.md", 4, nullptr, 0), AW_OK);
    const auto bytes = wire(r);
    aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    auto got = aw::ipc::RewriteRequest::read(in);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->primary_text.empty());
    EXPECT_TRUE(got->renames.empty());
    EXPECT_TRUE(got->resources.empty());
}

TEST(HostRequestEncoding, ExportBothKinds) {
    // Both values of the flag are tried with the same name and base, so a flag that was dropped or
    // always sent the same way would fail one of the rounds.
    for (bool ame : {false, true}) {
        Request r = base(AW_CMD_EXPORT, "PK\x03\x04", "secret", 777);
        ASSERT_EQ(aw::host::set_export(r, ame, "Field notes", 11), AW_OK);
        const auto bytes = wire(r);
        aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        auto got = aw::ipc::ExportRequest::read(in);
        ASSERT_TRUE(got.ok()) << ame;
        EXPECT_EQ(got->ame, ame);
        EXPECT_EQ(got->document_name, "Field notes");
        expect_base(got->request, "PK\x03\x04", "secret", 777);
    }
}

TEST(HostRequestEncoding, CaptureSendsNothing) {
    TestFile file(sample_path(), TestFile::Read);
    ASSERT_TRUE(file.is_open());
    Request r = make(AW_CMD_CAPTURE);
    ASSERT_EQ(aw::host::set_capture_file(r, file.handle()), AW_OK);
    // A capture has no bytes for the worker's input, so there is nothing to flatten or read back
    // and the segments are checked directly.
    EXPECT_TRUE(aw::host::encode(r, 0).segments.empty());
}

// The archive is the one segment the sender hashes as it writes (index and batch replies repeat its
// digest); nothing else is marked.
TEST(HostRequestEncoding, OnlyTheArchiveSegmentIsMarked) {
    Request r = base(AW_CMD_RESOURCE, "the archive", "pw", 1);
    ASSERT_EQ(aw::host::set_resource(r, "n", 1, false), AW_OK);
    // The archive is in memory here, so its size can be passed on directly instead of being asked
    // of check_ready.
    const auto e = aw::host::encode(r, r.archive.size());
    int marked = 0;
    for (const auto& s : e.segments) {
        if (!s.is_archive) continue;
        ++marked;
        // The marked segment must hold the archive and nothing else. A length field or part of the
        // name in the same segment would change the digest, and the comparison with the worker's
        // would then fail.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), "the archive");
    }
    EXPECT_EQ(marked, 1);
}

// An archive given as a file is sent exactly as the same bytes given in memory, read from offset 0
// whatever the descriptor's position, at the file's length when the run starts; the caller's descriptor
// may be closed once it is set.
TEST(HostRequestEncoding, ArchiveFileIsSentLikeTheSameBytes) {
    TempDir dir;
    const std::string bytes = "PK\x03\x04 an archive held in a file";
    write_file(dir.file("a.zip"), bytes);
    TestFile file(dir.file("a.zip"), TestFile::Read);
    ASSERT_TRUE(file.is_open());
    // Moves the position away from the start. Reading from the current position would lose the
    // first 7 bytes, and the comparison with the in-memory request would show it.
    ASSERT_TRUE(file.seek(7));
    Request from_file = make(AW_CMD_EXPORT);
    ASSERT_EQ(aw::host::set_archive_file(from_file, file.handle()), AW_OK);
    // The request must keep a handle of its own, because everything below still reads the file
    // through it.
    file.close();
    ASSERT_EQ(aw::host::set_export(from_file, false, "d", 1), AW_OK);
    // from_file never set a password or a work limit, so the counterpart uses the default values
    // for both. Otherwise the two encodings would differ for a reason that has nothing to do with
    // the archive.
    Request in_memory = base(AW_CMD_EXPORT, bytes, "", AW_MAX_WORK_LIMIT);
    ASSERT_EQ(aw::host::set_export(in_memory, false, "d", 1), AW_OK);
    EXPECT_EQ(wire(from_file), wire(in_memory));

    // Grown since it was set: sent at its new length. Replaced by bytes: the file is no longer used.
    write_file(dir.file("a.zip"), bytes + "++");
    Request grown = base(AW_CMD_EXPORT, bytes + "++", "", AW_MAX_WORK_LIMIT);
    ASSERT_EQ(aw::host::set_export(grown, false, "d", 1), AW_OK);
    EXPECT_EQ(wire(from_file), wire(grown));
    ASSERT_EQ(aw::host::set_archive(from_file, u8(bytes), bytes.size()), AW_OK);
    // Setting bytes has to release the file, so that a request never has two sources for its
    // archive.
    EXPECT_FALSE(from_file.archive_file.is_open());
    EXPECT_EQ(wire(from_file), wire(in_memory));
}

// --- limits: a value equal to a limit passes, one past it is refused and changes nothing --------------

TEST(HostRequestLimits, EachFieldAtItsLimitAndOnePast) {
    // Each set function gives one field a value of n bytes and keeps the other arguments short and
    // valid, so only the length under test can cause a refusal.
    struct Case {
        const char* field;
        aw_command command;
        std::function<aw_status(Request&, std::size_t)> set;  // sets the field to a value of this size
        std::size_t limit;
    };
    // One buffer serves every case, so it is as long as the largest limit tested, that of the
    // text, plus one. The letter 'x' is allowed in all names, passwords and texts, which leaves
    // length as the only rule that can fail.
    const std::string big(AW_MAX_TEXT_BYTES + 1, 'x');
    const char* s = big.data();
    const Case cases[] = {
        {"password", AW_CMD_INDEX, [&](Request& r, std::size_t n) { return aw::host::set_password(r, s, n); }, AW_MAX_PASSWORD_BYTES},
        {"resource name", AW_CMD_RESOURCE, [&](Request& r, std::size_t n) { return aw::host::set_resource(r, s, n, false); },
         AW_MAX_NAME_BYTES},
        {"primary name", AW_CMD_REWRITE, [&](Request& r, std::size_t n) { return aw::host::set_primary(r, s, n, "t", 1); },
         AW_MAX_NAME_BYTES},
        {"primary text", AW_CMD_REWRITE, [&](Request& r, std::size_t n) { return aw::host::set_primary(r, "d.md", 4, s, n); },
         AW_MAX_TEXT_BYTES},
        {"rename from", AW_CMD_REWRITE, [&](Request& r, std::size_t n) { return aw::host::add_rename(r, s, n, "t", 1); },
         AW_MAX_NAME_BYTES},
        {"rename to", AW_CMD_REWRITE, [&](Request& r, std::size_t n) { return aw::host::add_rename(r, "f", 1, s, n); },
         AW_MAX_NAME_BYTES},
        {"resource to add", AW_CMD_REWRITE,
         [&](Request& r, std::size_t n) { return aw::host::add_resource(r, s, n, nullptr, 0); }, AW_MAX_NAME_BYTES},
        {"export name", AW_CMD_EXPORT, [&](Request& r, std::size_t n) { return aw::host::set_export(r, false, s, n); },
         AW_MAX_DOCUMENT_NAME_BYTES},
    };
    for (const Case& c : cases) {
        Request at = make(c.command);
        EXPECT_EQ(c.set(at, c.limit), AW_OK) << c.field;
        Request past = make(c.command);
        EXPECT_EQ(c.set(past, c.limit + 1), AW_ERR_LIMIT) << c.field;
        // Compares the refused request with a fresh one of the same command, byte for byte. A
        // setter that stored the value first and checked it afterwards would be found here. encode
        // is called without check_ready, since these requests are mostly incomplete.
        EXPECT_EQ(aw::host::flatten(aw::host::encode(past, past.archive.size())), aw::host::flatten(aw::host::encode(make(c.command), 0))) << c.field;
    }
}

TEST(HostRequestLimits, WorkLimitAndArchiveSize) {
    Request r = make(AW_CMD_BATCH);
    EXPECT_EQ(aw::host::set_work_limit(r, AW_MAX_WORK_LIMIT), AW_OK);
    EXPECT_EQ(aw::host::set_work_limit(r, AW_MAX_WORK_LIMIT + 1), AW_ERR_LIMIT);
    // The refused value must not replace the one accepted just before, nor be cut down to fit.
    EXPECT_EQ(r.work_limit, AW_MAX_WORK_LIMIT);
    // Left uninitialised: only the at-limit copy touches the pages.
    std::unique_ptr<std::uint8_t[]> archive(new std::uint8_t[AW_MAX_ARCHIVE_BYTES + 1]);
    // The size is checked before anything is copied, so the refusal leaves the archive empty and
    // the uninitialised bytes unread.
    EXPECT_EQ(aw::host::set_archive(r, archive.get(), AW_MAX_ARCHIVE_BYTES + 1), AW_ERR_LIMIT);
    EXPECT_TRUE(r.archive.empty());
    EXPECT_EQ(aw::host::set_archive(r, archive.get(), AW_MAX_ARCHIVE_BYTES), AW_OK);
    EXPECT_EQ(r.archive.size(), AW_MAX_ARCHIVE_BYTES);
}

TEST(HostRequestLimits, RenameCountAndTableSize) {
    Request many = make(AW_CMD_REWRITE);
    // The same pair is added each time. The setter does not look for repeated names, so only the
    // count can stop it.
    for (unsigned i = 0; i < AW_MAX_RENAMES; ++i) ASSERT_EQ(aw::host::add_rename(many, "a", 1, "b", 1), AW_OK) << i;
    EXPECT_EQ(aw::host::add_rename(many, "a", 1, "b", 1), AW_ERR_LIMIT);
    EXPECT_EQ(many.renames.size(), AW_MAX_RENAMES);

    // Pairs of the longest names, then one pair that fills the table to exactly 2 MiB, then none more.
    Request full = make(AW_CMD_REWRITE);
    const std::string name(AW_MAX_NAME_BYTES, 'n');
    // Every pair costs a fixed head plus the bytes of both names. Dividing the space behind the
    // table's own head by this cost gives the number of longest pairs that fit.
    const std::uint64_t pair = aw::host::kRenamePairHeadBytes + 2 * AW_MAX_NAME_BYTES;
    const std::uint64_t pairs = (AW_MAX_RENAME_TABLE_BYTES - aw::host::kRenameTableHeadBytes) / pair;
    for (std::uint64_t i = 0; i < pairs; ++i) ASSERT_EQ(aw::host::add_rename(full, name.data(), name.size(), name.data(), name.size()), AW_OK);
    // What remains for the last pair's second name, after the pair's head and a first name of full
    // length. It has to be between 1 and AW_MAX_NAME_BYTES, or the next add_rename would be
    // refused by the rule on names and not by the one on the table.
    const std::uint64_t rest = AW_MAX_RENAME_TABLE_BYTES - full.rename_table_bytes - aw::host::kRenamePairHeadBytes - AW_MAX_NAME_BYTES;
    ASSERT_EQ(aw::host::add_rename(full, name.data(), name.size(), name.data(), rest), AW_OK);
    EXPECT_EQ(full.rename_table_bytes, AW_MAX_RENAME_TABLE_BYTES);
    // Even the smallest pair no longer fits. The first half of the test shows the limit by count,
    // this one the limit by size.
    EXPECT_EQ(aw::host::add_rename(full, "a", 1, "b", 1), AW_ERR_LIMIT);
    // The worker takes the full table.
    Request sent = base(AW_CMD_REWRITE, "PK", "", 1);
    // The table is moved over instead of being added again, so the running byte count has to be
    // taken along with it. The two belong together: add_rename maintains the count and the limit
    // is checked against it.
    sent.renames = std::move(full.renames);
    sent.rename_table_bytes = full.rename_table_bytes;
    ASSERT_EQ(aw::host::set_primary(sent, "d.md", 4, "", 0), AW_OK);
    const auto bytes = wire(sent);
    aw::SliceReader in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    EXPECT_TRUE(aw::ipc::RewriteRequest::read(in).ok());
}

TEST(HostRequestLimits, ResourceCountAndTotalData) {
    Request many = make(AW_CMD_REWRITE);
    // Resources without data, so the total stays at zero and only the count can reach its limit.
    // Repeated names are accepted here as well.
    for (unsigned i = 0; i < AW_MAX_RESOURCES; ++i) ASSERT_EQ(aw::host::add_resource(many, "r", 1, nullptr, 0), AW_OK);
    EXPECT_EQ(aw::host::add_resource(many, "r", 1, nullptr, 0), AW_ERR_LIMIT);

    Request heavy = make(AW_CMD_REWRITE);
    const std::string half(AW_MAX_RESOURCE_DATA_BYTES / 2, 'd');
    // Two halves fill the data limit exactly. The names "a" and "b" do not count towards it, as
    // the equality below shows.
    ASSERT_EQ(aw::host::add_resource(heavy, "a", 1, u8(half), half.size()), AW_OK);
    ASSERT_EQ(aw::host::add_resource(heavy, "b", 1, u8(half), half.size()), AW_OK);
    EXPECT_EQ(heavy.resource_bytes, AW_MAX_RESOURCE_DATA_BYTES);
    // One byte over the total is refused, and the list must stay at two entries.
    EXPECT_EQ(aw::host::add_resource(heavy, "c", 1, u8(half), 1), AW_ERR_LIMIT);
    EXPECT_EQ(heavy.resources.size(), 2u);
}

TEST(HostRequestLimits, NamesAndTexts) {
    // The two flags differ because a name inside an archive may hold slashes, dots and control
    // characters, while the document name of an export may not. Both refuse an empty name, a zero
    // byte and anything that is not valid UTF-8. For example U+009F, the last C1 control, is
    // refused as a document name, and U+00A0 right after it is accepted.
    struct Case {
        const char* what;
        std::string value;
        bool entry_name_ok;   // resource, primary, rename and added-resource names
        bool export_name_ok;  // export document name
    };
    const Case cases[] = {
        {"plain", "Field notes", true, true},
        {"empty", "", false, false},
        {"zero byte", std::string("a\0b", 3), false, false},
        {"slash", "a/b", true, false},
        {"colon", "a:b", true, false},
        {"backslash", "a\\b", true, false},
        {"dot", ".", true, false},
        {"dot dot", "..", true, false},
        {"three dots", "...", true, true},
        {"tab", "a\tb", true, false},
        {"delete", "a\x7f" "b", true, false},
        {"C1 control U+0085", "a\xc2\x85", true, false},
        {"C1 control U+009F", "a\xc2\x9f", true, false},
        {"no-break space U+00A0", "a\xc2\xa0", true, true},
        {"accented", "Caf\xc3\xa9", true, true},
        {"invalid UTF-8", "a\xff", false, false},
        {"overlong slash", "a\xc0\xaf", false, false},
        {"surrogate", "\xed\xa0\x80", false, false},
    };
    for (const Case& c : cases) {
        const char* p = c.value.data();
        // The length comes from the string and not from strlen, which would stop at the zero byte
        // of "a\0b" and test a plain "a" instead.
        const std::size_t n = c.value.size();
        const aw_status entry = c.entry_name_ok ? AW_OK : AW_ERR_LIMIT;
        // A broken naming rule is reported as AW_ERR_LIMIT, the same status as for a name that is
        // too long. The rename is tried with the value on each side, since both names follow the
        // rule.
        Request res = make(AW_CMD_RESOURCE), rw = make(AW_CMD_REWRITE), ex = make(AW_CMD_EXPORT);
        EXPECT_EQ(aw::host::set_resource(res, p, n, false), entry) << c.what;
        EXPECT_EQ(aw::host::set_primary(rw, p, n, "", 0), entry) << c.what;
        EXPECT_EQ(aw::host::add_rename(rw, p, n, "t", 1), entry) << c.what;
        EXPECT_EQ(aw::host::add_rename(rw, "f", 1, p, n), entry) << c.what;
        EXPECT_EQ(aw::host::add_resource(rw, p, n, nullptr, 0), entry) << c.what;
        EXPECT_EQ(aw::host::set_export(ex, true, p, n), c.export_name_ok ? AW_OK : AW_ERR_LIMIT) << c.what;
    }
    // Texts and passwords must be UTF-8 too (the worker rejects them otherwise); they may hold anything else.
    Request rw = make(AW_CMD_REWRITE), ix = make(AW_CMD_INDEX);
    EXPECT_EQ(aw::host::set_primary(rw, "d.md", 4, "a\xff", 2), AW_ERR_LIMIT);
    // The text is 3 + 1 + 3 + 1 + 4 = 12 bytes long with the tab and the zero byte in it. Both are
    // fine in a text, though the zero byte would be refused in a name.
    EXPECT_EQ(aw::host::set_primary(rw, "d.md", 4, "tab\tand\0zero", 12), AW_OK);
    // A single C3 announces a second byte that never comes, so a cut-off sequence is refused and
    // not only a byte that can never occur.
    EXPECT_EQ(aw::host::set_password(ix, "\xc3", 1), AW_ERR_LIMIT);
    EXPECT_EQ(aw::host::set_password(ix, "p\xc3\xa4ss", 5), AW_OK);
}

// The validator agrees with the worker's on every string of up to two bytes, on every three-byte string
// with a three-byte lead, and on four-byte strings around every boundary of the continuation bytes.
TEST(HostRequestLimits, Utf8RuleMatchesTheWorkers) {
    // Compares the two validators with each other and states no expected answer. The failing
    // string is printed in hex, as most of these cannot be shown as text.
    auto same = [](const std::string& s) {
        ASSERT_EQ(aw::host::is_valid_utf8(std::string_view(s)), aw::is_valid_utf8(s)) << hex(to_bytes(s));
    };
    for (int a = 0; a < 256; ++a) {
        same(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) same(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    // The second byte takes all 256 values because its valid range depends on the lead: after E0
    // it starts at A0, after ED it ends at 9F. The third runs from 70 to CF, the 64 continuation
    // bytes with 16 more on either side.
    for (int a = 0xE0; a <= 0xEF; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0x70; c < 0xD0; ++c) same(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    // F0 to F4 are the valid leads here, and F5 to F8 have to be refused by both sides. The second
    // byte again runs through everything, which covers the lower bound 90 after F0 and the upper
    // bound 8F after F4. The last two bytes use only the edge values, which keeps this at 9 * 256
    // * 100 strings.
    for (int a = 0xF0; a <= 0xF8; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c : edges)
                for (int d : edges)
                    same(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
}

TEST(HostRequestLimits, FieldsOfAnotherCommandAreRefused) {
    Request capture = make(AW_CMD_CAPTURE);
    // The values themselves are valid in these calls, so the command is the only reason for
    // refusal. That gives AW_ERR_ARGUMENT, whereas a value that breaks a rule gives AW_ERR_LIMIT.
    EXPECT_EQ(aw::host::set_archive(capture, u8("PK"), 2), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::set_password(capture, "p", 1), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::set_work_limit(capture, 1), AW_ERR_ARGUMENT);
    Request index = make(AW_CMD_INDEX);
    EXPECT_EQ(aw::host::set_resource(index, "n", 1, false), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::set_primary(index, "n", 1, "", 0), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::add_rename(index, "a", 1, "b", 1), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::add_resource(index, "a", 1, nullptr, 0), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::set_export(index, false, "d", 1), AW_ERR_ARGUMENT);
    TestFile file(sample_path(), TestFile::Read);
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(aw::host::set_capture_file(index, file.handle()), AW_ERR_ARGUMENT);
    // The command is the right one here, but the value that stands for no file is refused at once.
    // A handle that is merely unusable is accepted by this setter and only found by check_ready.
    EXPECT_EQ(aw::host::set_capture_file(capture, aw::host::no_file()), AW_ERR_ARGUMENT);
    // A length without its bytes.
    EXPECT_EQ(aw::host::set_archive(index, nullptr, 1), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw::host::set_password(index, nullptr, 1), AW_ERR_ARGUMENT);
}

// --- what aw_run checks before it starts the worker ---------------------------------------------------

TEST(HostRequestReady, MissingFieldsAndNonZipArchives) {
    // The six bytes with which a 7z file begins. It is captured by reference in the cases below,
    // so it has to stay in scope until the loop has run.
    const std::string seven = "7z\xbc\xaf\x27\x1c";
    struct Case {
        const char* what;
        std::function<Request()> build;
        aw_status expected;
    };
    // The results of the setters are not looked at, because each field is valid by itself. What is
    // refused is the combination: a 7z archive may be used for a plain resource, but not for a
    // verified one or for an export.
    const Case cases[] = {
        {"index without archive", [] { return make(AW_CMD_INDEX); }, AW_OK},
        {"resource without name", [] { return make(AW_CMD_RESOURCE); }, AW_ERR_INCOMPLETE},
        {"rewrite without primary", [] { return make(AW_CMD_REWRITE); }, AW_ERR_INCOMPLETE},
        {"export without name", [] { return make(AW_CMD_EXPORT); }, AW_ERR_INCOMPLETE},
        {"capture without descriptor", [] { return make(AW_CMD_CAPTURE); }, AW_ERR_INCOMPLETE},
        {"verified resource of a 7z", [&] {
             Request r = base(AW_CMD_RESOURCE, seven, "", 1);
             aw::host::set_resource(r, "n", 1, true);
             return r;
         }, AW_ERR_LIMIT},
        {"resource of a 7z", [&] {
             Request r = base(AW_CMD_RESOURCE, seven, "", 1);
             aw::host::set_resource(r, "n", 1, false);
             return r;
         }, AW_OK},
        {"export of a 7z", [&] {
             Request r = base(AW_CMD_EXPORT, seven, "", 1);
             aw::host::set_export(r, false, "d", 1);
             return r;
         }, AW_ERR_LIMIT},
        {"export of a ZIP", [] {
             Request r = base(AW_CMD_EXPORT, "PK\x03\x04", "", 1);
             aw::host::set_export(r, true, "d", 1);
             return r;
         }, AW_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(ready(c.build()), c.expected) << c.what;
}

TEST(HostRequestReady, CaptureDescriptorMustBeAReadableRegularFile) {
    TempDir dir;
    write_file(dir.file("f"), std::string("content"));
    TestFile readable(dir.file("f"), TestFile::Read);
    TestFile write_only(dir.file("f"), TestFile::Write);
    TestPipe pipe;
    TestFile closed(dir.file("f"), TestFile::Read);
    ASSERT_TRUE(readable.is_open() && write_only.is_open() && closed.is_open());
    // The handle value is still passed on below after the file is closed. On Linux a new
    // descriptor takes the lowest free number, so nothing may be opened here and kept open until
    // the last case, or that number would refer to a usable file again.
    closed.close();
    struct Case {
        const char* what;
        aw::host::NativeFile file;
        aw_status expected;
    };
    const Case cases[] = {
        {"regular file", readable.handle(), AW_OK},
        {"write-only", write_only.handle(), AW_ERR_LIMIT},
        {"pipe", pipe.read_end(), AW_ERR_LIMIT},
        {"closed", closed.handle(), AW_ERR_LIMIT},
    };
    for (const Case& c : cases) {
        Request r = make(AW_CMD_CAPTURE);
        // Accepted for every kind of handle: set_capture_file leaves the question of whether the
        // file is readable and regular to check_ready.
        ASSERT_EQ(aw::host::set_capture_file(r, c.file), AW_OK);
        EXPECT_EQ(ready(r), c.expected) << c.what;
        // The archive of the other commands, given as a descriptor, takes the same descriptors.
        Request a = make(AW_CMD_INDEX);
        // Here the same rule is applied by the setter itself, so a bad archive handle is reported
        // before the run and not when it starts.
        EXPECT_EQ(aw::host::set_archive_file(a, c.file), c.expected) << c.what;
    }
}

// A refusal says which field and which rule, through the C interface's detail text.
TEST(HostRequestLimits, TheDetailNamesTheFieldAndTheRule) {
    // One export request serves all the cases. Each call is refused, so none of them can affect
    // the next, and set_resource fails because of the export command.
    RequestPtr r = new_request(AW_CMD_EXPORT);
    const std::string long_password(AW_MAX_PASSWORD_BYTES + 1, 'p');
    struct Case {
        std::function<aw_status()> call;
        aw_status expected;
        const char* detail;
    };
    // The work limit case has to stay last: the check after the loop expects its text to be the
    // latest detail.
    const Case cases[] = {
        {[&] { return aw_request_set_password(r.get(), long_password.data(), long_password.size()); }, AW_ERR_LIMIT,
         "password: longer than 4096 bytes"},
        {[&] { return aw_request_set_password(r.get(), "\xff", 1); }, AW_ERR_LIMIT, "password: not UTF-8"},
        {[&] { return aw_request_set_export(r.get(), 0, "a/b", 3); }, AW_ERR_LIMIT, "document name: holds \"/\", \":\" or \"\\\""},
        {[&] { return aw_request_set_resource(r.get(), "n", 1, 0); }, AW_ERR_ARGUMENT,
         "aw_request_set_resource: not a field of this request's command"},
        {[&] { return aw_request_set_work_limit(r.get(), AW_MAX_WORK_LIMIT + 1); }, AW_ERR_LIMIT, "work limit: above 536870912 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.detail;
        EXPECT_STREQ(aw_error_detail(), c.detail);
    }
    // A call that succeeds leaves the detail of the last failure.
    ASSERT_EQ(aw_request_set_work_limit(r.get(), 1), AW_OK);
    // The detail is therefore only meaningful right after a call that failed. A caller has to look
    // at the status first and must not take the text as a sign of an error.
    EXPECT_STREQ(aw_error_detail(), "work limit: above 536870912 bytes");
}
