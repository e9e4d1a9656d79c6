// index, batch and resource on 7z archives made at test time by 7-Zip.
#include "e2e/e2e_util.hpp"

using namespace awtest;

namespace {

// Fixture that writes one small document tree into its own temporary directory, packs it with
// 7-Zip under the switches a test chooses, and hands the archive to the worker as a request. SetUp
// has to build the tree before seven() can pack it. Expected bytes are read back from the tree on
// disk, so a decoding error shows up as a difference from the source files.
class SevenPipeline : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without 7zz nothing
    // tries to pack. The seeded generator gives the same text and picture bytes on each run.
    void SetUp() override {
        if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
        // A small document tree: text-like files, a binary picture, an empty file and an empty folder.
        python(dir, R"(
import os, random
os.makedirs('doc/images', exist_ok=True)
os.makedirs('doc/empty', exist_ok=True)
r = random.Random(7)
open('doc/index.md', 'w').write('# Doc\n' + ''.join(r.choice('abcdef \n') for _ in range(5000)))
open('doc/manifest.json', 'w').write('{"x": 1}')
open('doc/images/pic.png', 'wb').write(bytes(r.randrange(256) for _ in range(4000)))
open('doc/images/exe.bin', 'wb').write(bytes([0xE8, 0, 0, 0, 0, 0x90] * 700))
open('doc/blank.txt', 'w').close()
)");
    }
    // Packs from inside doc, so entries are named "index.md" and not "doc/index.md", and writes
    // the archive one level up, where it cannot become part of its own input. Use a new name for
    // each archive within a test: "7zz a" adds to an archive that already exists. A failing 7zz is
    // recorded, but the read still follows.
    Bytes seven(const std::string& name, const std::string& switches) {
        EXPECT_EQ(run_shell("cd doc && 7zz a -bd " + switches + " ../" + name + " . ", dir.path()), 0) << switches;
        return read_file(dir.file(name));
    }
    Bytes file(const std::string& rel) { return read_file(dir.file("doc/" + rel)); }
    // Sums the files only, since folders have no content: 5006 + 8 + 4000 + 4200 + 0 = 13214
    // bytes.
    std::uint64_t total_bytes() {
        std::uint64_t t = 0;
        for (auto n : {"index.md", "manifest.json", "images/pic.png", "images/exe.bin", "blank.txt"}) t += file(n).size();
        return t;
    }
    // The ASSERT lines leave only this helper, so the calling test goes on after a failure here.
    void expect_full_batch(const BatchView& v, const std::string& what) {
        ASSERT_TRUE(v.ok) << what;
        ASSERT_TRUE(v.accepted) << what;
        // Entries are expected sorted by full path, without the folders: "images/..." comes before
        // "index.md" because 'm' sorts before 'n'.
        std::vector<std::string> order = {"blank.txt", "images/exe.bin", "images/pic.png", "index.md", "manifest.json"};
        EXPECT_EQ(v.order, order) << what;
        for (auto& n : order) EXPECT_EQ(v.entries.at(n), file(n)) << what << ": " << n;
    }
    TempDir dir;
};

}  // namespace

TEST_F(SevenPipeline, MethodsThatDecode) {
    struct Case { const char* switches; };
    // The rows vary solid and separate blocks, the main method, the filter and a plain header.
    // Rows that name only a filter leave the main method to 7-Zip's default.
    std::vector<Case> cases = {
        {"-m0=LZMA2 -ms=on"}, {"-m0=LZMA2 -ms=off"}, {"-m0=LZMA -ms=on"}, {"-m0=Copy"},
        {"-mf=BCJ -m0=LZMA2"}, {"-mf=ARM -m0=LZMA"}, {"-mf=ARMT"}, {"-mf=ARM64"}, {"-mf=RISCV"},
        {"-mf=PPC"}, {"-mf=SPARC"}, {"-mf=IA64"}, {"-mf=Delta:4"}, {"-mhc=off -m0=Copy"},
    };
    int i = 0;
    for (auto& c : cases) {
        // The counter gives each row its own archive file, so no row adds to the archive of the
        // one before.
        Bytes a = seven("m" + std::to_string(i++) + ".7z", c.switches);
        auto idx = parse_index(worker("index", make_request(a)).out);
        EXPECT_TRUE(idx.accepted) << c.switches;
        // The digest covers the archive bytes exactly as sent, not the decoded content.
        EXPECT_EQ(idx.digest, sha(a)) << c.switches;
        auto r = worker("batch", make_request(a));
        EXPECT_EQ(r.exit_code, 0) << c.switches;
        expect_full_batch(parse_batch(r.out), c.switches);
    }
}

TEST_F(SevenPipeline, DecodedWorkCountsEveryCoderAndTheHeader) {
    // COPY with a plain header: the work is the data itself; index decodes nothing.
    Bytes copy = seven("copy.7z", "-mhc=off -m0=Copy");
    EXPECT_EQ(parse_index(worker("index", make_request(copy)).out).work, 0u);
    EXPECT_EQ(parse_batch(worker("batch", make_request(copy)).out).work, total_bytes());
    // A branch filter after COPY: both coders' output counts.
    Bytes filtered = seven("bcj.7z", "-mhc=off -mf=BCJ -m0=Copy");
    // Two coders each put out the full 13214 bytes, so the work is 26428 although the files hold
    // half of that.
    EXPECT_EQ(parse_batch(worker("batch", make_request(filtered)).out).work, 2 * total_bytes());
    // A packed header: its decoded bytes count for index and batch alike.
    Bytes packed = seven("packed.7z", "-m0=Copy");
    // The decoded size of the header depends on what 7-Zip wrote, so it is taken from the index
    // reply and then used as a term in the batch sum and in both limits below.
    auto idx = parse_index(worker("index", make_request(packed)).out);
    EXPECT_GT(idx.work, 0u);
    EXPECT_EQ(parse_batch(worker("batch", make_request(packed)).out).work, total_bytes() + idx.work);
    // The work limit is the archive's quota.
    auto tight = worker("batch", make_request(packed, "", total_bytes() + idx.work - 1));
    EXPECT_EQ(tight.out, rejected_batch());
    // The limit is inclusive: a quota equal to the work passes, while one byte less gave the
    // rejected reply above.
    EXPECT_TRUE(parse_batch(worker("batch", make_request(packed, "", total_bytes() + idx.work)).out).accepted);
}

TEST_F(SevenPipeline, MethodsThatAreRefused) {
    // index_ok is true in all three rows: the listing can be read even though the content's method
    // is refused. The refusal shows up in batch, as a normal reply with exit code 0.
    struct Case { const char* switches; bool index_ok; };
    std::vector<Case> cases = {{"-m0=PPMd", true}, {"-m0=BZip2", true}, {"-mf=BCJ2 -m0=LZMA", true}};
    int i = 0;
    for (auto& c : cases) {
        Bytes a = seven("r" + std::to_string(i++) + ".7z", c.switches);
        EXPECT_EQ(parse_index(worker("index", make_request(a)).out).accepted, c.index_ok) << c.switches;
        auto r = worker("batch", make_request(a));
        EXPECT_EQ(r.exit_code, 0) << c.switches;
        EXPECT_EQ(r.out, rejected_batch()) << c.switches;
    }
}

TEST_F(SevenPipeline, EncryptedContentAndHeader) {
    // The switch -ppw sets the password "pw"; -mhe decides whether the header is encrypted along
    // with the content.
    Bytes content = seven("c.7z", "-ppw -mhe=off");
    Bytes header = seven("h.7z", "-ppw -mhe=on");
    // Content encryption: the listing is readable without a password, decoding is not.
    EXPECT_TRUE(parse_index(worker("index", make_request(content)).out).accepted);
    auto missing = worker("batch", make_request(content));
    // Exit code 3 tells the host that a password is needed. A wrong password gives the same
    // rejected bytes but exit code 0, so only the exit code separates the two.
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.out, rejected_batch());
    expect_full_batch(parse_batch(worker("batch", make_request(content, "pw")).out), "content");
    auto wrong = worker("batch", make_request(content, "nope"));
    EXPECT_EQ(wrong.exit_code, 0);
    EXPECT_EQ(wrong.out, rejected_batch());

    // Header encryption: even the listing needs the password; exit 3 writes nothing for index.
    auto idx = worker("index", make_request(header));
    EXPECT_EQ(idx.exit_code, 3);
    EXPECT_TRUE(idx.out.empty());
    // With a wrong password index does write its rejected reply, unlike the case of no password,
    // where the output stays empty.
    EXPECT_EQ(worker("index", make_request(header, "nope")).out, rejected_index());
    auto listed = parse_index(worker("index", make_request(header, "pw")).out);
    EXPECT_TRUE(listed.accepted);
    expect_full_batch(parse_batch(worker("batch", make_request(header, "pw")).out), "header");
    // resource never ends with 3.
    auto res = worker("resource", resource_request("index.md", header));
    EXPECT_EQ(res.exit_code, 0);
    // Without the password the answer is the same as for an absent name, so a caller of resource
    // cannot tell the two apart.
    EXPECT_EQ(res.out, not_found());
    auto found = parse_resource(worker("resource", resource_request("index.md", header, "pw")).out);
    EXPECT_EQ(found.data, file("index.md"));
}

TEST_F(SevenPipeline, ResourceAndEmptyEntries) {
    Bytes a = seven("r.7z", "-ms=on");
    // In a solid block, reaching the picture can mean decoding the entries packed before it.
    auto r = parse_resource(worker("resource", resource_request("images/pic.png", a)).out);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.data, file("images/pic.png"));
    auto blank = parse_resource(worker("resource", resource_request("blank.txt", a)).out);
    // An empty file counts as found; the flag, not the length of the data, sets it apart from a
    // missing entry.
    EXPECT_TRUE(blank.found);
    EXPECT_TRUE(blank.data.empty());
    // The first two names are folders in the archive, which are not served as resources.
    // "INDEX.md" shows that the lookup respects case.
    for (std::string absent : {"empty", "images", "nope.md", "INDEX.md"})
        EXPECT_EQ(worker("resource", resource_request(absent, a)).out, not_found()) << absent;
    // A 7z archive is never accepted on the verified-ZIP route.
    EXPECT_EQ(worker("resource", resource_request("index.md", a, "", true)).out, not_found());
}

// Names that differ only in case, or a symbolic link, make the worker refuse the whole archive,
// including the ordinary target.md beside the link. The case tree needs a case-sensitive file
// system; otherwise the second file would overwrite the first.
TEST_F(SevenPipeline, NamesThatCollideOrLinks) {
    python(dir, R"(
import os
os.makedirs('case', exist_ok=True)
open('case/Readme.md', 'w').write('a')
open('case/README.MD', 'w').write('b')
os.makedirs('link', exist_ok=True)
open('link/target.md', 'w').write('t')
os.symlink('target.md', 'link/l.md')
)");
    ASSERT_EQ(run_shell("cd case && 7zz a -bd ../case.7z .", dir.path()), 0);
    // The switch -snl stores the symbolic link as a link; the test needs the link itself in the
    // archive, not a copy of its target.
    ASSERT_EQ(run_shell("cd link && 7zz a -bd -snl ../link.7z .", dir.path()), 0);
    for (auto name : {"case.7z", "link.7z"}) {
        Bytes a = read_file(dir.file(name));
        EXPECT_EQ(worker("index", make_request(a)).out, rejected_index()) << name;
        EXPECT_EQ(worker("batch", make_request(a)).out, rejected_batch()) << name;
    }
}

// An entry archived from a pipe (`7zz a -si`) carries a FIFO mode and refuses the whole archive, whether
// 7zz made it here or it is the committed seed of fuzz/make_seeds.py.
TEST_F(SevenPipeline, FifoEntryRejectsTheWholeArchive) {
    ASSERT_EQ(run_shell("printf 'from a pipe' | 7zz a -bd -si pipe.7z", dir.path()), 0);
    const std::string seed = std::string(AW_SOURCE_DIR) + "/fuzz/corpus/fuzz_sevenz/craft-fifo-from-pipe.7z";
    for (const std::string& path : {dir.file("pipe.7z"), seed}) {
        Bytes a = read_file(path);
        ASSERT_FALSE(a.empty()) << path;
        EXPECT_EQ(worker("index", make_request(a)).out, rejected_index()) << path;
        EXPECT_EQ(worker("batch", make_request(a)).out, rejected_batch()) << path;
    }
}

// A 7z name that begins with `./` (bsdtar --format 7zip ./index.md writes it; 7zz drops the `./`) is
// accepted and comes back exactly as stored, `./` and all: a host asking for `index.md` finds nothing.
TEST_F(SevenPipeline, DotSlashNamesAreAcceptedAndKeepTheirPrefix) {
    Bytes a = read_file(std::string(AW_SOURCE_DIR) + "/fuzz/corpus/fuzz_sevenz/craft-name-dot-slash.7z");
    ASSERT_FALSE(a.empty());
    auto idx = parse_index(worker("index", make_request(a)).out);
    ASSERT_TRUE(idx.accepted);
    EXPECT_EQ(idx.entries, (std::vector<std::pair<int, std::string>>{{1, "./index.md"}}));
    auto b = parse_batch(worker("batch", make_request(a)).out);
    ASSERT_TRUE(b.accepted);
    EXPECT_EQ(b.order, std::vector<std::string>{"./index.md"});
    EXPECT_EQ(b.entries.at("./index.md").size(), 64u);
    EXPECT_TRUE(parse_resource(worker("resource", resource_request("./index.md", a)).out).found);
    EXPECT_FALSE(parse_resource(worker("resource", resource_request("index.md", a)).out).found);
}

TEST_F(SevenPipeline, SolidBombIsStoppedAtTheCrossingRead) {
    // Many small entries of zeros in one solid block: 8 MiB from a few KiB of LZMA2.
    python(dir, R"(
import os
os.makedirs('bomb', exist_ok=True)
for i in range(64):
    open('bomb/z%02d.bin' % i, 'wb').write(bytes(128 * 1024))
os.makedirs('fine', exist_ok=True)
for i in range(7):
    open('fine/z%02d.bin' % i, 'wb').write(bytes(128 * 1024))
)");
    ASSERT_EQ(run_shell("cd bomb && 7zz a -bd -ms=on ../bomb.7z .", dir.path()), 0);
    ASSERT_EQ(run_shell("cd fine && 7zz a -bd -ms=on ../fine.7z .", dir.path()), 0);
    EXPECT_EQ(worker("batch", make_request(read_file(dir.file("bomb.7z")))).out, rejected_batch());
    // The entry asked for is only 128 KiB, yet the request is refused as well.
    EXPECT_EQ(worker("resource", resource_request("z00.bin", read_file(dir.file("bomb.7z")))).out, not_found());
    // Below 1 MiB of output any ratio passes.
    EXPECT_TRUE(parse_batch(worker("batch", make_request(read_file(dir.file("fine.7z")))).out).accepted);
}

TEST_F(SevenPipeline, UnicodeNamesAreKeptAsStored) {
    python(dir, R"(
import os
os.makedirs('uni', exist_ok=True)
open('uni/caf\u00e9.md', 'w').write('c')
open('uni/\u65e5\u672c.md', 'w').write('j')
open('uni/\U0001F600.png', 'wb').write(b'e')
)");
    ASSERT_EQ(run_shell("cd uni && 7zz a -bd ../uni.7z .", dir.path()), 0);
    auto b = parse_batch(worker("batch", make_request(read_file(dir.file("uni.7z")))).out);
    ASSERT_TRUE(b.accepted);
    // Indexing with [] yields an empty value for a missing name, so a wrongly converted name fails
    // the comparison instead of throwing.
    EXPECT_EQ(b.entries["caf\xC3\xA9.md"], to_bytes("c"));
    EXPECT_EQ(b.entries["\xE6\x97\xA5\xE6\x9C\xAC.md"], to_bytes("j"));
    // 7z stores names in UTF-16, where U+1F600 is the pair D83D DE00; it has to come out as one
    // four-byte sequence.
    EXPECT_EQ(b.entries["\xF0\x9F\x98\x80.png"], to_bytes("e"));
}
