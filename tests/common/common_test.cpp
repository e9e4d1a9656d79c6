/*
 * Checks the basic building blocks the rest of the program rests on: error propagation, UTF-8
 * validation, wiping buffers, bounded reading and digests. The tests are independent, apart from
 * two small sets of helpers: a pair of chained functions for the error macro, and a wipe observer
 * that records into globals. Those globals outlive a test, so the test that uses them resets them
 * first and removes the observer afterwards. Expected values are written out by hand instead of
 * being computed by the code under test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "common/utf8.hpp"

using namespace aw;

namespace {

struct Cause {
    std::string to_string() const { return "the cause"; }
};
struct OtherCause {
    std::string to_string() const { return "other"; }
};

Result<int, IoError> half(int v) {
    if (v % 2) return err(IoError::other("odd"));
    return v / 2;
}
// AW_TRY_ASSIGN leaves the function on the first error. 8 gives 4, then 2; 6 gives 3, and the
// second call then fails with "odd".
Result<int, IoError> quarter(int v) {
    int h = 0;
    AW_TRY_ASSIGN(h, half(v));
    AW_TRY_ASSIGN(h, half(h));
    return h;
}

}  // namespace

TEST(Result, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "odd");
}

TEST(IoError, TypedCauseIsRecognisedByTypeOnly) {
    auto e = IoError::with_cause(IoKind::Other, Cause{});
    EXPECT_NE(e.cause_as<Cause>(), nullptr);
    EXPECT_EQ(e.cause_as<OtherCause>(), nullptr);
    EXPECT_EQ(e.to_string(), "the cause");
    // Same kind and same text as the typed error above, so a lookup that compared messages would
    // wrongly find a Cause here.
    IoError plain(IoKind::Other, "the cause");
    EXPECT_EQ(plain.cause_as<Cause>(), nullptr);
}

TEST(Utf8, StrictValidation) {
    struct Case { std::vector<std::uint8_t> bytes; bool ok; };
    std::vector<Case> cases = {
        {{}, true},
        {{'a', 'b'}, true},
        {{0xC3, 0xA9}, true},               // é
        {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
        {{0x80}, false},                    // lone continuation byte
        {{0xC0, 0xAF}, false},              // overlong
        {{0xE0, 0x80, 0xAF}, false},        // overlong
        {{0xED, 0xA0, 0x80}, false},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xC3}, false},                    // truncated
        {{0xFF}, false},
    };
    for (auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

namespace {
std::size_t g_released = 0;
bool g_all_zero = true;
// Runs while a block is being released, so it only counts and inspects bytes and does not
// allocate.
void observe(const void* p, std::size_t n) {
    g_released += n;
    auto b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) g_all_zero = false;
}
}  // namespace

TEST(SecureBytes, EveryReleasedBlockIsZeroOverItsCapacity) {
    g_released = 0;
    g_all_zero = true;
    set_wipe_observer(observe);
    {
        SecureBytes b;
        for (int i = 0; i < 10000; ++i) b.push_back(0xAB);  // several growths, each releasing the old block
        b.reserve(20000);
    }
    set_wipe_observer(nullptr);
    // The block from reserve(20000) alone accounts for this many bytes; the smaller blocks dropped
    // during growth come on top, hence a lower bound.
    EXPECT_GE(g_released, 20000u);
    EXPECT_TRUE(g_all_zero);
}

TEST(ByteCursor, NeverReadsPastItsEnd) {
    std::uint8_t data[5] = {1, 2, 3, 4, 5};
    ByteCursor c(data);
    EXPECT_EQ(c.u32().value(), 0x04030201u);
    // One byte is left, too few for a u16. The failed read must not move the cursor, so that byte
    // can still be read below.
    EXPECT_FALSE(c.u16().has_value());
    EXPECT_EQ(c.position(), 4u);
    EXPECT_EQ(c.u8().value(), 5);
    EXPECT_FALSE(c.take(1).has_value());
    EXPECT_FALSE(c.skip(1));
}

TEST(Crypto, KnownDigests) {
    auto d = sha256({});
    EXPECT_EQ(d[0], 0xe3);
    EXPECT_EQ(d[31], 0x55);
    const char* s = "123456789";
    EXPECT_EQ(crc32_of({reinterpret_cast<const std::uint8_t*>(s), 9}), 0xCBF43926u);
}

TEST(ReadExact, RetriesInterruptedAndReportsShortInput) {
    // Call 1 is interrupted, calls 2 and 3 deliver one byte each, and later calls report end of
    // input. The two-byte read therefore uses up three calls, and the three-byte read meets the
    // end at once.
    struct Flaky : Reader {
        int calls = 0;
        Result<std::size_t, IoError> read(std::span<std::uint8_t> b) override {
            if (calls++ == 0) return err(IoError::interrupted());
            if (calls > 3) return std::size_t{0};
            b[0] = 7;
            return std::size_t{1};
        }
    } r;
    std::uint8_t two[2];
    EXPECT_TRUE(read_exact(r, two).ok());
    std::uint8_t three[3];
    auto e = read_exact(r, three);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, IoKind::UnexpectedEof);
}
