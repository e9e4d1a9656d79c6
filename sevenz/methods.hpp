// The 7z method table: one row per coder method the container knows, and every fact about the method in
// its row: the name error texts give it, the id bytes the header stores, how a block that holds it can be
// metered, its reading side (how its decoder is built, how much memory that decoder claims, whether it
// decodes into a block's output) and the branch converter liblzma runs for it. Both sides of the
// container use the rows: the reader to build and account for decoders and to refuse what it does not
// decode (read/decoder.hpp), the writer to describe its coders and build their encoders (write/).
//
// - `methods::X`: the row of method X; `methods::kAll` lists every row.
// - `find_method(id)`: the row with exactly these id bytes, or nullptr for an unknown id.
// - `method_is(id, row)`, `same_method(a, b)`: comparisons by id bytes; `method_id_text(id)` names an id.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <lzma.h>

#include "common/result.hpp"
#include "sevenz/consumption.hpp"
#include "sevenz/error.hpp"
#include "sevenz/format.hpp"

namespace aw::sevenz {

class Decoder;        // read/decoder.hpp
struct DecoderSetup;  // read/decoder.hpp

// How the ratio rule can meter a block whose coder chain holds the method: only a chain of an optional
// encryption, then one primary codec, then branch filters has one decoder whose own record of what it
// took and gave measures the block (see `metered_chain`, read/block.hpp).
enum class MeterRole : std::uint8_t {
    Primary,       // its decoder keeps that record (a consumption record of the row's form)
    BranchFilter,  // rewrites bytes in place, as many out as in
    Encryption,    // may come first, on the packed side of the primary
    None,          // a block that holds it cannot be metered
};

// Id bytes as a row holds them.
struct MethodId {
    std::array<std::uint8_t, kMaxMethodIdSize> bytes{};
    std::size_t size = 0;
    constexpr MethodId(std::initializer_list<std::uint8_t> id) : size(id.size()) {
        std::copy(id.begin(), id.end(), bytes.begin());
    }
};

struct CoderMethod {
    // Builds the decoder of one coder of this method (the coder's input, properties, ... in `setup`).
    using BuildDecoder = Result<std::unique_ptr<Decoder>, Error> (*)(const CoderMethod& method, DecoderSetup& setup);
    // The memory, in KiB, that a decoder of this method claims for these coder properties (before the
    // overhead every coder adds), or the error that the properties are.
    using MemoryClaim = Result<std::uint64_t, Error> (*)(std::span<const std::uint8_t> properties);

    std::string_view name;
    MethodId id_bytes;
    MeterRole meter = MeterRole::None;
    // The form of the decoder `build` makes (for a primary codec, also its consumption record's).
    DecoderForm form = DecoderForm::Copy;
    // nullptr: no decoder for a coder of one input and one output (UnsupportedCompressionMethod(name)).
    BuildDecoder build = nullptr;
    // nullptr: no memory figure, and a block that holds the method is refused before anything is built.
    MemoryClaim memory_kb = nullptr;
    // Its decoder can write a whole block's output into one buffer that is also its window
    // (DecoderSetup::flat_output); the others ignore such a buffer.
    bool flat = false;
    // The branch converter liblzma runs for the method, decoding and encoding (the BCJ rows but
    // BCJ_RISCV, which liblzma 5.4 does not have).
    lzma_vli lzma_filter = LZMA_VLI_UNKNOWN;

    constexpr std::span<const std::uint8_t> id() const { return {id_bytes.bytes.data(), id_bytes.size}; }
};

// How the texts of liblzma's errors name the branch-converter stage it runs for a row's `lzma_filter`,
// in either direction.
inline constexpr std::string_view kBranchConverterName = "BCJ filter";

// The reading side of the rows, defined in read/method_rows.cpp: building a decoder,
// and the memory it claims.
namespace decode {
Result<std::unique_ptr<Decoder>, Error> copy(const CoderMethod& method, DecoderSetup& setup);
Result<std::unique_ptr<Decoder>, Error> lzma(const CoderMethod& method, DecoderSetup& setup);
Result<std::unique_ptr<Decoder>, Error> lzma2(const CoderMethod& method, DecoderSetup& setup);
// liblzma's branch converter named by the row's `lzma_filter`.
Result<std::unique_ptr<Decoder>, Error> bcj(const CoderMethod& method, DecoderSetup& setup);
Result<std::unique_ptr<Decoder>, Error> riscv(const CoderMethod& method, DecoderSetup& setup);
Result<std::unique_ptr<Decoder>, Error> delta(const CoderMethod& method, DecoderSetup& setup);
Result<std::unique_ptr<Decoder>, Error> aes(const CoderMethod& method, DecoderSetup& setup);
}  // namespace decode
namespace claim {
// Nothing beside the overhead every coder claims.
Result<std::uint64_t, Error> none(std::span<const std::uint8_t> properties);
// liblzma's estimate for the LZMA properties (the lc/lp/pb byte and the dictionary size).
Result<std::uint64_t, Error> lzma(std::span<const std::uint8_t> properties);
// The dictionary the LZMA2 property byte describes, and a fixed part.
Result<std::uint64_t, Error> lzma2(std::span<const std::uint8_t> properties);
}  // namespace claim

namespace methods {
// The meter and form columns without their enum names.
using enum MeterRole;
using enum DecoderForm;

// clang-format off
//                                         name             id bytes                  meter         form   decoder        memory claim  flat   liblzma filter
inline constexpr CoderMethod COPY{         "COPY",          {0x00},                   Primary,      Copy,  decode::copy,  claim::none};
inline constexpr CoderMethod LZMA{         "LZMA",          {0x03, 0x01, 0x01},       Primary,      Lzma,  decode::lzma,  claim::lzma,  true};
inline constexpr CoderMethod LZMA2{        "LZMA2",         {0x21},                   Primary,      Lzma2, decode::lzma2, claim::lzma2, true};
inline constexpr CoderMethod PPMD{         "PPMD",          {0x03, 0x04, 0x01}};
inline constexpr CoderMethod BZIP2{        "BZIP2",         {0x04, 0x02, 0x02}};
inline constexpr CoderMethod ZSTD{         "ZSTD",          {0x04, 0xF7, 0x11, 0x01}};
inline constexpr CoderMethod BROTLI{       "BROTLI",        {0x04, 0xF7, 0x11, 0x02}};
inline constexpr CoderMethod LZ4{          "LZ4",           {0x04, 0xF7, 0x11, 0x04}};
inline constexpr CoderMethod LZS{          "LZS",           {0x04, 0xF7, 0x11, 0x05}};
inline constexpr CoderMethod LIZARD{       "LIZARD",        {0x04, 0xF7, 0x11, 0x06}};
inline constexpr CoderMethod DEFLATE{      "DEFLATE",       {0x04, 0x01, 0x08}};
inline constexpr CoderMethod DEFLATE64{    "DEFLATE64",     {0x04, 0x01, 0x09}};
inline constexpr CoderMethod AES256_SHA256{"AES256_SHA256", {0x06, 0xF1, 0x07, 0x01}, Encryption,   Aes,   decode::aes,   claim::none};
inline constexpr CoderMethod BCJ_X86{      "BCJ_X86",       {0x03, 0x03, 0x01, 0x03}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_X86};
inline constexpr CoderMethod BCJ_PPC{      "BCJ_PPC",       {0x03, 0x03, 0x02, 0x05}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_POWERPC};
inline constexpr CoderMethod BCJ_IA64{     "BCJ_IA64",      {0x03, 0x03, 0x04, 0x01}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_IA64};
inline constexpr CoderMethod BCJ_ARM{      "BCJ_ARM",       {0x03, 0x03, 0x05, 0x01}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_ARM};
inline constexpr CoderMethod BCJ_ARM64{    "BCJ_ARM64",     {0x0A},                   BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_ARM64};
inline constexpr CoderMethod BCJ_ARM_THUMB{"BCJ_ARM_THUMB", {0x03, 0x03, 0x07, 0x01}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_ARMTHUMB};
inline constexpr CoderMethod BCJ_SPARC{    "BCJ_SPARC",     {0x03, 0x03, 0x08, 0x05}, BranchFilter, Bcj,   decode::bcj,   claim::none,  false, LZMA_FILTER_SPARC};
inline constexpr CoderMethod BCJ_RISCV{    "BCJ_RISCV",     {0x0B},                   BranchFilter, Bcj,   decode::riscv, claim::none};
inline constexpr CoderMethod DELTA{        "DELTA",         {0x03},                   BranchFilter, Delta, decode::delta, claim::none};
// Four inputs: decoded by the block's coder graph (read/block.hpp), never as a chain link.
inline constexpr CoderMethod BCJ2{         "BCJ2",          {0x03, 0x03, 0x01, 0x1B}, None,         Bcj,   nullptr,       claim::none};
// clang-format on

inline constexpr std::array kAll = {
    &COPY, &LZMA, &LZMA2, &PPMD, &BZIP2, &ZSTD, &BROTLI, &LZ4, &LZS, &LIZARD, &DEFLATE, &DEFLATE64,
    &AES256_SHA256, &BCJ_X86, &BCJ_PPC, &BCJ_IA64, &BCJ_ARM, &BCJ_ARM64, &BCJ_ARM_THUMB, &BCJ_SPARC,
    &BCJ_RISCV, &DELTA, &BCJ2,
};
}  // namespace methods

// True when the id bytes are exactly the method's.
bool method_is(std::span<const std::uint8_t> id, const CoderMethod& method);
const CoderMethod* find_method(std::span<const std::uint8_t> id);
// True when both have the same id bytes.
bool same_method(const CoderMethod& a, const CoderMethod& b);
// Id bytes as errors name a method the table does not know: "[3, 3, 1, 27]".
std::string method_id_text(std::span<const std::uint8_t> id);

}  // namespace aw::sevenz
