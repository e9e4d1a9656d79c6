// The bit set of the 7z header (sevenz/bitset.cpp): membership, its bit length, and its packed form.
#include <gtest/gtest.h>

#include <vector>

#include "sevenz/bitset.hpp"

using aw::sevenz::BitSet;

// insert and remove report whether membership changed. The bit length is separate from the member
// count: it grows to the highest inserted index plus one.
TEST(SevenZipBitSet, MembersBitLengthAndPacking) {
    BitSet s = BitSet::with_capacity(100);
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.bit_len(), 100u);
    EXPECT_TRUE(s.insert(200));
    EXPECT_FALSE(s.insert(200));
    EXPECT_EQ(s.bit_len(), 201u);
    EXPECT_EQ(s.len(), 1u);
    EXPECT_TRUE(s.contains(200));
    EXPECT_FALSE(s.contains(199));
    // Asking for or removing an index beyond the bit length is allowed and simply gives false.
    EXPECT_FALSE(s.contains(5000));
    EXPECT_TRUE(s.insert(63));
    EXPECT_TRUE(s.insert(64));
    EXPECT_EQ(s.len(), 3u);
    EXPECT_TRUE(s.remove(200));
    EXPECT_FALSE(s.remove(200));
    EXPECT_FALSE(s.remove(5000));
    // Removing the highest member does not shrink the length.
    EXPECT_EQ(s.bit_len(), 201u);

    BitSet r;
    r.reserve_len_exact(3);
    // A smaller reservation leaves the length at 3.
    r.reserve_len_exact(2);
    EXPECT_EQ(r.bit_len(), 3u);

    struct Case {
        std::size_t bit_len;
        std::vector<std::size_t> members;
        std::vector<std::uint8_t> bytes;
    };
    // Index 0 is the top bit of the first byte, so member 9 becomes 0x40 in the second. Unused
    // trailing bits are zero, and 70 bits round up to nine bytes.
    const std::vector<Case> cases = {
        {0, {}, {}},
        {1, {0}, {0x80}},
        {8, {0, 7}, {0x81}},
        {10, {0, 9}, {0x80, 0x40}},
        {70, {64}, {0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        BitSet b = BitSet::with_capacity(c.bit_len);
        for (auto m : c.members) b.insert(m);
        std::vector<std::uint8_t> out;
        b.write_to(out);
        EXPECT_EQ(out, c.bytes) << c.bit_len;
    }
}
