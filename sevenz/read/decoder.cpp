// Metered block decoding: the reading side of the method table's rows (building a decoder, its memory
// claim), decoder-memory accounting, and the decoded-work meter every decoder of an archive reports to.
// The codecs themselves live in lzma_decoders.cpp (over lzma_flat.cpp), filters.cpp (with riscv.cpp),
// bcj2.cpp and aes_decoder.cpp.
#include "sevenz/read/decoder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/bytes.hpp"
#include "sevenz/read/aes_decoder.hpp"
#include "sevenz/read/bcj2.hpp"
#include "sevenz/read/filters.hpp"
#include "sevenz/read/lzma_decoders.hpp"

namespace aw::sevenz {

namespace {

// Every coder's memory claim includes this much beside its codec's own need.
constexpr std::uint64_t kCoderOverheadKb = 64;
// LZMA2 property byte: the dictionary is (2 | (p & 1)) << (p / 2 + 11) for p < 40; 40 means 4 GiB - 1;
// larger values up to 63 would describe dictionaries beyond 4 GiB, and the top two bits are unused.
constexpr std::uint8_t kLzma2MaxDictProperty = 40;
constexpr std::uint8_t kLzma2MaxPropertyBits = 63;
// The LZMA2 claim for p = 40, and the fixed part of the claim for smaller dictionaries.
constexpr std::uint64_t kLzma2MaxDictClaimKb = 4194407;
constexpr std::uint32_t kLzma2ClaimFixedKb = 104;

// The dictionary size an LZMA2 property byte describes.
Result<std::uint32_t, Error> lzma2_dictionary(std::span<const std::uint8_t> props) {
    // An empty property span stops here, so callers that go on to read props[0] after a success
    // are in range.
    if (props.empty()) return err(Error::other("LZMA2 properties too short"));
    const std::uint8_t p = props[0];
    // The two range checks must run in this order to keep their messages apart: 64 and above has
    // unknown bits set, while 41 to 63 is well formed but too large.
    if (p > kLzma2MaxPropertyBits) return err(Error::other("Unsupported LZMA2 property bits"));
    if (p > kLzma2MaxDictProperty) return err(Error::other("Dictionary larger than 4GiB maximum size"));
    // 40 cannot go through the formula below: 2 << 31 does not fit in 32 bits and would give a
    // dictionary of 0.
    if (p == kLzma2MaxDictProperty) return std::numeric_limits<std::uint32_t>::max();
    // For p = 24 this is 2 << 23, 16 MiB; for p = 25 it is 3 << 23, 24 MiB. The largest value to
    // get here, 39, gives 3 << 30, which still fits in 32 bits.
    return static_cast<std::uint32_t>((2u | (p & 1u)) << (p / 2 + 11));
}

// Wraps a decoder and charges each byte it yields to the archive's shared meter. Every coder is
// wrapped separately, so the charge is for work and not for final output: a block of 1000 bytes
// decoded by LZMA and then a branch filter costs 2000 when read to its end.
class WorkReader final : public Reader {
public:
    WorkReader(std::unique_ptr<Reader> inner, std::shared_ptr<DecodedWork> meter)
        : inner_(std::move(inner)), meter_(std::move(meter)) {}

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        DecodedWork& m = *meter_;
        // The failure state sits in the shared meter, so once it is set, this reader stops before
        // it asks its decoder for more, even if another decoder caused it.
        if (m.failure.failed()) return err(work_budget_exceeded());
        // One byte more than the quota still allows, so that crossing it is seen.
        std::size_t allowance = 1;
        if (m.used <= m.limit) {
            // With limit 100 and used 98 the allowance is 3. An output that ends exactly at the
            // limit passes, because the extra byte then reads as end of stream. When nothing is
            // used and the limit is the 64-bit maximum, the sum wraps to 0, which the next line
            // takes as no cap.
            const std::uint64_t a = m.limit - m.used + 1;
            allowance = a == 0 ? std::numeric_limits<std::size_t>::max()
                               : static_cast<std::size_t>(std::min<std::uint64_t>(a, std::numeric_limits<std::size_t>::max()));
        }
        auto r = m.failure.note(inner_->read(buf.first(std::min(buf.size(), allowance))));
        if (!r.ok()) return r;
        const std::uint64_t n = r.value();
        // The sum saturates instead of wrapping; a wrapped count would look like a nearly unused
        // quota.
        m.used = m.used > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                        : m.used + n;
        if (m.used <= m.limit) return r;
        // The bytes just read are already in the caller's buffer, but the caller gets the error
        // and no count for them.
        return m.failure.with(work_budget_exceeded());
    }

private:
    std::unique_ptr<Reader> inner_;
    std::shared_ptr<DecodedWork> meter_;
};

// An unknown id, or a row without a memory claim: a block that holds one is refused here, before any
// decoder is built.
Error unsupported_accounting() { return Error::unsupported("Quillnote unsupported decoder memory accounting"); }

Error missing_meter() { return Error::other("work meter missing"); }

}  // namespace

// ---- The rows' reading side --------------------------------------------------------------------------

namespace claim {

// A claim of zero is not the same as a row with no claim function: this one lets the coder through
// at the fixed overhead alone, the other makes memory_usage_kb refuse the block.
Result<std::uint64_t, Error> none(std::span<const std::uint8_t>) { return std::uint64_t{0}; }

Result<std::uint64_t, Error> lzma(std::span<const std::uint8_t> props) {
    if (props.size() < kLzmaPropertiesSize) return err(Error::other("LZMA properties too short"));
    return lzma_memory_kb(props[0], load_u32le(props.data() + 1));
}

Result<std::uint64_t, Error> lzma2(std::span<const std::uint8_t> props) {
    AW_TRY_ASSIGN(std::uint32_t dict, lzma2_dictionary(props));
    // Adding 15 to the 4 GiB - 1 dictionary would wrap in 32 bits and leave a claim of only 104
    // KiB, hence the separate constant.
    if (props[0] == kLzma2MaxDictProperty) return kLzma2MaxDictClaimKb;
    // A 16 MiB dictionary claims 16384 + 104 = 16488 KiB, and the smallest one, 4 KiB, claims 108.
    return std::uint64_t{((dict + 15u) >> 10) + kLzma2ClaimFixedKb};
}

}  // namespace claim

namespace decode {

Result<std::unique_ptr<Decoder>, Error> copy(const CoderMethod&, DecoderSetup& s) {
    return make_copy_decoder(std::move(s.input), s.unpack_size);
}

Result<std::unique_ptr<Decoder>, Error> lzma(const CoderMethod&, DecoderSetup& s) {
    // The claim comes first for its length check as well as its size: the property bytes read
    // below rely on it. It leaves out the per-coder overhead, which only memory_usage_kb adds.
    AW_TRY_ASSIGN(std::uint64_t kb, claim::lzma(s.properties));
    if (kb > s.mem_limit_kb) return err(Error::max_mem_limited(s.mem_limit_kb, kb));
    const std::uint8_t lclppb = s.properties[0];
    const std::uint32_t dict = load_u32le(s.properties.data() + 1);
    // simple_chain_reader passes a flat buffer only to the last coder of a chain, and only if the
    // buffer is larger than the unpack size. The boolean argument says that a password was given,
    // not that this block is encrypted.
    if (s.flat_output)
        return make_flat_lzma_decoder(std::move(s.input), s.unpack_size, lclppb, dict, !s.password.empty(),
                                      std::move(s.flat_output));
    return make_lzma_decoder(std::move(s.input), s.unpack_size, lclppb, dict, !s.password.empty());
}

Result<std::unique_ptr<Decoder>, Error> lzma2(const CoderMethod&, DecoderSetup& s) {
    AW_TRY_ASSIGN(std::uint64_t kb, claim::lzma2(s.properties));
    if (kb > s.mem_limit_kb) return err(Error::max_mem_limited(s.mem_limit_kb, kb));
    AW_TRY_ASSIGN(std::uint32_t dict, lzma2_dictionary(s.properties));
    if (s.flat_output)
        return make_flat_lzma2_decoder(std::move(s.input), s.unpack_size, dict, std::move(s.flat_output));
    return make_lzma2_decoder(std::move(s.input), s.unpack_size, dict);
}

// One builder serves several rows of the method table; the row's lzma_filter selects the filter,
// so this is the one builder here that reads its row.
Result<std::unique_ptr<Decoder>, Error> bcj(const CoderMethod& m, DecoderSetup& s) {
    return make_bcj_decoder(std::move(s.input), m.lzma_filter);
}

Result<std::unique_ptr<Decoder>, Error> riscv(const CoderMethod&, DecoderSetup& s) {
    return make_riscv_decoder(std::move(s.input));
}

Result<std::unique_ptr<Decoder>, Error> delta(const CoderMethod&, DecoderSetup& s) {
    // The property byte is the distance less one; without it the distance is 1.
    const std::size_t distance = s.properties.empty() ? 1 : std::size_t{s.properties[0]} + 1;
    // Distances run from 1 to 256, and property bytes after the first are ignored.
    return make_delta_decoder(std::move(s.input), distance);
}

Result<std::unique_ptr<Decoder>, Error> aes(const CoderMethod&, DecoderSetup& s) {
    // An empty password counts as none given, and is refused before the input is handed over.
    if (s.password.empty()) return err(Error::of(Error::Kind::PasswordRequired));
    AW_TRY_ASSIGN(auto aes, Aes256Sha256Decoder::create(std::move(s.input), s.properties, s.password));
    return std::unique_ptr<Decoder>(std::move(aes));
}

}  // namespace decode

// ---- Building and metering ----------------------------------------------------------------------------

Result<std::uint64_t, Error> memory_usage_kb(const Coder& coder) {
    const CoderMethod* m = find_method(coder.encoder_method_id());
    if (!m || !m->memory_kb) return err(unsupported_accounting());
    AW_TRY_ASSIGN(std::uint64_t base, m->memory_kb(coder.properties));
    return base + kCoderOverheadKb;
}

// Sums the claims of all coders, since the decoders of a block are alive together. An LZMA2 coder
// with a 16 MiB dictionary (16488 + 64) and a filter with a zero claim (0 + 64) come to 16616 KiB.
// for_each_entries calls this before it builds any reader.
Result<void, Error> validate_decoder_memory(const Block& block) {
    std::uint64_t sum = 0;
    for (const Coder& c : block.coders) {
        AW_TRY_ASSIGN(std::uint64_t kb, memory_usage_kb(c));
        if (sum > std::numeric_limits<std::uint64_t>::max() - kb)
            return err(Error::other("Quillnote decoder memory overflow"));
        sum += kb;
    }
    // A sum equal to the limit is accepted.
    if (sum > kDecoderMemoryLimitKb) return err(Error::max_mem_limited(kDecoderMemoryLimitKb, sum));
    return {};
}

Result<std::unique_ptr<Decoder>, Error> add_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                    const Coder& coder, std::span<const std::uint8_t> password,
                                                    std::uint64_t mem_limit_kb,
                                                    std::shared_ptr<WipedBlock> flat_output) {
    const auto id = coder.encoder_method_id();
    const CoderMethod* m = find_method(id);
    if (!m) return err(Error::unsupported_method(method_id_text(id)));
    // A row can exist without a builder; the error then gives the method's name, where an unknown
    // id can only be shown as the id.
    if (!m->build) return err(Error::unsupported_method(std::string(m->name)));
    // The setup owns the input and the flat buffer but only borrows the properties and password.
    // It ends with this call, so a builder has to move out what its decoder keeps; a flat buffer
    // that is not taken is simply released.
    DecoderSetup setup{std::move(input), unpack_size, coder.properties, password, mem_limit_kb, std::move(flat_output)};
    return m->build(*m, setup);
}

Result<std::unique_ptr<Reader>, Error> metered_decoder(std::unique_ptr<Decoder> decoder, const Archive& archive,
                                                       ConsumptionRecords& records) {
    const std::shared_ptr<DecodedWork>& meter = archive.work_meter;
    if (!meter) return err(missing_meter());
    if (auto record = decoder->consumption()) {
        // The count belongs to the archive's meter and not to the block, so it adds up over all
        // blocks decoded with that meter. Decoders without a consumption record are not counted.
        if (meter->metered_decoders >= kMaxMeteredDecoders)
            return meter->failure.with(Error::other("Quillnote decoder telemetry capacity exceeded"));
        ++meter->metered_decoders;
        // This has to come before the decoder is moved into the WorkReader below. Records are
        // added in build order, which for a simple chain runs from the packed side to the output.
        records.add(decoder->form(), std::move(record));
    }
    return std::unique_ptr<Reader>(std::make_unique<WorkReader>(std::move(decoder), meter));
}

// Takes over the input even when it fails. In a chain the input is the previous coder's metered
// reader, so the wrappers nest.
Result<std::unique_ptr<Reader>, Error> build_metered_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                             const Coder& coder, std::span<const std::uint8_t> password,
                                                             const Archive& archive, ConsumptionRecords& records,
                                                             std::shared_ptr<WipedBlock> flat_output) {
    std::unique_ptr<Decoder> decoder;
    AW_TRY_ASSIGN(decoder, add_decoder(std::move(input), unpack_size, coder, password, kDecoderMemoryLimitKb,
                                       std::move(flat_output)));
    return metered_decoder(std::move(decoder), archive, records);
}

// BCJ2 has four inputs and so bypasses the single-input builders. Its output is charged to the
// meter like any other, but it adds no consumption record and checks no memory limit here; its
// claim is part of the sum in validate_decoder_memory.
Result<std::unique_ptr<Reader>, Error> make_bcj2_work_reader(std::unique_ptr<Reader> main_stream,
                                                             std::unique_ptr<Reader> call_stream,
                                                             std::unique_ptr<Reader> jump_stream,
                                                             std::unique_ptr<Reader> rc_stream,
                                                             std::uint64_t unpack_size, const Archive& archive) {
    if (!archive.work_meter) return err(missing_meter());
    auto bcj2 = std::make_unique<Bcj2Decoder>(std::move(main_stream), std::move(call_stream), std::move(jump_stream),
                                              std::move(rc_stream), unpack_size);
    return std::unique_ptr<Reader>(std::make_unique<WorkReader>(std::move(bcj2), archive.work_meter));
}

}  // namespace aw::sevenz
