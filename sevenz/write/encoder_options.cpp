#include "sevenz/write/encoder_options.hpp"

#include <algorithm>
#include <bit>

#include "common/bytes.hpp"
#include "sevenz/lzma_properties.hpp"

namespace aw::sevenz {

namespace {

// LZMA2's dictionary byte covers sizes from 4 KiB up; smaller ones are refused when an encoder is
// made, and are treated as 4 KiB here so the byte stays defined.
constexpr std::uint32_t kSmallestLzma2Dictionary = 4096;

}  // namespace

std::optional<LzmaOptions> LzmaOptions::from_preset(std::uint32_t preset) {
    LzmaOptions o;
    if (lzma_lzma_preset(&o.lzma, preset)) return std::nullopt;
    return o;
}

std::optional<Lzma2Options> Lzma2Options::from_preset(std::uint32_t preset) {
    Lzma2Options o;
    if (lzma_lzma_preset(&o.lzma, preset)) return std::nullopt;
    return o;
}

std::uint8_t lzma2_dictionary_byte(std::uint32_t dict_size) {
    const std::uint32_t d = std::max(dict_size, kSmallestLzma2Dictionary);
    const int z = std::countl_zero(d);
    // The two top bits of the size (a power of two, or three times one) and its exponent.
    const int byte = static_cast<int>(d >> (30 - z)) - 2 * z + 36;
    return static_cast<std::uint8_t>(byte);
}

std::vector<std::uint8_t> get_options_as_properties(const EncoderConfiguration& configuration) {
    const CoderMethod& m = configuration.method();
    if (same_method(m, methods::LZMA)) {
        const LzmaOptions o = configuration.lzma_options() ? *configuration.lzma_options() : LzmaOptions::default_preset();
        std::vector<std::uint8_t> p(kLzmaPropertiesSize);
        p[0] = join_lclppb(o.lzma.lc, o.lzma.lp, o.lzma.pb);
        store_u32le(p.data() + 1, o.lzma.dict_size);
        return p;
    }
    if (same_method(m, methods::LZMA2)) {
        const Lzma2Options o =
            configuration.lzma2_options() ? *configuration.lzma2_options() : Lzma2Options::default_preset();
        return {lzma2_dictionary_byte(o.lzma.dict_size)};
    }
    if (same_method(m, methods::DELTA)) {
        const std::uint32_t distance =
            configuration.delta_options() ? configuration.delta_options()->distance() : kMinDeltaDistance;
        return {static_cast<std::uint8_t>(distance - 1)};
    }
    if (same_method(m, methods::AES256_SHA256)) {
        const AesEncoderOptions* o = configuration.aes_options();
        if (!o) return {};
        const auto p = o->properties();
        return {p.begin(), p.end()};
    }
    return {};
}

}  // namespace aw::sevenz
