// LZMA and LZMA2 decoding into a flat output buffer.
//
// The decoder has no dictionary of its own: its window is what it has already written to the caller's
// output buffer. A worker that keeps every decoded byte of a block in memory anyway then pays nothing on
// top of that for the dictionary. Its own memory is fixed and small (the probability tables and a staging
// buffer of kMaxSymbolInput bytes), whatever dictionary size a stream declares.
//
// Calling convention:
//   - out[0, out_pos) holds what this decoder wrote so far in this stream. The first call fixes where the
//     stream starts (the out_pos it is given; normally 0); matches never reach before that point nor before
//     the last dictionary reset. Later calls must pass the out_pos the previous call returned, with the same
//     `out` base or one whose bytes below out_pos are identical (a buffer that was moved or grown).
//   - The decoder writes at out[out_pos, out_limit) and advances out_pos. Bytes in [out_pos, out_limit)
//     beyond the returned out_pos may have been written as scratch (a match copy works in 16-byte steps)
//     but never beyond out_limit, and never beyond the end the stream declares.
//   - It consumes input from in[0, in_size) and reports how much in in_used; input it has taken but not yet
//     decoded is kept inside (at most kMaxSymbolInput bytes), so the next call starts with the byte after
//     in_used. input_end says no more input will ever follow; a stream that needs more is then DataError.
//   - NeedInput takes all input. An LZMA2 chunk whose packed bytes run out before its data is complete
//     asks for input while there is none (the reference decoder too would wait), and is DataError as soon
//     as input follows the chunk.
//   - It may stop at any input or output boundary and resume on the next call with the same results.
//
// Status: Ok is never returned by decode (it is the initial state); NeedInput and OutputFull ask for a
// further call; StreamEnd is the end of the stream (unconsumed input after it is left alone); DataError is
// final for corrupt or truncated data; OptionsError is final for unsupported properties and is returned,
// without touching the decoder, for calls that break the convention above.
//
// What is accepted is exactly what liblzma's raw decoders accept (the tests compare every verdict with
// liblzma's): a match distance must be below both the bytes produced since the last dictionary reset and
// the dictionary size rounded up to a multiple of 16 (at least 4096), lc + lp and pb must not exceed 4,
// and the range coder must end with a zero code where the data ends. An LZMA stream of known size may or
// may not have an end marker right after its last byte, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sevenz/read/lzma_range.hpp"

namespace aw::sevenz {

enum class FlatStatus { Ok, NeedInput, OutputFull, StreamEnd, DataError, OptionsError };

class FlatLzmaDecoder {
public:
    // Unpacked size meaning "unknown": the stream must then end with an end marker.
    static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
    // The most input one LZMA symbol can take (one byte per decoded bit, at most 48 bits).
    static constexpr std::size_t kMaxSymbolInput = 48;

    // LZMA (archive method 03 01 01). props = (pb * 5 + lp) * 9 + lc. The stream ends after unpacked_size bytes,
    // where an end marker may follow; with kUnknownSize it must end with one.
    static FlatLzmaDecoder lzma(std::uint8_t props, std::uint32_t dict_size, std::uint64_t unpacked_size);
    // LZMA2 (archive method 21), with the dictionary size already turned into bytes.
    static FlatLzmaDecoder lzma2(std::uint32_t dict_size);

    // The state is wiped on release: its staged input and adapted probabilities come from the data
    // (behind a decryption layer, from the plaintext).
    ~FlatLzmaDecoder();
    FlatLzmaDecoder(const FlatLzmaDecoder&) = default;
    FlatLzmaDecoder& operator=(const FlatLzmaDecoder&) = default;

    FlatStatus decode(const std::uint8_t* in, std::size_t in_size, std::size_t& in_used, std::uint8_t* out,
                      std::size_t& out_pos, std::size_t out_limit, bool input_end);

    // Input bytes counted in in_used that the decoder holds but has not decoded. After StreamEnd of an
    // LZMA stream fed in small pieces these belong to whatever follows the stream: the stream itself took
    // (sum of in_used) - held_input() bytes. Always 0 after StreamEnd of LZMA2.
    std::size_t held_input() const;

private:
    enum class Phase : std::uint8_t {
        Control, Unpacked1, Unpacked2, Packed1, Packed2, Props, RcInit, Symbols, Marker, Copy, End, Failed, BadOptions
    };
    enum class Stop : std::uint8_t { Ok, Marker, Error };

    FlatLzmaDecoder() = default;
    void set_properties(unsigned lc, unsigned lp, unsigned pb);
    void reset_state();
    FlatStatus step(const std::uint8_t*& ip, const std::uint8_t* ie, std::uint8_t* out, std::size_t& pos,
                    std::size_t out_limit, bool input_end);
    FlatStatus symbols(const std::uint8_t*& ip, const std::uint8_t* ie, std::uint8_t* out, std::size_t& pos,
                       std::size_t out_limit, bool input_end);
    FlatStatus finish_symbols(Stop stop);
    template <bool kSingle>
    Stop run(const std::uint8_t*& in, const std::uint8_t* guard, std::uint8_t* out, std::size_t& pos,
             std::size_t limit, bool marker_only);
    // A dry run of the next symbol over input that may end early. `fit`: whether the input holds every
    // byte the symbol takes, every byte but the one loaded after its last decision, or less. `next`: what
    // the symbol is (an end marker, a match that the window does not allow, anything else), Unknown when
    // a decision lacked its input.
    enum class Fit : std::uint8_t { Whole, AllButLastLoad, Short };
    enum class Next : std::uint8_t { Marker, Invalid, Other, Unknown };
    struct Peek {
        Fit fit;
        Next next;
    };
    Peek peek(const std::uint8_t* in, std::size_t size, const std::uint8_t* out, std::size_t pos) const;

    Phase phase_ = Phase::BadOptions;
    bool lzma2_ = false;
    bool started_ = false;
    bool need_dict_reset_ = true;
    bool need_props_ = true;
    bool chunk_lzma_ = false;
    std::uint8_t chunk_kind_ = 0;  // LZMA chunks: 0 continue, 1 state reset, 2 new properties, 3 dictionary reset
    std::uint8_t tmp_size_ = 0;
    std::uint32_t lc_ = 0;
    std::uint32_t lp_ = 0;
    std::uint32_t lp_mask_ = 0;
    std::uint32_t pb_mask_ = 0;
    std::uint32_t rc_init_left_ = 0;
    std::uint32_t range_ = 0;
    std::uint32_t code_ = 0;
    std::uint32_t state_ = 0;
    std::uint32_t rep0_ = 0;
    std::uint32_t rep1_ = 0;
    std::uint32_t rep2_ = 0;
    std::uint32_t rep3_ = 0;
    std::uint32_t pending_ = 0;        // match bytes still to copy once there is output room
    bool overrun_ = false;             // the match being copied runs past the end of the data
    bool owed_ = false;                // the low byte of code_ is still to be loaded from the input
    std::uint32_t chunk_unpacked_ = 0;
    std::size_t packed_left_ = 0;      // LZMA2: chunk bytes not yet taken from the caller's input
    std::size_t dict_size_ = 0;        // effective window limit
    std::uint64_t unpacked_size_ = 0;  // LZMA1 only
    std::size_t dict_start_ = 0;       // out index of the last dictionary reset
    std::size_t sym_end_ = 0;          // out index where the current LZMA data ends
    std::size_t expected_pos_ = 0;
    std::uint8_t tmp_[kMaxSymbolInput] = {};
    std::uint16_t probs_[lzma_range::kProbs] = {};
};

}  // namespace aw::sevenz
