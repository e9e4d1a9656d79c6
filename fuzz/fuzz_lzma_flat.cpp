// Differential target: the flat-window LZMA/LZMA2 decoder against liblzma's raw decoders, which define
// what is valid. Both decode the same stream into an output buffer of the same limit; their verdicts,
// output bytes and consumed input must agree.
//
// Input layout (everything after the head is the compressed stream):
//   [0] flags: bit 0 LZMA2; bits 1-2 declared size of an LZMA stream (0 unknown, 1 the output limit,
//       2 the limit + delta, 3 the limit - delta); bit 3 tells the flat decoder which call holds the last
//       input (as the contract allows) instead of letting it find out from an empty call
//   [1] LZMA properties byte, the whole range 0..255 (LZMA2 reads its properties from the stream)
//   [2] [3] dictionary size: ([2] + 1) << ([3] % 17), so 1 byte .. 16 MiB, odd sizes included
//   [4] [5] output limit, little-endian (0 .. 65535)
//   [6] delta of the declared size
//   [7] k = count of step bytes (modulo 33), then k step bytes: low nibble the input handed over per call,
//       high nibble how far the output limit moves per OutputFull; 0 means "all of it"
// The flat decoder's output buffer is allocated to exactly the limit, and every input piece is a heap
// block of its own, so a write or read past either shows under AddressSanitizer.
#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sevenz/read/lzma_flat.hpp"

namespace {

using aw::sevenz::FlatLzmaDecoder;
using aw::sevenz::FlatStatus;

constexpr std::size_t kHead = 8;
constexpr unsigned kMaxDictShift = 16;
constexpr std::size_t kMaxSteps = 32;
constexpr std::size_t kLiblzmaMinDict = 4096;  // liblzma's smallest LZMA2 dictionary

// What a decoder made of the stream in the end.
// FullOrTruncated: the reference took all input and filled the output without ending; it cannot tell
// which of the two it lacks.
enum class Verdict { End, OutputFull, Corrupt, Truncated, Options, FullOrTruncated };

const char* name(Verdict v) {
    switch (v) {
    case Verdict::End: return "end";
    case Verdict::OutputFull: return "output full";
    case Verdict::Corrupt: return "corrupt";
    case Verdict::Truncated: return "truncated";
    case Verdict::Options: return "options";
    case Verdict::FullOrTruncated: return "output full or truncated";
    }
    return "?";
}

struct Outcome {
    Verdict verdict = Verdict::Options;
    std::vector<std::uint8_t> out;
    std::size_t in_used = 0;
};

[[noreturn]] void differ(const char* what, const Outcome& ref, const Outcome& flat) {
    std::fprintf(stderr, "flat decoder differs from liblzma: %s (liblzma %s, %zu out, %zu in; flat %s, %zu out, %zu in)\n",
                 what, name(ref.verdict), ref.out.size(), ref.in_used, name(flat.verdict), flat.out.size(),
                 flat.in_used);
    std::abort();
}

struct Setup {
    bool lzma2 = false;
    std::uint8_t props = 0;
    std::uint32_t dict = 0;
    std::uint64_t declared = FlatLzmaDecoder::kUnknownSize;
    std::size_t limit = 0;
    bool tell_end = false;
    std::vector<std::uint8_t> steps;
};

Outcome reference(const Setup& s, const std::uint8_t* in, std::size_t in_size) {
    Outcome r;
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) std::abort();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    opt.dict_size = s.dict;
    if (s.lzma2) {
        opt.dict_size = std::max<std::uint32_t>(s.dict, kLiblzmaMinDict);
    } else {
        // The properties byte as liblzma's own header parser reads it; a byte it refuses is an options
        // error, as it is for the flat decoder.
        const std::uint8_t header[5] = {s.props, static_cast<std::uint8_t>(s.dict), static_cast<std::uint8_t>(s.dict >> 8),
                                        static_cast<std::uint8_t>(s.dict >> 16), static_cast<std::uint8_t>(s.dict >> 24)};
        lzma_filter parsed{LZMA_FILTER_LZMA1, nullptr};
        if (lzma_properties_decode(&parsed, nullptr, header, sizeof header) != LZMA_OK) return r;
        opt = *static_cast<lzma_options_lzma*>(parsed.options);
        std::free(parsed.options);
        opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        const std::uint64_t size = s.declared == FlatLzmaDecoder::kUnknownSize ? LZMA_VLI_UNKNOWN : s.declared;
        opt.ext_size_low = static_cast<std::uint32_t>(size == LZMA_VLI_UNKNOWN ? UINT32_MAX : size);
        opt.ext_size_high = static_cast<std::uint32_t>(size == LZMA_VLI_UNKNOWN ? UINT32_MAX : size >> 32);
        filters[0].id = LZMA_FILTER_LZMA1EXT;
    }
    lzma_stream st = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&st, filters);
    if (init == LZMA_MEM_ERROR) return r;
    if (init != LZMA_OK) return r;  // Options
    r.out.resize(s.limit);
    st.next_in = in;
    st.avail_in = in_size;
    st.next_out = r.out.data();
    st.avail_out = s.limit;
    lzma_ret ret = LZMA_OK;
    for (int idle = 0; ret == LZMA_OK && idle < 2;) {
        const std::size_t before_in = st.avail_in, before_out = st.avail_out;
        ret = lzma_code(&st, LZMA_FINISH);
        idle = (st.avail_in == before_in && st.avail_out == before_out) ? idle + 1 : 0;
    }
    r.in_used = in_size - st.avail_in;
    r.out.resize(s.limit - st.avail_out);
    switch (ret) {
    case LZMA_STREAM_END: r.verdict = Verdict::End; break;
    case LZMA_DATA_ERROR: r.verdict = Verdict::Corrupt; break;
    case LZMA_OPTIONS_ERROR: r.verdict = Verdict::Options; break;
    case LZMA_OK:
    case LZMA_BUF_ERROR:
        if (st.avail_out != 0) r.verdict = Verdict::Truncated;
        else r.verdict = st.avail_in == 0 ? Verdict::FullOrTruncated : Verdict::OutputFull;
        break;
    default: std::abort();  // memory errors cannot happen within 16 MiB dictionaries
    }
    lzma_end(&st);
    return r;
}

std::size_t step_size(std::uint8_t nibble, std::size_t all) {
    if (nibble == 0) return all;
    return std::min<std::size_t>(all, std::size_t{nibble} * nibble);
}

Outcome flat(const Setup& s, const std::uint8_t* in, std::size_t in_size) {
    Outcome r;
    FlatLzmaDecoder dec = s.lzma2 ? FlatLzmaDecoder::lzma2(s.dict) : FlatLzmaDecoder::lzma(s.props, s.dict, s.declared);
    // Exactly the limit: one byte written past it is a heap overflow.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[std::max<std::size_t>(s.limit, 1)]);
    std::uint8_t* const base = s.limit == 0 ? nullptr : out.get();
    std::size_t step = 0;
    auto next_step = [&](int shift) -> std::size_t {
        if (s.steps.empty()) return ~std::size_t{0};
        const std::uint8_t b = s.steps[step++ % s.steps.size()];
        return step_size(static_cast<std::uint8_t>((b >> shift) & 0x0F), ~std::size_t{0});
    };
    std::size_t in_pos = 0, out_pos = 0;
    std::size_t out_limit = std::min(s.limit, next_step(4));
    // Every call must make progress or ask for what it lacks; a bound far above any honest count of calls
    // catches a decoder that loops.
    const std::size_t max_calls = 4 * (in_size + s.limit) + 64;
    for (std::size_t calls = 0;; ++calls) {
        if (calls == max_calls) differ("no progress", {}, r);
        const std::size_t n = std::min(next_step(0), in_size - in_pos);
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[std::max<std::size_t>(n, 1)]);
        if (n) std::memcpy(piece.get(), in + in_pos, n);
        const bool end = s.tell_end && in_pos + n == in_size;
        std::size_t used = 0;
        const FlatStatus st = dec.decode(n ? piece.get() : nullptr, n, used, base, out_pos, out_limit, end);
        if (used > n || out_pos > out_limit) differ("call broke its bounds", {}, r);
        in_pos += used;
        if (st == FlatStatus::NeedInput) {
            if (used != n || end) differ("NeedInput left input or came after the last input", {}, r);
            if (n == 0 && in_pos == in_size) {
                r.verdict = Verdict::Truncated;
                break;
            }
            continue;
        }
        if (st == FlatStatus::OutputFull) {
            if (out_pos != out_limit) differ("OutputFull below the limit", {}, r);
            if (out_limit == s.limit) {
                r.verdict = Verdict::OutputFull;
                break;
            }
            out_limit += std::min(s.limit - out_limit, std::max<std::size_t>(1, next_step(4)));
            continue;
        }
        if (st == FlatStatus::StreamEnd) r.verdict = Verdict::End;
        else if (st == FlatStatus::DataError) r.verdict = end && in_pos == in_size ? Verdict::Truncated : Verdict::Corrupt;
        else if (st == FlatStatus::OptionsError) r.verdict = Verdict::Options;
        else differ("unexpected status", {}, r);
        // A final status stays final.
        std::size_t again = 0;
        std::size_t pos_again = out_pos;
        const std::uint8_t probe = 0;
        if (dec.decode(&probe, 1, again, base, pos_again, out_limit, false) != st || again != 0 || pos_again != out_pos)
            differ("a final status did not stay final", {}, r);
        break;
    }
    r.out.assign(out.get(), out.get() + out_pos);
    r.in_used = in_pos - dec.held_input();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHead) return 0;
    Setup s;
    s.lzma2 = data[0] & 1;
    s.tell_end = data[0] & 8;
    s.props = data[1];
    s.dict = static_cast<std::uint32_t>(data[2] + 1u) << (data[3] % (kMaxDictShift + 1));
    s.limit = data[4] | (std::size_t{data[5]} << 8);
    const std::size_t delta = data[6];
    switch ((data[0] >> 1) & 3) {
    case 0: s.declared = FlatLzmaDecoder::kUnknownSize; break;
    case 1: s.declared = s.limit; break;
    case 2: s.declared = s.limit + delta; break;
    case 3: s.declared = s.limit - std::min(delta, s.limit); break;
    }
    if (s.lzma2) s.declared = FlatLzmaDecoder::kUnknownSize;
    std::size_t at = kHead;
    const std::size_t k = std::min<std::size_t>(data[7] % (kMaxSteps + 1), size - at);
    s.steps.assign(data + at, data + at + k);
    at += k;
    const std::uint8_t* in = data + at;
    const std::size_t in_size = size - at;

    const Outcome ref = reference(s, in, in_size);
    const Outcome got = flat(s, in, in_size);

    // Without being told which input is the last, the flat decoder cannot tell truncated from corrupt at
    // the end of a stream: both ask for more. Told, it calls a stream that needs more corrupt.
    Verdict want = ref.verdict;
    if (s.tell_end && want == Verdict::Truncated) want = Verdict::Corrupt;
    Verdict have = got.verdict;
    if (s.tell_end && have == Verdict::Truncated) have = Verdict::Corrupt;
    if (want == Verdict::FullOrTruncated && (have == Verdict::OutputFull || have == Verdict::Truncated ||
                                             (s.tell_end && have == Verdict::Corrupt)))
        want = have;
    if (want != have) differ("verdict", ref, got);
    const std::size_t common = std::min(ref.out.size(), got.out.size());
    if (common != 0 && std::memcmp(ref.out.data(), got.out.data(), common) != 0) differ("output bytes", ref, got);
    if (want == Verdict::End || want == Verdict::OutputFull) {
        if (ref.out.size() != got.out.size()) differ("output length", ref, got);
    }
    if (want == Verdict::End && ref.in_used != got.in_used) differ("consumed input", ref, got);
    return 0;
}
