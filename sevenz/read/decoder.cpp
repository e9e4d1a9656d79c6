// Metered block decoding: the method table, decoder-memory accounting, building a decoder for one coder,
// and the decoded-work meter every decoder of an archive reports to. The codecs themselves live in
// lzma_decoders.cpp, filters.cpp, riscv.cpp, bcj2.cpp and encryption/aes.cpp.
#include "sevenz/read/decoder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/bytes.hpp"
#include "sevenz/read/bcj2.hpp"
#include "sevenz/read/aes_decoder.hpp"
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

// "[3, 4, 1]": how an unknown method id is named in errors.
std::string id_text(std::span<const std::uint8_t> id) {
    std::string s = "[";
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(id[i]);
    }
    return s + "]";
}

// The dictionary size an LZMA2 property byte describes.
Result<std::uint32_t, Error> lzma2_dictionary(std::span<const std::uint8_t> props) {
    if (props.empty()) return err(Error::other("LZMA2 properties too short"));
    const std::uint8_t p = props[0];
    if (p > kLzma2MaxPropertyBits) return err(Error::other("Unsupported LZMA2 property bits"));
    if (p > kLzma2MaxDictProperty) return err(Error::other("Dictionary larger than 4GiB maximum size"));
    if (p == kLzma2MaxDictProperty) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>((2u | (p & 1u)) << (p / 2 + 11));
}

Result<std::uint64_t, Error> lzma2_claim_kb(std::span<const std::uint8_t> props) {
    AW_TRY_ASSIGN(std::uint32_t dict, lzma2_dictionary(props));
    if (props[0] == kLzma2MaxDictProperty) return kLzma2MaxDictClaimKb;
    return std::uint64_t{((dict + 15u) >> 10) + kLzma2ClaimFixedKb};
}

Result<std::uint64_t, Error> lzma_claim_kb(std::span<const std::uint8_t> props) {
    if (props.size() < kLzmaPropertiesSize) return err(Error::other("LZMA properties too short"));
    return lzma_memory_kb(props[0], load_u32le(props.data() + 1));
}

class WorkReader final : public Reader {
public:
    WorkReader(std::unique_ptr<Reader> inner, std::shared_ptr<DecodedWork> meter)
        : inner_(std::move(inner)), meter_(std::move(meter)) {}

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        DecodedWork& m = *meter_;
        if (m.tripped) return err(budget_exceeded());
        // One byte more than the quota still allows, so that crossing it is seen.
        std::size_t allowance = 1;
        if (m.used <= m.limit) {
            const std::uint64_t a = m.limit - m.used + 1;
            allowance = a == 0 ? std::numeric_limits<std::size_t>::max()
                               : static_cast<std::size_t>(std::min<std::uint64_t>(a, std::numeric_limits<std::size_t>::max()));
        }
        auto r = inner_->read(buf.first(std::min(buf.size(), allowance)));
        if (!r.ok()) {
            if (r.error().kind != IoKind::Interrupted) m.tripped = true;
            return r;
        }
        const std::uint64_t n = r.value();
        m.used = m.used > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                        : m.used + n;
        if (m.used <= m.limit) return r;
        m.tripped = true;
        return err(budget_exceeded());
    }

private:
    static IoError budget_exceeded() { return IoError::other("Quillnote decoded work budget exceeded"); }

    std::unique_ptr<Reader> inner_;
    std::shared_ptr<DecodedWork> meter_;
};

// Methods outside the decoded set have no memory figure; blocks using them are refused here, before any
// decoder is built.
Error unsupported_accounting() { return Error::unsupported("Quillnote unsupported decoder memory accounting"); }

Error missing_meter() { return Error::other("work meter missing"); }

}  // namespace

Result<std::uint64_t, Error> memory_usage_kb(const Coder& coder) {
    const CoderMethod* m = find_method(coder.encoder_method_id());
    if (!m) return err(unsupported_accounting());
    const auto props = std::span<const std::uint8_t>(coder.properties);
    std::uint64_t base = 0;
    switch (m->kind) {
        case Method::Copy:
        case Method::Delta:
        case Method::BcjArm64:
        case Method::BcjRiscv:
        case Method::BcjX86:
        case Method::BcjPpc:
        case Method::BcjIa64:
        case Method::BcjArm:
        case Method::BcjArmThumb:
        case Method::BcjSparc:
        case Method::Bcj2:
        case Method::Aes:
            base = 0;
            break;
        case Method::Lzma2: {
            AW_TRY_ASSIGN(base, lzma2_claim_kb(props));
            break;
        }
        case Method::Lzma: {
            AW_TRY_ASSIGN(base, lzma_claim_kb(props));
            break;
        }
        default: return err(unsupported_accounting());
    }
    return base + kCoderOverheadKb;
}

Result<void, Error> validate_decoder_memory(const Block& block) {
    std::uint64_t sum = 0;
    for (const Coder& c : block.coders) {
        AW_TRY_ASSIGN(std::uint64_t kb, memory_usage_kb(c));
        if (sum > std::numeric_limits<std::uint64_t>::max() - kb) return err(Error::other("Quillnote decoder memory overflow"));
        sum += kb;
    }
    if (sum > kDecoderMemoryLimitKb) return err(Error::max_mem_limited(kDecoderMemoryLimitKb, sum));
    return {};
}

Result<std::unique_ptr<Decoder>, Error> add_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                    const Coder& coder, std::span<const std::uint8_t> password,
                                                    std::uint64_t mem_limit_kb,
                                                    std::shared_ptr<WipedBlock> flat_output) {
    const auto id = coder.encoder_method_id();
    const CoderMethod* m = find_method(id);
    if (!m) return err(Error::unsupported_method(id_text(id)));
    const auto props = std::span<const std::uint8_t>(coder.properties);
    switch (m->kind) {
        case Method::Copy: return make_copy_decoder(std::move(input), unpack_size);
        case Method::Lzma: {
            AW_TRY_ASSIGN(std::uint64_t kb, lzma_claim_kb(props));
            if (kb > mem_limit_kb) return err(Error::max_mem_limited(mem_limit_kb, kb));
            if (flat_output)
                return make_flat_lzma_decoder(std::move(input), unpack_size, props[0], load_u32le(props.data() + 1),
                                              !password.empty(), std::move(flat_output));
            return make_lzma_decoder(std::move(input), unpack_size, props[0], load_u32le(props.data() + 1),
                                     !password.empty());
        }
        case Method::Lzma2: {
            AW_TRY_ASSIGN(std::uint64_t kb, lzma2_claim_kb(props));
            if (kb > mem_limit_kb) return err(Error::max_mem_limited(mem_limit_kb, kb));
            AW_TRY_ASSIGN(std::uint32_t dict, lzma2_dictionary(props));
            if (flat_output) return make_flat_lzma2_decoder(std::move(input), unpack_size, dict, std::move(flat_output));
            return make_lzma2_decoder(std::move(input), unpack_size, dict);
        }
        case Method::BcjX86: return make_bcj_decoder(std::move(input), LZMA_FILTER_X86);
        case Method::BcjPpc: return make_bcj_decoder(std::move(input), LZMA_FILTER_POWERPC);
        case Method::BcjIa64: return make_bcj_decoder(std::move(input), LZMA_FILTER_IA64);
        case Method::BcjArm: return make_bcj_decoder(std::move(input), LZMA_FILTER_ARM);
        case Method::BcjArmThumb: return make_bcj_decoder(std::move(input), LZMA_FILTER_ARMTHUMB);
        case Method::BcjArm64: return make_bcj_decoder(std::move(input), LZMA_FILTER_ARM64);
        case Method::BcjSparc: return make_bcj_decoder(std::move(input), LZMA_FILTER_SPARC);
        case Method::BcjRiscv: return make_riscv_decoder(std::move(input));
        case Method::Delta: {
            const std::size_t distance = props.empty() ? 1 : std::size_t{props[0]} + 1;
            return make_delta_decoder(std::move(input), distance);
        }
        case Method::Aes: {
            if (password.empty()) return err(Error::of(Error::Kind::PasswordRequired));
            AW_TRY_ASSIGN(auto aes, Aes256Sha256Decoder::create(std::move(input), props, password));
            return std::unique_ptr<Decoder>(std::move(aes));
        }
        default: return err(Error::unsupported_method(std::string(m->name)));
    }
}

Result<std::unique_ptr<Reader>, Error> metered_decoder(std::unique_ptr<Decoder> decoder, const Archive& archive,
                                                       ConsumptionRecords& records) {
    const std::shared_ptr<DecodedWork>& meter = archive.work_meter;
    if (!meter) return err(missing_meter());
    const DecoderForm form = decoder->form();
    if (form == DecoderForm::Copy || form == DecoderForm::Lzma || form == DecoderForm::Lzma2) {
        if (meter->metered_decoders >= kMaxMeteredDecoders) {
            meter->tripped = true;
            return err(Error::other("Quillnote decoder telemetry capacity exceeded"));
        }
        ++meter->metered_decoders;
        records.add(form, decoder->consumption());
    }
    return std::unique_ptr<Reader>(std::make_unique<WorkReader>(std::move(decoder), meter));
}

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
