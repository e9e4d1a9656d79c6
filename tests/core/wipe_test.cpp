// Secrets and decoded content never reach the heap's free lists in the clear.
//
// This test program replaces the global operator new/delete with malloc-based ones that, while a scan
// is active, look through every block being released for marker strings: the password and the
// decoded content of the test archives. The archives are compressed or encrypted, so the markers
// appear in memory only where the worker holds a password or decoded bytes. Every such block must be
// zero when it is released, on success and on failure paths alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

#include "common/blocks.hpp"
#include "common/io.hpp"
#include "sevenz/encryption/aes.hpp"
#include "src/worker.hpp"
#include "support/test_support.hpp"

namespace {

std::atomic<bool> g_scanning{false};
const char* g_markers[4] = {};
std::atomic<int> g_hits{0};

void scan_range(const void* p, std::size_t n) {
    if (!p || !g_scanning.load(std::memory_order_relaxed)) return;
    const char* b = static_cast<const char*>(p);
    for (int i = 0; i < 4; ++i) {
        const char* m = g_markers[i];
        if (!m) continue;
        std::size_t len = std::strlen(m);
        if (n >= len && memmem(b, n, m, len)) g_hits.fetch_or(1 << i);
    }
}

void scan(void* p) {
    if (p) scan_range(p, malloc_usable_size(p));
}

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that new and delete are both ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Fresh blocks start zeroed, so stale bytes of earlier, unscanned blocks cannot look like a leak.
    std::memset(p, 0, malloc_usable_size(p));
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The non-throwing forms too (liblzma's wiping allocator uses them): every block this program frees with
// the replaced delete must come from malloc, or a sanitizer reports an allocation/release mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n ? n : 1);
    if (p) std::memset(p, 0, malloc_usable_size(p));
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
    int hits;  // bit 0: the password was found in a released block; bit 1: decoded content
};

Run run_scanned(const std::string& command, const Bytes& request) {
    // Each run stands for one worker process: the process-wide key cache and derivation budget start fresh.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    CollectingWriter out;
    out.bytes.reserve(1 << 20);  // the test's own copy of the reply is not scanned on release
    aw::SliceReader in(request);
    g_markers[0] = kPassword;
    g_markers[1] = kContent;
    g_hits = 0;
    g_scanning = true;
    aw::set_block_release_probe(scan_range);  // large blocks do not pass through operator delete
    int code = aw::run_subcommand(command, in, out);
    aw::set_block_release_probe(nullptr);
    g_scanning = false;
    return {code, g_hits.load()};
}

class Wiping : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
        std::string content;
        for (int i = 0; i < 2000; ++i) content += kContent;
        write_file(dir.file("index.md"), "# " + content);
        write_file(dir.file("images.png"), content);
        std::string p = std::string(" -p") + kPassword;
        ASSERT_EQ(run_shell("7zz a -bd -tzip -mem=AES256" + p + " aes.zip index.md images.png", dir.path()), 0);
        ASSERT_EQ(run_shell("7zz a -bd -tzip -mx=5 deflate.zip index.md images.png", dir.path()), 0);
        ASSERT_EQ(run_shell("7zz a -bd -mhe=on" + p + " enc.7z index.md images.png", dir.path()), 0);
        ASSERT_EQ(run_shell("7zz a -bd lzma.7z index.md images.png", dir.path()), 0);
    }
    TempDir dir;
};

}  // namespace

TEST_F(Wiping, ReadingSubcommandsReleaseNothingInTheClear) {
    struct Case { const char* file; const char* password; };
    std::vector<Case> cases = {
        {"aes.zip", kPassword}, {"deflate.zip", ""}, {"enc.7z", kPassword}, {"lzma.7z", ""},
        {"aes.zip", "wrong-password"}, {"enc.7z", "wrong-password"},
    };
    for (auto& c : cases) {
        Bytes archive = read_file(dir.file(c.file));
        for (std::string cmd : {"index", "batch", "resource"}) {
            Bytes req = cmd == "resource" ? Bytes() : make_request(archive, c.password);
            if (cmd == "resource") {
                put_str(req, "QNARRSC1");
                put_u16(req, 8);
                put_str(req, "index.md");
                put_bytes(req, make_request(archive, c.password));
            }
            auto r = run_scanned(cmd, req);
            EXPECT_EQ(r.code, 0) << c.file << " " << cmd;
            EXPECT_EQ(r.hits, 0) << c.file << " " << cmd << " with password " << c.password;
        }
    }
}

TEST_F(Wiping, FailedReadsWipeWhatTheyHeld) {
    // The work limit runs out after the first entry was decoded and kept.
    Bytes archive = read_file(dir.file("deflate.zip"));
    auto r = run_scanned("batch", make_request(archive, "", 50000));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.hits, 0);
    Bytes seven = read_file(dir.file("lzma.7z"));
    auto s = run_scanned("batch", make_request(seven, "", 50000));
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.hits, 0);
}
