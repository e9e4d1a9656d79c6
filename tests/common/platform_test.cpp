// The platform layer on the system it was built for: random bytes fill what they are asked to, zeroing
// is not optimised away, and the capture's file status follows the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/file_mode.hpp"
#include "common/platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

using aw::platform::FileStatus;
using aw::platform::InputFile;

TEST(Platform, RandomBytesFillTheWholeBufferAndDifferEachTime) {
    // A size that is no multiple of anything a source might hand out in one piece.
    constexpr std::size_t kSize = 100'003;
    constexpr std::uint8_t kSentinel = 0xA5;
    std::vector<std::uint8_t> a(kSize, kSentinel), b(kSize, kSentinel);
    ASSERT_TRUE(aw::platform::random_bytes(a));
    ASSERT_TRUE(aw::platform::random_bytes(b));
    EXPECT_NE(a, b);
    // Every stretch of 64 bytes was written: none still holds only the sentinel (by chance: 2^-512).
    for (const auto* v : {&a, &b})
        for (std::size_t at = 0; at + 64 <= kSize; at += 64)
            ASSERT_FALSE(std::all_of(v->begin() + static_cast<std::ptrdiff_t>(at),
                                     v->begin() + static_cast<std::ptrdiff_t>(at + 64),
                                     [](std::uint8_t x) { return x == kSentinel; }))
                << "bytes " << at << ".. were not written";
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), std::vector<std::uint8_t>(16, kSentinel));
    std::array<std::uint8_t, 0> none{};
    EXPECT_TRUE(aw::platform::random_bytes(none));
}

// A secret on the stack, wiped as its function returns: a plain memset there is a dead store, which
// optimising compilers remove. The probe then looks at the stack where the secret was.
constexpr std::size_t kSecretBytes = 4096;
constexpr std::uint8_t kSecretByte = 0x5C;
enum class Wipe { None, Secure };
volatile std::uint8_t g_sink;
void consume(const std::uint8_t* p) { g_sink = p[kSecretBytes / 2]; }
// Called through a pointer the compiler cannot see through: the secret's stores must all happen.
void (*volatile g_use)(const std::uint8_t*) = consume;

[[gnu::noinline]] void hold_secret(Wipe wipe) {
    std::uint8_t secret[kSecretBytes];
    std::memset(secret, kSecretByte, sizeof secret);
    g_use(secret);
    if (wipe == Wipe::Secure) aw::platform::secure_zero(secret, sizeof secret);
}

// Counts bytes equal to the secret's in a stack area larger than the secret's frame, at the same depth:
// reading what the last call left there is the point, so the array is deliberately not initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::noinline]] std::size_t secret_bytes_left_on_stack() {
    volatile std::uint8_t probe[kSecretBytes * 4];
    std::size_t n = 0;
    for (std::size_t i = 0; i < sizeof probe; ++i) n += probe[i] == kSecretByte;
    return n;
}
#pragma GCC diagnostic pop

TEST(Platform, SecureZeroIsNotOptimisedAway) {
    // First show that the probe sees a secret nobody wiped; a compiler or stack layout under which it
    // does not cannot tell either way.
    hold_secret(Wipe::None);
    if (secret_bytes_left_on_stack() < kSecretBytes / 2) GTEST_SKIP() << "the probe cannot see this build's stack";
    hold_secret(Wipe::Secure);
    EXPECT_LT(secret_bytes_left_on_stack(), kSecretBytes / 16);
    // Null and empty are nothing.
    aw::platform::secure_zero(nullptr, 16);
    std::uint8_t one = 1;
    aw::platform::secure_zero(&one, 0);
    EXPECT_EQ(one, 1);
}

FileStatus status_of(const std::string& path) {
    InputFile f = InputFile::adopt(awtest::open_for_reading(path));
    auto s = f.status();
    if (!s.ok()) throw std::runtime_error("status: " + s.error().message);
    return s.value();
}

TEST(Platform, FileStatusFollowsTheFile) {
    awtest::TempDir dir;
    const std::string a = dir.file("a.zip"), b = dir.file("b.zip");
    awtest::write_file(a, std::string("first"));
    awtest::write_file(b, std::string("other"));

    const FileStatus first = status_of(a);
    EXPECT_EQ(aw::file_mode::type_of(first.type), aw::file_mode::kRegular);
    EXPECT_EQ(first.size, 5);
    EXPECT_EQ(status_of(a).inode, first.inode);  // read again: the same file
    EXPECT_NE(status_of(b).inode, first.inode);
    EXPECT_EQ(status_of(b).device, first.device);

    // Known modification times, before and after 1970, with nanoseconds kept in [0, 1e9) and seconds
    // rounded down (where the system keeps 100 ns, as Windows does, these are multiples of it).
    struct Case { std::int64_t sec, nsec; };
    for (const Case c : {Case{1700000000, 123456700}, Case{0, 0}, Case{-1, 500000000}, Case{-86401, 100}}) {
        awtest::set_file_times(a, c.sec, c.nsec);
        const FileStatus s = status_of(a);
        EXPECT_EQ(s.mtime_sec, c.sec) << c.sec;
        EXPECT_EQ(s.mtime_nsec, c.nsec) << c.sec;
        EXPECT_EQ(s.inode, first.inode);
    }

    // A change of the bytes changes the size and the modification time.
    awtest::set_file_times(a, 1600000000, 0);
    const FileStatus before = status_of(a);
    awtest::write_file(a, std::string("first, and more"));
    const FileStatus after = status_of(a);
    EXPECT_EQ(after.size, 15);
    EXPECT_NE(after.mtime_sec, before.mtime_sec);
    EXPECT_EQ(after.inode, before.inode);
}

TEST(Platform, InputFileRewindsAndReads) {
    awtest::TempDir dir;
    const std::string path = dir.file("doc.zip");
    awtest::write_file(path, std::string("0123456789"));
    InputFile f = InputFile::adopt(awtest::open_for_reading(path));
    std::array<std::uint8_t, 4> buf{};
    auto n = aw::platform::read(f.handle(), buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 4u);
    ASSERT_TRUE(f.rewind().ok());
    std::array<std::uint8_t, 16> all{};
    n = aw::platform::read(f.handle(), all);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n.value())), "0123456789");
    n = aw::platform::read(f.handle(), all);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 0u);  // the end
}

}  // namespace
