// Damaged and hostile archives, driven in-process through the same dispatch the worker runs: every
// truncation and every single-bit flip of small real archives, and crafted bombs. Each run must end
// with one of the documented exit codes and a well-formed reply (the accepted form or the rejected
// form), never a crash, a hang or a sanitizer report.
#include <gtest/gtest.h>

#include <cstring>

#include "common/io.hpp"
#include "sevenz/aes_key.hpp"
#include "src/shell/dispatch.hpp"
#include "support/test_support.hpp"

using namespace awtest;

namespace {

class Collect : public aw::Writer {
public:
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return b.size();
    }
    Bytes bytes;
};

struct Outcome {
    int code;
    Bytes out;
};

Outcome run(const std::string& cmd, const Bytes& request) {
    aw::SliceReader in(request);
    Collect out;
    int code = aw::run_subcommand(cmd, in, out);
    return {code, std::move(out.bytes)};
}

// The reply is one of the forms the protocol allows for this sub-command and exit code.
void expect_well_formed(const std::string& cmd, const Outcome& o, const std::string& what) {
    ASSERT_TRUE(o.code == 0 || o.code == 3) << what;
    if (cmd == "index") {
        if (o.code == 3) {
            EXPECT_TRUE(o.out.empty()) << what;
            return;
        }
        ASSERT_GE(o.out.size(), 57u) << what;
        EXPECT_EQ(std::memcmp(o.out.data(), "QNARIDX1", 8), 0) << what;
        if (o.out[8] == 0) {
            EXPECT_EQ(o.out.size(), 57u) << what;
        }
    } else if (cmd == "batch") {
        ASSERT_GE(o.out.size(), 53u) << what;
        EXPECT_EQ(std::memcmp(o.out.data(), "QNARBSP1", 8), 0) << what;
        if (o.out[8] == 0) {
            EXPECT_EQ(o.out.size(), 53u) << what;
        }
    } else {
        EXPECT_EQ(o.code, 0) << what;
        ASSERT_GE(o.out.size(), 25u) << what;
        EXPECT_EQ(std::memcmp(o.out.data(), "QNARRSP1", 8), 0) << what;
        EXPECT_EQ(get_u64(o.out, 17) + 25, o.out.size()) << what;
    }
}

// Runs a python3 program in `dir`.
void python(const TempDir& dir, const std::string& program) {
    write_file(dir.file("gen.py"), program);
    ASSERT_EQ(run_shell("python3 gen.py", dir.path()), 0) << program;
}

Bytes resource_request(const std::string& name, const Bytes& archive, const std::string& pw = "") {
    Bytes b;
    put_str(b, "QNARRSC1");
    put_u16(b, static_cast<std::uint16_t>(name.size()));
    put_str(b, name);
    put_bytes(b, make_request(archive, pw));
    return b;
}

void damage_all(const Bytes& archive, const std::string& password, const std::string& name) {
    // The runs of one archive share the process-wide key cache and derivation budget, as the blocks of
    // one archive would: flips of an AES salt cost derivations until the budget refuses further ones.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    // Every truncation.
    for (std::size_t len = 0; len < archive.size(); ++len) {
        Bytes cut(archive.begin(), archive.begin() + static_cast<long>(len));
        for (std::string cmd : {"index", "batch"})
            expect_well_formed(cmd, run(cmd, make_request(cut, password)), name + " cut at " + std::to_string(len));
    }
    // Every single-bit flip.
    for (std::size_t i = 0; i < archive.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = archive;
            flipped[i] ^= static_cast<std::uint8_t>(1 << bit);
            std::string what = name + " flip " + std::to_string(i) + "." + std::to_string(bit);
            expect_well_formed("batch", run("batch", make_request(flipped, password)), what);
            if (bit == 0) expect_well_formed("resource", run("resource", resource_request("index.md", flipped, password)), what);
        }
    }
}

}  // namespace

TEST(Hostile, EveryTruncationAndBitFlipOfSmallArchives) {
    if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    TempDir dir;
    write_file(dir.file("index.md"), "# Doc\nsome text some text\n");
    write_file(dir.file("manifest.json"), "{}");
    ASSERT_EQ(run_shell("python3 -c \"import zipfile\nz = zipfile.ZipFile('d.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                        "z.write('index.md')\nz.write('manifest.json')\nz.close()\"", dir.path()), 0);
    ASSERT_EQ(run_shell("7zz a -bd d.7z index.md manifest.json", dir.path()), 0);
    ASSERT_EQ(run_shell("7zz a -bd -ppw -mhe=on e.7z index.md manifest.json", dir.path()), 0);
    ASSERT_EQ(run_shell("7zz a -bd -tzip -ppw -mem=AES256 a.zip index.md", dir.path()), 0);
    damage_all(read_file(dir.file("d.zip")), "", "d.zip");
    damage_all(read_file(dir.file("d.7z")), "", "d.7z");
    damage_all(read_file(dir.file("e.7z")), "pw", "e.7z");
    damage_all(read_file(dir.file("a.zip")), "pw", "a.zip");
    damage_all(read_file(dir.file("a.zip")), "", "a.zip without password");
}

TEST(Hostile, ZipEntriesSharingOneCompressedKernel) {
    // Many central entries all pointing at one local header of highly compressible data: each is
    // decoded (and counted) on its own, so the work budget and the ratio rule both apply.
    TempDir dir;
    python(dir, R"(
import zipfile, struct, zlib
data = bytes(900 * 1024)
comp = zlib.compress(data, 9)[2:-4]
crc = zlib.crc32(data)
name = b'k.bin'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(comp), len(data), len(name), 0) + name + comp
cd = b''
for i in range(100):
    n = b'e%03d.bin' % i
    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(comp), len(data), len(n), 0, 0, 0, 0, 0, 0) + n
eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 100, 100, len(cd), len(local), 0)
open('overlap.zip', 'wb').write(local + cd + eocd)
)");
    Bytes zip = read_file(dir.file("overlap.zip"));
    // 100 × 900 KiB decoded from one 1 KiB kernel: each entry is within the ratio rule on its own, the
    // operation's budget stops the whole.
    auto o = run("batch", make_request(zip, "", 64u << 20));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.size(), 53u);
    auto all = run("batch", make_request(zip, "", 100u * 900u * 1024u));
    EXPECT_EQ(all.out[8], 1);
    auto idx = run("index", make_request(zip));
    EXPECT_EQ(idx.code, 0);
    EXPECT_EQ(idx.out[8], 1);  // listing alone is fine
}

TEST(Hostile, ZipEntryWhoseDeclaredSizesLie) {
    TempDir dir;
    python(dir, R"(
import struct, zlib
def archive(data, declared_comp, declared_size, out):
    comp = zlib.compress(data, 9)[2:-4]
    crc = zlib.crc32(data)
    name = b'x.bin'
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, declared_comp, declared_size, len(name), 0) + name + comp + bytes(declared_comp - len(comp) if declared_comp > len(comp) else 0)
    cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, declared_comp, declared_size, len(name), 0, 0, 0, 0, 0, 0) + name
    eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(local), 0)
    open(out, 'wb').write(local + cd + eocd)
data = bytes(8 << 20)
archive(data, 1 << 20, len(data), 'padded.zip')      # declares 1 MiB of input, really consumes ~8 KiB
archive(data, 1 << 20, 1 << 20, 'short_size.zip')    # declares 1 MiB of output, produces 8 MiB
)");
    for (auto f : {"padded.zip", "short_size.zip"}) {
        auto o = run("batch", make_request(read_file(dir.file(f))));
        EXPECT_EQ(o.code, 0) << f;
        EXPECT_EQ(o.out.size(), 53u) << f;
    }
}

TEST(Hostile, NestedArchivesAreOpaqueBytes) {
    // A bomb inside an archive is never opened: the outer entry's bytes come back as they are stored,
    // and only they count as decoded work.
    TempDir dir;
    python(dir, R"(
import zipfile
with zipfile.ZipFile('inner.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.bin', bytes(64 << 20))
with zipfile.ZipFile('outer.zip', 'w', zipfile.ZIP_STORED) as z:
    z.write('inner.zip')
    z.writestr('index.md', '# doc')
)");
    Bytes inner = read_file(dir.file("inner.zip"));
    auto o = run("batch", make_request(read_file(dir.file("outer.zip"))));
    ASSERT_EQ(o.code, 0);
    ASSERT_EQ(o.out[8], 1);
    EXPECT_EQ(get_u64(o.out, 9), inner.size() + 5);  // decoded work: the stored inner archive and the document
    std::string reply = to_string(o.out);
    EXPECT_NE(reply.find(to_string(inner)), std::string::npos);
}
