/*
 * Checks Crc32CheckedReader in both its forms: one verifies the CRC where the inner reader ends,
 * the other once a set number of bytes has passed. Each test wraps an in-memory reader that yields
 * small pieces, so byte counts show exactly which read raised the error. The table tests pull the
 * wrapped reader dry through one helper and compare the bytes delivered and the error message. A
 * flipped bit in the expected CRC stands for damaged data.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/crc32_reader.hpp"
#include "common/crypto.hpp"

using namespace aw;

namespace {

// Hands out its bytes in reads of at most `step`, and counts how often it is read.
class Chunks final : public Reader {
public:
    Chunks(std::vector<std::uint8_t> bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        ++reads;
        // pos_ never passes the size, so the subtraction cannot wrap. The result is 0 both at the
        // end and for an empty buffer.
        const std::size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    int reads = 0;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Both errors share one kind, so the tests tell them apart by message alone.
IoError mismatch() { return IoError(IoKind::InvalidData, "mismatch"); }
IoError too_long() { return IoError(IoKind::InvalidData, "too long"); }

const std::vector<std::uint8_t> kData = {'s', 'e', 'v', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's'};
// Must stay below kData: globals in one file are initialised in order of definition.
const std::uint32_t kCrc = crc32_of(kData);

// Reads to the end (or the first error) in reads of `buf` bytes: the bytes delivered and the error text.
std::pair<std::size_t, std::string> drain(Reader& r, std::size_t buf) {
    std::vector<std::uint8_t> b(buf);
    std::size_t total = 0;
    // The bound turns a reader that never ends into the result "no end" instead of a hang.
    for (int i = 0; i < 100; ++i) {
        auto n = r.read(b);
        // Bytes of the failing read are not in the total.
        if (!n.ok()) return {total, n.error().message};
        if (*n == 0) return {total, ""};
        total += *n;
    }
    return {total, "no end"};
}

}  // namespace

TEST(Crc32CheckedReader, UntilTheEndChecksAtTheInnerEndAndHoldsTheCeiling) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> expected;
        std::uint64_t ceiling;
        std::size_t delivered;
        std::string error;
    };
    // The inner reads give 4, 4 and 3 bytes. With a ceiling of 7 the second read would reach 8, so
    // only 4 are delivered; with 3 the first already fails.
    const Case cases[] = {
        {"right CRC, declared size", kCrc, kData.size(), kData.size(), ""},
        {"right CRC, size below the ceiling", kCrc, kData.size() + 5, kData.size(), ""},
        {"wrong CRC at the end", kCrc ^ 1, kData.size(), kData.size(), "mismatch"},
        {"no CRC to check", std::nullopt, kData.size(), kData.size(), ""},
        {"more than declared: the read past it is not delivered", kCrc, 7, 4, "too long"},
        {"more than declared without a CRC", std::nullopt, 3, 0, "too long"},
    };
    for (const Case& c : cases) {
        auto r = Crc32CheckedReader::until_end(std::make_unique<Chunks>(kData, 4), c.expected, c.ceiling, mismatch,
                                               too_long);
        auto [delivered, error] = drain(*r, 16);
        EXPECT_EQ(delivered, c.delivered) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(Crc32CheckedReader, UntilTheEndJudgesOnlyAReadIntoRoom) {
    // A read into an empty buffer returns 0 without being the end: no verdict yet.
    auto r = Crc32CheckedReader::until_end(std::make_unique<Chunks>(kData, 64), kCrc ^ 1, kData.size(), mismatch,
                                           too_long);
    std::vector<std::uint8_t> b(64);
    // One read takes all 11 bytes without meeting the end, so the wrong CRC is not reported yet.
    ASSERT_EQ(r->read(b).value(), kData.size());
    EXPECT_EQ(r->read(std::span<std::uint8_t>()).value(), 0u);
    EXPECT_EQ(r->read(b).error().message, "mismatch");
    EXPECT_EQ(r->delivered(), kData.size());
}

TEST(Crc32CheckedReader, CountedChecksWhenTheCountIsReachedAndThenStops) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint32_t expected;
        std::size_t step;
        std::size_t delivered;
        std::string error;
    };
    // With a wrong CRC the third read completes the count and fails, leaving 4 + 4 = 8 delivered;
    // the until-end form delivers all 11 first.
    const Case cases[] = {
        {"the whole stream, right CRC", kData.size(), kCrc, 4, kData.size(), ""},
        {"the whole stream in one read", kData.size(), kCrc, 64, kData.size(), ""},
        {"wrong CRC: the completing read fails", kData.size(), kCrc ^ 1, 4, 8, "mismatch"},
        {"a prefix counted", 4, crc32_of(std::span(kData).first(4)), 4, 4, ""},
        {"a count of 0 reads nothing", 0, 0, 4, 0, ""},
        // A shorter stream never completes the count: its end passes unchecked.
        {"an inner end before the count", kData.size() + 3, kCrc ^ 1, 4, kData.size(), ""},
    };
    for (const Case& c : cases) {
        auto inner = std::make_unique<Chunks>(kData, c.step);
        // Taken before the move, which passes on the pointer and leaves the object in place.
        Chunks& chunks = *inner;
        auto r = Crc32CheckedReader::counted(std::move(inner), c.size, c.expected, mismatch);
        auto [delivered, error] = drain(*r, 16);
        EXPECT_EQ(delivered, c.delivered) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Leaves out the count of 14, which 11 bytes never use up.
        if (error.empty() && c.size <= kData.size()) {
            // With the count spent, reads return 0 without asking the inner reader.
            const int reads = chunks.reads;
            std::vector<std::uint8_t> b(4);
            EXPECT_EQ(r->read(b).value(), 0u) << c.what;
            EXPECT_EQ(chunks.reads, reads) << c.what;
        }
    }
}
