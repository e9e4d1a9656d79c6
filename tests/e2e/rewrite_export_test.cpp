// rewrite and export end to end: produced archives are checked with 7-Zip and Python and read back.
#include "e2e/e2e_util.hpp"

using namespace awtest;

namespace {

struct Rename {
    std::string from, to;
};
struct Res {
    std::string name;
    Bytes data;
};

Bytes rewrite_request(const std::string& primary, const std::string& text, const std::vector<Rename>& renames,
                      const std::vector<Res>& resources, const Bytes& archive, const std::string& password = "",
                      std::uint64_t work_limit = 536870912) {
    Bytes table;
    put_u16(table, static_cast<std::uint16_t>(renames.size()));
    for (auto& r : renames) {
        put_u16(table, static_cast<std::uint16_t>(r.from.size()));
        put_u16(table, static_cast<std::uint16_t>(r.to.size()));
        put_str(table, r.from);
        put_str(table, r.to);
    }
    Bytes b;
    put_str(b, "QNREWR03");
    put_u16(b, static_cast<std::uint16_t>(primary.size()));
    put_u64(b, text.size());
    put_u32(b, static_cast<std::uint32_t>(table.size()));
    put_u32(b, static_cast<std::uint32_t>(resources.size()));
    put_str(b, primary);
    put_str(b, text);
    put_bytes(b, table);
    for (auto& r : resources) {
        put_u16(b, static_cast<std::uint16_t>(r.name.size()));
        put_u64(b, r.data.size());
        put_str(b, r.name);
        put_bytes(b, r.data);
    }
    put_bytes(b, make_request(archive, password, work_limit));
    return b;
}

// `ame` chooses between the two export forms through a single byte. The password travels inside
// the archive request, although for an unencrypted source it serves to encrypt the result.
Bytes export_request(bool ame, const std::string& name, const Bytes& archive, const std::string& password = "") {
    Bytes b;
    put_str(b, "QNPACK01");
    put_u8(b, ame ? 1 : 0);
    put_u16(b, static_cast<std::uint16_t>(name.size()));
    put_str(b, name);
    put_bytes(b, make_request(archive, password));
    return b;
}

struct Saved {
    bool ok = false;
    std::uint64_t work = 0;
    Bytes archive;
};

// The reply has no status byte: work is at 8, archive length at 16, SHA-256 at 24 and the archive
// from 56. `ok` needs exit code 0, an exact length and a digest that matches the archive, so tests
// that check `ok` need not compare the digest again.
Saved parse_saved(const ProcessResult& r) {
    Saved s;
    const Bytes& out = r.out;
    if (r.exit_code != 0 || out.size() < 56 || to_string(Bytes(out.begin(), out.begin() + 8)) != "QNSAVED1") return s;
    s.work = get_u64(out, 8);
    std::uint64_t len = get_u64(out, 16);
    if (56 + len != out.size()) return s;
    s.archive.assign(out.begin() + 56, out.end());
    Bytes digest(out.begin() + 24, out.begin() + 56);
    s.ok = digest == sha(s.archive);
    return s;
}

std::map<std::string, Bytes> batch_entries(const Bytes& archive, const std::string& password = "") {
    auto v = parse_batch(worker("batch", make_request(archive, password)).out);
    // Not fatal: a rejected archive marks the test as failed and still returns whatever was
    // parsed, usually an empty map, so later comparisons fail as well.
    EXPECT_TRUE(v.accepted);
    return v.entries;
}

// Each test gets its own directory with a small document tree: an index.md of 50 equal lines, a
// manifest and a 5120-byte image. Skipping in SetUp skips the test body too, so nothing below
// needs to check for 7-Zip again.
class RewriteExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
        python(dir, R"(
import os
os.makedirs('doc/images', exist_ok=True)
open('doc/index.md', 'w').write('# Old text\n' * 50)
open('doc/manifest.json', 'w').write('{"v": 1}')
open('doc/images/a.png', 'wb').write(bytes(range(256)) * 20)
)");
    }
    // Packs from inside doc so that entries are called "index.md" and not "doc/index.md"; the
    // archive itself lands one level up, outside the packed tree. "7zz a" adds to an archive that
    // already exists, so a name must not be reused without deleting the file first.
    Bytes seven(const std::string& name, const std::string& switches) {
        EXPECT_EQ(run_shell("cd doc && 7zz a -bd " + switches + " ../" + name + " .", dir.path()), 0);
        return read_file(dir.file(name));
    }
    // 7-Zip must accept the archive; with a password given it must need it.
    void seven_accepts(const Bytes& archive, const std::string& password) {
        // check.bin is left in place on purpose: EncryptedPlainExport lists it after calling this.
        write_file(dir.file("check.bin"), archive);
        std::string p = password.empty() ? "" : " -p" + password;
        EXPECT_EQ(run_shell("7zz t -bd" + p + " check.bin", dir.path()), 0);
    }
    TempDir dir;
};

}  // namespace

TEST_F(RewriteExport, SevenRewriteWithRenamesAndResources) {
    // Covers no encryption, encryption of content and header, and encryption of content alone. The
    // last two differ in what can be read without a password, which the end of the loop checks.
    for (std::string switches : {"-m0=LZMA2 -ms=on", "-ppw -mhe=on", "-ppw -mhe=off"}) {
        std::string pw = switches.find("-ppw") != std::string::npos ? "pw" : "";
        Bytes old = seven("old.7z", switches);
        // Otherwise the next round would update this archive, with its old encryption settings,
        // instead of creating a new one.
        std::remove(dir.file("old.7z").c_str());
        // manifest.json already exists in the archive and is passed as a resource all the same: it
        // is replaced. Other existing names count as collisions, as SevenRewriteFailures shows for
        // images/a.png.
        auto r = worker("rewrite", rewrite_request("index.md", "# New text\n", {{"images/a.png", "images/b.png"}},
                                                    {{"images/new.png", to_bytes("NEW")}, {"manifest.json", to_bytes("{}")}},
                                                    old, pw));
        EXPECT_TRUE(r.err.empty());
        auto saved = parse_saved(r);
        ASSERT_TRUE(saved.ok) << switches << " exit " << r.exit_code;
        seven_accepts(saved.archive, pw);
        // Looking up a missing name with [] yields empty bytes, which differ from the non-empty
        // values expected below, so a lost entry still fails. Absence has to be tested with
        // count().
        auto e = batch_entries(saved.archive, pw);
        EXPECT_EQ(e["index.md"], to_bytes("# New text\n")) << switches;
        EXPECT_EQ(e["manifest.json"], to_bytes("{}")) << switches;
        EXPECT_EQ(e["images/new.png"], to_bytes("NEW")) << switches;
        EXPECT_EQ(e.count("images/a.png"), 0u) << switches;
        EXPECT_EQ(e["images/b.png"].size(), 256u * 20) << switches;
        if (!pw.empty()) {
            // Written encrypted: nothing decodes without the password.
            EXPECT_EQ(worker("batch", make_request(saved.archive)).exit_code, 3) << switches;
            bool header_encrypted = switches.find("-mhe=on") != std::string::npos;
            // Listing needs the header alone. With -mhe=off the names are readable without a
            // password and the index succeeds; with -mhe=on it ends with code 3 like the batch
            // above.
            EXPECT_EQ(worker("index", make_request(saved.archive)).exit_code, header_encrypted ? 3 : 0) << switches;
        }
    }
}

TEST_F(RewriteExport, NoOpRewriteReturnsTheInputBytes) {
    Bytes old = seven("old.7z", "-m0=LZMA2");
    // Must equal the index.md written by SetUp byte for byte; one differing character would turn
    // this into a real rewrite.
    std::string text;
    for (int i = 0; i < 50; ++i) text += "# Old text\n";
    auto r = worker("rewrite", rewrite_request("index.md", text, {}, {}, old));
    auto saved = parse_saved(r);
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.archive, old);
    // The work equals that of one batch read: with nothing new written, no second pass over a
    // result is counted.
    EXPECT_EQ(saved.work, parse_batch(worker("batch", make_request(old)).out).work);
}

TEST_F(RewriteExport, LargeSevenArchiveIsReadAgainAfterItsCheck) {
    // Large enough for the archive's memory to be given back in the worker's batch and resource paths;
    // a rewrite reads the archive again after checking it, so it must stay whole there.
    python(dir, "import random\nopen('doc/images/big.png', 'wb').write(random.Random(3).randbytes(12 << 20))\n");
    // Random bytes do not compress, so the archive stays around 12 MiB even though its content is
    // a single large image; the fast level just saves time.
    Bytes old = seven("big.7z", "-mx=1");
    std::string text;
    for (int i = 0; i < 50; ++i) text += "# Old text\n";
    // The unchanged text makes the worker return its input, so any part of the archive's memory
    // lost after the check would show up as a difference in the bytes.
    auto same = parse_saved(worker("rewrite", rewrite_request("index.md", text, {}, {}, old)));
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.archive, old);
    // Now the archive really is rebuilt. The renamed image has to come through intact, which tests
    // the second read of the large data and not just of the small index.
    auto moved = parse_saved(worker("rewrite", rewrite_request("index.md", "# New\n", {{"images/big.png", "images/b.png"}}, {}, old)));
    ASSERT_TRUE(moved.ok);
    auto e = batch_entries(moved.archive);
    EXPECT_EQ(e["images/b.png"], read_file(dir.file("doc/images/big.png")));
    EXPECT_EQ(e["index.md"], to_bytes("# New\n"));
}

TEST_F(RewriteExport, SevenRewriteFailures) {
    Bytes old = seven("old.7z", "-m0=LZMA2");
    // Without -mhe=on the header stays readable, so the missing password matters for the content
    // and not for the listing.
    Bytes enc = seven("enc.7z", "-ppw");
    struct Case { const char* what; Bytes request; };
    // Each request departs from a working one in a single respect, so a case that unexpectedly
    // succeeds points at the rule that was lost.
    std::vector<Case> cases = {
        {"primary missing", rewrite_request("nope.md", "x", {}, {}, old)},
        {"resource collides with an entry", rewrite_request("index.md", "x", {}, {{"images/a.png", to_bytes("x")}}, old)},
        {"resource named like the primary", rewrite_request("index.md", "x", {}, {{"index.md", to_bytes("x")}}, old)},
        {"resource twice", rewrite_request("index.md", "x", {}, {{"n.png", to_bytes("1")}, {"n.png", to_bytes("2")}}, old)},
        {"rename onto an existing entry", rewrite_request("index.md", "x", {{"images/a.png", "manifest.json"}}, {}, old)},
        {"encrypted archive without password", rewrite_request("index.md", "x", {}, {}, enc)},
        {"work limit below the first pass", rewrite_request("index.md", "x", {}, {}, old, "", 10)},
    };
    for (auto& c : cases) {
        auto r = worker("rewrite", c.request);
        // A failed rewrite ends with code 1 and writes nothing to either stream, so a caller
        // cannot mistake partial output for an archive. A missing password gives 1 here as well,
        // while index and batch report it as 3.
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_TRUE(r.out.empty()) << c.what;
        EXPECT_TRUE(r.err.empty()) << c.what;
    }
    // A trailing byte after the request.
    Bytes trailing = rewrite_request("index.md", "x", {}, {}, old);
    trailing.push_back(0);
    EXPECT_EQ(worker("rewrite", trailing).exit_code, 1);
    // A rename whose from-name matches nothing is ignored.
    EXPECT_TRUE(parse_saved(worker("rewrite", rewrite_request("index.md", "x", {{"ghost", "g2"}}, {}, old))).ok);
}

TEST_F(RewriteExport, AmeExport) {
    // one.zip is a valid source. The other three each break one rule: a second Markdown document,
    // a file outside the expected places, and a document that is not called index.md.
    python(dir, R"(
import zipfile
with zipfile.ZipFile('one.zip', 'w') as z:
    z.writestr('index.md', '# Doc')
    z.writestr('manifest.json', '{}')
    z.writestr('images/p.png', b'P' * 500)
with zipfile.ZipFile('two_docs.zip', 'w') as z:
    z.writestr('index.md', '# Doc')
    z.writestr('images/other.md', '# Other')
with zipfile.ZipFile('stray.zip', 'w') as z:
    z.writestr('index.md', '# Doc')
    z.writestr('notes.txt', 'x')
with zipfile.ZipFile('no_index.zip', 'w') as z:
    z.writestr('doc.md', '# Doc')
)");
    Bytes one = read_file(dir.file("one.zip"));
    // The source is not encrypted, so the password affects the exported archive: none for the
    // first round, encrypted content and header for the second.
    for (std::string pw : {"", "pw"}) {
        auto saved = parse_saved(worker("export", export_request(true, "My Doc", one, pw)));
        ASSERT_TRUE(saved.ok) << pw;
        // The source is a ZIP, which would begin with "PK"; the 7z signature shows that the
        // archive was converted and not passed through.
        EXPECT_EQ(std::string(saved.archive.begin(), saved.archive.begin() + 2), "7z");
        seven_accepts(saved.archive, pw);
        auto e = batch_entries(saved.archive, pw);
        // index.md takes the requested name, and images/ becomes media_src/. Comparing the whole
        // map also proves that manifest.json was left out and that nothing else was added.
        std::map<std::string, Bytes> expect = {{"mdz_contents/My Doc.md", to_bytes("# Doc")},
                                               {"mdz_contents/media_src/p.png", Bytes(500, 'P')}};
        EXPECT_EQ(e, expect) << pw;
        if (!pw.empty()) {
            EXPECT_EQ(worker("index", make_request(saved.archive)).exit_code, 3);  // header encrypted
        }
    }
    for (auto file : {"two_docs.zip", "stray.zip", "no_index.zip"}) {
        auto r = worker("export", export_request(true, "Doc", read_file(dir.file(file))));
        EXPECT_EQ(r.exit_code, 1) << file;
        EXPECT_TRUE(r.out.empty()) << file;
    }
}

TEST_F(RewriteExport, PlainExportWithoutPasswordIsTheArchiveItself) {
    // d.zip also shows that a document need not be named in lower case. The other two are refused:
    // one has no Markdown document, the other has one whose text is not UTF-8.
    python(dir, R"(
import zipfile
with zipfile.ZipFile('d.zip', 'w') as z:
    z.writestr('Index.MD', '# Doc')
with zipfile.ZipFile('nodoc.zip', 'w') as z:
    z.writestr('a.txt', 'x')
with zipfile.ZipFile('badutf8.zip', 'w') as z:
    z.writestr('a.md', b'\xff\xfe')
)");
    Bytes d = read_file(dir.file("d.zip"));
    // No password and the plain form, so there is nothing to change and the reply must carry the
    // source bytes. The name "x" leaves no trace in them.
    auto saved = parse_saved(worker("export", export_request(false, "x", d)));
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.archive, d);
    EXPECT_EQ(worker("export", export_request(false, "x", read_file(dir.file("nodoc.zip")))).exit_code, 1);
    EXPECT_EQ(worker("export", export_request(false, "x", read_file(dir.file("badutf8.zip")))).exit_code, 1);
}

TEST_F(RewriteExport, ExportRequestNames) {
    python(dir, R"(
import zipfile
with zipfile.ZipFile('d.zip', 'w') as z:
    z.writestr('index.md', '# Doc')
)");
    Bytes d = read_file(dir.file("d.zip"));
    struct Case { const char* what; std::string name; bool ok; };
    // Pairs values on both sides of a rule: 255 letters pass and 256 fail, "." and ".." fail but
    // "..." passes. NEL (U+0085) is a control character encoded in two bytes, while the no-break
    // space (U+00A0) is not a control character and is accepted. That literal is split before "b"
    // because the hex escape would otherwise swallow the letter.
    std::vector<Case> cases = {
        {"255 letters", std::string(255, 'a'), true},
        {"256 letters", std::string(256, 'a'), false},
        {"dot", ".", false}, {"dot dot", "..", false}, {"three dots", "...", true}, {"leading dot", ".a", true},
        {"slash", "a/b", false}, {"colon", "a:b", false}, {"backslash", "a\\b", false}, {"tab", "a\tb", false},
        {"DEL", "a\x7f", false}, {"NEL", "a\xC2\x85", false}, {"no-break space", "a\xC2\xA0" "b", true},
        {"non-Latin", "\xE6\x97\xA5\xE6\x9C\xAC", true}, {"not UTF-8", "\xff", false},
    };
    for (auto& c : cases) {
        auto r = worker("export", export_request(true, c.name, d));
        EXPECT_EQ(r.exit_code == 0, c.ok) << c.what;
    }
    // A decomposed name is stored in NFC.
    auto saved = parse_saved(worker("export", export_request(true, "Cafe\xCC\x81", d)));
    ASSERT_TRUE(saved.ok);
    // The request spells the last letter as "e" plus a combining accent, three bytes; the stored
    // name has the single two-byte character. The lookup compares bytes, so the decomposed form
    // would not be found.
    EXPECT_EQ(batch_entries(saved.archive).count("mdz_contents/Caf\xC3\xA9.md"), 1u);
    // A 7z archive cannot be exported.
    Bytes seven_bytes = seven("s.7z", "");
    EXPECT_EQ(worker("export", export_request(false, "x", seven_bytes)).exit_code, 1);
}

namespace {

// ZIP sources made by Python's zipfile and 7-Zip.
class ZipRewrite : public RewriteExport {
protected:
    // Gives a rewrite something to lose: an archive comment, an entry comment, a fixed timestamp,
    // both stored and deflated entries, and a directory entry. The seconds are even because ZIP
    // timestamps count in steps of two.
    Bytes python_zip() {
        python(dir, R"(
import zipfile
with zipfile.ZipFile('src.zip', 'w') as z:
    z.comment = b'archive comment'
    i = zipfile.ZipInfo('index.md', date_time=(2024, 5, 6, 7, 8, 10))
    i.compress_type = zipfile.ZIP_DEFLATED
    i.comment = b'entry comment'
    z.writestr(i, '# Old\n' * 100)
    z.writestr('manifest.json', '{"v": 1}', compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('images/'), '')
    z.writestr('images/a.png', bytes(range(256)) * 40, compress_type=zipfile.ZIP_DEFLATED)
)");
        return read_file(dir.file("src.zip"));
    }
    // Python's zipfile must read every entry of an unencrypted archive.
    void python_accepts(const Bytes& archive) {
        // out.zip remains in the directory, and PrimaryReencodedOthersCopiedRaw opens it again in
        // a later script. testzip() returns None when all the checksums match.
        write_file(dir.file("out.zip"), archive);
        python(dir, "import zipfile\nz = zipfile.ZipFile('out.zip')\nassert z.testzip() is None\n");
    }
};

// The raw bytes of entry `name` as stored (local header data) in a ZIP archive, found through Python.
Bytes stored_bytes(const TempDir& dir, const Bytes& archive, const std::string& name) {
    // A local header has 30 fixed bytes, with the name length at offset 26 and the extra field
    // length at 28, and the data follows both. For images/a.png without extra fields it starts 42
    // bytes after the header. The lengths are read from the local header because its extra field
    // may differ from the one in the central directory. The name is put in single quotes for the
    // shell and so must not contain one.
    write_file(dir.file("probe.zip"), archive);
    write_file(dir.file("probe.py"), std::string(R"(
import zipfile, struct, sys
z = zipfile.ZipFile('probe.zip')
i = z.getinfo(sys.argv[1])
d = open('probe.zip', 'rb').read()
n, e = struct.unpack('<HH', d[i.header_offset + 26:i.header_offset + 30])
start = i.header_offset + 30 + n + e
open('probe.bin', 'wb').write(d[start:start + i.compress_size])
)"));
    EXPECT_EQ(run_shell("python3 probe.py '" + name + "'", dir.path()), 0);
    return read_file(dir.file("probe.bin"));
}

}  // namespace

TEST_F(ZipRewrite, PrimaryReencodedOthersCopiedRaw) {
    Bytes old = python_zip();
    // One resource is new and one replaces the existing manifest, which allows both placements to
    // be checked: a replacement stays in its old position, a new entry goes to the end.
    auto r = worker("rewrite", rewrite_request("index.md", "# New\n", {}, {{"images/b.png", to_bytes("BBB")},
                                                                          {"manifest.json", to_bytes("{}")}}, old));
    auto saved = parse_saved(r);
    ASSERT_TRUE(saved.ok) << r.exit_code;
    seven_accepts(saved.archive, "");
    python_accepts(saved.archive);
    auto e = batch_entries(saved.archive);
    EXPECT_EQ(e["index.md"], to_bytes("# New\n"));
    EXPECT_EQ(e["manifest.json"], to_bytes("{}"));
    EXPECT_EQ(e["images/b.png"], to_bytes("BBB"));
    // The untouched entry keeps its stored bytes exactly; directory order is kept, new entries last.
    EXPECT_EQ(stored_bytes(dir, saved.archive, "images/a.png"), stored_bytes(dir, old, "images/a.png"));
    // Inspects the out.zip left by python_accepts. The re-encoded primary must keep its comment,
    // its timestamp and deflate (method 8), while the added image is stored (method 0).
    python(dir, R"(
import zipfile
z = zipfile.ZipFile('out.zip')
assert [i.filename for i in z.infolist()] == ['index.md', 'manifest.json', 'images/', 'images/a.png', 'images/b.png'], z.namelist()
assert z.comment == b'archive comment'
i = z.getinfo('index.md')
assert i.comment == b'entry comment' and i.date_time == (2024, 5, 6, 7, 8, 10) and i.compress_type == 8
assert z.getinfo('images/b.png').compress_type == 0
)");
    // decoded_work = first pass + verification pass.
    std::uint64_t first = parse_batch(worker("batch", make_request(old)).out).work;
    std::uint64_t second = parse_batch(worker("batch", make_request(saved.archive)).out).work;
    // The batch runs use the same inputs as the two passes, so the sum can be checked exactly
    // without fixing a number that depends on how work is counted.
    EXPECT_EQ(saved.work, first + second);
}

TEST_F(ZipRewrite, AesSourcesBothStrengths) {
    write_file(dir.file("index.md"), "# Old");
    write_file(dir.file("pic.png"), std::string(5000, 'p'));
    // Both strengths are tried because the new entries have to follow the source; a fixed choice
    // would pass one round and fail the other.
    for (std::string method : {"AES128", "AES256"}) {
        std::string name = method + ".zip";
        ASSERT_EQ(run_shell("7zz a -bd -tzip -ppw -mem=" + method + " " + name + " index.md pic.png", dir.path()), 0);
        Bytes old = read_file(dir.file(name));
        auto saved = parse_saved(worker("rewrite", rewrite_request("index.md", "# New", {}, {{"new.png", to_bytes("N")}}, old, "pw")));
        ASSERT_TRUE(saved.ok) << method;
        seven_accepts(saved.archive, "pw");
        auto e = batch_entries(saved.archive, "pw");
        EXPECT_EQ(e["index.md"], to_bytes("# New")) << method;
        EXPECT_EQ(e["pic.png"], to_bytes(std::string(5000, 'p'))) << method;
        EXPECT_EQ(e["new.png"], to_bytes("N")) << method;
        // The raw copy keeps its ciphertext; new entries are encrypted with the same strength.
        EXPECT_EQ(stored_bytes(dir, saved.archive, "pic.png"), stored_bytes(dir, old, "pic.png")) << method;
        write_file(dir.file("check.zip"), saved.archive);
        // Bit 0 of the flags marks an entry as encrypted. Python can read it from the directory
        // without the password.
        python(dir, "import zipfile\nz = zipfile.ZipFile('check.zip')\nfor i in z.infolist():\n    assert i.flag_bits & 1, i.filename\n");
        // Counts the entries of the expected strength: index.md, pic.png and new.png make 3. The
        // final grep has to match the whole line, so 13 would not pass, and its exit code is the
        // one the shell returns.
        ASSERT_EQ(run_shell("7zz l -slt -ppw check.zip | grep -c 'Method = " + std::string(method == "AES128" ? "AES-128" : "AES-256") +
                            "' | grep -qx 3", dir.path()), 0) << method;
        // Without the password nothing can be re-encoded.
        EXPECT_EQ(worker("rewrite", rewrite_request("index.md", "# New", {}, {}, old)).exit_code, 1) << method;
    }
}

TEST_F(ZipRewrite, Failures) {
    Bytes old = python_zip();
    // Neither name exists in the archive. In a 7z rewrite such a rename is ignored, but for ZIP
    // any rename is expected to fail.
    EXPECT_EQ(worker("rewrite", rewrite_request("index.md", "x", {{"a", "b"}}, {}, old)).exit_code, 1);  // rename on ZIP
    EXPECT_EQ(worker("rewrite", rewrite_request("index.md", "x", {}, {{"images/a.png", to_bytes("x")}}, old)).exit_code, 1);
    // The zip program is optional, so this part runs only where it is installed. It makes an
    // archive with traditional ZIP encryption, which is refused even though the password is right.
    if (have_program("zip")) {
        write_file(dir.file("index.md"), "# Old");
        ASSERT_EQ(run_shell("zip -q -P pw trad.zip index.md", dir.path()), 0);
        EXPECT_EQ(worker("rewrite", rewrite_request("index.md", "x", {}, {}, read_file(dir.file("trad.zip")), "pw")).exit_code, 1);
    }
    // A resource that pushes the new archive past 128 MiB: "Archive output limit".
    python(dir, R"(
import zipfile, os
with zipfile.ZipFile('big.zip', 'w') as z:
    z.writestr('index.md', '# x')
    z.writestr('a.bin', os.urandom(60 << 20))
    z.writestr('b.bin', os.urandom(60 << 20))
)");
    Bytes big = read_file(dir.file("big.zip"));
    // The two random files are stored and take 120 MiB; 9 MiB more makes 129, just over the bound.
    // With the 10-byte resource below, the same archive stays under it, so the size is what
    // decides.
    Bytes r9(9 << 20, 'r');
    EXPECT_EQ(worker("rewrite", rewrite_request("index.md", "# y", {}, {{"c.bin", r9}}, big)).exit_code, 1);
    // Within the bound it works.
    EXPECT_TRUE(parse_saved(worker("rewrite", rewrite_request("index.md", "# y", {}, {{"c.bin", Bytes(10, 'r')}}, big))).ok);
}

TEST_F(ZipRewrite, NoOpReturnsTheInputBytes) {
    Bytes old = python_zip();
    std::string text;
    // Repeats the index.md text of python_zip exactly, so nothing differs from the source.
    for (int i = 0; i < 100; ++i) text += "# Old\n";
    auto saved = parse_saved(worker("rewrite", rewrite_request("index.md", text, {}, {}, old)));
    ASSERT_TRUE(saved.ok);
    // Comparing whole archives also covers comments, timestamps and compressed data, which a
    // comparison of decoded entries would miss.
    EXPECT_EQ(saved.archive, old);
}

TEST_F(ZipRewrite, EncryptedPlainExport) {
    Bytes old = python_zip();
    // The source is not encrypted; the password asks for an encrypted copy. This is the case where
    // a plain export cannot simply hand back its input.
    auto saved = parse_saved(worker("export", export_request(false, "ignored", old, "pw")));
    ASSERT_TRUE(saved.ok);
    seven_accepts(saved.archive, "pw");
    // Reads the check.bin that seven_accepts has just written. Three files are expected as AES-256
    // without compression; the images/ directory has no content to encrypt and is not counted.
    ASSERT_EQ(run_shell("7zz l -slt -ppw check.bin | grep -c 'Method = AES-256 Store' | grep -qx 3", dir.path()), 0);
    auto e = batch_entries(saved.archive, "pw");
    // Same names and same content as the source, so encryption changed only how the entries are
    // stored.
    EXPECT_EQ(e, batch_entries(old));
    EXPECT_EQ(worker("batch", make_request(saved.archive)).exit_code, 3);
}
