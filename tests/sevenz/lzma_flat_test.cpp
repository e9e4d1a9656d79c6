// Tests of the flat-window LZMA/LZMA2 decoder against the reference library (<lzma.h>): it encodes the
// streams and its raw decoders say what is valid. Every verdict is compared with the reference's at run time.
#include "sevenz/read/lzma_flat.hpp"

#include "decoder_test_util.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using aw::sevenz::FlatLzmaDecoder;
using aw::sevenz::FlatStatus;
using Bytes = std::vector<std::uint8_t>;

// ---- test data -------------------------------------------------------------------------------------

Bytes text_data(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"the ", "archive ", "worker ", "decodes ", "a ", "block ", "of ",
                                        "data ", "into ", "one ", "flat ", "buffer ", "and ", "then ",
                                        "checks ", "every ", "entry ", "\n", "quickly ", "window "};
    // The seed fixes the whole sequence, so a failing case has the same data on the next run.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[rng() % 20];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The loop stops at or past n, and this cuts the last word to fit. The longest words have 8
    // characters, so the overshoot is at most 7 bytes and the 16 reserved extra bytes suffice. For
    // n = 0 the result is empty.
    out.resize(n);
    return out;
}

Bytes random_data(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Runs of 1 to 5000 equal bytes from only three values, so neighbouring runs can merge into longer
// ones. This gives the encoder long matches at very short distances, where source and destination
// overlap.
Bytes runs_data(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) out.insert(out.end(), 1 + rng() % 5000, static_cast<std::uint8_t>(rng() % 3));
    out.resize(n);
    return out;
}

// A random block that comes back exactly `distance` bytes later, so that the encoder has to use matches at
// that distance.
Bytes repeat_at(std::size_t distance, std::size_t block, std::uint32_t seed) {
    Bytes out = random_data(distance, seed);
    out.insert(out.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(block));
    return out;
}

// The first argument is taken by value, so the caller's buffer stays as it was and calls can be
// nested or assigned back to their own input.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the reference library as encoder and decoder --------------------------------------------------------

struct Lzma {
    // Encoder settings for one stream. The properties go into the stream or to the decoder through
    // props_byte, while preset only matters to the encoder.
    unsigned lc = 3, lp = 0, pb = 2;
    std::uint32_t dict = 1u << 20;
    std::uint32_t preset = 6;
};

lzma_options_lzma options(const Lzma& o) {
    lzma_options_lzma opt{};
    // lzma_lzma_preset returns true on failure. It has to come first, since it fills in every
    // field, including the four that are then replaced.
    EXPECT_FALSE(lzma_lzma_preset(&opt, o.preset));
    opt.lc = o.lc;
    opt.lp = o.lp;
    opt.pb = o.pb;
    opt.dict_size = o.dict;
    return opt;
}

// Packs the three properties into the one byte that LZMA headers use. The defaults lc 3, lp 0, pb
// 2 give (2 * 5 + 0) * 9 + 3 = 93, or 0x5D.
std::uint8_t props_byte(const Lzma& o) { return static_cast<std::uint8_t>((o.pb * 5 + o.lp) * 9 + o.lc); }

// opt is a copy, and the filter array points at it, so it has to live until raw_encode returns.
// The LZMA_VLI_UNKNOWN entry ends the filter chain.
Bytes encode(lzma_vli id, lzma_options_lzma opt, const Bytes& data) {
    const lzma_filter filters[2] = {{id, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return decoder_test::raw_encode(data, filters);
}

// LZMA1 without an end marker (the size is stored elsewhere), or with one.
Bytes encode_lzma(const Bytes& data, const Lzma& o, bool end_marker) {
    // The LZMA1EXT filter is used instead of plain LZMA1 because its ext_flags say whether an end
    // marker may be written.
    lzma_options_lzma opt = options(o);
    opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    return encode(LZMA_FILTER_LZMA1EXT, opt, data);
}

Bytes encode_lzma2(const Bytes& data, const Lzma& o) { return encode(LZMA_FILTER_LZMA2, options(o), data); }

// The result of one decoder run. After a failure out and in_used may hold partial values, and
// expect_same then ignores them.
struct Outcome {
    bool ok = false;  // the stream ended properly
    Bytes out;
    std::size_t in_used = 0;
};

// Decodes in with the library in one call and at most out_cap bytes of output. A set of options
// that the library refuses at the start comes back as a plain failure with no output, the same as
// a bad stream.
Outcome reference(lzma_vli id, lzma_options_lzma opt, const Bytes& in, std::size_t out_cap) {
    lzma_filter filters[2] = {{id, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    Outcome r;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return r;
    // The extra byte gives the library a real buffer even when out_cap is 0. avail_out is still
    // out_cap, so it is never written.
    r.out.resize(out_cap + 1);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = r.out.data();
    s.avail_out = out_cap;
    // LZMA_FINISH says that no input follows. Only LZMA_STREAM_END counts as success: a stream
    // that is valid so far but lacks input, or one that fills the output before its end, is a
    // failure.
    r.ok = lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END;
    r.out.resize(out_cap - s.avail_out);
    // Input after the end of the stream stays in avail_in, so trailing bytes are not counted.
    r.in_used = in.size() - s.avail_in;
    lzma_end(&s);
    return r;
}

Outcome reference_lzma(const Bytes& in, std::uint8_t props, std::uint32_t dict, std::uint64_t size, std::size_t cap) {
    // The reference parses the properties as they are stored in a header: the byte, then the dictionary size.
    const std::uint8_t header[5] = {props, static_cast<std::uint8_t>(dict), static_cast<std::uint8_t>(dict >> 8),
                                    static_cast<std::uint8_t>(dict >> 16), static_cast<std::uint8_t>(dict >> 24)};
    lzma_filter f{LZMA_FILTER_LZMA1, nullptr};
    // Bad properties are rejected here already, before any stream byte is looked at, and give the
    // default outcome with ok false.
    if (lzma_properties_decode(&f, nullptr, header, 5) != LZMA_OK) return {};
    lzma_options_lzma opt = *static_cast<lzma_options_lzma*>(f.options);
    // With a null allocator the library takes the options from malloc, so free is the matching
    // release. The struct has been copied out just before.
    free(f.options);
    // Accepts an end marker even though a size is declared. Without the flag, the streams made
    // with a marker would be refused.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The library takes the 64-bit size in two halves: 5000 becomes low 5000 and high 0.
    opt.ext_size_low = static_cast<std::uint32_t>(size);
    opt.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    return reference(LZMA_FILTER_LZMA1EXT, opt, in, cap);
}

Outcome reference_lzma2(const Bytes& in, std::uint32_t dict, std::size_t cap) {
    // The dictionary size is all a raw LZMA2 decoder needs from outside, because lc, lp and pb
    // come in the chunk headers. The other fields can stay zero.
    lzma_options_lzma opt{};
    opt.dict_size = dict;
    return reference(LZMA_FILTER_LZMA2, opt, in, cap);
}

// ---- driving the flat decoder ------------------------------------------------------------------------

struct Steps {
    // The default is larger than any buffer, and run_flat cuts it to what is left, so it means
    // everything in one call.
    std::size_t in = ~std::size_t{0};   // input per call
    std::size_t out = ~std::size_t{0};  // how far out_limit moves per OutputFull
    std::uint32_t random_seed = 0;      // nonzero: random steps up to `in` and `out`
};

// Adds the exact status to the common outcome, because ok alone cannot tell bad options from bad
// data, missing input or a full buffer.
struct FlatOutcome : Outcome {
    FlatStatus status = FlatStatus::Ok;
};

// Runs the decoder over `in` with an output buffer of exactly `cap` bytes, giving input and output room in
// the steps asked for. Every piece of input is its own heap block, so a read past it shows under
// AddressSanitizer; the bytes just above out_limit are checked to stay untouched.
FlatOutcome run_flat(FlatLzmaDecoder dec, const Bytes& in, std::size_t cap, Steps steps = {}) {
    constexpr std::uint8_t kCanary = 0xA5;
    std::mt19937 rng(steps.random_seed);
    // Gives the size of the next step. With seed 0 it is the fixed step; otherwise a number from 1
    // to the step, with the step capped at 1 MiB. A random step is never 0, so the loop below
    // keeps moving.
    auto next = [&](std::size_t step) {
        if (steps.random_seed == 0) return step;
        return 1 + static_cast<std::size_t>(rng() % std::min<std::size_t>(step, 1u << 20));
    };
    Bytes out(cap, kCanary);
    FlatOutcome r;
    // out_limit is the decoder's allowance, not the buffer's end: it starts one step in and moves
    // up only when the decoder reports OutputFull. With the default steps it is cap from the
    // start.
    std::size_t in_pos = 0, out_pos = 0, out_limit = std::min(cap, next(steps.out));
    // Ends the run after three calls in a row that neither took input nor wrote output while
    // asking for more, so a stuck decoder gives a failed test and not a hang.
    for (int idle = 0; idle < 3;) {
        // This becomes 0 once all input has been taken. The decoder is then called with an empty
        // piece and end set, which it must handle while it still has output to deliver.
        const std::size_t n = std::min(next(steps.in), in.size() - in_pos);
        Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(in_pos),
                    in.begin() + static_cast<std::ptrdiff_t>(in_pos + n));
        // True only when this piece reaches the end of the input, even if the decoder then leaves
        // part of it untaken.
        const bool end = in_pos + n == in.size();
        std::size_t used = 0;
        const std::size_t before = out_pos;
        r.status = dec.decode(piece.data(), n, used, out.data(), out_pos, out_limit, end);
        EXPECT_LE(used, n);
        EXPECT_LE(out_pos, out_limit);
        // Looks at up to 32 bytes above the limit after each call. They must still hold the
        // canary, because the limit only grows and no earlier call was allowed to write there.
        for (std::size_t i = out_limit; i < std::min(cap, out_limit + 32); ++i) {
            if (out[i] != kCanary) {
                ADD_FAILURE() << "write past out_limit at " << i;
                break;
            }
        }
        // Bytes the decoder did not take are offered again at the front of the next piece.
        in_pos += used;
        if (r.status == FlatStatus::NeedInput) {
            // Asking for more while leaving input behind would offer the same bytes again and
            // again. After the end was announced, NeedInput is no longer a valid answer, as the
            // next check says.
            EXPECT_EQ(used, n) << "NeedInput must take all input";
            EXPECT_FALSE(end);
        } else if (r.status == FlatStatus::OutputFull) {
            // OutputFull is only right when the allowance has really been used up.
            EXPECT_EQ(out_pos, out_limit);
            // The whole buffer is full and the stream has not ended, so OutputFull stays as the
            // final status and the run counts as failed.
            if (out_limit == cap) break;
            out_limit = std::min(cap, out_limit + next(steps.out));
        } else {
            break;
        }
        // Any progress resets the count. An OutputFull answer resets it too, since the limit has
        // just been raised.
        idle = (used == 0 && out_pos == before && r.status == FlatStatus::NeedInput) ? idle + 1 : 0;
    }
    r.ok = r.status == FlatStatus::StreamEnd;
    r.out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_pos));
    // Input that came in pieces may have been taken into the decoder before it knew that the
    // stream was over. Taking the held bytes off makes the number comparable with the library's:
    // 1000 bytes passed in with 3 held means 997 used.
    r.in_used = in_pos - dec.held_input();
    return r;
}

// The reference and the flat decoder must agree on success; on success on the output and on the input taken.
void expect_same(const Outcome& ref, const FlatOutcome& got) {
    // A failed ASSERT leaves only this function, so the calling test goes on with its next case.
    ASSERT_EQ(ref.ok, got.ok) << "flat status " << static_cast<int>(got.status);
    if (!ref.ok) return;
    EXPECT_EQ(ref.in_used, got.in_used);
    ASSERT_EQ(ref.out.size(), got.out.size());
    EXPECT_TRUE(ref.out == got.out) << "output differs";
}

// ---- LZMA2 chunk surgery -----------------------------------------------------------------------------

struct Chunk {
    // One LZMA2 chunk as found by chunks. The control byte is kept whole, because its upper bits
    // tell the kind of chunk and what it resets.
    std::uint8_t control;
    std::size_t offset;  // of the control byte
    std::size_t size;    // header and data
};

// Lists the chunks up to the 0x00 end byte, which is not listed itself. It trusts the size fields
// and reads header bytes without bounds checks, so it is only for streams straight from the
// encoder.
std::vector<Chunk> chunks(const Bytes& s) {
    std::vector<Chunk> out;
    std::size_t i = 0;
    while (i < s.size() && s[i] != 0) {
        const std::uint8_t c = s[i];
        std::size_t size;
        if (c >= 0x80) {
            // An LZMA chunk has a control byte, two bytes of unpacked size, two of packed size
            // and, from 0xC0 on, a properties byte. The packed size is stored minus one: control
            // E0 with 01 2B there gives 5 + 1 + 299 + 1 = 306 bytes.
            size = 5 + (c >= 0xC0 ? 1u : 0u) + ((std::size_t{s[i + 3]} << 8) | s[i + 4]) + 1;
        } else {
            // A stored chunk has a three-byte header with its size minus one: 01 00 1F gives 3 +
            // 31 + 1 = 35 bytes.
            size = 3 + ((std::size_t{s[i + 1]} << 8) | s[i + 2]) + 1;
        }
        out.push_back({c, i, size});
        i += size;
    }
    return out;
}

// ======================================================================================================

struct DataKind {
    const char* name;
    Bytes data;
};

// Chosen for the paths they force: nothing to decode, a single literal, ordinary matches, data
// that LZMA2 has to store, long overlapping matches, and changes between these within one stream.
std::vector<DataKind> data_kinds() {
    return {{"empty", {}},
            {"one byte", {0x42}},
            {"text", text_data(300000, 1)},
            {"random", random_data(70000, 2)},
            {"runs", runs_data(200000, 3)},
            {"mixed", concat(concat(text_data(50000, 4), random_data(30000, 5)), text_data(50000, 6))}};
}

TEST(FlatLzmaRoundTrip, LzmaAcrossPropertiesPresetsAndData) {
    // The settings reach the ends of lc, lp and pb, small and large dictionaries, and fast and
    // slow presets, which choose matches differently.
    const Lzma settings[] = {
        {3, 0, 2, 1u << 20, 6}, {0, 0, 0, 1u << 16, 1}, {4, 0, 4, 1u << 22, 9}, {0, 4, 0, 1u << 20, 6},
        {1, 3, 1, 4096, 6},     {2, 2, 3, 1u << 18, 3}, {8, 0, 2, 1u << 20, 6}, {0, 0, 2, 1u << 20, 0},
    };
    for (const auto& kind : data_kinds()) {
        for (const Lzma& o : settings) {
            // The library refuses to encode with lc + lp above 4, which leaves out the setting
            // with lc 8.
            if (o.lc + o.lp > 4) continue;
            for (bool marker : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + " lc" + std::to_string(o.lc) + " lp" + std::to_string(o.lp) +
                             " pb" + std::to_string(o.pb) + " preset" + std::to_string(o.preset) +
                             (marker ? " marker" : ""));
                const Bytes s = encode_lzma(kind.data, o, marker);
                // The size is declared even when the stream has a marker, and the buffer has no
                // spare byte. The decoder must therefore reach the end, marker included, without
                // asking for more room.
                const auto got = run_flat(FlatLzmaDecoder::lzma(props_byte(o), o.dict, kind.data.size()), s,
                                          kind.data.size());
                ASSERT_EQ(got.status, FlatStatus::StreamEnd);
                EXPECT_TRUE(got.out == kind.data);
                // All of the stream has to be used up, including the marker and the range coder's
                // last bytes, which produce no output.
                EXPECT_EQ(got.in_used, s.size());
            }
        }
    }
}

TEST(FlatLzmaRoundTrip, Lzma2AcrossPropertiesPresetsAndData) {
    const Lzma settings[] = {{3, 0, 2, 1u << 20, 6}, {0, 0, 0, 1u << 16, 1}, {4, 0, 4, 1u << 22, 9},
                             {0, 4, 0, 1u << 20, 6}, {1, 3, 1, 4096, 6},     {2, 1, 3, 1u << 18, 0}};
    for (const auto& kind : data_kinds()) {
        for (const Lzma& o : settings) {
            SCOPED_TRACE(std::string(kind.name) + " lc" + std::to_string(o.lc) + " lp" + std::to_string(o.lp) +
                         " pb" + std::to_string(o.pb) + " preset" + std::to_string(o.preset));
            const Bytes s = encode_lzma2(kind.data, o);
            // Only the dictionary size is passed in; the decoder must take the properties from the
            // chunk headers.
            const auto got = run_flat(FlatLzmaDecoder::lzma2(o.dict), s, kind.data.size());
            ASSERT_EQ(got.status, FlatStatus::StreamEnd);
            EXPECT_TRUE(got.out == kind.data);
            EXPECT_EQ(got.in_used, s.size());
        }
    }
}

// Matches right at the window limit: valid with the dictionary the encoder used, and for a smaller declared
// dictionary the verdict must be the reference's (it rounds the size up to a multiple of 16, at least 4096).
TEST(FlatLzmaWindow, DistanceAtTheDictionaryLimit) {
    struct Case {
        std::size_t distance;
        std::uint32_t encoder_dict;
    };
    // Each encoder dictionary is at least as large as the distance, so the encoder can use the
    // match. 3000 and 4096 lie at or below the smallest window, the others above it.
    const Case cases[] = {{4096, 4096}, {5000, 8192}, {65536, 65536}, {10000, 16384}, {3000, 4096}};
    for (const Case& c : cases) {
        const Bytes data = repeat_at(c.distance, 600, static_cast<std::uint32_t>(c.distance));
        const Lzma o{3, 0, 2, c.encoder_dict, 6};
        const Bytes s1 = encode_lzma(data, o, false);
        const Bytes s2 = encode_lzma2(data, o);
        // These count the reference's verdicts on the LZMA1 stream only.
        int accepted = 0, rejected = 0;
        // One byte at a time, to meet each side of the rounding. For distance 5000, sizes from
        // 4960 to 4992 round to at most 4992, which is too small, while 4993 rounds up to 5008 and
        // is enough.
        for (std::uint32_t dict = static_cast<std::uint32_t>(c.distance) - 40; dict <= c.distance + 40; dict += 1) {
            SCOPED_TRACE("distance " + std::to_string(c.distance) + " dict " + std::to_string(dict));
            const auto r1 = reference_lzma(s1, props_byte(o), dict, data.size(), data.size());
            expect_same(r1, run_flat(FlatLzmaDecoder::lzma(props_byte(o), dict, data.size()), s1, data.size()));
            const auto r2 = reference_lzma2(s2, dict, data.size());
            expect_same(r2, run_flat(FlatLzmaDecoder::lzma2(dict), s2, data.size()));
            (r1.ok ? accepted : rejected)++;
        }
        // At 4096 and below, rounding up to the minimum makes each tried size large enough, so no
        // rejection can be expected there.
        if (c.distance > 4096) {
            EXPECT_TRUE(accepted > 0 && rejected > 0) << "fixture must cross the limit";
        }
    }
}

TEST(FlatLzmaWindow, HugeDeclaredDictionaryNeedsNoMemory) {
    const Bytes data = text_data(20000, 9);
    const Lzma o{3, 0, 2, 1u << 20, 6};
    // The largest 32-bit dictionary size, with an output buffer of only 20000 bytes. The window is
    // the output buffer itself, so the declared size may limit distances but must not lead to an
    // allocation.
    const auto got1 = run_flat(FlatLzmaDecoder::lzma(props_byte(o), 0xFFFFFFFFu, data.size()),
                               encode_lzma(data, o, false), data.size());
    const auto got2 = run_flat(FlatLzmaDecoder::lzma2(0xFFFFFFFFu), encode_lzma2(data, o), data.size());
    EXPECT_TRUE(got1.ok && got1.out == data);
    EXPECT_TRUE(got2.ok && got2.out == data);
    // Keeps the decoder object small as well: its probability tables and held input have to fit in
    // 64 KiB, with no room for a dictionary.
    EXPECT_LT(sizeof(FlatLzmaDecoder), 64u * 1024);
}

// The stream may start anywhere in the caller's buffer; nothing below that point is read or written.
TEST(FlatLzmaWindow, StreamStartingInsideTheBuffer) {
    const Bytes data = text_data(50000, 10);
    const Lzma o;
    for (bool lzma2 : {false, true}) {
        SCOPED_TRACE(lzma2 ? "lzma2" : "lzma");
        const Bytes s = lzma2 ? encode_lzma2(data, o) : encode_lzma(data, o, false);
        auto dec = lzma2 ? FlatLzmaDecoder::lzma2(o.dict) : FlatLzmaDecoder::lzma(props_byte(o), o.dict, data.size());
        Bytes out(100 + data.size(), 0x77);
        // The window begins where the first call's position stands. A match reaching below offset
        // 100 would read the 0x77 filling, and contexts counted from offset 0 would be wrong.
        std::size_t used = 0, pos = 100;
        EXPECT_EQ(dec.decode(s.data(), s.size(), used, out.data(), pos, out.size(), true), FlatStatus::StreamEnd);
        EXPECT_EQ(pos, out.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 100));
        // The bytes below the start must be exactly as they were filled.
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [](std::uint8_t b) { return b == 0x77; }));
    }
}

// ---- resumption --------------------------------------------------------------------------------------

TEST(FlatLzmaResume, AnyInputAndOutputStepGivesTheSameResult) {
    const Bytes data = concat(concat(text_data(40000, 11), random_data(20000, 12)), runs_data(30000, 13));
    // The dictionary is smaller than the 90000 bytes of data, so the window limit is in force
    // during the later steps.
    const Lzma o{3, 0, 2, 1u << 16, 6};
    const Bytes s1 = encode_lzma(data, o, false);
    const Bytes s1m = encode_lzma(data, o, true);
    const Bytes s2 = encode_lzma2(data, o);
    // Single bytes on the input side, the output side and both, then small sizes that do not line
    // up with symbols or matches. The last four have a seed, so their numbers are upper bounds for
    // random steps.
    const Steps steps[] = {{1, ~std::size_t{0}, 0}, {~std::size_t{0}, 1, 0}, {1, 1, 0},     {7, 13, 0},
                           {47, 300, 0},            {49, 5, 0},              {64, 64, 1},   {300, 3000, 2},
                           {5000, 17, 3},           {2, 100000, 4}};
    for (const Steps& st : steps) {
        SCOPED_TRACE("in " + std::to_string(st.in) + " out " + std::to_string(st.out) + " seed " +
                     std::to_string(st.random_seed));
        for (const Bytes* s : {&s1, &s1m}) {
            const auto got = run_flat(FlatLzmaDecoder::lzma(props_byte(o), o.dict, data.size()), *s, data.size(), st);
            ASSERT_EQ(got.status, FlatStatus::StreamEnd);
            EXPECT_TRUE(got.out == data);
            // Exact even with one-byte input, because run_flat takes the held bytes off first.
            EXPECT_EQ(got.in_used, s->size());
        }
        const auto got2 = run_flat(FlatLzmaDecoder::lzma2(o.dict), s2, data.size(), st);
        ASSERT_EQ(got2.status, FlatStatus::StreamEnd);
        EXPECT_TRUE(got2.out == data);
        EXPECT_EQ(got2.in_used, s2.size());
    }
}

// Input after the end of an LZMA stream is not taken (or is reported as held when it came in pieces).
TEST(FlatLzmaResume, TrailingInputIsLeftAlone) {
    const Bytes data = text_data(30000, 14);
    const Lzma o;
    const Bytes trail = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const Bytes inputs[] = {concat(encode_lzma(data, o, false), trail), concat(encode_lzma(data, o, true), trail),
                            concat(encode_lzma2(data, o), trail)};
    // In steps of 1 and 5 the end of the stream falls between or inside pieces; in the last round
    // the trailing bytes arrive together with it.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{~std::size_t{0}}}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("input " + std::to_string(i) + " step " + std::to_string(step));
            // The first two inputs are LZMA without and with a marker, the third is LZMA2.
            const Outcome ref = i < 2 ? reference_lzma(inputs[i], props_byte(o), o.dict, data.size(), data.size())
                                      : reference_lzma2(inputs[i], o.dict, data.size());
            auto dec = i < 2 ? FlatLzmaDecoder::lzma(props_byte(o), o.dict, data.size()) : FlatLzmaDecoder::lzma2(o.dict);
            expect_same(ref, run_flat(dec, inputs[i], data.size(), {step, ~std::size_t{0}, 0}));
        }
    }
}

TEST(FlatLzmaResume, CallsAfterTheEndAndMisuse) {
    const Bytes data = text_data(1000, 15);
    const Lzma o;
    const Bytes s = encode_lzma2(data, o);
    auto dec = FlatLzmaDecoder::lzma2(o.dict);
    Bytes out(data.size());
    std::size_t used = 0, pos = 0;
    // Ten bytes cover the six-byte chunk header and four of the five bytes that start the range
    // coder. All of them are taken, but nothing can be decoded yet, so pos stays 0.
    EXPECT_EQ(dec.decode(s.data(), 10, used, out.data(), pos, out.size(), false), FlatStatus::NeedInput);
    EXPECT_EQ(used, 10u);
    // The output position must go on from where the last call left it. A wrong one is refused with
    // OptionsError, and the calls below show that the decoder can still be used afterwards.
    std::size_t wrong = pos + 1;
    EXPECT_EQ(dec.decode(s.data() + 10, s.size() - 10, used, out.data(), wrong, out.size(), true),
              FlatStatus::OptionsError);
    // No output room: the decoder reads what it can without writing and asks for room.
    EXPECT_EQ(dec.decode(s.data() + 10, s.size() - 10, used, out.data(), pos, pos, true), FlatStatus::OutputFull);
    // The pointer and length are computed from the previous call's used before this call
    // overwrites it, so decoding goes on right after the bytes taken without output room.
    EXPECT_EQ(dec.decode(s.data() + 10 + used, s.size() - 10 - used, used, out.data(), pos, out.size(), true),
              FlatStatus::StreamEnd);
    EXPECT_TRUE(out == data);
    // After the end the same answer comes again, and nothing is taken even though a whole stream
    // is offered.
    EXPECT_EQ(dec.decode(s.data(), s.size(), used, out.data(), pos, out.size(), true), FlatStatus::StreamEnd);
    EXPECT_EQ(used, 0u);
}

// ---- LZMA2 chunk structure ---------------------------------------------------------------------------

TEST(FlatLzma2Chunks, StreamsWithManyChunksOfBothKinds) {
    // Big text splits into several LZMA chunks; random data becomes uncompressed chunks.
    const Bytes data = concat(concat(text_data(2500000, 16), random_data(150000, 17)), text_data(400000, 18));
    const Lzma o{3, 0, 2, 1u << 22, 1};
    const Bytes s = encode_lzma2(data, o);
    // Counted from the control bytes, to prove below that the encoder really made the mixture this
    // test needs.
    int lzma_chunks = 0, stored_chunks = 0, continued = 0;
    for (const Chunk& c : chunks(s)) {
        (c.control >= 0x80 ? lzma_chunks : stored_chunks)++;
        // Control bytes 0x80 to 0x9F reset nothing, so such a chunk depends on the probabilities
        // and state left by the one before it.
        continued += c.control >= 0x80 && c.control < 0xA0;
    }
    ASSERT_GE(lzma_chunks, 3);
    ASSERT_GE(stored_chunks, 2);
    ASSERT_GE(continued, 1);
    // Once in one go and once in random steps, so that chunk headers and chunk ends also fall
    // across calls.
    for (const Steps& st : {Steps{}, Steps{4000, 70000, 5}}) {
        const auto got = run_flat(FlatLzmaDecoder::lzma2(o.dict), s, data.size(), st);
        ASSERT_EQ(got.status, FlatStatus::StreamEnd);
        EXPECT_TRUE(got.out == data);
    }
}

// Two LZMA2 streams joined (without the first one's end byte) make one stream with a dictionary reset in
// the middle, at a position that is not a multiple of 16.
TEST(FlatLzma2Chunks, DictionaryResetInTheMiddle) {
    const Bytes a = text_data(12345, 19), b = text_data(20000, 20);
    // With lp 1 and pb 3 the contexts depend on the position modulo 2 and 8. The second stream was
    // encoded from position 0 but lands at 12345, which is 1 modulo 8, so a decoder that counts
    // from the start of the buffer goes wrong.
    const Lzma o{2, 1, 3, 1u << 20, 6};
    Bytes s = encode_lzma2(a, o);
    // Removes the 0x00 end byte; with it the decoder would stop after the first part.
    s.pop_back();
    s = concat(s, encode_lzma2(b, o));
    const Bytes data = concat(a, b);
    const auto ref = reference_lzma2(s, o.dict, data.size());
    // Makes sure that the joined stream is valid, since expect_same would also pass if both
    // decoders refused it.
    ASSERT_TRUE(ref.ok);
    expect_same(ref, run_flat(FlatLzmaDecoder::lzma2(o.dict), s, data.size()));
    // Small steps let the reset happen while earlier output is still below it in the same buffer.
    expect_same(ref, run_flat(FlatLzmaDecoder::lzma2(o.dict), s, data.size(), {3, 11, 0}));
}

// Sequences of chunk kinds, put together from one LZMA chunk and one uncompressed chunk whose contents fit
// any context (each ends with a zero byte and is a multiple of 16 long). The verdict must be the reference's.
TEST(FlatLzma2Chunks, ControlByteRules) {
    Bytes x = text_data(399, 21);
    x.push_back(0);
    const Lzma o;
    const Bytes encoded = encode_lzma2(x, o);
    const auto parts = chunks(encoded);
    ASSERT_EQ(parts.size(), 1u);
    // E0 has zero size bits, since 400 bytes minus one fit in the two size bytes. The upper bits
    // can then be replaced freely without changing the size.
    ASSERT_EQ(parts[0].control, 0xE0);
    // All of the chunk after its control byte: four size bytes at index 0 to 3, the properties
    // byte at index 4, then the packed data.
    const Bytes body(encoded.begin() + 1, encoded.begin() + static_cast<std::ptrdiff_t>(parts[0].size));
    // Builds the same chunk under another control byte. Below 0xC0 the format has no properties
    // byte, so leaving it in would shift the packed data by one.
    auto lzma_chunk = [&](std::uint8_t control) {
        Bytes c{control};
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (i == 4 && control < 0xC0) continue;  // no properties byte
            c.push_back(body[i]);
        }
        return c;
    };
    Bytes u(32);
    // Letters a to o with a zero at index 15 and 31, so that a following LZMA chunk meets the same
    // previous byte as at the start of a stream.
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i % 16 == 15 ? 0 : 'a' + i % 16);
    auto stored = [&](std::uint8_t control) {
        // The size goes in minus one with the high byte first, so 32 bytes are written as 00 1F.
        Bytes c{control, 0, static_cast<std::uint8_t>(u.size() - 1)};
        return concat(c, u);
    };
    struct Case {
        const char* name;
        std::vector<Bytes> parts;
    };
    // The names list the control bytes in order. 01 stores data and resets the dictionary, 02
    // stores without a reset; 80 resets nothing, A0 the state, C0 the state with new properties,
    // E0 the dictionary as well. 03 and 7F are not valid.
    const Case cases[] = {
        {"E0", {lzma_chunk(0xE0)}},
        {"C0 first", {lzma_chunk(0xC0)}},
        {"A0 first", {lzma_chunk(0xA0)}},
        {"80 first", {lzma_chunk(0x80)}},
        {"02 first", {stored(0x02)}},
        {"01", {stored(0x01)}},
        {"01 02", {stored(0x01), stored(0x02)}},
        {"01 A0", {stored(0x01), lzma_chunk(0xA0)}},
        {"01 80", {stored(0x01), lzma_chunk(0x80)}},
        {"01 C0", {stored(0x01), lzma_chunk(0xC0)}},
        {"01 E0", {stored(0x01), lzma_chunk(0xE0)}},
        {"E0 A0", {lzma_chunk(0xE0), lzma_chunk(0xA0)}},
        {"E0 C0", {lzma_chunk(0xE0), lzma_chunk(0xC0)}},
        {"E0 E0", {lzma_chunk(0xE0), lzma_chunk(0xE0)}},
        {"E0 02 A0", {lzma_chunk(0xE0), stored(0x02), lzma_chunk(0xA0)}},
        {"E0 01 A0", {lzma_chunk(0xE0), stored(0x01), lzma_chunk(0xA0)}},
        {"E0 01 C0", {lzma_chunk(0xE0), stored(0x01), lzma_chunk(0xC0)}},
        {"E0 02 C0", {lzma_chunk(0xE0), stored(0x02), lzma_chunk(0xC0)}},
        {"E0 03", {lzma_chunk(0xE0), {0x03}}},
        {"E0 7F", {lzma_chunk(0xE0), {0x7F}}},
        {"no end byte", {lzma_chunk(0xE0)}},
        {"only end byte", {}},
    };
    int ok = 0, bad = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s;
        for (const Bytes& p : c.parts) s = concat(s, p);
        if (std::string(c.name) != "no end byte") s.push_back(0x00);
        // More than the longest case decodes to, 400 + 400 + 32 = 832 bytes, so the verdict
        // depends on the control bytes and never on the room.
        const std::size_t cap = 4096;
        const auto ref = reference_lzma2(s, o.dict, cap);
        (ref.ok ? ok : bad)++;
        expect_same(ref, run_flat(FlatLzmaDecoder::lzma2(o.dict), s, cap));
        // One byte at a time, so that each header field is read in its own call and the rules must
        // survive that.
        expect_same(ref, run_flat(FlatLzmaDecoder::lzma2(o.dict), s, cap, {1, 1, 0}));
    }
    // Both verdicts have to occur often enough, or agreement would prove little.
    EXPECT_GE(ok, 5);
    EXPECT_GE(bad, 5);
}

// Every properties byte: accepted exactly when the reference accepts it (lc + lp <= 4, pb <= 4), both as the
// LZMA1 properties and inside an LZMA2 chunk.
TEST(FlatLzma2Chunks, PropertiesBytes) {
    int accepted = 0, rejected = 0;
    for (unsigned p = 0; p < 256; ++p) {
        SCOPED_TRACE(p);
        const std::uint8_t props = static_cast<std::uint8_t>(p);
        // The properties byte followed by a dictionary size of 65536 in little-endian order.
        const std::uint8_t header[5] = {props, 0, 0, 1, 0};
        lzma_filter f{LZMA_FILTER_LZMA1, nullptr};
        bool ref_ok = lzma_properties_decode(&f, nullptr, header, 5) == LZMA_OK;
        if (ref_ok) {
            lzma_options_lzma opt = *static_cast<lzma_options_lzma*>(f.options);
            free(f.options);
            opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            // The size does not matter here, because this decoder is only started and never fed.
            opt.ext_size_low = opt.ext_size_high = 0;
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream s = LZMA_STREAM_INIT;
            // Properties count as accepted only if the library also starts a decoder with them.
            ref_ok = lzma_raw_decoder(&s, filters) == LZMA_OK;
            lzma_end(&s);
        }
        // Streams made with lc = lp = pb = 0 whose verdict under another properties byte must be the reference's.
        // (One zero byte decodes the same under any setting; the longer LZMA2 one need not.)
        const Bytes zero(1, 0), zeros(64, 0);
        const Bytes s1 = encode_lzma(zero, {0, 0, 0, 1u << 16, 6}, false);
        const auto got1 = run_flat(FlatLzmaDecoder::lzma(props, 1u << 16, 1), s1, 1);
        if (ref_ok) {
            expect_same(reference_lzma(s1, props, 1u << 16, 1, 1), got1);
            EXPECT_EQ(got1.status, FlatStatus::StreamEnd);
        } else {
            // For LZMA1 the properties come from the caller, so a bad byte must be reported as bad
            // options and not as bad data.
            EXPECT_EQ(got1.status, FlatStatus::OptionsError);
        }
        Bytes s2 = encode_lzma2(zeros, {0, 0, 0, 1u << 16, 6});
        ASSERT_EQ(s2[0], 0xE0);
        // Index 5 follows the control byte and the four size bytes, so this replaces the chunk's
        // properties and leaves the packed data alone.
        s2[5] = props;
        // There is room for 256 bytes where the stream holds 64, so the buffer is not what
        // decides.
        const auto ref2 = reference_lzma2(s2, 1u << 16, 256);
        (ref2.ok ? accepted : rejected)++;
        expect_same(ref2, run_flat(FlatLzmaDecoder::lzma2(1u << 16), s2, 256));
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
}

// ---- corrupt and truncated streams -------------------------------------------------------------------

struct Subject {
    // One kind of stream under test. marker is only looked at for LZMA; the LZMA2 entry leaves it
    // false.
    const char* name;
    bool lzma2;
    bool marker;
};

const Subject kSubjects[] = {{"lzma", false, false}, {"lzma+marker", false, true}, {"lzma2", true, false}};

Bytes subject_stream(const Subject& sub, const Bytes& data, const Lzma& o) {
    return sub.lzma2 ? encode_lzma2(data, o) : encode_lzma(data, o, sub.marker);
}

Outcome subject_reference(const Subject& sub, const Bytes& s, const Lzma& o, std::uint64_t size, std::size_t cap) {
    return sub.lzma2 ? reference_lzma2(s, o.dict, cap) : reference_lzma(s, props_byte(o), o.dict, size, cap);
}

FlatLzmaDecoder subject_decoder(const Subject& sub, const Lzma& o, std::uint64_t size) {
    return sub.lzma2 ? FlatLzmaDecoder::lzma2(o.dict) : FlatLzmaDecoder::lzma(props_byte(o), o.dict, size);
}

TEST(FlatLzmaCorrupt, EveryTruncation) {
    const Bytes data = concat(text_data(3000, 22), random_data(300, 23));
    const Lzma o;
    for (const Subject& sub : kSubjects) {
        const Bytes s = subject_stream(sub, data, o);
        // Starts with no input at all and ends with the whole stream, which is the only length
        // that may succeed.
        for (std::size_t n = 0; n <= s.size(); ++n) {
            SCOPED_TRACE(std::string(sub.name) + " length " + std::to_string(n));
            const Bytes cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
            const auto ref = subject_reference(sub, cut, o, data.size(), data.size());
            // run_flat announces the end of the input with the last piece, so the decoder must
            // give a failing status for a cut stream and not go on waiting.
            expect_same(ref, run_flat(subject_decoder(sub, o, data.size()), cut, data.size()));
            EXPECT_EQ(ref.ok, n == s.size());
        }
    }
}

// Every byte of a small stream changed (one bit, or replaced by 0x00 / 0xFF): the verdict and output must
// be the reference's. This covers the range coder's final bytes, end markers, chunk headers and sizes.
TEST(FlatLzmaCorrupt, EveryByteChanged) {
    const Bytes data = concat(text_data(1500, 24), random_data(100, 25));
    const Lzma o{3, 0, 2, 1u << 16, 6};
    for (const Subject& sub : kSubjects) {
        const Bytes s = subject_stream(sub, data, o);
        int rejected = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            for (int how = 0; how < 4; ++how) {
                Bytes m = s;
                // Flips the lowest bit, flips the highest bit, or replaces the byte with all zeros
                // or all ones.
                m[i] = how == 0 ? static_cast<std::uint8_t>(m[i] ^ 0x01)
                     : how == 1 ? static_cast<std::uint8_t>(m[i] ^ 0x80)
                     : how == 2 ? std::uint8_t{0x00}
                                : std::uint8_t{0xFF};
                // Replacing a byte with the value it already has changes nothing, and the intact
                // stream would only repeat a round trip.
                if (m == s) continue;
                SCOPED_TRACE(std::string(sub.name) + " byte " + std::to_string(i) + " how " + std::to_string(how));
                // The 64 spare bytes let a damaged size or a missing end show as extra output,
                // where an exact buffer would hide it.
                const std::size_t cap = data.size() + 64;
                const std::uint64_t size = data.size();
                const auto ref = subject_reference(sub, m, o, size, cap);
                rejected += !ref.ok;
                expect_same(ref, run_flat(subject_decoder(sub, o, size), m, cap));
            }
        }
        EXPECT_GT(rejected, 0);
    }
}

// The declared LZMA1 size off by a little in either direction, with and without an end marker.
TEST(FlatLzmaCorrupt, WrongDeclaredSize) {
    const Bytes data = text_data(5000, 26);
    const Lzma o;
    for (bool marker : {false, true}) {
        const Bytes s = encode_lzma(data, o, marker);
        // Nothing, one byte, just short, just over, far over, and no declared size. With no size
        // only a stream with a marker can end; without one the decoder runs out of input.
        for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4998}, std::uint64_t{4999},
                                   std::uint64_t{5001}, std::uint64_t{6000}, FlatLzmaDecoder::kUnknownSize}) {
            SCOPED_TRACE(std::string(marker ? "marker " : "") + "size " + std::to_string(size));
            // Above the largest known size, 6000, so it is the declaration and not the buffer that
            // stops decoding.
            const std::size_t cap = 7000;
            expect_same(reference_lzma(s, props_byte(o), o.dict, size, cap),
                        run_flat(FlatLzmaDecoder::lzma(props_byte(o), o.dict, size), s, cap));
            expect_same(reference_lzma(s, props_byte(o), o.dict, size, cap),
                        run_flat(FlatLzmaDecoder::lzma(props_byte(o), o.dict, size), s, cap, {1, 1, 0}));
        }
    }
}

// A chunk that follows a dictionary reset may not use bytes from before it. The fixture: random data
// (stored chunks) followed by a repeat of it (an LZMA chunk that refers back), then the LZMA chunk is turned
// into one that resets the dictionary.
TEST(FlatLzmaCorrupt, MatchReachingBeforeADictionaryReset) {
    // The default dictionary of 1 MiB covers the 200000 bytes between the two copies, so the
    // encoder can refer back to the first one.
    const Bytes r = random_data(200000, 27);
    const Bytes data = concat(r, r);
    const Lzma o;
    const Bytes s = encode_lzma2(data, o);
    const auto parts = chunks(s);
    auto it = std::find_if(parts.begin(), parts.end(), [](const Chunk& c) { return c.control >= 0x80; });
    ASSERT_NE(it, parts.end());
    ASSERT_NE(it, parts.begin()) << "fixture needs a stored chunk first";
    Bytes m(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(it->offset));
    m.push_back(static_cast<std::uint8_t>(0xE0 | (it->control & 0x1F)));
    m.insert(m.end(), s.begin() + static_cast<std::ptrdiff_t>(it->offset + 1),
             s.begin() + static_cast<std::ptrdiff_t>(it->offset + 5));
    if (it->control < 0xC0) m.push_back(props_byte(o));
    m.insert(m.end(), s.begin() + static_cast<std::ptrdiff_t>(it->offset + (it->control < 0xC0 ? 5 : 6)), s.end());
    const auto ref = reference_lzma2(m, o.dict, data.size());
    EXPECT_FALSE(ref.ok);
    expect_same(ref, run_flat(FlatLzmaDecoder::lzma2(o.dict), m, data.size()));
    expect_same(reference_lzma2(s, o.dict, data.size()), run_flat(FlatLzmaDecoder::lzma2(o.dict), s, data.size()));
}

// Mutated streams (bit flips, byte runs, cut, inserted and removed bytes) with random input and output
// steps: the decoder must never crash or touch memory it was not given (run this under the sanitizers), and
// its verdict must be the reference's.
TEST(FlatLzmaFuzz, MutatedStreamsAgreeWithReference) {
    // The seed is fixed, so the round number in a failure message is enough to reproduce it.
    std::mt19937 rng(12345);
    const Bytes base = concat(concat(text_data(4000, 28), random_data(600, 29)), runs_data(3000, 30));
    struct Source {
        Subject sub;
        Lzma o;
        Bytes stream;
    };
    std::vector<Source> sources;
    for (const Subject& sub : kSubjects) {
        // A 4096-byte dictionary is smaller than the 7600 bytes of data, so changed distances can
        // fall outside the window. With the three subjects this makes nine streams, encoded once
        // and then copied for each round.
        for (const Lzma& o : {Lzma{3, 0, 2, 4096, 6}, Lzma{0, 2, 0, 1u << 16, 1}, Lzma{4, 0, 4, 1u << 16, 9}}) {
            sources.push_back({sub, o, subject_stream(sub, base, o)});
        }
    }
    int disagreements = 0;
    const int rounds = 3000;
    for (int round = 0; round < rounds; ++round) {
        const Source& src = sources[rng() % sources.size()];
        Bytes m = src.stream;
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Cutting or removing bytes can empty the stream, and the position below is taken modulo
        // its size, so the edits stop there.
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const std::size_t at = rng() % m.size();
            switch (rng() % 6) {
            case 0: m[at] = static_cast<std::uint8_t>(m[at] ^ (1u << (rng() % 8))); break;
            case 1: m[at] = static_cast<std::uint8_t>(rng()); break;
            case 2: std::fill(m.begin() + static_cast<std::ptrdiff_t>(at),
                              m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + rng() % 16)),
                              static_cast<std::uint8_t>(rng() % 2 ? 0xFF : 0x00));
                    break;
            // Cuts the stream at the chosen position; at 0 nothing is left.
            case 3: m.resize(at); break;
            case 4: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            default: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
            }
        }
        // About one round in eight declares up to 63 bytes more than the stream holds. For LZMA2
        // the value is not used.
        const std::uint64_t size = rng() % 8 == 0 ? base.size() + rng() % 64 : base.size();
        const std::size_t cap = base.size() + 256;
        // Half of the rounds run in one go. In the others the seed is made odd, because 0 would
        // mean fixed steps.
        const Steps steps = rng() % 2 ? Steps{} : Steps{1 + rng() % 100, 1 + rng() % 5000, static_cast<std::uint32_t>(rng() | 1)};
        const auto ref = subject_reference(src.sub, m, src.o, size, cap);
        const auto got = run_flat(subject_decoder(src.sub, src.o, size), m, cap, steps);
        // Written out here and not left to expect_same, so that disagreements can be counted. As
        // there, output and input use are compared only when the reference succeeded.
        if (ref.ok != got.ok || (ref.ok && (ref.out != got.out || ref.in_used != got.in_used))) {
            ++disagreements;
            ADD_FAILURE() << "round " << round << " " << src.sub.name << " reference " << ref.ok << " flat "
                          << static_cast<int>(got.status);
        }
        // A real defect would fail in many rounds, so the test stops at the sixth disagreement.
        if (disagreements > 5) break;
    }
}

// Random bytes as a stream.
TEST(FlatLzmaFuzz, RandomInput) {
    std::mt19937 rng(777);
    for (int round = 0; round < 2000; ++round) {
        Bytes s = random_data(1 + rng() % 400, static_cast<std::uint32_t>(rng()));
        const bool lzma2 = round % 2 == 0;
        // Makes the first control byte one that resets everything, keeping its random size bits.
        // Most other values would be refused at once, and the decoding behind the header would not
        // be reached.
        if (lzma2) s[0] = static_cast<std::uint8_t>(0xE0 | (s[0] & 0x1F));
        // This byte must be zero or the stream is rejected straight away. It comes first in LZMA,
        // and after the six header bytes in LZMA2, where a stream of six bytes or fewer does not
        // have it.
        if (!lzma2 || s.size() > 6) s[lzma2 ? 6 : 0] = 0;  // the range coder's first byte
        // 9 * 5 * 5 = 225 values unpack to an lc, lp and pb in range. Some still have lc + lp
        // above 4, so refused properties are covered too.
        const std::uint8_t props = static_cast<std::uint8_t>(rng() % 225);
        const std::size_t cap = 1 + rng() % 3000;
        // Powers of two from 4 KiB to 128 KiB.
        const std::uint32_t dict = 4096u << (rng() % 6);
        // For LZMA the room also serves as the declared size, so filling the buffer and reaching
        // the size happen together.
        const auto ref = lzma2 ? reference_lzma2(s, dict, cap) : reference_lzma(s, props, dict, cap, cap);
        auto dec = lzma2 ? FlatLzmaDecoder::lzma2(dict) : FlatLzmaDecoder::lzma(props, dict, cap);
        const Steps steps = rng() % 2 ? Steps{} : Steps{1 + rng() % 30, 1 + rng() % 300, static_cast<std::uint32_t>(rng() | 1)};
        SCOPED_TRACE(round);
        expect_same(ref, run_flat(dec, s, cap, steps));
    }
}


// ---- verdicts at the edges: what the reference decides without room or without all input -------------

enum class Verdict { End, OutputFull, Corrupt, Truncated };

// Lets a failed comparison print words in place of enum numbers.
const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::End: return "end";
    case Verdict::OutputFull: return "output full";
    case Verdict::Corrupt: return "corrupt";
    case Verdict::Truncated: return "truncated";
    }
    return "?";
}

Bytes from_hex(const char* hex) {
    Bytes out;
    // Takes two digits at a time. An odd last digit is ignored, and a pair that does not begin
    // with a hex digit makes stoul throw.
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// One stream with the exact conditions under which its verdict is known. The verdict depends on
// the room and the input steps as much as on the bytes, so all of them are part of the case.
struct Edge {
    const char* what;
    bool lzma2;
    std::uint8_t props;
    std::uint32_t dict;
    std::uint64_t declared;  // LZMA only; kUnknownSize for none
    std::size_t limit;       // the output buffer, allocated to exactly this
    const char* stream;
    std::size_t in_step;     // input handed over per call
    Verdict verdict;
    std::size_t out;         // bytes decoded
};

// The reference, given everything in one call: its verdict and output length. (Filled output with all
// input taken is ambiguous for it; none of the cases below is.)
std::pair<Verdict, std::size_t> reference_verdict(const Edge& e, const Bytes& in) {
    lzma_options_lzma opt{};
    EXPECT_FALSE(lzma_lzma_preset(&opt, 0));
    opt.dict_size = e.dict;
    // Starts out as an LZMA2 chain; the branch below switches the id and adds what only LZMA1
    // needs. opt may still change after this, because the filter holds a pointer to it.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!e.lzma2) {
        // Undoes the packing in props_byte. 0x5D is 93: 93 % 9 = 3 for lc, 93 / 9 % 5 = 0 for lp,
        // 93 / 45 = 2 for pb.
        opt.lc = e.props % 9;
        opt.lp = e.props / 9 % 5;
        opt.pb = e.props / 45;
        opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        const bool known = e.declared != FlatLzmaDecoder::kUnknownSize;
        // The library takes all ones in both halves as an unknown size.
        opt.ext_size_low = known ? static_cast<std::uint32_t>(e.declared) : UINT32_MAX;
        opt.ext_size_high = known ? static_cast<std::uint32_t>(e.declared >> 32) : UINT32_MAX;
        filters[0].id = LZMA_FILTER_LZMA1EXT;
    }
    lzma_stream st = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&st, filters), LZMA_OK);
    Bytes out(e.limit + 1);
    st.next_in = in.data();
    st.avail_in = in.size();
    st.next_out = out.data();
    st.avail_out = e.limit;
    lzma_ret ret = LZMA_OK;
    // LZMA_RUN does not claim that the input is complete, which matches how flat_verdict calls its
    // decoder. Repeated calls without progress end in LZMA_BUF_ERROR, so the loop stops once the
    // library is stuck.
    for (int i = 0; i < 8 && ret == LZMA_OK; ++i) ret = lzma_code(&st, LZMA_RUN);
    const std::size_t produced = e.limit - st.avail_out;
    const bool full = st.avail_out == 0;
    lzma_end(&st);
    // The end and an error count before a full buffer, because both can be found when the last
    // byte of room is already used.
    if (ret == LZMA_STREAM_END) return {Verdict::End, produced};
    if (ret == LZMA_DATA_ERROR) return {Verdict::Corrupt, produced};
    return {full ? Verdict::OutputFull : Verdict::Truncated, produced};
}

// The flat decoder in pieces of e.in_step, never told that input has ended (the block decoders do not).
std::pair<Verdict, std::size_t> flat_verdict(const Edge& e, const Bytes& in) {
    FlatLzmaDecoder dec = e.lzma2 ? FlatLzmaDecoder::lzma2(e.dict) : FlatLzmaDecoder::lzma(e.props, e.dict, e.declared);
    // At least one byte, so that there is a valid pointer even with a limit of 0. The decoder is
    // still given e.limit.
    std::vector<std::uint8_t> out(std::max<std::size_t>(e.limit, 1));
    std::size_t in_pos = 0, out_pos = 0;
    for (int calls = 0; calls < 10000; ++calls) {
        const std::size_t n = std::min(e.in_step, in.size() - in_pos);
        std::size_t used = 0;
        const FlatStatus st = dec.decode(in.data() + in_pos, n, used, out.data(), out_pos, e.limit, false);
        in_pos += used;
        switch (st) {
        case FlatStatus::StreamEnd: return {Verdict::End, out_pos};
        case FlatStatus::DataError: return {Verdict::Corrupt, out_pos};
        // The limit is never raised here, so a full buffer is a final verdict.
        case FlatStatus::OutputFull: return {Verdict::OutputFull, out_pos};
        case FlatStatus::NeedInput:
            // The decoder still asks for input when it has just been offered none, so all of the
            // stream is used up and it is cut short.
            if (n == 0) return {Verdict::Truncated, out_pos};
            break;
        default: ADD_FAILURE() << "status " << static_cast<int>(st); return {Verdict::Corrupt, out_pos};
        }
    }
    ADD_FAILURE() << "no verdict";
    return {Verdict::Corrupt, out_pos};
}

// Streams on which the flat decoder once disagreed with the reference (found by the differential fuzz
// target). Each states the reference's verdict, which the test also asks the reference for.
TEST(FlatLzmaVerdicts, AgreeWithTheReferenceAtTheEdges) {
    constexpr auto kUnknown = FlatLzmaDecoder::kUnknownSize;
    constexpr std::size_t kAll = ~std::size_t{0};
    // The limits are tight on purpose: many cases turn on what the decoder may still find out once
    // no output room is left, or on which of two failures it meets first.
    const Edge edges[] = {
        {"end marker right after the last byte that fits: the stream ends", false, 0x5D, 1u << 16, kUnknown, 1,
         "0030c1fbffffffe0000000", kAll, Verdict::End, 1},
        {"end marker with no room at all", false, 0xD0, 1u << 16, kUnknown, 0, "0083fffbffffc0000000", kAll,
         Verdict::End, 0},
        {"end marker before the declared size, fed byte by byte with no room", false, 0x12, 1u << 16, 10, 0,
         "0083fffbffffc0000000", 1, Verdict::Corrupt, 0},
        {"a match the window does not allow, right after the output fills", false, 0x12, 1u << 16, kUnknown, 2000,
         "0000707dfdffae90a14013bd5332877dc7d3fbfefa4000", kAll, Verdict::Corrupt, 2000},
        {"a match past the chunk's end is written up to it before it fails", true, 0, 4096, kUnknown, 301,
         "e00133006a5d004affd82eff7f000032184aee9625412af1e0012b006a5d0032184aee96b7006762b080eedc1361447610691a0bb7472ff302708600",
         kAll, Verdict::OutputFull, 301},
        {"a symbol short only of the byte loaded after its last decision is decoded", true, 0, 1u << 16, kUnknown,
         2000, "e007cf0011120000707dfdffae204d18013285af05000b00", kAll, Verdict::Truncated, 1097},
        {"a chunk that runs out mid-symbol while input follows it", true, 0, 1u << 16, kUnknown, 1792,
         "e007cf0011120000707dfdffae90a14011bd533285af050000", kAll, Verdict::Corrupt, 1395},
        {"the same with the output full", true, 0, 1u << 16, kUnknown, 2000,
         "e007ff00115d00006ffdffffa3b7ff473e4815703000680000", kAll, Verdict::Corrupt, 2000},
        {"a chunk too short for the range coder's first bytes, input following", true, 0, 4096, kUnknown, 32,
         "ff08000000000000", kAll, Verdict::Corrupt, 0},
        {"the same without input after it", true, 0, 4096, kUnknown, 32, "ff080000000000", kAll,
         Verdict::Truncated, 0},
        {"a repeated match at the start of the window is wrong before its length is read", false, 0xD0, 256, 2302,
         2303, "00fcff2dff", kAll, Verdict::Corrupt, 0},
        {"a whole literal past the declared size", false, 0xD0, 24576, 0, 0, "0008ffd600", kAll, Verdict::Corrupt, 0},
        {"a literal past the declared size that still needs input", false, 0, 4096, 0, 0, "00000b3e00", kAll,
         Verdict::Truncated, 0},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.what);
        const Bytes in = from_hex(e.stream);
        const auto ref = reference_verdict(e, in);
        const auto got = flat_verdict(e, in);
        // "Truncated" with no room left reads as "output full" to the reference's one call.
        const Verdict ref_verdict = ref.first == Verdict::OutputFull && e.limit == 0 ? Verdict::Truncated : ref.first;
        // The table is checked against the library before the decoder is checked against the
        // table, so a failure here alone points to a library that now decides differently.
        EXPECT_STREQ(verdict_name(ref_verdict), verdict_name(e.verdict)) << "the reference changed";
        EXPECT_STREQ(verdict_name(got.first), verdict_name(e.verdict));
        // The number of bytes written before the verdict counts too, so a decoder that stops too
        // early or writes too much fails even with the right verdict.
        EXPECT_EQ(got.second, e.out);
    }
}

}  // namespace
