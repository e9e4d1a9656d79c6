// The LZMA range coder's constants, and the range decoder of a dry run: what the flat decoder uses to
// judge a symbol before it decodes it (lzma_flat_peek.cpp). Internal to the flat decoder.
#pragma once

#include <cstdint>

namespace aw::sevenz::lzma_range {

inline constexpr std::uint32_t kTop = 1u << 24;
inline constexpr std::uint32_t kProbBits = 11;
inline constexpr std::uint32_t kProbOne = 1u << kProbBits;
inline constexpr std::uint32_t kMoveBits = 5;
inline constexpr std::uint32_t kMarkerDistance = 0xFFFFFFFFu;

// The range decoder for a dry run over input that may end early: probabilities are read, not updated,
// and running out of input is remembered instead of read past. The decoder loads the next byte right
// after a bit that needs it, so the last bit of a symbol may already ask for a byte that no decision of
// this symbol uses: `short_input` says a byte was missing, `guessed` that a decision was made without it.
struct DryRc {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool short_input = false;
    bool guessed = false;

    void norm() {
        if (range < kTop) {
            range <<= 8;
            if (p == end) {
                short_input = true;
                code <<= 8;
            } else {
                code = (code << 8) | *p++;
            }
        }
    }
    std::uint32_t bit(std::uint16_t prob) {
        guessed |= short_input;
        const std::uint32_t bound = (range >> kProbBits) * prob;
        std::uint32_t b;
        if (code < bound) {
            range = bound;
            b = 0;
        } else {
            range -= bound;
            code -= bound;
            b = 1;
        }
        norm();
        return b;
    }
    std::uint32_t tree(const std::uint16_t* probs, unsigned bits) {
        std::uint32_t sym = 1;
        for (unsigned i = 0; i < bits; ++i) sym = (sym << 1) + bit(probs[sym]);
        return sym - (1u << bits);
    }
    std::uint32_t reverse_tree_value(const std::uint16_t* probs, unsigned bits) {
        std::uint32_t m = 1;
        std::uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const std::uint32_t b = bit(probs[m]);
            m = (m << 1) + b;
            result |= b << i;
        }
        return result;
    }
    std::uint32_t direct_value(unsigned bits) {
        std::uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            guessed |= short_input;
            range >>= 1;
            code -= range;
            const std::uint32_t t = 0u - (code >> 31);  // all ones when the bit is 0
            code += range & t;
            result = (result << 1) + (t + 1);
            norm();
        }
        return result;
    }
    std::uint32_t length(const std::uint16_t* lc, std::uint32_t pos_state) {
        if (bit(lc[0]) == 0) return tree(lc + 2 + pos_state * 8, 3);
        if (bit(lc[1]) == 0) return 8 + tree(lc + 2 + 128 + pos_state * 8, 3);
        return 16 + tree(lc + 2 + 256, 8);
    }
};

}  // namespace aw::sevenz::lzma_range
