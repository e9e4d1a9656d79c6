// Secrets and decoded content never reach the heap's free lists in the clear.
//
// This test program replaces the global operator new/delete with malloc-based ones that, while a scan
// is active, look through every block being released for marker strings: the password and the
// decoded content of the test archives. The archives are compressed or encrypted, so the markers
// appear in memory only where the worker holds a password or decoded bytes. Every such block must be
// zero when it is released, on success and on failure paths alike.
//
// The replacements clear and scan a block's whole usable size (malloc_usable_size, _msize on Windows),
// which may pass the size asked for; the fortified memset of a hardened build, which knows only the
// size asked for, would abort on that, so this file is compiled without it.
#undef _FORTIFY_SOURCE
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

#include "common/blocks.hpp"
#include "common/io.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/read/reader.hpp"
#include "src/shell/dispatch.hpp"
#include "zip/read/reader.hpp"
#include "support/test_support.hpp"

namespace {

#if defined(_WIN32)
std::size_t usable_size(void* p) { return _msize(p); }
#else
std::size_t usable_size(void* p) { return malloc_usable_size(p); }
#endif

std::atomic<bool> g_scanning{false};
const char* g_markers[4] = {};
std::atomic<int> g_hits{0};
// The request's archive is released without wiping, as it may be: where it holds the content in the
// clear (stored and COPY entries) the block that starts with the archive's first bytes is not scanned.
constexpr std::size_t kArchiveHead = 64;
std::uint8_t g_archive_head[kArchiveHead];
bool g_skip_archive = false;

// The content marker also backwards: a delta filter keeps its history in a ring that runs backwards.
std::string g_reversed;

void scan_range(const void* p, std::size_t n) {
    if (!p || !g_scanning.load(std::memory_order_relaxed)) return;
    const char* b = static_cast<const char*>(p);
    if (g_skip_archive && n >= kArchiveHead && std::memcmp(b, g_archive_head, kArchiveHead) == 0) return;
    for (int i = 0; i < 4; ++i) {
        const char* m = g_markers[i];
        if (!m) continue;
        std::size_t len = std::strlen(m);
        if (n >= len && std::search(b, b + n, m, m + len) != b + n) g_hits.fetch_or(1 << i);
    }
}

void scan(void* p) {
    if (p) scan_range(p, usable_size(p));
}

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that new and delete are both ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Fresh blocks start zeroed, so stale bytes of earlier, unscanned blocks cannot look like a leak.
    std::memset(p, 0, usable_size(p));
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The non-throwing forms too (liblzma's wiping allocator uses them): every block this program frees with
// the replaced delete must come from malloc, or a sanitizer reports an allocation/release mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n ? n : 1);
    if (p) std::memset(p, 0, usable_size(p));
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
    scan(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace awtest;

namespace {

constexpr const char* kPassword = "PW-ZQXJ-9911-password";
constexpr const char* kContent = "ZQXJ-SECRET-CONTENT-7731";

class CollectingWriter : public aw::Writer {
public:
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return b.size();
    }
    std::vector<std::uint8_t> bytes;
};

struct Run {
    int code;
    int hits;  // bit 0: the password was found in a released block; bits 1 and 2: decoded content
    std::size_t reply_size;
};

// Runs f with every released block scanned; returns the hits.
template <class F>
int scanned(F&& f, const Bytes* archive_in_clear = nullptr) {
    g_skip_archive = archive_in_clear && archive_in_clear->size() >= kArchiveHead;
    if (g_skip_archive) std::memcpy(g_archive_head, archive_in_clear->data(), kArchiveHead);
    // Each run stands for one worker process: the process-wide key cache and derivation budget start fresh.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    g_markers[0] = kPassword;
    g_markers[1] = kContent;
    g_reversed.assign(kContent);
    std::reverse(g_reversed.begin(), g_reversed.end());
    g_markers[2] = g_reversed.c_str();
    g_hits = 0;
    g_scanning = true;
    aw::set_block_release_probe(scan_range);  // large blocks do not pass through operator delete
    f();
    aw::set_block_release_probe(nullptr);
    g_scanning = false;
    return g_hits.load();
}

Run run_scanned(const std::string& command, const Bytes& request, const Bytes* archive_in_clear = nullptr) {
    CollectingWriter out;
    out.bytes.reserve(1 << 20);  // the test's own copy of the reply is not scanned on release
    aw::SliceReader in(request);
    int code = -1;
    const int hits = scanned([&] { code = aw::run_subcommand(command, in, out); }, archive_in_clear);
    return {code, hits, out.bytes.size()};
}

// Reads every entry through the container alone, into a buffer that is not on the heap; the number
// of entries read to their end.
std::size_t read_container(const std::string& file, const Bytes& archive, const char* password) {
    aw::WipedArray<8192> buf;
    std::size_t whole = 0;
    auto drain = [&](aw::Reader& r) {
        for (;;) {
            auto n = r.read(buf.span());
            if (!n.ok()) return false;
            if (n.value() == 0) return true;
        }
    };
    if (file.ends_with(".zip")) {
        auto zip = aw::zip::ZipArchive::open(archive);
        if (!zip.ok()) return 0;
        const std::string_view pw(password);
        for (std::size_t i = 0; i < zip->len(); ++i) {
            auto f = zip->by_index_decrypt(i, aw::as_bytes(pw));
            if (f.ok() && drain(f.value())) ++whole;
        }
        return whole;
    }
    auto pw = aw::sevenz::Password::from_text(password);
    auto reader = aw::sevenz::ArchiveReader::open(archive, pw.bytes(), 536870912);
    if (!reader.ok()) return 0;
    for (std::size_t b = 0; b < reader->archive().blocks.size(); ++b) {
        (void)reader->for_each_entries(b, [&](const aw::sevenz::ArchiveEntry&, aw::Reader& r) -> aw::Result<bool, aw::sevenz::Error> {
            if (!drain(r)) return aw::err(aw::sevenz::Error(aw::IoError::other("read failed")));
            ++whole;
            return true;
        });
    }
    return whole;
}

// One archive per coder chain the readers support, all holding the same two marked entries.
struct Chain {
    const char* file;
    const char* options;  // for 7zz a
    bool encrypted;
    bool in_clear;        // the archive itself holds (some of) the content as it is
    bool container_only;  // the worker refuses the chain; only the container reads it
};
const Chain kChains[] = {
    {"copy.7z", "-m0=Copy", false, true, false},
    {"lzma.7z", "-m0=LZMA", false, true, false},
    {"lzma2.7z", "-m0=LZMA2", false, true, false},
    {"enc.7z", "-mhe=on", true, false, false},  // AES + LZMA2, header encrypted too
    {"bcj.7z", "-mf=BCJ", false, true, false},
    {"arm.7z", "-mf=ARM", false, true, false},
    {"armt.7z", "-mf=ARMT", false, true, false},
    {"arm64.7z", "-mf=ARM64", false, true, false},
    {"ppc.7z", "-mf=PPC", false, true, false},
    {"sparc.7z", "-mf=SPARC", false, true, false},
    {"ia64.7z", "-mf=IA64", false, true, false},
    {"riscv.7z", "-mf=RISCV", false, true, false},
    {"bcj2.7z", "-mf=BCJ2", false, true, true},
    {"delta.7z", "-mf=Delta:4", false, true, false},
    {"stored.zip", "-tzip -mx=0", false, true, false},
    {"deflate.zip", "-tzip -mx=5", false, true, false},
    {"zipcrypto.zip", "-tzip -mem=ZipCrypto", true, false, true},
    {"aes.zip", "-tzip -mem=AES256", true, false, false},
};

// The archive with one byte in the middle of its first packed entry changed: decoding fails inside it
// (a data error, or a checksum or authentication failure at its end, after its bytes were decoded).
Bytes damaged(Bytes a, const std::string& file) {
    std::size_t from, size;
    if (file.ends_with(".7z")) {
        from = 32;  // packed streams follow the 32-byte signature header
        size = static_cast<std::size_t>(a[12] | (a[13] << 8) | (a[14] << 16));  // offset of the header
    } else {
        const std::size_t name = a[26] | (a[27] << 8), extra = a[28] | (a[29] << 8);
        from = 30 + name + extra;
        size = static_cast<std::size_t>(a[18] | (a[19] << 8) | (a[20] << 16));  // compressed size
    }
    a[from + size / 2] ^= 0x55;
    return a;
}

Bytes resource_request(const Bytes& archive, const char* password, std::uint64_t work_limit) {
    Bytes req;
    put_str(req, "QNARRSC1");
    put_u16(req, 8);
    put_str(req, "index.md");
    put_bytes(req, make_request(archive, password, work_limit));
    return req;
}

class Wiping : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
        std::string content;
        for (int i = 0; i < 2000; ++i) content += kContent;
        write_file(dir.file("images.png"), "# " + content);
        // Noise with the marker every 4 KiB: compressors store it as it is (LZMA2 in uncompressed chunks,
        // deflate in stored blocks), so the marker also stands in the compressed streams, where a
        // decoder's input buffers hold it (decrypted, in an encrypted archive).
        std::string noise;
        std::uint32_t x = 2463534242u;
        while (noise.size() < (256u << 10)) {
            if (noise.size() % 4096 == 0) noise += kContent;
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            noise += static_cast<char>(x);
        }
        // This entry comes last in a solid block: what a decoder holds at its end (a delta filter's
        // history, the last input of a decoder fed a little at a time) holds the marker too.
        write_file(dir.file("index.md"), noise + kContent);
        for (const Chain& c : kChains) {
            const std::string pw = c.encrypted ? std::string(" -p") + kPassword : "";
            ASSERT_EQ(run_shell(std::string("7zz a -bd ") + c.options + pw + " " + c.file + " index.md images.png",
                                dir.path()),
                      0)
                << c.file;
        }
    }
    TempDir dir;
};

}  // namespace

// Every coder chain, read by every reading sub-command (batch decodes LZMA and LZMA2 into the entries'
// own buffer, resource through the reference decoder with its dictionary): intact, out of work budget
// in the middle of the first entry, with that entry damaged, and with a wrong password.
TEST_F(Wiping, EveryCoderChainReleasesNothingInTheClear) {
    constexpr std::uint64_t kFullBudget = 536870912;
    constexpr std::uint64_t kMidFirstEntry = 30000;  // the entries hold 48,002 and 262,168 bytes
    constexpr std::size_t kRejectedBatch = 53, kNotFound = 25;
    for (const Chain& c : kChains) {
        const Bytes archive = read_file(dir.file(c.file));
        const char* pw = c.encrypted ? kPassword : "";
        struct Variant {
            const char* what;
            Bytes archive;
            const char* password;
            std::uint64_t work_limit;
            bool read;  // the entries are read
        };
        std::vector<Variant> variants = {
            {"intact", archive, pw, kFullBudget, true},
            {"out of budget mid-entry", archive, pw, kMidFirstEntry, false},
            {"damaged mid-entry", damaged(archive, c.file), pw, kFullBudget, false},
        };
        if (c.encrypted) variants.push_back({"wrong password", archive, "wrong-password", kFullBudget, false});
        for (const Variant& v : variants) {
            if (c.container_only) {
                if (v.work_limit != kFullBudget) continue;  // the container has no work budget of its own
                std::size_t whole = 0;
                const int hits = scanned([&] { whole = read_container(c.file, v.archive, v.password); });
                EXPECT_EQ(hits, 0) << c.file << " " << v.what << " read by the container";
                if (v.read) {
                    EXPECT_EQ(whole, 2u) << c.file << " " << v.what;
                } else {
                    EXPECT_LT(whole, 2u) << c.file << " " << v.what;  // the failure really happens
                }
                continue;
            }
            for (std::string cmd : {"index", "batch", "resource"}) {
                const Bytes req = cmd == "resource" ? resource_request(v.archive, v.password, v.work_limit)
                                                    : make_request(v.archive, v.password, v.work_limit);
                auto r = run_scanned(cmd, req, c.in_clear ? &v.archive : nullptr);
                EXPECT_EQ(r.code, 0) << c.file << " " << v.what << " " << cmd;
                EXPECT_EQ(r.hits, 0) << c.file << " " << v.what << " " << cmd;
                // The failures really happen: batch gives its rejected form, resource its "not found".
                if (cmd == "batch") {
                    EXPECT_EQ(r.reply_size == kRejectedBatch, !v.read) << c.file << " " << v.what;
                }
                if (cmd == "resource") {
                    EXPECT_EQ(r.reply_size == kNotFound, !v.read) << c.file << " " << v.what;
                }
            }
        }
    }
}
