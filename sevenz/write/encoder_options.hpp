// What a 7z writer needs to know about one coder of its chain: the method (name and id bytes), its
// options, and the property bytes the header records for it.
//
// Contract:
// - `EncoderConfiguration`: a method and at most one kind of options, chosen by the factory used:
//   `of(method)` (no options), `lzma(LzmaOptions)`, `lzma2(Lzma2Options)`, `delta(DeltaOptions)`,
//   `aes(AesEncoderOptions)`. Copies of a configuration share its options, so a copied AES
//   configuration encrypts with the same password, salt, IV and cycles power.
// - `get_options_as_properties(configuration)`: the coder property bytes, never failing:
//     COPY, the branch converters, every method without an encoder here   -> none
//     LZMA   -> 5 bytes: (pb * 5 + lp) * 9 + lc, dictionary size u32 LE  (no options: preset 6,
//               5D 00 00 80 00)
//     LZMA2  -> 1 byte: (d >> (30 - z)) - 2z + 36, d the dictionary size, z its leading zero bits as
//               a 32-bit value (no options: preset 6, 0x16). Sizes that are not 2^n or 3 * 2^n are
//               rounded down by this rule.
//     DELTA  -> 1 byte: distance - 1 (no options: distance 1, 0x00)
//     AES256_SHA256 -> the 34 bytes of AesEncoderOptions::properties (no options: none)
//   The property bytes are computed from the options as given; `add_encoder` (encoder.hpp) is where
//   dictionary sizes are checked.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <lzma.h>

#include "sevenz/methods.hpp"
#include "sevenz/write/aes_encoder.hpp"

namespace aw::sevenz {


// liblzma's preset that a configuration without options stands for.
inline constexpr std::uint32_t kDefaultLzmaPreset = 6;

// LZMA encoder settings (liblzma's option record: dictionary size, lc, lp, pb, match finder, ...).
struct LzmaOptions {
    lzma_options_lzma lzma{};
    // liblzma preset 0..9 (optionally | LZMA_PRESET_EXTREME); std::nullopt for an unknown preset.
    static std::optional<LzmaOptions> from_preset(std::uint32_t preset);
    static LzmaOptions default_preset() { return *from_preset(kDefaultLzmaPreset); }
};

// LZMA2 encoder settings. The worker starts no threads of its own, so LZMA2 always encodes on the
// calling thread.
struct Lzma2Options {
    lzma_options_lzma lzma{};
    static std::optional<Lzma2Options> from_preset(std::uint32_t preset);
    static Lzma2Options default_preset() { return *from_preset(kDefaultLzmaPreset); }
};

// DELTA distances run from 1 to 256 (one property byte holds distance - 1).
inline constexpr std::uint32_t kMinDeltaDistance = 1;
inline constexpr std::uint32_t kMaxDeltaDistance = 256;

class DeltaOptions {
public:
    // std::nullopt outside kMinDeltaDistance..kMaxDeltaDistance.
    static std::optional<DeltaOptions> create(std::uint32_t distance) {
        if (distance < kMinDeltaDistance || distance > kMaxDeltaDistance) return std::nullopt;
        return DeltaOptions(distance);
    }
    std::uint32_t distance() const { return distance_; }

private:
    explicit DeltaOptions(std::uint32_t d) : distance_(d) {}
    std::uint32_t distance_ = kMinDeltaDistance;
};

class EncoderConfiguration {
public:
    using Options = std::variant<std::monostate, LzmaOptions, Lzma2Options, DeltaOptions,
                                 std::shared_ptr<const AesEncoderOptions>>;

    static EncoderConfiguration of(const CoderMethod& method) { return EncoderConfiguration(method, {}); }
    static EncoderConfiguration lzma(const LzmaOptions& o) { return EncoderConfiguration(methods::LZMA, o); }
    static EncoderConfiguration lzma2(const Lzma2Options& o) { return EncoderConfiguration(methods::LZMA2, o); }
    static EncoderConfiguration delta(const DeltaOptions& o) { return EncoderConfiguration(methods::DELTA, o); }
    static EncoderConfiguration aes(AesEncoderOptions o) {
        return EncoderConfiguration(methods::AES256_SHA256,
                                    std::make_shared<const AesEncoderOptions>(std::move(o)));
    }

    const CoderMethod& method() const { return method_; }
    const Options& options() const { return options_; }
    const LzmaOptions* lzma_options() const { return std::get_if<LzmaOptions>(&options_); }
    const Lzma2Options* lzma2_options() const { return std::get_if<Lzma2Options>(&options_); }
    const DeltaOptions* delta_options() const { return std::get_if<DeltaOptions>(&options_); }
    const AesEncoderOptions* aes_options() const {
        auto p = std::get_if<std::shared_ptr<const AesEncoderOptions>>(&options_);
        return p ? p->get() : nullptr;
    }

private:
    EncoderConfiguration(const CoderMethod& m, Options o) : method_(m), options_(std::move(o)) {}
    CoderMethod method_;
    Options options_;
};

// The coder property bytes the header records for this configuration (see the table above).
std::vector<std::uint8_t> get_options_as_properties(const EncoderConfiguration& configuration);

// The LZMA2 dictionary-size byte for a dictionary of `dict_size` bytes.
std::uint8_t lzma2_dictionary_byte(std::uint32_t dict_size);

}  // namespace aw::sevenz
