// The decoded-work meter: quota, tripping, the capacity for metered decoders, and their consumption
// records.
#include <gtest/gtest.h>

#include "decoder_test_util.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;

// Checks the meter that the decoders of one archive share through work_meter. metered_decoder
// wraps a decoder so that its output counts against the archive's quota, and COPY, LZMA and LZMA2
// decoders also get an entry in a ConsumptionRecords list. Crossing the quota, a decoder error or
// one registration too many trips the meter, after which the archive's other readers fail with
// this text, whatever the first cause was. The tests therefore build several readers on one
// archive, trip it through one and read from another.
constexpr const char* kBudgetText = "Quillnote decoded work budget exceeded";

// The records of decoders built without a list of their own.
sz::ConsumptionRecords g_unlisted;

// Uses EXPECT because ASSERT cannot appear in a function that returns a value. A failed step is
// thus reported but value() is still called, so cases that expect a refusal call metered_decoder
// directly.
std::unique_ptr<aw::Reader> metered(std::unique_ptr<aw::Reader> input, std::uint64_t size, const sz::Coder& coder,
                                    const sz::Archive& archive, sz::ConsumptionRecords& records = g_unlisted) {
    auto d = sz::add_decoder(std::move(input), size, coder, {}, sz::kDecoderMemoryLimitKb);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    auto m = sz::metered_decoder(std::move(d).value(), archive, records);
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return std::move(m).value();
}

// A decoder that remembers the sizes it was asked for and yields up to that many zero bytes.
class ProbeDecoder final : public sz::Decoder {
public:
    // The vector is borrowed and must outlive the decoder.
    explicit ProbeDecoder(std::vector<std::size_t>* asked) : asked_(asked) {}
    // A form without a consumption record, so the probe takes no registration slot.
    sz::DecoderForm form() const override { return sz::DecoderForm::Bcj; }
    aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override {
        // Noted before anything is produced, so the list shows the sizes the meter passed down,
        // not those its caller offered.
        asked_->push_back(buf.size());
        std::fill(buf.begin(), buf.end(), 0);
        return buf.size();
    }

private:
    std::vector<std::size_t>* asked_;
};

// With quota 999 and reads of 300, three reads bring the count to 900. The fourth is capped at 999
// - 900 + 1 = 100 bytes, which brings it to 1000 and trips the meter. With quota 1000 the same
// read lands exactly on the limit, which is allowed.
TEST(DecoderMeter, QuotaMetOrCrossed) {
    const Bytes data = noise(1000, 9);
    struct Case {
        std::uint64_t quota;
        bool completes;
    };
    for (const Case c : {Case{1000, true}, Case{999, false}, Case{1001, true}, Case{0, false}}) {
        SCOPED_TRACE(c.quota);
        auto archive = archive_with_quota(c.quota);
        auto first = metered(reader_of(data), data.size(), make_coder(methods::COPY), archive);
        // Shares the meter but is not read until the first reader has failed, so the totals below
        // come from the first alone.
        auto second = metered(reader_of(data), data.size(), make_coder(methods::COPY), archive);
        Drained d = drain(*first, 300);
        if (c.completes) {
            ASSERT_FALSE(d.error) << d.error->to_string();
            EXPECT_EQ(d.data, data);
            EXPECT_EQ(archive.decoded_work_bytes(), 1000u);
            EXPECT_FALSE(archive.work_meter->failure.failed());
            continue;
        }
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->to_string(), kBudgetText);
        EXPECT_EQ(d.error->kind, aw::IoKind::Other);
        // Reads stop one byte past the quota: the read that crossed it asked for no more.
        EXPECT_EQ(archive.decoded_work_bytes(), c.quota + 1);
        // Bytes of the crossing read are counted but not handed out: 900 arrive for quota 999,
        // none for quota 0.
        EXPECT_EQ(d.data.size(), c.quota / 300 * 300);
        // Every reader of the archive now refuses, the one that failed and any other.
        std::uint8_t b[10];
        for (auto* r : {first.get(), second.get()}) {
            auto again = r->read(b);
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().to_string(), kBudgetText);
        }
    }
}

TEST(DecoderMeter, ReadsAskOneByteMoreThanAllowed) {
    std::vector<std::size_t> asked;
    auto archive = archive_with_quota(10);
    auto m = sz::metered_decoder(std::make_unique<ProbeDecoder>(&asked), archive, g_unlisted);
    ASSERT_TRUE(m.ok());
    std::uint8_t buf[64];
    ASSERT_TRUE(m.value()->read({buf, 4}).ok());
    // After 4 of 10 bytes the cap is 10 - 4 + 1 = 7, so the 64-byte buffer is cut to 7. The probe
    // fills all of it, the count reaches 11 and the read fails.
    EXPECT_FALSE(m.value()->read(buf).ok());
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 7}));

    // The largest quota: limit - used + 1 wraps to 0, which means "no cap".
    asked.clear();
    auto unbounded = archive_with_quota(std::numeric_limits<std::uint64_t>::max());
    auto u = sz::metered_decoder(std::make_unique<ProbeDecoder>(&asked), unbounded, g_unlisted);
    ASSERT_TRUE(u.value()->read(buf).ok());
    EXPECT_EQ(asked, (std::vector<std::size_t>{64}));
}

// 100 bytes from each coder make 200, so a quota of 200 is just met and 199 is crossed by one
// byte.
TEST(DecoderMeter, ChainCountsEveryCoderOutput) {
    // LZMA then BCJ_X86 over 100 output bytes: both coders' output is work.
    const Bytes data = text_like(100);
    Bytes props;
    // Fills props as well, so it has to run before the LZMA coder is made from them.
    const Bytes packed = lzma_encode(data, &props);
    for (std::uint64_t quota : {200u, 199u}) {
        auto archive = archive_with_quota(quota);
        sz::ConsumptionRecords records;
        auto lzma = metered(reader_of(packed), data.size(), make_coder(methods::LZMA, props), archive, records);
        // The converter owns the LZMA reader and pulls from it, so draining the outer reader
        // charges both to the same meter.
        auto bcj = metered(std::move(lzma), data.size(), make_coder(methods::BCJ_X86), archive, records);
        Drained d = drain(*bcj);
        if (quota == 200) {
            ASSERT_FALSE(d.error) << d.error->to_string();
            EXPECT_EQ(d.data, data);
            EXPECT_EQ(archive.decoded_work_bytes(), 200u);
        } else {
            ASSERT_TRUE(d.error);
            EXPECT_EQ(d.error->to_string(), kBudgetText);
        }
        // Only the LZMA coder is registered.
        ASSERT_EQ(records.values().size(), 1u);
        EXPECT_EQ(records.values()[0].form, sz::DecoderForm::Lzma);
        // Counts registered decoders, not wrapped ones; the converter is metered without adding to
        // it.
        EXPECT_EQ(archive.work_meter->metered_decoders, 1u);
    }
}

TEST(DecoderMeter, DecoderErrorTripsTheMeterButInterruptionsDoNot) {
    const Bytes data = noise(500, 5);
    auto archive = archive_with_quota(1u << 20);
    // The source reports Interrupted before each 50-byte piece. drain retries, so the data must
    // arrive whole and the meter must stay untripped.
    auto interrupted = metered(std::make_unique<ScriptedReader>(data, 50, true), data.size(),
                               make_coder(methods::COPY), archive);
    EXPECT_EQ(drain(*interrupted).data, data);
    EXPECT_FALSE(archive.work_meter->failure.failed());

    // Declares 500 bytes of output but has only 100 of input, which makes the COPY decoder itself
    // fail.
    auto short_copy = metered(reader_of(Bytes(data.begin(), data.begin() + 100)), data.size(), make_coder(methods::COPY),
                              archive);
    // Its input is complete and the quota is ample, so its refusal below can only come from the
    // shared meter.
    auto other = metered(reader_of(data), data.size(), make_coder(methods::COPY), archive);
    Drained d = drain(*short_copy);
    ASSERT_TRUE(d.error);
    // The reader that caused the failure reports its own error; the budget text is what the others
    // give.
    EXPECT_EQ(d.error->to_string(), "COPY decoded length mismatch");
    EXPECT_TRUE(archive.work_meter->failure.failed());
    std::uint8_t b[8];
    auto r = other->read(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kBudgetText);
}

// Keeps the order of the records, so index 0 is the decoder of that form built first.
std::vector<sz::DecoderConsumption> of_form(const sz::ConsumptionRecords& records, sz::DecoderForm form) {
    std::vector<sz::DecoderConsumption> out;
    for (const auto& r : records.values())
        if (r.form == form) out.push_back(r);
    return out;
}

TEST(DecoderMeter, ConsumptionRecordsInBuildOrder) {
    const Bytes a = noise(300, 1), b = noise(700, 2);
    const Bytes text = text_like(5000);
    const Bytes packed2 = lzma2_encode(text);
    auto archive = archive_with_quota(1u << 20);
    sz::ConsumptionRecords records;
    auto r1 = metered(reader_of(a), a.size(), make_coder(methods::COPY), archive, records);
    auto r2 = metered(reader_of(packed2), text.size(), make_coder(methods::LZMA2, kLzma2Props64k), archive, records);
    auto r3 = metered(reader_of(b), b.size(), make_coder(methods::COPY), archive, records);
    // Drained in the reverse of build order, so records sorted by first use or completion would
    // fail the checks below.
    drain(*r3);
    drain(*r2);
    r1.reset();  // dropped decoders keep their records
    const auto all = records.values();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].form, sz::DecoderForm::Lzma2);
    const auto copies = of_form(records, sz::DecoderForm::Copy);
    ASSERT_EQ(copies.size(), 2u);
    // The first COPY decoder was never read, so its record stays at zero and unfinished even after
    // the decoder is gone.
    EXPECT_EQ(copies[0].output_bytes, 0u);
    EXPECT_FALSE(copies[0].finished);
    EXPECT_EQ(copies[1].input_bytes, 700u);
    EXPECT_TRUE(copies[1].finished);
    const auto lz2 = of_form(records, sz::DecoderForm::Lzma2);
    ASSERT_EQ(lz2.size(), 1u);
    EXPECT_EQ(lz2[0].input_bytes, packed2.size());
    EXPECT_EQ(lz2[0].output_bytes, text.size());
    EXPECT_TRUE(lz2[0].finished);
    EXPECT_TRUE(of_form(records, sz::DecoderForm::Lzma).empty());
    // 700 + 5000: the unread 300-byte decoder adds nothing, because work is counted when bytes are
    // produced and not when a decoder is built.
    EXPECT_EQ(archive.decoded_work_bytes(), 700u + text.size());
}

TEST(DecoderMeter, TelemetryCapacity) {
    auto archive = archive_with_quota(1000);
    sz::ConsumptionRecords records;
    auto keep = metered(reader_of(noise(10, 1)), 10, make_coder(methods::COPY), archive, records);
    // Fill up to the capacity; the three forms count together.
    metered(reader_of({}), 0, make_coder(methods::LZMA2, kLzma2Props64k), archive, records);
    // The returned reader is destroyed at once, yet its slot stays taken: registrations are not
    // given back.
    metered(reader_of({}), 0, make_coder(methods::LZMA, {0x5D, 0, 0, 1, 0}), archive, records);
    const sz::Coder copy = make_coder(methods::COPY);
    // Starts at 3 because the kept COPY, the LZMA2 and the LZMA decoder already hold slots. The
    // loop takes the rest, and the next registration must fail.
    for (std::size_t i = 3; i < sz::kMaxMeteredDecoders; ++i) {
        auto d = sz::add_decoder(reader_of({}), 0, copy, {}, sz::kDecoderMemoryLimitKb);
        auto m = sz::metered_decoder(std::move(d).value(), archive, records);
        ASSERT_TRUE(m.ok()) << i << ": " << m.error().to_string();
    }
    EXPECT_FALSE(archive.work_meter->failure.failed());
    auto d = sz::add_decoder(reader_of({}), 0, make_coder(methods::COPY), {}, sz::kDecoderMemoryLimitKb);
    auto over = sz::metered_decoder(std::move(d).value(), archive, records);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "Other(\"Quillnote decoder telemetry capacity exceeded\")");
    EXPECT_EQ(of_form(records, sz::DecoderForm::Lzma2).size(), 1u);
    EXPECT_EQ(of_form(records, sz::DecoderForm::Lzma).size(), 1u);
    // The kept reader plus kMaxMeteredDecoders - 3 from the loop; the refused decoder leaves no
    // record.
    EXPECT_EQ(of_form(records, sz::DecoderForm::Copy).size(), sz::kMaxMeteredDecoders - 2);
    EXPECT_EQ(archive.work_meter->metered_decoders, sz::kMaxMeteredDecoders);
    // The meter is tripped: the earlier reader refuses too.
    std::uint8_t b[4];
    // This reader has 10 bytes to give and a quota of 1000, so only the failed registration can
    // explain the refusal.
    auto r = keep->read(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kBudgetText);
    // Forms without a record are still wrapped, not registered.
    auto bcj = sz::add_decoder(reader_of({}), 0, make_coder(methods::DELTA), {}, sz::kDecoderMemoryLimitKb);
    // Wrapping succeeds even with the capacity used up and the meter tripped, since DELTA needs no
    // slot.
    EXPECT_TRUE(sz::metered_decoder(std::move(bcj).value(), archive, records).ok());
}

}  // namespace
