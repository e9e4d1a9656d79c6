// The RISC-V branch-converter filter of 7z archives (method id 0B), decoding direction.
//
// The encoder rewrote the targets of JAL (with rd = x1 or x5) and of AUIPC + second-instruction pairs
// from pc-relative to absolute, in a layout that compresses better; it also rewrote byte patterns that
// only look like its own special form, so that the filter is a bijection on arbitrary bytes. This
// module undoes both. It accepts any bytes; it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace aw::sevenz {

// Bytes an instruction pair needs in view before it can be converted.
inline constexpr std::size_t kRiscvLookahead = 8;

// Converts `buf` in place; `pos` is the stream offset of buf[0] (modulo 2^32). Returns how many leading
// bytes are final. The rest (fewer than kRiscvLookahead + 6 bytes) must be presented again, followed
// by more data, or passed on unchanged at the end of the stream.
std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos);

}  // namespace aw::sevenz
