// BitSet: a growable set of non-negative integers kept as 64-bit words and a bit length.
// `len()` counts members, not the bit length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace aw::sevenz {

class BitSet {
public:
    BitSet() = default;
    static BitSet with_capacity(std::size_t bits);
    void reserve_len_exact(std::size_t bits);
    bool insert(std::size_t i);  // true when newly set
    bool remove(std::size_t i);  // true when it was set
    bool contains(std::size_t i) const;
    std::size_t len() const;     // the number of members (set bits), not the length in bits: see bit_len()
    std::size_t bit_len() const { return bits_; }
    // Writes the first bit_len() bits, most significant bit first, the last byte padded with zeros.
    void write_to(std::vector<std::uint8_t>& out) const;

private:
    std::vector<std::uint64_t> words_;
    std::size_t bits_ = 0;
};

}  // namespace aw::sevenz
