// Metered block decoding: the coder interface, decoder-memory accounting, and the decoded-work meter
// every decoder of an archive reports to. A coder's decoder is built by its row of the method table,
// whose reading side (the builders and memory claims) is method_rows.cpp; the codecs themselves live in
// lzma_decoders.cpp (over lzma_flat.cpp), filters.cpp (with riscv.cpp), bcj2.cpp and aes_decoder.cpp.
#include "sevenz/read/decoder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/bytes.hpp"
#include "sevenz/read/bcj2.hpp"

namespace aw::sevenz {

namespace {

// Every coder's memory claim includes this much beside its codec's own need.
constexpr std::uint64_t kCoderOverheadKb = 64;
// Passes reads on to one decoder and adds the bytes they return to the archive's shared meter. In
// a chain each coder has its own WorkReader on that meter, so the quota bounds the summed output
// of all stages: 1,000 bytes that pass through LZMA and then DELTA count as 2,000.
class WorkReader final : public Reader {
public:
    WorkReader(std::unique_ptr<Reader> inner, std::shared_ptr<DecodedWork> meter)
        : inner_(std::move(inner)), meter_(std::move(meter)) {}

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        DecodedWork& m = *meter_;
        // The failure sits on the shared meter, so once the quota is passed, readers over other
        // decoders of the archive stop here too, before they touch their input.
        if (m.failure.failed()) return err(work_budget_exceeded());
        // One byte more than the quota still allows, so that crossing it is seen.
        std::size_t allowance = 1;
        if (m.used <= m.limit) {
            // With a limit of 100 and 98 used, this gives 3. It wraps to 0 only when the limit is
            // the 64-bit maximum and nothing is used yet, and the next statement turns that into
            // the largest possible read.
            const std::uint64_t a = m.limit - m.used + 1;
            allowance = a == 0 ? std::numeric_limits<std::size_t>::max()
                               : static_cast<std::size_t>(std::min<std::uint64_t>(a, std::numeric_limits<std::size_t>::max()));
        }
        auto r = m.failure.note(inner_->read(buf.first(std::min(buf.size(), allowance))));
        if (!r.ok()) return r;
        const std::uint64_t n = r.value();
        // The input of inner_ may be another WorkReader on the same meter, so m.used can have
        // grown during the read and must be taken fresh here. The sum sticks at the maximum, since
        // a wrapped count would fall back under the limit.
        m.used = m.used > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                        : m.used + n;
        // Landing exactly on the limit is still a success: 98 used plus 2 bytes passes at 100,
        // while a third byte makes 101 and fails the whole read.
        if (m.used <= m.limit) return r;
        return m.failure.with(work_budget_exceeded());
    }

private:
    std::unique_ptr<Reader> inner_;
    std::shared_ptr<DecodedWork> meter_;
};

// An unknown id, or a row without a memory claim: a block that holds one is refused here, before any
// decoder is built.
Error unsupported_accounting() { return Error::of(Fault::UnsupportedMemoryAccounting); }

Error missing_meter() { return Error::of(Fault::MeterMissing); }

}  // namespace

// ---- Building and metering ----------------------------------------------------------------------------

Result<std::uint64_t, Error> memory_usage_kb(const Coder& coder) {
    const CoderMethod* m = find_method(coder.encoder_method_id());
    if (!m || !m->memory_kb) return err(unsupported_accounting());
    AW_TRY_ASSIGN(std::uint64_t base, m->memory_kb(coder.properties));
    return base + kCoderOverheadKb;
}

// Adds up the claims of all coders, because the stages of a block exist side by side while it is
// decoded. for_each_entries calls this before it builds any reader, so a refused block allocates
// no decoder.
Result<void, Error> validate_decoder_memory(const Block& block) {
    std::uint64_t sum = 0;
    for (const Coder& c : block.coders) {
        AW_TRY_ASSIGN(std::uint64_t kb, memory_usage_kb(c));
        // Tested before adding, as a wrapped sum could slip under the budget below.
        if (sum > std::numeric_limits<std::uint64_t>::max() - kb)
            return err(Error::of(Fault::DecoderMemoryOverflow));
        sum += kb;
    }
    // A sum equal to the budget passes; one KiB more is refused, and the error carries both the
    // limit and the sum.
    if (sum > kDecoderMemoryLimitKb) return err(Error::max_mem_limited(kDecoderMemoryLimitKb, sum));
    return {};
}

Result<std::unique_ptr<Decoder>, Error> add_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                    const Coder& coder, std::span<const std::uint8_t> password,
                                                    std::uint64_t mem_limit_kb,
                                                    std::shared_ptr<WipedBlock> flat_output) {
    // An id without a table row is reported by its id text, a known method without a builder by
    // its name.
    const auto id = coder.encoder_method_id();
    const CoderMethod* m = find_method(id);
    if (!m) return err(Error::unsupported_method(method_id_text(id)));
    if (!m->build) return err(Error::unsupported_method(std::string(m->name)));
    DecoderSetup setup{std::move(input), unpack_size, coder.properties, password, mem_limit_kb, std::move(flat_output)};
    return m->build(*m, setup);
}

Result<std::unique_ptr<Reader>, Error> metered_decoder(std::unique_ptr<Decoder> decoder, const Archive& archive,
                                                       ConsumptionRecords& records) {
    const std::shared_ptr<DecodedWork>& meter = archive.work_meter;
    if (!meter) return err(missing_meter());
    // Null for decoders that keep no record, which is the Decoder default; they skip the count but
    // are still wrapped below. Form and record must be taken now, because the decoder is then
    // moved away and seen only as a Reader.
    if (auto record = decoder->consumption()) {
        // Compared before counting, so the decoder that brings the count to kMaxMeteredDecoders is
        // accepted and the next one refused. The count spans all blocks of the archive.
        if (meter->metered_decoders >= kMaxMeteredDecoders)
            return meter->failure.with(Error::of(Fault::TelemetryCapacityExceeded));
        ++meter->metered_decoders;
        records.add(decoder->form(), std::move(record));
    }
    return std::unique_ptr<Reader>(std::make_unique<WorkReader>(std::move(decoder), meter));
}

Result<std::unique_ptr<Reader>, Error> build_metered_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                             const Coder& coder, std::span<const std::uint8_t> password,
                                                             const Archive& archive, ConsumptionRecords& records,
                                                             std::shared_ptr<WipedBlock> flat_output) {
    std::unique_ptr<Decoder> decoder;
    AW_TRY_ASSIGN(decoder, add_decoder(std::move(input), unpack_size, coder, password, kDecoderMemoryLimitKb,
                                       std::move(flat_output)));
    return metered_decoder(std::move(decoder), archive, records);
}

Result<std::unique_ptr<Reader>, Error> make_bcj2_work_reader(std::unique_ptr<Reader> main_stream,
                                                             std::unique_ptr<Reader> call_stream,
                                                             std::unique_ptr<Reader> jump_stream,
                                                             std::unique_ptr<Reader> rc_stream,
                                                             std::uint64_t unpack_size, const Archive& archive) {
    // This path does not go through metered_decoder, so it needs its own check before the meter is
    // handed to WorkReader, which dereferences it on each read.
    if (!archive.work_meter) return err(missing_meter());
    auto bcj2 = std::make_unique<Bcj2Decoder>(std::move(main_stream), std::move(call_stream), std::move(jump_stream),
                                              std::move(rc_stream), unpack_size);
    return std::unique_ptr<Reader>(std::make_unique<WorkReader>(std::move(bcj2), archive.work_meter));
}

}  // namespace aw::sevenz
