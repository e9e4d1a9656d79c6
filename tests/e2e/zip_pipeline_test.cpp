// index, batch and resource on ZIP archives made at test time by real archivers, and on crafted ones.
#include "e2e/e2e_util.hpp"

using namespace awtest;

namespace {

// A document archive from Python's zipfile: deflated and stored entries, a folder, a manifest.
const char* kDocScript = R"(
import zipfile
with zipfile.ZipFile('doc.zip', 'w') as z:
    z.writestr('index.md', '# Title\n' + 'text ' * 400, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('manifest.json', '{"a": 1}', compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('images/'), '')
    z.writestr('images/pic.png', bytes(range(256)) * 8, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('Zeta.md', 'upper first', compress_type=zipfile.ZIP_STORED)
)";

// Rebuilds in C++ the bytes that kDocScript writes, so replies are compared with independent data.
// The two must change together. A name that isn't matched falls through to the image pattern, 256
// * 8 = 2048 bytes, so a mistyped name gives picture data and no error.
Bytes doc_file(const std::string& name) {
    if (name == "index.md") {
        std::string s = "# Title\n";
        for (int i = 0; i < 400; ++i) s += "text ";
        return to_bytes(s);
    }
    if (name == "manifest.json") return to_bytes("{\"a\": 1}");
    if (name == "Zeta.md") return to_bytes("upper first");
    Bytes b;
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// A new fixture object is built for each test, so archives written in one test can't be picked up
// by another.
class ZipPipeline : public ::testing::Test {
protected:
    TempDir dir;
    // A script may write several archives. Only the named one is returned, and the others stay in
    // dir for later read_file calls.
    Bytes make(const std::string& script, const std::string& file) {
        python(dir, script);
        return read_file(dir.file(file));
    }
};

}  // namespace

TEST_F(ZipPipeline, IndexListsEveryEntryWithItsKindAndTheDigest) {
    Bytes zip = make(kDocScript, "doc.zip");
    auto r = worker("index", make_request(zip));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    auto v = parse_index(r.out);
    ASSERT_TRUE(v.ok);
    EXPECT_TRUE(v.accepted);
    // Listing decodes no entry data, so no work is counted even though the files hold 4075 bytes.
    EXPECT_EQ(v.work, 0u);
    EXPECT_EQ(v.digest, sha(zip));
    // The first number is the entry kind: 1 for a file, 2 for a folder. Entries keep the order in
    // which the archive was written, which is why Zeta.md comes last here but first in a batch
    // reply.
    std::vector<std::pair<int, std::string>> expect = {
        {1, "index.md"}, {1, "manifest.json"}, {2, "images/"}, {1, "images/pic.png"}, {1, "Zeta.md"}};
    EXPECT_EQ(v.entries, expect);
    // The same bytes give the same answer.
    EXPECT_EQ(worker("index", make_request(zip)).out, r.out);
}

TEST_F(ZipPipeline, BatchReturnsEveryFileInByteOrderWithExactWork) {
    Bytes zip = make(kDocScript, "doc.zip");
    auto r = worker("batch", make_request(zip));
    EXPECT_EQ(r.exit_code, 0);
    auto v = parse_batch(r.out);
    ASSERT_TRUE(v.ok);
    ASSERT_TRUE(v.accepted);
    // Names compare as raw bytes: 'Z' (0x5A) sorts before 'i' (0x69), and "images" before "index"
    // because 'm' < 'n'. The folder entry has no data and is left out.
    std::vector<std::string> order = {"Zeta.md", "images/pic.png", "index.md", "manifest.json"};
    EXPECT_EQ(v.order, order);
    std::uint64_t total = 0;
    for (auto& name : order) {
        EXPECT_EQ(v.entries[name], doc_file(name)) << name;
        total += doc_file(name).size();
    }
    // Work is the sum of the decoded sizes, not the compressed ones: 11 + 2048 + 2008 + 8 = 4075.
    EXPECT_EQ(v.work, total);
    EXPECT_EQ(v.digest, sha(zip));
}

TEST_F(ZipPipeline, WorkLimitAtItsBoundary) {
    Bytes zip = make(kDocScript, "doc.zip");
    std::uint64_t total = 0;
    for (auto n : {"Zeta.md", "images/pic.png", "index.md", "manifest.json"}) total += doc_file(n).size();
    // The limit is inclusive: 4075 bytes of output pass under a limit of 4075 and fail under 4074.
    EXPECT_TRUE(parse_batch(worker("batch", make_request(zip, "", total)).out).accepted);
    auto over = worker("batch", make_request(zip, "", total - 1));
    EXPECT_EQ(over.exit_code, 0);
    // Going over the limit discards the whole batch. The reply holds no entries decoded before the
    // limit was hit, and the exit code still says the worker ended normally.
    EXPECT_EQ(over.out, rejected_batch());
}

TEST_F(ZipPipeline, ResourceBothRoutes) {
    Bytes zip = make(kDocScript, "doc.zip");
    // The field verified picks the route, and found is the expected answer. The cases also fix
    // that a folder isn't a resource and that names match case-sensitively.
    struct Case { const char* what; std::string name; bool verified; bool found; };
    std::vector<Case> cases = {
        {"general", "images/pic.png", false, true},
        {"verified", "images/pic.png", true, true},
        {"folder only", "images/", false, false},
        {"case differs", "INDEX.md", true, false},
        {"absent", "nope.png", false, false},
    };
    for (auto& c : cases) {
        auto r = worker("resource", resource_request(c.name, zip, "", c.verified));
        EXPECT_EQ(r.exit_code, 0) << c.what;
        auto v = parse_resource(r.out);
        ASSERT_TRUE(v.ok) << c.what;
        EXPECT_EQ(v.found, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(v.data, doc_file(c.name)) << c.what;
        } else {
            // Comparing the complete reply, not just the found flag, keeps the reasons for a miss
            // indistinguishable to the caller.
            EXPECT_EQ(r.out, not_found()) << c.what;
        }
    }
    // The general route decodes (and counts) every file; the verified route only the wanted one.
    auto general = parse_resource(worker("resource", resource_request("images/pic.png", zip)).out);
    auto verified = parse_resource(worker("resource", resource_request("images/pic.png", zip, "", true)).out);
    EXPECT_GT(general.work, verified.work);
    // Only the picture's own 2048 bytes are counted, so this figure doesn't grow with the other
    // files in the archive.
    EXPECT_EQ(verified.work, doc_file("images/pic.png").size());
}

TEST_F(ZipPipeline, VerifiedRouteDecodesOnlyTheWantedEntry) {
    // The second entry's data is corrupted after the archive was made.
    Bytes zip = make(R"(
import zipfile
with zipfile.ZipFile('c.zip', 'w') as z:
    z.writestr('good.png', b'G' * 100)
    z.writestr('bad.png', b'B' * 100)
)", "c.zip");
    // Local header of bad.png follows good.png's: 30 + 8 + 100 bytes, then 30 + 7 bytes of header.
    zip[30 + 8 + 100 + 30 + 7 + 5] ^= 0xFF;
    // The flipped byte is at offset 180, the sixth data byte of bad.png. writestr stores by
    // default, so sizes and headers stay valid and only the checksum of that entry can reveal the
    // change.
    auto verified = parse_resource(worker("resource", resource_request("good.png", zip, "", true)).out);
    EXPECT_TRUE(verified.found);
    auto general = worker("resource", resource_request("good.png", zip));
    // The general route fails even though good.png is intact, because one bad entry spoils the
    // whole decode. It answers "not found" and gives no partial result.
    EXPECT_EQ(general.out, not_found());
    EXPECT_EQ(worker("batch", make_request(zip)).out, rejected_batch());  // "Invalid checksum"
}

TEST_F(ZipPipeline, TraditionalEncryption) {
    if (!have_program("zip")) GTEST_SKIP() << "zip not installed";
    write_file(dir.file("a.md"), "secret text");
    // The -P option applies the traditional ZIP cipher, not AES. A failed command must stop the
    // test here, since the archive is read next.
    ASSERT_EQ(run_shell("zip -q -P pw enc.zip a.md", dir.path()), 0);
    Bytes zip = read_file(dir.file("enc.zip"));
    // Listing needs no password.
    EXPECT_TRUE(parse_index(worker("index", make_request(zip)).out).accepted);
    // Decoding without a password: exit 3 with the rejected batch reply.
    auto none = worker("batch", make_request(zip));
    // The exit code is what tells a missing password from a plain rejection, as the reply bytes
    // are the same in both cases.
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.out, rejected_batch());
    // With the right or a wrong password the scheme itself is refused: rejected, exit 0.
    for (std::string pw : {"pw", "wrong"}) {
        auto r = worker("batch", make_request(zip, pw));
        EXPECT_EQ(r.exit_code, 0) << pw;
        EXPECT_EQ(r.out, rejected_batch()) << pw;
    }
    // Unlike batch, resource doesn't report the missing password through its exit code: it ends
    // with 0 and "not found".
    auto res = worker("resource", resource_request("a.md", zip));
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.out, not_found());
}

TEST_F(ZipPipeline, WinZipAesFrom7zip) {
    if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    // The sizes cover partial AES blocks of 16 bytes: 3000 is 187 blocks and 8 bytes over, and the
    // 10 bytes of tiny.txt don't fill even one.
    write_file(dir.file("index.md"), std::string(3000, 'm'));
    write_file(dir.file("tiny.txt"), "0123456789");
    for (std::string method : {"AES128", "AES256"}) {
        // Level 0 stores the data and level 5 compresses it, so decryption is tested both alone
        // and followed by decompression.
        for (std::string level : {"-mx=0", "-mx=5"}) {
            // substr(4) drops "-mx=", giving names such as AES1280.zip and AES1285.zip. They must
            // differ, because `7zz a` adds to an archive that already exists.
            std::string name = method + level.substr(4) + ".zip";
            ASSERT_EQ(run_shell("7zz a -bd -tzip -ppw -mem=" + method + " " + level + " " + name + " index.md tiny.txt",
                                dir.path()), 0);
            Bytes zip = read_file(dir.file(name));
            auto ok = parse_batch(worker("batch", make_request(zip, "pw")).out);
            ASSERT_TRUE(ok.accepted) << name;
            EXPECT_EQ(ok.entries["index.md"], to_bytes(std::string(3000, 'm'))) << name;
            EXPECT_EQ(ok.entries["tiny.txt"], to_bytes("0123456789")) << name;
            // A wrong password is an ordinary rejection with exit 0, while a missing one exits
            // with 3, so a host can tell when to ask for one.
            auto wrong = worker("batch", make_request(zip, "nope"));
            EXPECT_EQ(wrong.exit_code, 0) << name;
            EXPECT_EQ(wrong.out, rejected_batch()) << name;
            EXPECT_EQ(worker("index", make_request(zip)).exit_code, 0) << name;  // listing needs no password
            auto missing = worker("batch", make_request(zip));
            EXPECT_EQ(missing.exit_code, 3) << name;
            auto res = parse_resource(worker("resource", resource_request("tiny.txt", zip, "pw", true)).out);
            EXPECT_EQ(res.data, to_bytes("0123456789")) << name;
        }
    }
}

TEST_F(ZipPipeline, SymbolicLinksAreListedButNeverDecoded) {
    if (!have_program("zip")) GTEST_SKIP() << "zip not installed";
    write_file(dir.file("target.md"), "t");
    // With -y, zip stores the link itself. Without it, the link would be followed and link.md
    // would become a regular file.
    ASSERT_EQ(run_shell("ln -s target.md link.md && zip -q -y l.zip target.md link.md", dir.path()), 0);
    Bytes zip = read_file(dir.file("l.zip"));
    auto idx = parse_index(worker("index", make_request(zip)).out);
    ASSERT_TRUE(idx.accepted);
    // Kind 3 marks a symbolic link.
    std::vector<std::pair<int, std::string>> expect = {{1, "target.md"}, {3, "link.md"}};
    EXPECT_EQ(idx.entries, expect);
    auto b = parse_batch(worker("batch", make_request(zip)).out);
    ASSERT_TRUE(b.accepted);
    // The link is skipped, not treated as an error: the batch is accepted and just lacks link.md.
    EXPECT_EQ(b.order, std::vector<std::string>{"target.md"});
}

TEST_F(ZipPipeline, RatioAndCapBoundaries) {
    Bytes zip = make(R"(
import zipfile
def one(name, data, method, out):
    with zipfile.ZipFile(out, 'w') as z:
        z.writestr(name, data, compress_type=method)
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
one('small.bin', bytes(1048575), D, 'small_bomb.zip')
one('big.bin', bytes(16 << 20), D, 'bomb.zip')
one('manifest.json', b' ' * 1048576, S, 'manifest_cap.zip')
one('manifest.json', b' ' * 1048577, S, 'manifest_over.zip')
one('index.md', b'#' * (16 << 20), S, 'md_cap.zip')
one('index.md', b'#' * ((16 << 20) + 1), S, 'md_over.zip')
)", "small_bomb.zip");
    // The cap cases come in pairs one byte apart: 1048576 and 1048577 for the manifest, 16777216
    // and 16777217 for index.md. Those entries are stored, so their ratio is 1:1 and only the size
    // cap can reject them.
    struct Case { const char* file; bool accepted; };
    std::vector<Case> cases = {
        {"small_bomb.zip", true},      // any ratio below 1 MiB of output
        {"bomb.zip", false},           // ~1030:1 above 1 MiB
        {"manifest_cap.zip", true},
        {"manifest_over.zip", false},
        {"md_cap.zip", true},
        {"md_over.zip", false},
    };
    for (auto& c : cases) {
        Bytes z = read_file(dir.file(c.file));
        auto r = worker("batch", make_request(z));
        EXPECT_EQ(r.exit_code, 0) << c.file;
        EXPECT_EQ(parse_batch(r.out).accepted, c.accepted) << c.file;
    }
}

TEST_F(ZipPipeline, HostileNamesRejectTheWholeArchive) {
    // Each inner list becomes one archive, bad0 to bad7. The two "café" names differ only in
    // Unicode composition, and ['a', 'a/b'] uses one name as both a file and a folder.
    make(R"(
import zipfile
for i, names in enumerate([['../evil.md'], ['/abs.md'], ['a/./b.md'], ['c:/x.md'], ['what?.md'],
                           ['caf\u00e9.md', 'cafe\u0301.md'], ['a', 'a/b'], ['ok.md', 'ok.md']]):
    with zipfile.ZipFile('bad%d.zip' % i, 'w') as z:
        for n in names:
            z.writestr(n, 'x')
with zipfile.ZipFile('fine.zip', 'w') as z:
    z.writestr('Readme.md', 'x')
    z.writestr('README.md', 'y')
)", "fine.zip");
    // The bound must match the number of name lists in the script; a list added there isn't tested
    // until this is raised.
    for (int i = 0; i < 8; ++i) {
        Bytes z = read_file(dir.file("bad" + std::to_string(i) + ".zip"));
        auto r = worker("index", make_request(z));
        EXPECT_EQ(r.exit_code, 0) << i;
        EXPECT_EQ(r.out, rejected_index()) << i;
        EXPECT_EQ(worker("batch", make_request(z)).out, rejected_batch()) << i;
    }
    // Case differences alone are fine in a ZIP archive.
    EXPECT_TRUE(parse_index(worker("index", make_request(read_file(dir.file("fine.zip")))).out).accepted);
}

// What common writers produce that the worker refuses as a whole: an entry archived from a pipe (Info-ZIP's
// `zip out.zip -` stores it as `-` with a FIFO mode) and a name that begins with `./` (bsdtar, or Python's
// zipfile given that name). Each made by the writer and as the committed seed of fuzz/make_seeds.py.
TEST_F(ZipPipeline, FifoEntriesAndDotSlashNamesRejectTheWholeArchive) {
    python(dir, R"(
import zipfile
with zipfile.ZipFile('dot-slash.zip', 'w') as z:
    z.writestr('./index.md', '# x')
    z.writestr('images/a.png', 'y')
)");
    const std::string seeds = std::string(AW_SOURCE_DIR) + "/fuzz/corpus/fuzz_zip/";
    struct Case { const char* what; std::string path; bool needs_zip; };
    const Case cases[] = {
        {"zipfile ./index.md", dir.file("dot-slash.zip"), false},
        {"seed name-dot-slash.zip", seeds + "name-dot-slash.zip", false},
        {"zip from a pipe", dir.file("pipe.zip"), true},
        {"seed fifo-from-pipe.zip", seeds + "fifo-from-pipe.zip", false},
    };
    const bool have_zip = have_program("zip");
    if (have_zip) {
        ASSERT_EQ(run_shell("printf 'from a pipe' | zip -q pipe.zip -", dir.path()), 0);
    }
    for (const Case& c : cases) {
        if (c.needs_zip && !have_zip) continue;
        Bytes z = read_file(c.path);
        ASSERT_FALSE(z.empty()) << c.what;
        auto r = worker("index", make_request(z));
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, rejected_index()) << c.what;
        EXPECT_EQ(worker("batch", make_request(z)).out, rejected_batch()) << c.what;
    }
}

TEST_F(ZipPipeline, CraftedContainers) {
    Bytes base = make(R"(
import zipfile
with zipfile.ZipFile('b.zip', 'w') as z:
    z.writestr('a.md', 'hello')
)", "b.zip");
    // An empty archive: the 22-byte end record alone.
    Bytes empty = {0x50, 0x4B, 0x05, 0x06};
    // With the 18 bytes after the signature zero, the record states no entries, an empty directory
    // and no comment.
    empty.resize(22, 0);
    auto ei = parse_index(worker("index", make_request(empty)).out);
    EXPECT_TRUE(ei.accepted);
    EXPECT_TRUE(ei.entries.empty());
    EXPECT_EQ(ei.digest, sha(empty));
    auto eb = parse_batch(worker("batch", make_request(empty)).out);
    EXPECT_TRUE(eb.accepted);
    EXPECT_EQ(eb.work, 0u);

    // Prepended data is skipped by the ZIP reader once the signature test has chosen ZIP; data that
    // does not begin with "PK" is refused by the signature test itself.
    Bytes stub = to_bytes("PK" + std::string(998, 'S') + to_string(base));
    // The prefix is 1000 bytes long, so the offsets recorded in the archive are 1000 too small,
    // and the reader has to correct for that to find a.md.
    auto sb = parse_batch(worker("batch", make_request(stub)).out);
    ASSERT_TRUE(sb.accepted);
    EXPECT_EQ(sb.entries["a.md"], to_bytes("hello"));
    // Differs from stub in its first two bytes alone, so the refusal can come only from the
    // signature.
    Bytes foreign = to_bytes("MZ" + std::string(998, 'S') + to_string(base));
    EXPECT_EQ(worker("batch", make_request(foreign)).out, rejected_batch());

    // "PK" followed by garbage, one byte, and an unknown signature: rejected, exit 0.
    for (Bytes b : {to_bytes("PKgarbage-garbage-garbage"), to_bytes("P"), to_bytes("GIF89a....")}) {
        auto r = worker("index", make_request(b));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, rejected_index());
    }

    // A wrong CRC: one data byte flipped.
    Bytes flipped = base;
    // Offset 36 is the third byte of the stored "hello": 'l' (0x6C) becomes 'm' (0x6D). The length
    // is unchanged, so the checksum is the only thing that no longer fits.
    flipped[30 + 4 + 2] ^= 0x01;
    EXPECT_EQ(worker("batch", make_request(flipped)).out, rejected_batch());
}

TEST_F(ZipPipeline, EntryBudgetAtItsBoundary) {
    // The entries are empty and have distinct names, so neither data limits nor the duplicate rule
    // can interfere with the count.
    make(R"(
import zipfile
for n in (10000, 10001):
    with zipfile.ZipFile('n%d.zip' % n, 'w') as z:
        for i in range(n):
            z.writestr(zipfile.ZipInfo('f%05d' % i), b'')
)", "n10000.zip");
    auto ok = parse_index(worker("index", make_request(read_file(dir.file("n10000.zip")))).out);
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.entries.size(), 10000u);
    // One entry too many rejects the archive; the listing isn't cut off at 10000.
    EXPECT_EQ(worker("index", make_request(read_file(dir.file("n10001.zip")))).out, rejected_index());
}
