// Decoding speed of the reference library's raw decoder (<lzma.h>) against the flat decoder, on the same
// streams decoded into the same preallocated buffer. Usage: bench_lzma_flat [MiB [rounds]] (default 100 MiB,
// 3 rounds, best of each): half English-like text and half random bytes in 1 MiB pieces, encoded by the
// reference library (preset 6, 32 MiB dictionary) as LZMA2 and as LZMA1 without an end marker.
#include "sevenz/read/lzma_flat.hpp"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using aw::sevenz::FlatLzmaDecoder;
using aw::sevenz::FlatStatus;
using Bytes = std::vector<std::uint8_t>;

// The generator has a fixed seed, so every run with the same size packs the same bytes and timings
// from separate runs can be compared. Even pieces are text and odd ones random, so an odd count
// leaves one more piece of text: 3 MiB gives two of text and one of noise.
Bytes make_data(std::size_t mib) {
    static const char* const words[] = {
        "the ",   "of ",     "and ",      "to ",     "in ",      "is ",     "that ",   "archive ", "for ",
        "with ",  "data ",   "worker ",   "block ",  "memory ",  "which ",  "would ",  "people ",  "their ",
        "time ",  "there ",  "could ",    "about ",  "other ",   "because ", "little ", "through ", "between ",
        "country ", "government ", "example ", "important ", "without ", ". ", ", ", "\n", "The "};
    constexpr std::size_t kWords = sizeof(words) / sizeof(words[0]);
    std::mt19937 rng(42);
    Bytes out;
    out.reserve(mib << 20);
    for (std::size_t piece = 0; piece < mib; ++piece) {
        // An absolute offset into out, not a piece length: piece 2 ends at 3 MiB.
        const std::size_t end = (piece + 1) << 20;
        if (piece % 2 == 0) {
            while (out.size() < end) {
                const char* w = words[std::min<std::size_t>(kWords - 1, rng() % kWords)];
                // Cuts the last word so that the piece ends exactly on its boundary: with 3 bytes
                // left, "archive " adds only "arc".
                const std::size_t n = std::min(std::strlen(w), end - out.size());
                out.insert(out.end(), w, w + n);
            }
        } else {
            while (out.size() < end) out.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    return out;
}

// Packs everything in one call and aborts on failure, since a partial stream would make both
// timings meaningless. The dictionary size set here must match the one both decoders are given.
Bytes encode(lzma_vli id, const Bytes& data) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 32u << 20;
    lzma_filter filters[2] = {{id, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) std::abort();
    // Room for data that does not compress: the random pieces grow slightly, and a full buffer
    // would keep the single call from reaching the stream's end.
    Bytes out(data.size() + data.size() / 8 + 4096);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_reference(lzma_vli id, const Bytes& in, Bytes& out) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 32u << 20;
    // Permits an end marker without requiring one; the stream ends by the size given below. The
    // LZMA2 filter does not use these ext fields.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The size is passed as two 32-bit halves, so out must already have the exact decoded length.
    // 5 GiB gives high 1 and low 1073741824.
    opt.ext_size_low = static_cast<std::uint32_t>(out.size());
    opt.ext_size_high = static_cast<std::uint32_t>(std::uint64_t{out.size()} >> 32);
    lzma_filter filters[2] = {{id, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    // Decoder set-up and release fall inside the measured time, as the flat decoder's construction
    // does in time_flat.
    const auto t0 = std::chrono::steady_clock::now();
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) std::abort();
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
    lzma_end(&s);
    return seconds_since(t0);
}

double time_flat(bool lzma2, const Bytes& in, Bytes& out) {
    const auto t0 = std::chrono::steady_clock::now();
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    // Packs the three LZMA parameters into the format's single properties byte. Preset 6 has lc 3,
    // lp 0 and pb 2, so (2 * 5 + 0) * 9 + 3 = 93. LZMA2 carries this byte in its own chunks, so
    // only the LZMA1 decoder is given it.
    const std::uint8_t props = static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    auto dec = lzma2 ? FlatLzmaDecoder::lzma2(32u << 20) : FlatLzmaDecoder::lzma(props, 32u << 20, out.size());
    std::size_t used = 0, pos = 0;
    if (dec.decode(in.data(), in.size(), used, out.data(), pos, out.size(), true) != FlatStatus::StreamEnd) {
        std::abort();
    }
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const Bytes data = make_data(mib);
    Bytes out(data.size());
    std::memset(out.data(), 0, out.size());
    for (const bool lzma2 : {true, false}) {
        const Bytes in = encode(lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, data);
        double best_ref = 1e9, best_flat = 1e9;
        for (int r = 0; r < rounds; ++r) {
            best_ref = std::min(best_ref, time_reference(lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, in, out));
            if (out != data) std::abort();
            // Clears the reference decoder's output, so that the next comparison cannot pass on
            // bytes it left behind.
            std::memset(out.data(), 0, out.size());
            best_flat = std::min(best_flat, time_flat(lzma2, in, out));
            if (out != data) std::abort();
        }
        // Decimal megabytes, while the size argument is in MiB: 100 MiB counts as 104.86 MB.
        const double mb = static_cast<double>(data.size()) / 1e6;
        // The ratio divides times, so above 1 means the flat decoder is faster: 2.0 s against 1.6
        // s prints 1.250.
        std::printf("%s: %zu MiB -> %zu bytes packed; reference %.1f MB/s, flat %.1f MB/s (flat/reference speed %.3f)\n",
                    lzma2 ? "LZMA2" : "LZMA1", mib, in.size(), mb / best_ref, mb / best_flat, best_ref / best_flat);
    }
    return 0;
}
