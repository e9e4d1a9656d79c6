// The block decoders that write into the block's output buffer (and use it as their window) against the
// decoders with a dictionary of their own, on the same streams: the same bytes, the same verdicts and
// error kinds, the same records; whether a read lands in the output buffer or elsewhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder_test_util.hpp"
#include "common/bytes.hpp"
#include "sevenz/read/lzma_decoders.hpp"

namespace {

using namespace decoder_test;

// What one run gives: the bytes read before the end or an error, the error if there was one, and
// the consumption record taken after the last read. Both runners fill it, so the test can compare
// them field by field.
struct Outcome {
    Bytes data;
    std::optional<aw::IoError> error;
    aw::sevenz::CodecConsumption record;
};

// Reads to the end in `chunk`-byte reads, into the decoder's output buffer at its position (`in_place`)
// or into a separate buffer.
Outcome run_flat(bool lzma2, const Bytes& stream, std::uint64_t size, const Bytes& props, std::size_t piece,
                 std::size_t chunk, bool in_place) {
    // One byte more than the declared size, so that an in-place read after the last byte still
    // gets a one-byte span. With an empty span, a result of 0 would say nothing about the end of
    // the stream.
    auto out = std::make_shared<aw::WipedBlock>(static_cast<std::size_t>(size) + 1);
    auto input = std::make_unique<ScriptedReader>(stream, piece, /*interrupt=*/piece == 7);
    // props holds the properties byte and then the dictionary size as four little-endian bytes,
    // hence props[0] and the load from offset 1. LZMA2 takes neither here, only a fixed 64 KiB
    // dictionary size.
    auto made = lzma2 ? aw::sevenz::make_flat_lzma2_decoder(std::move(input), size, 1u << 16, out)
                      : aw::sevenz::make_flat_lzma_decoder(std::move(input), size, props[0], aw::load_u32le(props.data() + 1),
                                                           false, out);
    EXPECT_TRUE(made.ok());
    auto& dec = *made.value();
    Outcome o;
    std::vector<std::uint8_t> other(chunk);
    std::size_t pos = 0;
    for (;;) {
        // In place, the span starts at pos, the sum of all bytes returned so far, which is where
        // the block's next output belongs. Otherwise each read goes to the start of the same
        // scratch buffer.
        std::span<std::uint8_t> buf = in_place ? std::span<std::uint8_t>(out->data() + pos, std::min(chunk, out->size() - pos))
                                               : std::span<std::uint8_t>(other);
        auto r = dec.read(buf);
        if (!r.ok()) {
            // An interrupted read is repeated; pos has not moved, so the retry gets the same span.
            if (r.error().kind == aw::IoKind::Interrupted) continue;
            o.error = r.error();
            break;
        }
        if (r.value() == 0) break;
        // Collected at once, because the next read may overwrite the scratch buffer.
        o.data.insert(o.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value()));
        pos += r.value();
    }
    o.record = *dec.consumption();
    return o;
}

Outcome run_reference(bool lzma2, const Bytes& stream, std::uint64_t size, const Bytes& props, std::size_t piece,
                      std::size_t chunk) {
    // The same piece size and the same interrupts as in run_flat, so both decoders get their input
    // in the same way.
    auto input = std::make_unique<ScriptedReader>(stream, piece, piece == 7);
    auto made = lzma2 ? aw::sevenz::make_lzma2_decoder(std::move(input), size, 1u << 16)
                      : aw::sevenz::make_lzma_decoder(std::move(input), size, props[0], aw::load_u32le(props.data() + 1), false);
    EXPECT_TRUE(made.ok());
    auto d = drain(*made.value(), chunk);
    return Outcome{d.data, d.error, *made.value()->consumption()};
}

TEST(FlatBlockDecoder, AgreesWithTheDecoderThatHasItsOwnDictionary) {
    const Bytes data = [] {
        Bytes t = text_like(300000), n = noise(200000, 5);
        t.insert(t.end(), n.begin(), n.end());
        return t;
    }();
    Bytes props;
    const Bytes lzma = lzma_encode(data, &props);
    const Bytes lzma2 = lzma2_encode(data);
    // Drops the last 200 bytes, so it needs a stream at least that long.
    auto truncated = [](Bytes s) { s.resize(s.size() - 200); return s; };
    auto corrupt = [](Bytes s) { s[s.size() / 2] ^= 0x55; return s; };

    struct Case {
        const char* what;
        bool lzma2;
        Bytes stream;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"LZMA", false, lzma, data.size()},
        {"LZMA truncated", false, truncated(lzma), data.size()},
        {"LZMA corrupt", false, corrupt(lzma), data.size()},
        {"LZMA declared shorter", false, lzma, data.size() - 1000},
        {"LZMA declared 1 short", false, lzma, data.size() - 1},
        {"LZMA declared 3 short", false, lzma, data.size() - 3},
        {"LZMA cut in the text", false, lzma, 123457},
        {"LZMA cut early", false, lzma, 7777},
        {"LZMA declared longer", false, lzma, data.size() + 1000},
        {"LZMA2", true, lzma2, data.size()},
        {"LZMA2 truncated", true, truncated(lzma2), data.size()},
        {"LZMA2 corrupt", true, corrupt(lzma2), data.size()},
        {"LZMA2 declared shorter", true, lzma2, data.size() - 1000},
        {"LZMA2 declared one short", true, lzma2, data.size() - 1},
        {"LZMA2 cut in the text", true, lzma2, 123457},
        {"LZMA2 declared longer", true, lzma2, data.size() + 1000},
        {"LZMA2 empty stream", true, Bytes{0x00}, 0},
    };
    struct Reads { std::size_t piece, chunk; };
    // Everything at once; 7-byte pieces, the size that also turns on interrupts; and pieces larger
    // than the reads, so that one piece has to serve several reads.
    const Reads reads[] = {{1 << 20, 1 << 20}, {7, 4096}, {4096, 1000}};
    for (const auto& c : cases) {
        for (const auto& rd : reads) {
            const Outcome ref = run_reference(c.lzma2, c.stream, c.size, props, rd.piece, rd.chunk);
            for (bool in_place : {true, false}) {
                const std::string at = std::string(c.what) + (in_place ? " in place" : " copied") + " piece " +
                                       std::to_string(rd.piece) + " chunk " + std::to_string(rd.chunk);
                const Outcome got = run_flat(c.lzma2, c.stream, c.size, props, rd.piece, rd.chunk, in_place);
                // This has to stop the test, because the code below dereferences got.error
                // whenever the reference failed.
                ASSERT_EQ(got.error.has_value(), ref.error.has_value()) << at << ": " << (got.error ? got.error->to_string() : ref.error->to_string());
                if (ref.error) {
                    // After an error only the kind counts; the bytes delivered before it are not
                    // compared.
                    EXPECT_EQ(got.error->kind, ref.error->kind) << at << ": " << got.error->to_string() << " / " << ref.error->to_string();
                    continue;
                }
                EXPECT_TRUE(got.data == ref.data) << at;
                EXPECT_EQ(got.record.output_bytes, ref.record.output_bytes) << at;
                EXPECT_EQ(got.record.finished, ref.record.finished) << at;
                // An LZMA2 stream marks its own end, so the input count must match exactly. For
                // LZMA it is only held to the length of the stream.
                if (c.lzma2) EXPECT_EQ(got.record.input_bytes, ref.record.input_bytes) << at;
                else EXPECT_LE(got.record.input_bytes, c.stream.size()) << at;
            }
        }
    }
}

}  // namespace
