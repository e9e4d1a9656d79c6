// COPY, LZMA and LZMA2 decoders: exact output, exact consumption records, and every length error.
#include <gtest/gtest.h>

#include "decoder_test_util.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;

// The LZMA2 decoder's input buffer: a pack stream below it arrives in one refill.
constexpr std::size_t kLzmaInputBufferForTest = 65536;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// drop_tail must not exceed the size of a, because the unsigned subtraction would wrap around to a
// huge length.
Bytes cut(Bytes a, std::size_t drop_tail) {
    a.resize(a.size() - drop_tail);
    return a;
}

// Everything the length tests compare after one complete run of a decoder.
struct Outcome {
    Drained drained;
    sz::CodecConsumption record;
    std::optional<aw::IoError> next_read_error;  // what a read after the end or the failure gives
};

// Builds a decoder, drains it until its end or its first error, then reads once more to see what
// state it was left in. declared is the output size the decoder is told to expect, which the cases
// set apart from what the input really holds.
Outcome run(std::unique_ptr<aw::Reader> input, std::uint64_t declared, const sz::Coder& coder,
            std::size_t chunk = 4096) {
    auto d = sz::add_decoder(std::move(input), declared, coder, {}, sz::kDecoderMemoryLimitKb);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    Outcome o;
    o.drained = drain(*d.value(), chunk);
    // Copied before the extra read below, so it shows the counts as the drain left them.
    o.record = *d.value()->consumption();
    std::uint8_t b[16];
    // After a clean end another read must give 0 again; after a failure it must give an error,
    // which the callers compare with the "already failed" text.
    auto again = d.value()->read(b);
    if (!again.ok()) {
        o.next_read_error = again.error();
    } else {
        EXPECT_EQ(again.value(), 0u);
    }
    return o;
}

// One input with its declared output size. A null error means success and leaves kind unused;
// record holds the counts expected in either case.
struct LengthCase {
    const char* what;
    Bytes input;
    std::uint64_t declared;
    const char* error;  // nullptr: decodes completely
    aw::IoKind kind;
    sz::CodecConsumption record;
};

// Runs one case and compares it. expected_output matters only for cases that succeed, failed_text
// only for those that fail.
void check(const LengthCase& c, const sz::Coder& coder, const Bytes& expected_output, const char* failed_text) {
    SCOPED_TRACE(c.what);
    Outcome o = run(reader_of(c.input), c.declared, coder);
    if (c.error == nullptr) {
        ASSERT_FALSE(o.drained.error) << o.drained.error->to_string();
        EXPECT_EQ(o.drained.data, expected_output);
        EXPECT_FALSE(o.next_read_error);
    } else {
        ASSERT_TRUE(o.drained.error);
        EXPECT_EQ(o.drained.error->to_string(), c.error);
        EXPECT_EQ(o.drained.error->kind, c.kind);
        // Failure has to stick: the first error names the cause and each later read must not
        // resume decoding from a broken state. The two texts differ, so a repeat of the first
        // error would not pass.
        ASSERT_TRUE(o.next_read_error);
        EXPECT_EQ(o.next_read_error->to_string(), failed_text);
    }
    EXPECT_EQ(o.record.input_bytes, c.record.input_bytes);
    EXPECT_EQ(o.record.output_bytes, c.record.output_bytes);
    EXPECT_EQ(o.record.finished, c.record.finished);
}

TEST(DecoderCodec, CopyLengths) {
    const Bytes data = noise(1000, 1);
    const auto coder = make_coder(methods::COPY);
    // COPY consumes one input byte for each output byte, so both counts agree. Extra input beyond
    // the declared 1000 is left alone and is no error. With 10 bytes missing, the 990 that exist
    // are delivered and counted before the failure, and finished stays false.
    const std::vector<LengthCase> cases = {
        {"exact", data, 1000, nullptr, {}, {1000, 1000, true}},
        {"pack stream longer than declared", concat(data, noise(50, 2)), 1000, nullptr, {}, {1000, 1000, true}},
        {"pack stream 10 bytes short", cut(data, 10), 1000, "COPY decoded length mismatch", aw::IoKind::UnexpectedEof,
         {990, 990, false}},
        {"empty pack stream", {}, 1000, "COPY decoded length mismatch", aw::IoKind::UnexpectedEof, {0, 0, false}},
    };
    for (const auto& c : cases) check(c, coder, data, "COPY decoder already failed");

    // A declared size of 0 finishes without touching the 1000 bytes that are available.
    auto zero = run(reader_of(data), 0, coder);
    EXPECT_TRUE(zero.drained.data.empty());
    EXPECT_TRUE(zero.record.finished);
    EXPECT_EQ(zero.record.input_bytes, 0u);
}

TEST(DecoderCodec, LzmaLengthsAndExactConsumption) {
    const Bytes data = text_like(200000);
    Bytes props;
    const Bytes packed = lzma_encode(data, &props);
    // The packed size stays under 50000 for 200000 bytes of text, so input and output counts lie
    // far apart and a mix-up in the record would show.
    ASSERT_LT(packed.size(), data.size() / 4);
    const auto coder = make_coder(methods::LZMA, props);
    const std::uint64_t n = data.size(), p = packed.size();
    const std::vector<LengthCase> cases = {
        {"exact", packed, n, nullptr, {}, {p, n, true}},
        // The decompressor reads ahead; only the bytes it used count.
        {"trailing bytes after the stream", concat(packed, noise(3000, 3)), n, nullptr, {}, {p, n, true}},
        {"truncated pack stream", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(p / 2)), n,
         "LZMA decoded length mismatch", aw::IoKind::UnexpectedEof, {0, 0, false}},
    };
    for (const auto& c : cases) {
        // Only complete cases go through check, which compares the counts exactly. How much output
        // half a stream gives depends on the encoder, so the truncated case is compared with what
        // was really drained and the record in its row is not used.
        if (c.error == nullptr) {
            check(c, coder, data, "");
            continue;
        }
        // A truncated stream fails after some output; the record keeps its input count at 0 until the
        // declared size is reached.
        Outcome o = run(reader_of(c.input), c.declared, coder);
        ASSERT_TRUE(o.drained.error);
        EXPECT_EQ(o.drained.error->to_string(), c.error);
        EXPECT_FALSE(o.record.finished);
        EXPECT_EQ(o.record.input_bytes, 0u);
        EXPECT_EQ(o.record.output_bytes, o.drained.data.size());
        EXPECT_GT(o.drained.data.size(), 0u);
        // What came out before the failure must be a true prefix of the data, not garbage from the
        // missing half.
        EXPECT_TRUE(std::equal(o.drained.data.begin(), o.drained.data.end(), data.begin()));
        EXPECT_EQ(o.next_read_error->to_string(), "LZMA decoder already failed");
    }

    // Declared size 0: finished at once, nothing consumed.
    auto d0 = sz::add_decoder(reader_of(packed), 0, coder, {}, sz::kDecoderMemoryLimitKb);
    ASSERT_TRUE(d0.ok());
    // Checked before the first read: with nothing to produce, the record is finished as soon as
    // the decoder exists.
    EXPECT_TRUE(d0.value()->consumption()->finished);
    EXPECT_EQ(d0.value()->consumption()->input_bytes, 0u);
    EXPECT_TRUE(drain(*d0.value()).data.empty());

    // A declared size shorter than the stream ends it there: only that prefix is produced, and only
    // the input needed for it is counted.
    auto shorter = run(reader_of(packed), 1000, coder);
    ASSERT_FALSE(shorter.drained.error) << shorter.drained.error->to_string();
    EXPECT_EQ(shorter.drained.data, Bytes(data.begin(), data.begin() + 1000));
    EXPECT_TRUE(shorter.record.finished);
    // Strictly less, since 1000 of 200000 bytes need only the start of the stream. Counting all
    // the input the decoder had buffered would break this.
    EXPECT_LT(shorter.record.input_bytes, p);
}

TEST(DecoderCodec, LzmaCorruptDataFailsForGood) {
    const Bytes data = text_like(50000);
    Bytes props;
    Bytes packed = lzma_encode(data, &props);
    // The first 20 bytes stay intact so that decoding can start. After them every seventh byte is
    // changed, and XOR with a nonzero value never leaves a byte as it was.
    for (std::size_t i = 20; i < packed.size(); i += 7) packed[i] ^= 0x5A;
    auto o = run(reader_of(packed), data.size(), make_coder(methods::LZMA, props));
    // Where the damage is noticed depends on the stream, so the test asks for an error without
    // fixing its text.
    ASSERT_TRUE(o.drained.error);
    EXPECT_NE(o.drained.data, data);
    EXPECT_EQ(o.next_read_error->to_string(), "LZMA decoder already failed");
}

TEST(DecoderCodec, Lzma2Lengths) {
    const Bytes data = text_like(300000);
    const Bytes packed = lzma2_encode(data);
    const Bytes other = lzma2_encode(text_like(5000));
    ASSERT_EQ(packed.back(), 0x00);  // the end-of-stream control byte
    // Keeps the whole stream within one refill, so the split cases below decide by themselves
    // which bytes the decoder sees together.
    ASSERT_LT(packed.size(), kLzmaInputBufferForTest);
    // All the data without the end marker, so the full output can be produced but the stream never
    // says that it is over.
    const Bytes no_end = cut(packed, 1);
    const std::uint64_t n = data.size(), p = packed.size();
    const auto coder = make_coder(methods::LZMA2, kLzma2Props64k);
    // LZMA2 marks its own end, so the declared size and the stream can disagree in either
    // direction; each row is one such disagreement.
    struct Case {
        const char* what;
        std::unique_ptr<aw::Reader> input;
        std::uint64_t declared;
        const char* error;  // nullptr: decodes completely
        aw::IoKind kind;
        std::optional<sz::CodecConsumption> record;  // when the counts are fixed by the case
    };
    // Filled with push_back because the readers are held by unique_ptr and an initializer list
    // would have to copy them.
    std::vector<Case> cases;
    cases.push_back({"exact", reader_of(packed), n, nullptr, {}, sz::CodecConsumption{p, n, true}});
    // 70000 extra bytes are more than the 65536-byte input buffer holds, so some are buffered and
    // some may never be read. Neither sort may be counted as consumed.
    cases.push_back({"trailing bytes after the end marker", reader_of(concat(packed, noise(70000, 4))), n, nullptr, {},
                     sz::CodecConsumption{p, n, true}});
    // A single byte too many is enough to fail.
    cases.push_back({"stream holds more than declared", reader_of(packed), n - 1, "LZMA2 extra decoded output",
                     aw::IoKind::Other, std::nullopt});
    // The input arrives in two reads that split exactly where the declared output ends.
    cases.push_back({"declared size reached, stream goes on",
                     std::make_unique<ScriptedReader>(concat(no_end, other), no_end.size()), n,
                     "LZMA2 unfinished or extra decoded output", aw::IoKind::Other, std::nullopt});
    // All output is there and all p - 1 bytes are used, yet finished stays false: reaching the
    // declared size does not replace the end marker.
    cases.push_back({"declared size reached, end marker missing", reader_of(no_end), n,
                     "LZMA2 unfinished or extra decoded output", aw::IoKind::Other, sz::CodecConsumption{p - 1, n, false}});
    // The reverse case: the marker comes 10 bytes early. The record is finished because the stream
    // itself ended properly, while the read still fails on the length.
    cases.push_back({"stream ends short of the declared size", reader_of(packed), n + 10, "LZMA2 decoded length mismatch",
                     aw::IoKind::Other, sz::CodecConsumption{p, n, true}});
    // With no input left and no marker seen, a step neither consumes nor produces anything. The
    // decoder has to turn that into an error, or its loop would never end.
    cases.push_back({"truncated in the middle", reader_of(cut(packed, p / 2)), n, "LZMA2 decoder made no progress",
                     aw::IoKind::UnexpectedEof, std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(std::move(c.input), c.declared, coder);
        if (c.error == nullptr) {
            ASSERT_FALSE(o.drained.error) << o.drained.error->to_string();
            EXPECT_EQ(o.drained.data, data);
            EXPECT_FALSE(o.next_read_error);
        } else {
            ASSERT_TRUE(o.drained.error);
            EXPECT_EQ(o.drained.error->to_string(), c.error);
            EXPECT_EQ(o.drained.error->kind, c.kind);
            // Never more than declared reaches the caller, and what does is the real data.
            EXPECT_LE(o.drained.data.size(), c.declared);
            EXPECT_TRUE(std::equal(o.drained.data.begin(), o.drained.data.end(), data.begin()));
            ASSERT_TRUE(o.next_read_error);
            EXPECT_EQ(o.next_read_error->to_string(), "LZMA2 decoder already failed");
        }
        // Left unset where the counts at the moment of failure depend on how the stream happens to
        // be divided.
        if (c.record) {
            EXPECT_EQ(o.record.input_bytes, c.record->input_bytes);
            EXPECT_EQ(o.record.output_bytes, c.record->output_bytes);
            EXPECT_EQ(o.record.finished, c.record->finished);
        }
    }
}

TEST(DecoderCodec, Lzma2SmallInterruptedReads) {
    // Input in 7-byte pieces, each after an Interrupted error, and output in 100-byte reads: the result
    // and the record are the same as in one piece.
    const Bytes data = text_like(40000);
    const Bytes packed = lzma2_encode(data);
    auto d = sz::add_decoder(std::make_unique<ScriptedReader>(packed, 7, true), data.size(),
                             make_coder(methods::LZMA2, kLzma2Props64k), {}, sz::kDecoderMemoryLimitKb);
    ASSERT_TRUE(d.ok());
    // Taken once, before any read. The decoder updates this same record in place, which the
    // comparison inside the loop relies on.
    auto record = d.value()->consumption();
    Bytes out;
    std::uint8_t buf[100];
    for (;;) {
        auto r = d.value()->read(buf);
        // An Interrupted error from the input must be retried inside the decoder; if it reached
        // the caller, this line would fail.
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        if (r.value() == 0) break;
        out.insert(out.end(), buf, buf + r.value());
        EXPECT_EQ(record->output_bytes, out.size());  // the record follows every step
    }
    EXPECT_EQ(out, data);
    EXPECT_EQ(record->input_bytes, packed.size());
    EXPECT_TRUE(record->finished);
}

TEST(DecoderCodec, InputErrorsFailDecoders) {
    // A non-interrupted input error fails each metered decoder for good.
    const Bytes data = text_like(20000);
    Bytes props;
    const Bytes lzma = lzma_encode(data, &props);
    const Bytes lzma2 = lzma2_encode(data);
    // The same broken input is tried on all three decoders, which differ only in the name their
    // later error carries.
    struct Case {
        sz::Coder coder;
        Bytes input;
        const char* failed_text;
    };
    const std::vector<Case> cases = {
        {make_coder(methods::COPY), data, "COPY decoder already failed"},
        {make_coder(methods::LZMA, props), lzma, "LZMA decoder already failed"},
        {make_coder(methods::LZMA2, kLzma2Props64k), lzma2, "LZMA2 decoder already failed"},
    };
    for (const auto& c : cases) {
        // Only the first 100 bytes are supplied, in pieces of up to 64, so each decoder still
        // lacks input for its 20000 bytes of output when the error arrives.
        auto broken = std::make_unique<ScriptedReader>(Bytes(c.input.begin(), c.input.begin() + 100), 64, false,
                                                       aw::IoError(aw::IoKind::InvalidData, "disk on fire"));
        auto o = run(std::move(broken), data.size(), c.coder);
        ASSERT_TRUE(o.drained.error);
        // The first failure passes the input's own error on unchanged; only later reads replace it
        // with the decoder's text.
        EXPECT_EQ(o.drained.error->to_string(), "disk on fire");
        ASSERT_TRUE(o.next_read_error);
        EXPECT_EQ(o.next_read_error->to_string(), c.failed_text);
    }
}

}  // namespace

namespace {

// The records of decoders over 7zz's own streams: everything the pack stream holds is consumed, and the
// output is the declared size. The pack streams here are larger than the decoders' input buffers.
TEST(DecoderCodec, ConsumptionOf7zzStreams) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    Bytes mixed = text_like(400000);
    const Bytes random_part = noise(200000, 12);
    // The 200000 bytes of noise barely compress, which keeps every pack stream above the input
    // buffer size checked below and forces several refills. The text on both sides makes the LZMA
    // coders switch between compressible and incompressible data.
    mixed.insert(mixed.begin() + 100000, random_part.begin(), random_part.end());
    struct Case {
        const char* switches;
        sz::DecoderForm form;
    };
    const Case cases[] = {
        {"-m0=LZMA", sz::DecoderForm::Lzma},
        {"-m0=LZMA:d=64k:lc=0:lp=2", sz::DecoderForm::Lzma},
        {"-m0=LZMA2", sz::DecoderForm::Lzma2},
        {"-m0=LZMA2:d=1m -mx=1", sz::DecoderForm::Lzma2},
        {"-m0=Copy", sz::DecoderForm::Copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        auto file = make_7z(mixed, c.switches);
        ASSERT_TRUE(file);
        const Plain7z z = parse_plain_7z(*file);
        // With a single coder, the one pack stream belongs to the one record compared below.
        ASSERT_EQ(z.coders.size(), 1u);
        ASSERT_GT(z.pack_sizes[0], kLzmaInputBufferForTest);
        // 16777216 units of work, well above the 600000 bytes of output, so the quota cannot end
        // the run.
        auto archive = archive_with_quota(1u << 24);
        BlockGraph graph(*file, z, archive);
        Drained d = drain(*graph.build(), 10000);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, mixed);
        const auto records = graph.consumption();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].form, c.form);
        // Equality with the size from the archive's header shows that no byte of the stream is
        // left over, in spite of the decoder reading ahead.
        EXPECT_EQ(records[0].input_bytes, z.pack_sizes[0]);
        EXPECT_EQ(records[0].output_bytes, mixed.size());
        EXPECT_TRUE(records[0].finished);
    }
}

}  // namespace

namespace {

// Random and truncated pack streams never produce more than declared, never hang and never crash:
// every decoder ends in its data, or an error.
TEST(DecoderCodec, HostileInputsEndInOutputOrError) {
    const Bytes text = text_like(20000);
    Bytes lzma_props;
    const Bytes lzma = lzma_encode(text, &lzma_props);
    const Bytes lzma2 = lzma2_encode(text);
    struct Case {
        sz::Coder coder;
        Bytes valid;
        bool sized;  // yields exactly the declared size or fails; the others yield what they read
    };
    const std::vector<Case> coders = {
        {make_coder(methods::LZMA, lzma_props), lzma, true},
        {make_coder(methods::LZMA2, kLzma2Props64k), lzma2, true},
        {make_coder(methods::COPY), text, true},
        {make_coder(methods::AES256_SHA256, {0x3F}), text, false},
        {make_coder(methods::BCJ_X86), text, false},
        {make_coder(methods::BCJ_RISCV), text, false},
        {make_coder(methods::DELTA, {3}), text, false},
    };
    const Bytes pw = {'x', 0};
    // The seed drives the contents, the damage and the read size, so a failing round can be
    // repeated exactly.
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        for (const auto& [coder, valid, sized] : coders) {
            // Half the inputs are pure noise, half a valid stream with a flipped byte or a cut.
            Bytes input = noise(1 + seed * 97 % 3000, seed);
            if (seed % 2) {
                input = valid;
                // The mask runs from 2 to 40 for these odd seeds and is never 0, so the byte
                // really changes. For seed 1 and the 20000-byte text, byte 31 is XORed with 2 and
                // 13 bytes are then cut off, leaving 19987.
                input[seed * 31 % input.size()] ^= static_cast<std::uint8_t>(1 + seed);
                // The cut is a remainder of the size and so smaller than it: at least one byte
                // always stays.
                input.resize(input.size() - seed * 13 % input.size());
            }
            const std::uint64_t declared = text.size();
            // 1048576 units of work against at most 20000 bytes of output: an error here comes
            // from the decoder and not from the quota.
            auto archive = archive_with_quota(1u << 20);
            auto d = sz::add_decoder(reader_of(input), declared, coder, pw, sz::kDecoderMemoryLimitKb);
            ASSERT_TRUE(d.ok());
            sz::ConsumptionRecords records;
            auto m = sz::metered_decoder(std::move(d).value(), archive, records);
            // Read sizes vary from 1 byte at seed 0 to 1444 bytes at seed 39.
            Drained out = drain(*m.value(), 1 + seed * 37 % 5000);
            if (out.error) {
                // An error must also be noted in the archive's shared meter, so that it is known
                // beyond this one decoder.
                EXPECT_TRUE(archive.work_meter->failure.failed());
                // LZMA, LZMA2 and COPY are bounded by the declared size. AES and the filters give
                // at most one byte out for each byte in, so their bound is the input.
                EXPECT_LE(out.data.size(), sized ? declared : input.size());
            } else {
                // An end without an error must be a full result: a sized decoder may not stop
                // short quietly, and the others may not lose bytes at the end of their input.
                EXPECT_EQ(out.data.size(), sized ? declared : input.size());
            }
        }
    }
    // A BCJ2 decoder over noise.
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        auto archive = archive_with_quota(1u << 20);
        // The first stream always has 5000 bytes for a declared output of 10000, while the other
        // three grow with the seed: empty at seed 0, and 950, 380 and 19 bytes at seed 19. Streams
        // running dry at different moments are thus covered.
        auto r = sz::make_bcj2_work_reader(reader_of(noise(5000, seed)), reader_of(noise(seed * 50, seed + 1)),
                                           reader_of(noise(seed * 20, seed + 2)), reader_of(noise(seed, seed + 3)),
                                           10000, archive);
        Drained out = drain(*r.value(), 333);
        EXPECT_LE(out.data.size(), 10000u);
        // As above, ending without an error is accepted only with the complete declared output.
        if (!out.error) {
            EXPECT_EQ(out.data.size(), 10000u);
        }
    }
}

}  // namespace
