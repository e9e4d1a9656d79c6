// The LZMA range coder and the pieces of the symbol grammar that the flat decoder's two readers of a
// symbol share: the decoding path (`run`, lzma_flat.cpp), which trusts its input and adapts the
// probabilities, and the dry run (`peek`, lzma_flat_peek.cpp), which judges a symbol over input that may
// end early and changes nothing. Each piece is written once, over a range decoder type: `Rc` for the
// first, `DryRc` for the second. Internal to the flat decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define AW_LZMA_INLINE inline __attribute__((always_inline))
#else
#define AW_LZMA_INLINE inline
#endif

namespace aw::sevenz::lzma_range {

inline constexpr std::uint32_t kTop = 1u << 24;
inline constexpr std::uint32_t kProbBits = 11;
inline constexpr std::uint32_t kProbOne = 1u << kProbBits;
inline constexpr std::uint32_t kMoveBits = 5;
inline constexpr std::uint32_t kMarkerDistance = 0xFFFFFFFFu;

// ---- The probability model's layout ---------------------------------------------------------------------

inline constexpr std::size_t kStates = 12;
inline constexpr std::size_t kIsMatch = 0;
inline constexpr std::size_t kIsRep = kIsMatch + kStates * 16;
inline constexpr std::size_t kIsRep0 = kIsRep + kStates;
inline constexpr std::size_t kIsRep1 = kIsRep0 + kStates;
inline constexpr std::size_t kIsRep2 = kIsRep1 + kStates;
inline constexpr std::size_t kIsRep0Long = kIsRep2 + kStates;
inline constexpr std::size_t kDistSlot = kIsRep0Long + kStates * 16;
inline constexpr std::size_t kDistSpecial = kDistSlot + 4 * 64;
inline constexpr std::size_t kAlign = kDistSpecial + 114;
// A length coder: choice, choice2, low[16][8], mid[16][8], high[256].
inline constexpr std::size_t kLenChoice2 = 1;
inline constexpr std::size_t kLenLow = 2;
inline constexpr std::size_t kLenMid = kLenLow + 16 * 8;
inline constexpr std::size_t kLenHigh = kLenMid + 16 * 8;
inline constexpr std::size_t kLenCoder = kLenHigh + 256;
inline constexpr std::size_t kMatchLen = kAlign + 16;
inline constexpr std::size_t kRepLen = kMatchLen + kLenCoder;
inline constexpr std::size_t kLiteral = kRepLen + kLenCoder;
inline constexpr std::size_t kProbs = kLiteral + 0x300 * 16;

// ---- The two range decoders --------------------------------------------------------------------------------

// The decoding path's: the caller guarantees the input (every decoded bit takes at most one byte), and
// every bit adapts its probability.
struct Rc {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* p;

    AW_LZMA_INLINE void normalize() {
        if (range < kTop) {
            range <<= 8;
            code = (code << 8) | *p++;
        }
    }
    AW_LZMA_INLINE std::uint32_t bit(std::uint16_t& prob) {
        const std::uint32_t pv = prob;
        const std::uint32_t bound = (range >> kProbBits) * pv;
        std::uint32_t b;
        if (code < bound) {
            range = bound;
            prob = static_cast<std::uint16_t>(pv + ((kProbOne - pv) >> kMoveBits));
            b = 0;
        } else {
            range -= bound;
            code -= bound;
            prob = static_cast<std::uint16_t>(pv - (pv >> kMoveBits));
            b = 1;
        }
        normalize();
        return b;
    }
    // Shifts a bit of fixed probability one half into `result`.
    AW_LZMA_INLINE void direct_bit(std::uint32_t& result) {
        range >>= 1;
        code -= range;
        const std::uint32_t t = 0u - (code >> 31);  // all ones when the bit is 0
        code += range & t;
        result = (result << 1) + (t + 1);
        normalize();
    }
};

// The dry run's, over input that may end early: probabilities are read, not updated, and running out of
// input is remembered instead of read past. The decoder loads the next byte right after a bit that needs
// it, so the last bit of a symbol may already ask for a byte that no decision of this symbol uses:
// `short_input` says a byte was missing, `guessed` that a decision was made without it.
struct DryRc {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool short_input = false;
    bool guessed = false;

    void normalize() {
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
    std::uint32_t bit(const std::uint16_t& prob) {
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
        normalize();
        return b;
    }
    void direct_bit(std::uint32_t& result) {
        guessed |= short_input;
        range >>= 1;
        code -= range;
        const std::uint32_t t = 0u - (code >> 31);  // all ones when the bit is 0
        code += range & t;
        result = (result << 1) + (t + 1);
        normalize();
    }
};

// ---- The grammar's pieces, over either range decoder -------------------------------------------------------
// `Prob` is std::uint16_t for Rc and const std::uint16_t for DryRc.

// One step down a bit tree. (A branch-free form with conditional moves measured slower than this.)
template <class RC, class Prob>
AW_LZMA_INLINE void tree_step(RC& rc, Prob* probs, std::uint32_t& sym) {
    sym = (sym << 1) + rc.bit(probs[sym]);
}

template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t tree(RC& rc, Prob* probs, unsigned bits) {
    std::uint32_t sym = 1;
    for (unsigned i = 0; i < bits; ++i) tree_step(rc, probs, sym);
    return sym - (1u << bits);
}

template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t reverse_tree(RC& rc, Prob* probs, unsigned bits) {
    std::uint32_t m = 1;
    std::uint32_t result = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const std::uint32_t b = rc.bit(probs[m]);
        m = (m << 1) + b;
        result |= b << i;
    }
    return result;
}

// `bits` is at least 1.
template <class RC>
AW_LZMA_INLINE std::uint32_t direct_bits(RC& rc, unsigned bits) {
    std::uint32_t result = 0;
    do {
        rc.direct_bit(result);
    } while (--bits != 0);
    return result;
}

// The probabilities of the literal at `pos` after the byte `prev`.
template <class Prob>
AW_LZMA_INLINE Prob* literal_probs(Prob* pr, std::size_t pos, std::uint32_t prev, std::uint32_t lp_mask,
                                   std::uint32_t lc) {
    return pr + kLiteral + 0x300 * ((((static_cast<std::uint32_t>(pos) & lp_mask) << lc) + (prev >> (8 - lc))));
}

// A literal coded on its own; returns 0x100 + the byte.
template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t plain_literal(RC& rc, Prob* lit) {
    std::uint32_t sym = 1;
    for (int i = 0; i < 8; ++i) tree_step(rc, lit, sym);
    return sym;
}

// A literal coded against the byte at the last match distance; returns 0x100 + the byte.
template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t matched_literal(RC& rc, Prob* lit, std::uint32_t match_byte) {
    std::uint32_t sym = 1;
    std::uint32_t offs = 0x100;
    do {
        match_byte <<= 1;
        const std::uint32_t match_bit = match_byte & offs;
        const std::uint32_t b = rc.bit(lit[offs + match_bit + sym]);
        sym = (sym << 1) + b;
        offs &= b != 0 ? match_bit : ~match_bit;
    } while (sym < 0x100);
    return sym;
}

// A match length, less 2, from the length coder at `lc`.
template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t length(RC& rc, Prob* lc, std::uint32_t pos_state) {
    if (rc.bit(lc[0]) == 0) return tree(rc, lc + kLenLow + pos_state * 8, 3);
    if (rc.bit(lc[kLenChoice2]) == 0) return 8 + tree(rc, lc + kLenMid + pos_state * 8, 3);
    return 16 + tree(rc, lc + kLenHigh, 8);
}

// A match distance, less 1, for a match of length `len` + 2 (kMarkerDistance: the end marker).
template <class RC, class Prob>
AW_LZMA_INLINE std::uint32_t distance(RC& rc, Prob* pr, std::uint32_t len) {
    const std::uint32_t slot = tree(rc, pr + kDistSlot + (len < 3 ? len : 3) * 64, 6);
    std::uint32_t dist;
    if (slot < 4) {
        dist = slot;
    } else {
        const unsigned direct = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << direct;
        if (slot < 14) {
            dist += reverse_tree(rc, pr + kDistSpecial + dist - slot - 1, direct);
        } else {
            dist += direct_bits(rc, direct - 4) << 4;
            dist += reverse_tree(rc, pr + kAlign, 4);
        }
    }
    return dist;
}

}  // namespace aw::sevenz::lzma_range
