// The encoders of a 7z writer's coder chain.
//
// `add_encoder(target, configuration)` makes the encoder for one configuration on top of `target`
// (which it owns from then on):
//   COPY            passes bytes through
//   LZMA            raw LZMA, no stream header, no end marker (the archive records the size)
//   LZMA2           raw LZMA2, on the calling thread
//   DELTA           the delta filter (distance 1 without options)
//   BCJ_X86, BCJ_PPC, BCJ_IA64, BCJ_ARM, BCJ_ARM_THUMB, BCJ_SPARC, BCJ_ARM64
//                   liblzma's branch converter named by the method's row (methods.hpp), start offset 0;
//                   output length equals input length
//   AES256_SHA256   Aes256Sha256Encoder (aes_encoder.hpp)
// Refusals:
//   LZMA / LZMA2 dictionary outside kMinLzmaDictionary..kMaxLzmaDictionary
//       -> Io(InvalidInput "unsupported LZMA dictionary size: {size} (maximum 1073741823)", "")
//   liblzma refusing the options or failing to start   -> Io(liblzma's status as an I/O error, "")
//   AES256_SHA256 without options or with an empty password -> PasswordRequired
//   AES256_SHA256 key errors                            -> the errors of get_aes_key (aes_key.hpp)
//   BCJ_RISCV, BCJ2, PPMD, BZIP2, ZSTD, BROTLI, LZ4, LZS, LIZARD, DEFLATE, DEFLATE64
//       -> UnsupportedCompressionMethod(method name)
//   (The RISC-V converter exists here only in its decoding direction.)
//
// Every encoder is a Writer:
// - a write of n > 0 bytes encodes them and returns n, or the first error of the encoder or of the
//   target (the encoder is then unusable);
// - a write of 0 bytes finishes the encoder: its final bytes are written, and then the empty write is
//   passed on to the target, so one empty write at the top of a chain finishes every encoder below;
// - after finishing, writes return 0 and nothing reaches the target;
// - `flush()` flushes the target only; it never finishes and never changes the encoded bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/io.hpp"
#include "common/result.hpp"
#include "sevenz/write/encoder_options.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// Dictionary sizes the LZMA and LZMA2 encoders accept: liblzma's smallest, and just under 1 GiB. The
// presets use at most 64 MiB; the upper bound keeps a caller's options from asking the encoder for
// many gigabytes (it needs roughly ten times the dictionary).
inline constexpr std::uint32_t kMinLzmaDictionary = 4096;
inline constexpr std::uint32_t kMaxLzmaDictionary = 0x3FFFFFFF;

class Encoder : public Writer {};

// Io(InvalidInput "unsupported LZMA dictionary size: {size} (maximum {maximum})", "") outside the range.
Result<void, Error> validate_lzma_dictionary_size(std::uint32_t size);

// `input_bytes`, when given, is how many bytes the encoder will be written in all. An LZMA or LZMA2
// encoder then works with a dictionary no larger than the input needs (the smallest power of two that
// holds it): a dictionary at least as long as the input already reaches every byte, so the encoded bytes
// do not change, while the match finder's hash table, which liblzma sizes by the dictionary and clears
// whole, shrinks with it (16 MiB for the default 8 MiB dictionary). The property bytes still record the
// configured dictionary.
Result<std::unique_ptr<Encoder>, Error> add_encoder(std::unique_ptr<Writer> target,
                                                    const EncoderConfiguration& configuration,
                                                    std::optional<std::uint64_t> input_bytes = std::nullopt);

}  // namespace aw::sevenz
