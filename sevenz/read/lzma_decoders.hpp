// The metered decoders of a 7z block: COPY, LZMA and LZMA2 (over liblzma's raw decoders), each keeping
// an exact record of the bytes it consumed and produced (`CodecConsumption`).
//
// Contract (all decoders): a read of 0 bytes returns 0; an Interrupted error of the input never fails
// a decoder; any other error fails it for good, and a failed decoder refuses every later read with
// "<codec> decoder already failed" (kind Other). Each decoder yields exactly its declared size:
// - COPY: input ending early -> UnexpectedEof "COPY decoded length mismatch".
// - LZMA: output ending early -> UnexpectedEof "LZMA decoded length mismatch"; corrupt data -> the
//   liblzma error (see `lzma_io_error`). The record gets its input count, the bytes the decompressor
//   really used, once the declared size is reached.
// - LZMA2: "LZMA2 decoded length mismatch" (stream ends short), "LZMA2 extra decoded output" (more
//   data than declared), "LZMA2 unfinished or extra decoded output" (declared size reached but the
//   stream does not end there), UnexpectedEof "LZMA2 decoder made no progress" (truncated input).
//   The record follows the decompressor's running totals after every step.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <lzma.h>

#include "common/io.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/lzma_properties.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// Input buffer of the LZMA2 push decoder, and the read-ahead of the LZMA decoder.
inline constexpr std::size_t kLzmaInputBuffer = 65536;

// liblzma's status as an I/O error ("<codec> ..." texts).
IoError lzma_io_error(lzma_ret ret, std::string_view codec);

// liblzma's memory estimate, in KiB rounded up, for an LZMA decoder with this lc/lp/pb byte and
// dictionary size. Properties that liblzma refuses (lc + lp > 4, a byte above 224): an `Io` error.
Result<std::uint64_t, Error> lzma_memory_kb(std::uint8_t lclppb, std::uint32_t dict_size);

std::unique_ptr<Decoder> make_copy_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size);

// `has_password` decides whether a construction failure is `MaybeBadPassword` or `Io`.
Result<std::unique_ptr<Decoder>, Error> make_lzma_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                          std::uint8_t lclppb, std::uint32_t dict_size,
                                                          bool has_password);

Result<std::unique_ptr<Decoder>, Error> make_lzma2_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                           std::uint32_t dict_size);

// The same decoders writing a block's whole output into `output` (at least unpack_size + 1 bytes; the
// byte past the declared size takes an overlong LZMA2 stream's extra byte), which is also their window:
// no dictionary of their own. A read into `output` at the decoder's position decodes in place; a read
// into any other buffer decodes into `output` and copies. Records, error texts and every rule above are
// the same, except that the input count may include up to 48 read-ahead bytes of an LZMA stream.
Result<std::unique_ptr<Decoder>, Error> make_flat_lzma_decoder(std::unique_ptr<Reader> input,
                                                               std::uint64_t unpack_size, std::uint8_t lclppb,
                                                               std::uint32_t dict_size, bool has_password,
                                                               std::shared_ptr<WipedBlock> output);
Result<std::unique_ptr<Decoder>, Error> make_flat_lzma2_decoder(std::unique_ptr<Reader> input,
                                                                std::uint64_t unpack_size, std::uint32_t dict_size,
                                                                std::shared_ptr<WipedBlock> output);

}  // namespace aw::sevenz
