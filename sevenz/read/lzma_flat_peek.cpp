// The flat decoder's dry run: what the next symbol is and whether the input at hand holds it, judged
// without changing the decoder (see lzma_flat.hpp for how the decoder uses it). The grammar's pieces are
// lzma_range.hpp's, shared with the decoding path.
#include "sevenz/read/lzma_flat.hpp"
#include "sevenz/read/lzma_range.hpp"

namespace aw::sevenz {

using namespace lzma_range;

FlatLzmaDecoder::Peek FlatLzmaDecoder::peek(const std::uint8_t* in, std::size_t size, const std::uint8_t* out,
                                             std::size_t pos_abs) const {
    DryRc rc{range_, code_, in, in + size};
    const std::uint16_t* const pr = probs_;
    const std::uint8_t* const win = out + dict_start_;
    const std::size_t pos = pos_abs - dict_start_;
    const std::uint32_t state = state_;
    const std::uint32_t pos_state = static_cast<std::uint32_t>(pos) & pb_mask_;
    // What the symbol is counts only when every decision of it had its input (the reference decoder, too,
    // judges a symbol once it has decoded all of it).
    auto result = [&rc](Next next) {
        if (rc.guessed) return Peek{Fit::Short, Next::Unknown};
        return Peek{rc.short_input ? Fit::AllButLastLoad : Fit::Whole, next};
    };
    if (rc.bit(pr[kIsMatch + (state << 4) + pos_state]) == 0) {
        const std::uint32_t prev = pos != 0 ? win[pos - 1] : 0u;
        const std::uint16_t* const lit = literal_probs(pr, pos, prev, lp_mask_, lc_);
        if (state < 7 || rep0_ >= pos) {
            plain_literal(rc, lit);
        } else {
            matched_literal(rc, lit, win[pos - rep0_ - 1]);
        }
        return result(Next::Other);
    }
    std::uint32_t dist;
    std::uint32_t len;
    if (rc.bit(pr[kIsRep + state]) != 0) {
        // The one judgement made before the symbol is whole: every repeated distance was below the
        // position when it was set, so a repeat at the start of the window is invalid, and known to be as
        // soon as this bit is. (The symbol's remaining bytes may be missing: not Whole.)
        if (pos == 0) return rc.guessed ? Peek{Fit::Short, Next::Unknown} : Peek{Fit::Short, Next::Invalid};
        if (rc.bit(pr[kIsRep0 + state]) == 0) {
            dist = rep0_;
            if (rc.bit(pr[kIsRep0Long + (state << 4) + pos_state]) == 0)
                return result(dist >= pos ? Next::Invalid : Next::Other);
        } else if (rc.bit(pr[kIsRep1 + state]) == 0) {
            dist = rep1_;
        } else {
            dist = rc.bit(pr[kIsRep2 + state]) == 0 ? rep2_ : rep3_;
        }
        len = length(rc, pr + kRepLen, pos_state);
    } else {
        len = length(rc, pr + kMatchLen, pos_state);
        dist = distance(rc, pr, len);
        if (dist == kMarkerDistance) return result(Next::Marker);
    }
    // (A match longer than what is left is an error only once its bytes up to the end are out.)
    return result(dist >= pos || dist >= dict_size_ ? Next::Invalid : Next::Other);
}

}  // namespace aw::sevenz
