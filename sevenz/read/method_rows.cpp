// The reading side of the method table's rows (sevenz/methods.hpp): for each method, how its decoder is
// built over the codec that implements it, and the memory its decoder claims. The coder interface and
// the metering these builders feed are decoder.hpp's.
#include <limits>
#include <string>

#include "common/bytes.hpp"
#include "sevenz/methods.hpp"
#include "sevenz/read/aes_decoder.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/read/filters.hpp"
#include "sevenz/read/lzma_decoders.hpp"

namespace aw::sevenz {

namespace {

// LZMA2 property byte: the dictionary is (2 | (p & 1)) << (p / 2 + 11) for p < 40; 40 means 4 GiB - 1;
// larger values up to 63 would describe dictionaries beyond 4 GiB, and the top two bits are unused.
constexpr std::uint8_t kLzma2MaxDictProperty = 40;
constexpr std::uint8_t kLzma2MaxPropertyBits = 63;
// The LZMA2 claim for p = 40, and the fixed part of the claim for smaller dictionaries.
constexpr std::uint64_t kLzma2MaxDictClaimKb = 4194407;
constexpr std::uint32_t kLzma2ClaimFixedKb = 104;

// The dictionary size an LZMA2 property byte describes.
Result<std::uint32_t, Error> lzma2_dictionary(std::span<const std::uint8_t> props) {
    if (props.empty()) return err(Error::of(Fault::Lzma2PropertiesTooShort));
    const std::uint8_t p = props[0];
    if (p > kLzma2MaxPropertyBits) return err(Error::of(Fault::Lzma2PropertyBits));
    if (p > kLzma2MaxDictProperty) return err(Error::of(Fault::DictionaryTooLarge));
    if (p == kLzma2MaxDictProperty) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>((2u | (p & 1u)) << (p / 2 + 11));
}

}  // namespace

// ---- The rows' reading side --------------------------------------------------------------------------

namespace claim {

Result<std::uint64_t, Error> none(std::span<const std::uint8_t>) { return std::uint64_t{0}; }

Result<std::uint64_t, Error> lzma(std::span<const std::uint8_t> props) {
    if (props.size() < kLzmaPropertiesSize) return err(Error::of(Fault::LzmaPropertiesTooShort));
    return lzma_memory_kb(props[0], load_u32le(props.data() + 1));
}

Result<std::uint64_t, Error> lzma2(std::span<const std::uint8_t> props) {
    AW_TRY_ASSIGN(std::uint32_t dict, lzma2_dictionary(props));
    if (props[0] == kLzma2MaxDictProperty) return kLzma2MaxDictClaimKb;
    return std::uint64_t{((dict + 15u) >> 10) + kLzma2ClaimFixedKb};
}

}  // namespace claim

namespace decode {

Result<std::unique_ptr<Decoder>, Error> copy(const CoderMethod&, DecoderSetup& s) {
    return make_copy_decoder(std::move(s.input), s.unpack_size);
}

Result<std::unique_ptr<Decoder>, Error> lzma(const CoderMethod&, DecoderSetup& s) {
    AW_TRY_ASSIGN(std::uint64_t kb, claim::lzma(s.properties));
    if (kb > s.mem_limit_kb) return err(Error::max_mem_limited(s.mem_limit_kb, kb));
    const std::uint8_t lclppb = s.properties[0];
    const std::uint32_t dict = load_u32le(s.properties.data() + 1);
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

Result<std::unique_ptr<Decoder>, Error> bcj(const CoderMethod& m, DecoderSetup& s) {
    return make_bcj_decoder(std::move(s.input), m.lzma_filter);
}

Result<std::unique_ptr<Decoder>, Error> riscv(const CoderMethod&, DecoderSetup& s) {
    return make_riscv_decoder(std::move(s.input));
}

Result<std::unique_ptr<Decoder>, Error> delta(const CoderMethod&, DecoderSetup& s) {
    // The property byte is the distance less one; without it the distance is 1.
    const std::size_t distance = s.properties.empty() ? 1 : std::size_t{s.properties[0]} + 1;
    return make_delta_decoder(std::move(s.input), distance);
}

Result<std::unique_ptr<Decoder>, Error> aes(const CoderMethod&, DecoderSetup& s) {
    if (s.password.empty()) return err(Error::of(Error::Kind::PasswordRequired));
    AW_TRY_ASSIGN(auto aes, Aes256Sha256Decoder::create(std::move(s.input), s.properties, s.password));
    return std::unique_ptr<Decoder>(std::move(aes));
}

}  // namespace decode

}  // namespace aw::sevenz
