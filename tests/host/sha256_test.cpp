#include <gtest/gtest.h>

#include <string>

#include "common/crypto.hpp"
#include "host/sha256.hpp"
#include "support/test_support.hpp"

using namespace awtest;

namespace {

std::string hex_of(const aw::host::Digest& d) { return hex(Bytes(d.begin(), d.end())); }

std::string digest_of(const std::string& s) {
    return hex_of(aw::host::sha256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

// The test vectors of FIPS 180-2, appendix B: one block, two blocks (the padding spills), a message
// that fills whole blocks, and a long one.
TEST(HostSha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest_of(c.message), c.digest) << c.message.size() << " bytes";
}

// Every length around the block and padding boundaries, fed in pieces of every awkward size, agrees
// with the worker's own (independent) implementation.
TEST(HostSha256, AgreesWithAnIndependentImplementationForAnyLengthAndPieces) {
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t len = 0; len <= data.size(); ++len) {
        const auto expected = aw::sha256(std::span<const std::uint8_t>(data.data(), len));
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{55}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{300}}) {
            aw::host::Sha256 h;
            for (std::size_t at = 0; at < len; at += piece) h.update(data.data() + at, std::min(piece, len - at));
            const aw::host::Digest got = h.finish();
            ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "length " << len << ", pieces of " << piece;
        }
    }
}
