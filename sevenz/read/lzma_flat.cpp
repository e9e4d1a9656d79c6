// The flat decoder: its phases (LZMA2 chunk headers, properties, range-coder start), the driver that
// picks between the decoding path and one symbol at a time near the end of the input (`symbols`), and
// the decoding path itself (`run`). The grammar's pieces are lzma_range.hpp's; the dry run of a symbol
// is lzma_flat_peek.cpp.
#include "sevenz/read/lzma_flat.hpp"

#include <algorithm>
#include <cstring>

#include "common/secure_buffer.hpp"
#include "sevenz/lzma_properties.hpp"
#include "sevenz/read/lzma_range.hpp"

namespace aw::sevenz {

using namespace lzma_range;

namespace {

// State after a literal, indexed by the state before it.
constexpr std::uint8_t kAfterLiteral[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// Copies len bytes from dist bytes back; room is how much may be written at d (room >= len).
AW_LZMA_INLINE void copy_match(std::uint8_t* d, std::size_t dist, std::size_t len, std::size_t room) {
    const std::uint8_t* s = d - dist;
    if (dist >= 16 && room >= ((len + 15) & ~std::size_t{15})) {
        // Each 16-byte step reads only bytes written before it, so this is right for overlaps too.
        for (std::size_t i = 0; i < len; i += 16) std::memcpy(d + i, s + i, 16);
    } else if (dist == 1) {
        std::memset(d, *s, len);
    } else if (dist >= 8 && room >= ((len + 7) & ~std::size_t{7})) {
        for (std::size_t i = 0; i < len; i += 8) std::memcpy(d + i, s + i, 8);
    } else if (dist >= len) {
        std::memcpy(d, s, len);
    } else {
        for (std::size_t i = 0; i < len; ++i) d[i] = s[i];
    }
}

}  // namespace

FlatLzmaDecoder FlatLzmaDecoder::lzma(std::uint8_t props, std::uint32_t dict_size, std::uint64_t unpacked_size) {
    FlatLzmaDecoder d;
    std::uint32_t dict = std::max<std::uint32_t>(dict_size, 4096);
    d.dict_size_ = static_cast<std::size_t>((std::uint64_t{dict} + 15) & ~std::uint64_t{15});
    d.unpacked_size_ = unpacked_size;
    d.packed_left_ = ~std::size_t{0};
    if (props >= kLzmaPropertiesLimit) return d;
    const LzmaLcLpPb p = split_lclppb(props);
    if (p.lc + p.lp > kLzmaMaxLcPlusLp) return d;
    d.set_properties(p.lc, p.lp, p.pb);
    d.reset_state();
    d.rc_init_left_ = 5;
    d.phase_ = Phase::RcInit;
    return d;
}

FlatLzmaDecoder FlatLzmaDecoder::lzma2(std::uint32_t dict_size) {
    FlatLzmaDecoder d;
    std::uint32_t dict = std::max<std::uint32_t>(dict_size, 4096);
    d.dict_size_ = static_cast<std::size_t>((std::uint64_t{dict} + 15) & ~std::uint64_t{15});
    d.lzma2_ = true;
    d.phase_ = Phase::Control;
    return d;
}

FlatLzmaDecoder::~FlatLzmaDecoder() {
    secure_wipe(tmp_, sizeof tmp_);
    secure_wipe(probs_, sizeof probs_);
    secure_wipe(&code_, sizeof code_);
}

void FlatLzmaDecoder::set_properties(unsigned lc, unsigned lp, unsigned pb) {
    lc_ = lc;
    lp_ = lp;
    lp_mask_ = (1u << lp) - 1;
    pb_mask_ = (1u << pb) - 1;
}

void FlatLzmaDecoder::reset_state() {
    const std::size_t literal_probs = std::size_t{0x300} << (lc_ + lp_);
    std::fill(probs_, probs_ + kLiteral + literal_probs, std::uint16_t{kProbOne / 2});
    state_ = 0;
    rep0_ = rep1_ = rep2_ = rep3_ = 0;
    pending_ = 0;
}

FlatStatus FlatLzmaDecoder::decode(const std::uint8_t* in, std::size_t in_size, std::size_t& in_used,
                                   std::uint8_t* out, std::size_t& out_pos, std::size_t out_limit,
                                   bool input_end) {
    in_used = 0;
    switch (phase_) {
    case Phase::BadOptions: return FlatStatus::OptionsError;
    case Phase::Failed: return FlatStatus::DataError;
    case Phase::End: return FlatStatus::StreamEnd;
    default: break;
    }
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_limit != out_pos) || out_limit < out_pos ||
        (started_ && out_pos != expected_pos_)) {
        return FlatStatus::OptionsError;
    }
    if (!started_) {
        started_ = true;
        dict_start_ = out_pos;
        if (!lzma2_) {
            const std::size_t room = ~std::size_t{0} - out_pos;
            sym_end_ = unpacked_size_ >= room ? ~std::size_t{0} : out_pos + static_cast<std::size_t>(unpacked_size_);
        }
    }
    const std::uint8_t* ip = in;
    std::size_t pos = out_pos;
    const FlatStatus status = step(ip, in + in_size, out, pos, out_limit, input_end);
    in_used = static_cast<std::size_t>(ip - in);
    out_pos = pos;
    expected_pos_ = pos;
    if (status == FlatStatus::DataError) phase_ = Phase::Failed;
    return status;
}

FlatStatus FlatLzmaDecoder::step(const std::uint8_t*& ip, const std::uint8_t* ie, std::uint8_t* out,
                                 std::size_t& pos, std::size_t out_limit, bool input_end) {
    const FlatStatus no_input = input_end ? FlatStatus::DataError : FlatStatus::NeedInput;
    for (;;) {
        switch (phase_) {
        case Phase::Control: {
            if (ip == ie) return no_input;
            const std::uint8_t c = *ip++;
            if (c == 0x00) {
                phase_ = Phase::End;
                return FlatStatus::StreamEnd;
            }
            if (c == 0x01 || c >= 0xE0) {
                dict_start_ = pos;
                need_dict_reset_ = false;
                // After an uncompressed chunk that resets the dictionary, the next LZMA chunk must set
                // the properties.
                if (c == 0x01) need_props_ = true;
            } else if (need_dict_reset_) {
                return FlatStatus::DataError;
            }
            if (c >= 0x80) {
                chunk_lzma_ = true;
                chunk_kind_ = static_cast<std::uint8_t>((c >> 5) & 3);
                if (chunk_kind_ < 2 && need_props_) return FlatStatus::DataError;
                chunk_unpacked_ = static_cast<std::uint32_t>(c & 0x1F) << 16;
            } else {
                if (c > 0x02) return FlatStatus::DataError;
                chunk_lzma_ = false;
                chunk_unpacked_ = 0;
            }
            phase_ = Phase::Unpacked1;
            break;
        }
        case Phase::Unpacked1:
            if (ip == ie) return no_input;
            chunk_unpacked_ |= static_cast<std::uint32_t>(*ip++) << 8;
            phase_ = Phase::Unpacked2;
            break;
        case Phase::Unpacked2:
            if (ip == ie) return no_input;
            chunk_unpacked_ = (chunk_unpacked_ | *ip++) + 1;
            phase_ = chunk_lzma_ ? Phase::Packed1 : Phase::Copy;
            break;
        case Phase::Packed1:
            if (ip == ie) return no_input;
            packed_left_ = std::size_t{*ip++} << 8;
            phase_ = Phase::Packed2;
            break;
        case Phase::Packed2:
            if (ip == ie) return no_input;
            packed_left_ = (packed_left_ | *ip++) + 1;
            if (chunk_kind_ >= 2) {
                phase_ = Phase::Props;
                break;
            }
            if (chunk_kind_ == 1) reset_state();
            sym_end_ = pos + chunk_unpacked_;
            rc_init_left_ = 5;
            phase_ = Phase::RcInit;
            break;
        case Phase::Props: {
            if (ip == ie) return no_input;
            const unsigned byte = *ip++;
            if (byte >= kLzmaPropertiesLimit) return FlatStatus::DataError;
            const LzmaLcLpPb p = split_lclppb(byte);
            if (p.lc + p.lp > kLzmaMaxLcPlusLp) return FlatStatus::DataError;
            set_properties(p.lc, p.lp, p.pb);
            need_props_ = false;
            reset_state();
            sym_end_ = pos + chunk_unpacked_;
            rc_init_left_ = 5;
            phase_ = Phase::RcInit;
            break;
        }
        case Phase::RcInit:
            while (rc_init_left_ != 0) {
                if (ip == ie) return no_input;
                // A chunk too short for the range coder's first bytes: corrupt once input follows it.
                if (packed_left_ == 0) return FlatStatus::DataError;
                const std::uint8_t b = *ip++;
                --packed_left_;
                if (rc_init_left_ == 5 && b != 0) return FlatStatus::DataError;
                code_ = (code_ << 8) | b;
                --rc_init_left_;
            }
            range_ = 0xFFFFFFFFu;
            phase_ = Phase::Symbols;
            break;
        case Phase::Symbols:
        case Phase::Marker: {
            const FlatStatus s = symbols(ip, ie, out, pos, out_limit, input_end);
            if (s != FlatStatus::Ok) return s;
            break;
        }
        case Phase::Copy: {
            if (chunk_unpacked_ == 0) {
                phase_ = Phase::Control;
                break;
            }
            if (pos == out_limit) return FlatStatus::OutputFull;
            if (ip == ie) return no_input;
            const std::size_t n = std::min({static_cast<std::size_t>(chunk_unpacked_),
                                            static_cast<std::size_t>(ie - ip), out_limit - pos});
            std::memcpy(out + pos, ip, n);
            ip += n;
            pos += n;
            chunk_unpacked_ -= static_cast<std::uint32_t>(n);
            break;
        }
        case Phase::End: return FlatStatus::StreamEnd;
        case Phase::Failed: return FlatStatus::DataError;
        case Phase::BadOptions: return FlatStatus::OptionsError;
        }
    }
}

// Decodes LZMA symbols until the data ends, the output is full or the input runs short. Returns Ok when
// the phase changed and the caller should go on.
FlatStatus FlatLzmaDecoder::symbols(const std::uint8_t*& ip, const std::uint8_t* ie, std::uint8_t* out,
                                    std::size_t& pos, std::size_t out_limit, bool input_end) {
    for (;;) {
        const bool past_size = phase_ == Phase::Marker;
        if (!past_size && pending_ != 0) {
            if (pos == out_limit) return FlatStatus::OutputFull;
            const std::size_t n = std::min<std::size_t>(pending_, out_limit - pos);
            copy_match(out + pos, std::size_t{rep0_} + 1, n, n);
            pos += n;
            pending_ -= static_cast<std::uint32_t>(n);
            if (pending_ != 0) return FlatStatus::OutputFull;
            if (overrun_) return FlatStatus::DataError;
        }
        // The byte that the last symbol's final load still owes comes first: every later decision and
        // every end check reads it.
        if (owed_) {
            if (packed_left_ == 0 && ip != ie) return FlatStatus::DataError;  // the chunk has no byte left
            if (ip == ie || packed_left_ == 0) return input_end ? FlatStatus::DataError : FlatStatus::NeedInput;
            code_ |= *ip++;
            --packed_left_;
            owed_ = false;
        }
        if (!past_size && pos == sym_end_) {
            if (lzma2_) {
                if (code_ != 0 || packed_left_ != 0 || tmp_size_ != 0) return FlatStatus::DataError;
                phase_ = Phase::Control;
                return FlatStatus::Ok;
            }
            if (code_ == 0) {
                phase_ = Phase::End;
                return FlatStatus::StreamEnd;
            }
            // More data follows the declared size: it can only be an end marker.
            phase_ = Phase::Marker;
            continue;
        }
        const bool full = !past_size && pos == out_limit;
        if (!past_size && !full) {
            const std::size_t limit = std::min(out_limit, sym_end_);
            const std::size_t avail = std::min(static_cast<std::size_t>(ie - ip), packed_left_);
            if (tmp_size_ == 0 && avail >= kMaxSymbolInput) {
                const std::uint8_t* p = ip;
                const Stop stop = run<false>(p, ip + (avail - kMaxSymbolInput), out, pos, limit, false);
                packed_left_ -= static_cast<std::size_t>(p - ip);
                ip = p;
                if (stop != Stop::Ok) return finish_symbols(stop);
                continue;
            }
        }
        // Near the end of the available input, past the declared size, or with the output full: one symbol
        // at a time from the staging buffer, once a dry run shows what the input it holds allows.
        const std::size_t old = tmp_size_;
        const std::size_t added = std::min({kMaxSymbolInput - old, static_cast<std::size_t>(ie - ip), packed_left_});
        if (added != 0) std::memcpy(tmp_ + old, ip, added);
        const std::size_t total = old + added;
        // An LZMA2 chunk that ran out of packed bytes while input follows it: the symbol cannot be whole.
        const bool chunk_ended = added == packed_left_ && static_cast<std::size_t>(ie - ip) > added;
        // (kMaxSymbolInput bytes always hold a whole symbol; what it is matters only with the output full.)
        const Peek next =
            total < kMaxSymbolInput || full ? peek(tmp_, total, out, pos) : Peek{Fit::Whole, Next::Other};
        if (full) {
            // Like the reference decoder, decode the next symbol although it gets no room: an end marker
            // ends the stream, a match that the window does not allow is an error now, and so is a symbol
            // that needs more than its chunk holds. Any other symbol waits for room; one that is not yet
            // known waits for input.
            if (next.fit == Fit::Short && chunk_ended) return FlatStatus::DataError;
            if (next.next == Next::Other) return FlatStatus::OutputFull;
        }
        // A symbol whose decisions are all there is decoded even when the byte loaded after its last
        // decision is not: the byte is owed, and the next decision waits for it (as it does in the
        // reference decoder, which loads a byte just before the decision that needs it).
        const bool owe = next.fit == Fit::AllButLastLoad && next.next == Next::Other && !past_size;
        if (next.fit != Fit::Whole && !owe) {
            ip += added;
            packed_left_ -= added;
            tmp_size_ = static_cast<std::uint8_t>(total);
            // Every decision of a symbol that is wrong here is there: corrupt now, whatever follows. Past the
            // declared size anything but an end marker is wrong.
            const bool marker_allowed = !lzma2_ && (past_size || unpacked_size_ == kUnknownSize);
            if (next.next == Next::Invalid || (next.next == Next::Marker && !marker_allowed) ||
                (past_size && next.next == Next::Other))
                return FlatStatus::DataError;
            if (input_end || chunk_ended) return FlatStatus::DataError;
            return FlatStatus::NeedInput;
        }
        if (owe) tmp_[total] = 0;  // stands for the owed byte, whose bits join the code when it comes
        const bool symbol_only = past_size || full;
        const std::uint8_t* p = tmp_;
        const Stop stop = run<true>(p, tmp_, out, pos, symbol_only ? pos : std::min(out_limit, sym_end_), symbol_only);
        std::size_t used = static_cast<std::size_t>(p - tmp_);
        if (owe) {
            used = total;
            owed_ = true;
        }
        if (used >= old) {
            ip += used - old;
            packed_left_ -= used - old;
            tmp_size_ = 0;
        } else {
            std::memmove(tmp_, tmp_ + used, old - used);
            tmp_size_ = static_cast<std::uint8_t>(old - used);
        }
        if (full) return finish_symbols(stop == Stop::Marker ? stop : Stop::Error);
        if (past_size) {
            if (stop != Stop::Marker || code_ != 0) return FlatStatus::DataError;
            phase_ = Phase::End;
            return FlatStatus::StreamEnd;
        }
        if (stop != Stop::Ok) return finish_symbols(stop);
    }
}

FlatStatus FlatLzmaDecoder::finish_symbols(Stop stop) {
    // An end marker ends the stream only where the size is unknown (LZMA1); LZMA2 has none.
    if (stop == Stop::Marker && !lzma2_ && unpacked_size_ == kUnknownSize && code_ == 0) {
        phase_ = Phase::End;
        return FlatStatus::StreamEnd;
    }
    return FlatStatus::DataError;
}

template <bool kSingle>
FlatLzmaDecoder::Stop FlatLzmaDecoder::run(const std::uint8_t*& in, const std::uint8_t* guard, std::uint8_t* out,
                                           std::size_t& pos_ref, std::size_t limit_abs, bool marker_only) {
    Rc rc{range_, code_, in};
    std::uint32_t state = state_;
    std::uint32_t rep0 = rep0_;
    std::uint32_t rep1 = rep1_;
    std::uint32_t rep2 = rep2_;
    std::uint32_t rep3 = rep3_;
    std::uint16_t* const pr = probs_;
    std::uint8_t* const win = out + dict_start_;
    std::size_t pos = pos_ref - dict_start_;
    const std::size_t limit = limit_abs - dict_start_;
    const std::size_t end = sym_end_ - dict_start_;
    const std::size_t dict = dict_size_;
    const std::uint32_t lc = lc_;
    const std::uint32_t lp_mask = lp_mask_;
    const std::uint32_t pb_mask = pb_mask_;
    Stop stop = Stop::Ok;

    do {
        const std::uint32_t pos_state = static_cast<std::uint32_t>(pos) & pb_mask;
        if (rc.bit(pr[kIsMatch + (state << 4) + pos_state]) == 0) {
            if (kSingle && marker_only) {
                stop = Stop::Error;
                break;
            }
            const std::uint32_t prev = pos != 0 ? win[pos - 1] : 0u;
            std::uint16_t* const lit = literal_probs(pr, pos, prev, lp_mask, lc);
            std::uint32_t sym;
            if (state < 7) {
                sym = plain_literal(rc, lit);
            } else {
                sym = matched_literal(rc, lit, win[pos - rep0 - 1]);
            }
            win[pos++] = static_cast<std::uint8_t>(sym);
            state = kAfterLiteral[state];
            continue;
        }
        std::uint32_t len;
        if (rc.bit(pr[kIsRep + state]) != 0) {
            if (kSingle && marker_only) {
                stop = Stop::Error;
                break;
            }
            if (rc.bit(pr[kIsRep0 + state]) == 0) {
                if (rc.bit(pr[kIsRep0Long + (state << 4) + pos_state]) == 0) {
                    if (rep0 >= pos) {
                        stop = Stop::Error;
                        break;
                    }
                    state = state < 7 ? 9 : 11;
                    win[pos] = win[pos - rep0 - 1];
                    ++pos;
                    continue;
                }
            } else {
                std::uint32_t d;
                if (rc.bit(pr[kIsRep1 + state]) == 0) {
                    d = rep1;
                } else {
                    if (rc.bit(pr[kIsRep2 + state]) == 0) {
                        d = rep2;
                    } else {
                        d = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = d;
            }
            len = length(rc, pr + kRepLen, pos_state);
            state = state < 7 ? 8 : 11;
        } else {
            len = length(rc, pr + kMatchLen, pos_state);
            const std::uint32_t dist = distance(rc, pr, len);
            if (dist == kMarkerDistance) {
                stop = Stop::Marker;
                break;
            }
            if (kSingle && marker_only) {
                stop = Stop::Error;
                break;
            }
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = dist;
            state = state < 7 ? 7 : 10;
        }
        if (rep0 >= pos || rep0 >= dict) {
            stop = Stop::Error;
            break;
        }
        std::size_t n = std::size_t{len} + 2;
        // A match that runs past the end of the data is corrupt, but only once the bytes up to the end are
        // out: the reference decoder writes them first.
        bool overrun = false;
        if (n > end - pos) {
            n = end - pos;
            overrun = true;
        }
        const std::size_t room = limit - pos;
        if (n > room) {
            pending_ = static_cast<std::uint32_t>(n - room);
            n = room;
        }
        copy_match(win + pos, std::size_t{rep0} + 1, n, room);
        pos += n;
        if (overrun) {
            // Either the bytes up to the end are out now, or the rest is pending and fails once copied.
            overrun_ = true;
            if (pending_ == 0) stop = Stop::Error;
            break;
        }
    } while (!kSingle && pos < limit && rc.p <= guard);

    range_ = rc.range;
    code_ = rc.code;
    in = rc.p;
    state_ = state;
    rep0_ = rep0;
    rep1_ = rep1;
    rep2_ = rep2;
    rep3_ = rep3;
    pos_ref = pos + dict_start_;
    return stop;
}

std::size_t FlatLzmaDecoder::held_input() const { return tmp_size_; }

template FlatLzmaDecoder::Stop FlatLzmaDecoder::run<false>(const std::uint8_t*&, const std::uint8_t*, std::uint8_t*,
                                                           std::size_t&, std::size_t, bool);
template FlatLzmaDecoder::Stop FlatLzmaDecoder::run<true>(const std::uint8_t*&, const std::uint8_t*, std::uint8_t*,
                                                          std::size_t&, std::size_t, bool);

}  // namespace aw::sevenz
