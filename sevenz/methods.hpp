// The 7z method table: every coder method the container knows, by id, with the name used in error
// texts. Both sides use it: the reader to build decoders (and to refuse what it does not decode), the
// writer to describe its coders.
//
// - `method::X`: the id bytes of method X, as the header stores them.
// - `methods::X`: the table entry of method X (kind, name, id); `methods::kAll` is the whole table.
// - `find_method(id)`: the entry with exactly these id bytes, or nullptr for an unknown id.
// - `is_branch_filter(kind)`: the filters that only rewrite bytes in place (the BCJ family and DELTA);
//   BCJ2, which has four inputs, is not one of them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace aw::sevenz {

namespace method {
inline constexpr std::uint8_t COPY[] = {0x00};
inline constexpr std::uint8_t LZMA[] = {0x03, 0x01, 0x01};
inline constexpr std::uint8_t LZMA2[] = {0x21};
inline constexpr std::uint8_t PPMD[] = {0x03, 0x04, 0x01};
inline constexpr std::uint8_t BZIP2[] = {0x04, 0x02, 0x02};
inline constexpr std::uint8_t ZSTD[] = {0x04, 0xF7, 0x11, 0x01};
inline constexpr std::uint8_t BROTLI[] = {0x04, 0xF7, 0x11, 0x02};
inline constexpr std::uint8_t LZ4[] = {0x04, 0xF7, 0x11, 0x04};
inline constexpr std::uint8_t LZS[] = {0x04, 0xF7, 0x11, 0x05};
inline constexpr std::uint8_t LIZARD[] = {0x04, 0xF7, 0x11, 0x06};
inline constexpr std::uint8_t DEFLATE[] = {0x04, 0x01, 0x08};
inline constexpr std::uint8_t DEFLATE64[] = {0x04, 0x01, 0x09};
inline constexpr std::uint8_t AES256_SHA256[] = {0x06, 0xF1, 0x07, 0x01};
inline constexpr std::uint8_t BCJ_X86[] = {0x03, 0x03, 0x01, 0x03};
inline constexpr std::uint8_t BCJ_PPC[] = {0x03, 0x03, 0x02, 0x05};
inline constexpr std::uint8_t BCJ_IA64[] = {0x03, 0x03, 0x04, 0x01};
inline constexpr std::uint8_t BCJ_ARM[] = {0x03, 0x03, 0x05, 0x01};
inline constexpr std::uint8_t BCJ_ARM64[] = {0x0A};
inline constexpr std::uint8_t BCJ_ARM_THUMB[] = {0x03, 0x03, 0x07, 0x01};
inline constexpr std::uint8_t BCJ_SPARC[] = {0x03, 0x03, 0x08, 0x05};
inline constexpr std::uint8_t BCJ_RISCV[] = {0x0B};
inline constexpr std::uint8_t DELTA[] = {0x03};
inline constexpr std::uint8_t BCJ2[] = {0x03, 0x03, 0x01, 0x1B};
}  // namespace method

enum class Method {
    Copy, Lzma, Lzma2, Ppmd, Bzip2, Zstd, Brotli, Lz4, Lzs, Lizard, Deflate, Deflate64, Aes,
    BcjX86, BcjPpc, BcjIa64, BcjArm, BcjArm64, BcjArmThumb, BcjSparc, BcjRiscv, Delta, Bcj2,
};

struct CoderMethod {
    Method kind;
    std::string_view name;
    std::span<const std::uint8_t> id;
};

namespace methods {
inline constexpr CoderMethod COPY{Method::Copy, "COPY", method::COPY};
inline constexpr CoderMethod LZMA{Method::Lzma, "LZMA", method::LZMA};
inline constexpr CoderMethod LZMA2{Method::Lzma2, "LZMA2", method::LZMA2};
inline constexpr CoderMethod PPMD{Method::Ppmd, "PPMD", method::PPMD};
inline constexpr CoderMethod BZIP2{Method::Bzip2, "BZIP2", method::BZIP2};
inline constexpr CoderMethod ZSTD{Method::Zstd, "ZSTD", method::ZSTD};
inline constexpr CoderMethod BROTLI{Method::Brotli, "BROTLI", method::BROTLI};
inline constexpr CoderMethod LZ4{Method::Lz4, "LZ4", method::LZ4};
inline constexpr CoderMethod LZS{Method::Lzs, "LZS", method::LZS};
inline constexpr CoderMethod LIZARD{Method::Lizard, "LIZARD", method::LIZARD};
inline constexpr CoderMethod DEFLATE{Method::Deflate, "DEFLATE", method::DEFLATE};
inline constexpr CoderMethod DEFLATE64{Method::Deflate64, "DEFLATE64", method::DEFLATE64};
inline constexpr CoderMethod AES256_SHA256{Method::Aes, "AES256_SHA256", method::AES256_SHA256};
inline constexpr CoderMethod BCJ_X86{Method::BcjX86, "BCJ_X86", method::BCJ_X86};
inline constexpr CoderMethod BCJ_PPC{Method::BcjPpc, "BCJ_PPC", method::BCJ_PPC};
inline constexpr CoderMethod BCJ_IA64{Method::BcjIa64, "BCJ_IA64", method::BCJ_IA64};
inline constexpr CoderMethod BCJ_ARM{Method::BcjArm, "BCJ_ARM", method::BCJ_ARM};
inline constexpr CoderMethod BCJ_ARM64{Method::BcjArm64, "BCJ_ARM64", method::BCJ_ARM64};
inline constexpr CoderMethod BCJ_ARM_THUMB{Method::BcjArmThumb, "BCJ_ARM_THUMB", method::BCJ_ARM_THUMB};
inline constexpr CoderMethod BCJ_SPARC{Method::BcjSparc, "BCJ_SPARC", method::BCJ_SPARC};
inline constexpr CoderMethod BCJ_RISCV{Method::BcjRiscv, "BCJ_RISCV", method::BCJ_RISCV};
inline constexpr CoderMethod DELTA{Method::Delta, "DELTA", method::DELTA};
inline constexpr CoderMethod BCJ2{Method::Bcj2, "BCJ2", method::BCJ2};

inline constexpr std::array<CoderMethod, 23> kAll = {
    COPY,    LZMA,     LZMA2,   PPMD,          BZIP2,         ZSTD,     BROTLI,      LZ4,
    LZS,     LIZARD,   DEFLATE, DEFLATE64,     AES256_SHA256, BCJ_X86,  BCJ_PPC,     BCJ_IA64,
    BCJ_ARM, BCJ_ARM64, BCJ_ARM_THUMB, BCJ_SPARC, BCJ_RISCV,   DELTA,   BCJ2,
};
}  // namespace methods

// True when the id bytes are exactly m.
bool method_is(std::span<const std::uint8_t> id, std::span<const std::uint8_t> m);
const CoderMethod* find_method(std::span<const std::uint8_t> id);
// True when both have the same id bytes.
bool same_method(const CoderMethod& a, const CoderMethod& b);
bool is_branch_filter(Method kind);

}  // namespace aw::sevenz
