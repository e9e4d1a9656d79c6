/*
 * Answers membership queries beyond the set's length with false and grows the storage on
 * insertion, so a caller need not size the set first. Member i is bit i % 64 of word i / 64,
 * counted from the least significant end, while write_to fills each output byte from the most
 * significant end.
 */
#include "sevenz/bitset.hpp"

#include <bit>

namespace aw::sevenz {

namespace {

constexpr std::size_t kWordBits = 64;

// Rounds up without adding 63 first, a sum that could wrap for a huge count: 64 bits take one
// word, 65 take two.
std::size_t words_for(std::size_t bits) { return bits / kWordBits + (bits % kWordBits != 0 ? 1 : 0); }

}  // namespace

BitSet BitSet::with_capacity(std::size_t bits) {
    BitSet set;
    set.words_.assign(words_for(bits), 0);
    set.bits_ = bits;
    return set;
}

void BitSet::reserve_len_exact(std::size_t bits) {
    // A smaller request changes nothing, so the length never shrinks and no member is lost.
    if (bits <= bits_) return;
    std::size_t words = words_for(bits);
    if (words > words_.size()) words_.resize(words, 0);
    bits_ = bits;
}

bool BitSet::insert(std::size_t i) {
    if (i >= bits_) reserve_len_exact(i + 1);
    std::uint64_t& word = words_[i / kWordBits];
    const std::uint64_t mask = std::uint64_t{1} << (i % kWordBits);
    const bool was_set = (word & mask) != 0;
    word |= mask;
    return !was_set;
}

bool BitSet::remove(std::size_t i) {
    if (i >= bits_ || i / kWordBits >= words_.size()) return false;
    std::uint64_t& word = words_[i / kWordBits];
    const std::uint64_t mask = std::uint64_t{1} << (i % kWordBits);
    const bool was_set = (word & mask) != 0;
    word &= ~mask;
    return was_set;
}

bool BitSet::contains(std::size_t i) const {
    if (i >= bits_ || i / kWordBits >= words_.size()) return false;
    return (words_[i / kWordBits] >> (i % kWordBits)) & 1u;
}

std::size_t BitSet::len() const {
    std::size_t n = 0;
    for (std::uint64_t w : words_) n += static_cast<std::size_t>(std::popcount(w));
    return n;
}

// With length 10 and members 0 and 9, the output is 0x80, 0x40.
void BitSet::write_to(std::vector<std::uint8_t>& out) const {
    std::uint8_t cache = 0;
    int shift = 7;
    for (std::size_t i = 0; i < bits_; ++i) {
        if (contains(i)) cache = static_cast<std::uint8_t>(cache | (1u << shift));
        if (--shift < 0) {
            out.push_back(cache);
            cache = 0;
            shift = 7;
        }
    }
    // A shift of 7 means no byte is pending.
    if (shift != 7) out.push_back(cache);
}

}  // namespace aw::sevenz
