// Metered block decoding: turning one coder into a decoder, the decoder-memory budget, and the
// decoded-work meter that every decoder of an archive reports to.
//
// Contract (implemented in decoder.cpp and its helpers):
// - `add_decoder(input, unpack_size, coder, password, mem_limit_kb)` builds the decoder for one
//   coder reading `input`; errors: UnsupportedCompressionMethod, PasswordRequired, MaxMemLimited,
//   Other("LZMA properties too short") and the other construction texts.
// - `memory_usage_kb(coder)` / `validate_decoder_memory(block)`: the memory claim of a coder and the
//   block budget of 98,304 KiB.
// - `metered_decoder(decoder, archive, records)` adds the consumption record of a COPY, LZMA or LZMA2
//   decoder to `records` (the block's own list), counts it on the archive's meter (at most 160,016 such
//   decoders per archive) and wraps any decoder in a WorkReader that counts its output against the
//   archive's decoded-work quota.
// - `make_bcj2_work_reader` wraps the four-input BCJ2 decoder in a WorkReader (not registered).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/error.hpp"
#include "sevenz/methods.hpp"

namespace aw::sevenz {

// Decoder memory budget of one block, in KiB.
inline constexpr std::uint64_t kDecoderMemoryLimitKb = 98304;
// COPY, LZMA and LZMA2 decoders one archive may build: 10,001 blocks (the packed header's included) of
// 16 coders.
inline constexpr std::size_t kMaxMeteredDecoders = 160016;
// Ceiling of the decoded-work quota a caller may set.
inline constexpr std::uint64_t kMaxDecodedWorkQuota = limits::kMaxWorkLimit;

// A decoder is a reader with a form and, for COPY / LZMA / LZMA2, a consumption record.
class Decoder : public Reader {
public:
    virtual DecoderForm form() const = 0;
    virtual std::shared_ptr<CodecConsumption> consumption() const { return nullptr; }
};


Result<std::uint64_t, Error> memory_usage_kb(const Coder& coder);
Result<void, Error> validate_decoder_memory(const Block& block);

// `flat_output`: for a coder whose output is a whole block kept there (at least unpack_size + 1 bytes),
// LZMA and LZMA2 decode into it and use it as their window (see make_flat_lzma_decoder); other methods
// ignore it.
Result<std::unique_ptr<Decoder>, Error> add_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                    const Coder& coder, std::span<const std::uint8_t> password,
                                                    std::uint64_t mem_limit_kb,
                                                    std::shared_ptr<WipedBlock> flat_output = nullptr);

Result<std::unique_ptr<Reader>, Error> metered_decoder(std::unique_ptr<Decoder> decoder, const Archive& archive,
                                                       ConsumptionRecords& records);

// The BCJ2 decoder over its four inputs (main, call, jump, range-coded stream), producing at most
// `unpack_size` bytes, wrapped in a WorkReader on the archive's meter.
Result<std::unique_ptr<Reader>, Error> make_bcj2_work_reader(std::unique_ptr<Reader> main_stream,
                                                             std::unique_ptr<Reader> call_stream,
                                                             std::unique_ptr<Reader> jump_stream,
                                                             std::unique_ptr<Reader> rc_stream,
                                                             std::uint64_t unpack_size, const Archive& archive);

}  // namespace aw::sevenz
