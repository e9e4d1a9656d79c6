// The non-compressing coders of a 7z block: the branch converters (BCJ) and DELTA.
//
// Contract: each is a reader over the previous coder's output that yields exactly as many bytes as it
// reads. A read of 0 bytes returns 0. Errors of the input are passed on unchanged; a failure of the
// liblzma filter is an I/O error ("BCJ filter ..."). Filters never fail on the data itself.
#pragma once

#include <cstdint>
#include <memory>

#include <lzma.h>

#include "common/io.hpp"
#include "common/result.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// Input taken per read by the filter readers; also the largest LZMA2 uncompressed chunk.
inline constexpr std::size_t kFilterChunk = 65536;
// DELTA distances run from 1 to 256, the size of its history ring.
inline constexpr std::size_t kDeltaHistory = 256;

// liblzma's raw branch-converter decoder (`filter_id` one of LZMA_FILTER_X86, _POWERPC, _IA64, _ARM,
// _ARMTHUMB, _ARM64, _SPARC), start offset 0.
Result<std::unique_ptr<Decoder>, Error> make_bcj_decoder(std::unique_ptr<Reader> input, lzma_vli filter_id);

// The RISC-V branch converter (riscv.hpp), start offset 0.
std::unique_ptr<Decoder> make_riscv_decoder(std::unique_ptr<Reader> input);

// DELTA with `distance` in 1..kDeltaHistory.
std::unique_ptr<Decoder> make_delta_decoder(std::unique_ptr<Reader> input, std::size_t distance);

}  // namespace aw::sevenz
