// Metered block decoding: turning one coder into a decoder through its row of the method table
// (methods.hpp), the decoder-memory budget, and the decoded-work meter that every decoder of an archive
// reports to.
//
// Contract (implemented in decoder.cpp and its helpers):
// - `add_decoder(input, unpack_size, coder, password, mem_limit_kb)` builds the decoder for one
//   coder reading `input`; errors: UnsupportedCompressionMethod, PasswordRequired, MaxMemLimited,
//   Other("LZMA properties too short") and the other construction texts.
// - `memory_usage_kb(coder)` / `validate_decoder_memory(block)`: the memory claim of a coder and the
//   block budget of 98,304 KiB.
// - `metered_decoder(decoder, archive, records)` adds the consumption record of a decoder that keeps one
//   (those of the primary codecs COPY, LZMA and LZMA2) to `records` (the block's own list), counts it on
//   the archive's meter (at most 160,016 such decoders per archive) and wraps any decoder in a WorkReader
//   that counts its output against the archive's decoded-work quota. Past the quota a read fails with
//   `work_budget_exceeded()` (error.hpp), and so does every metered read of the archive after it.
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
// Decoders of primary codecs (COPY, LZMA, LZMA2) one archive may build: 10,001 blocks (the packed
// header's included) of 16 coders.
inline constexpr std::size_t kMaxMeteredDecoders = 160016;
// The decoded-work quota a caller may set is at most limits::kMaxWorkLimit.

// A decoder is a reader with a form and, for a primary codec (COPY, LZMA, LZMA2), a consumption record.
class Decoder : public Reader {
public:
    virtual DecoderForm form() const = 0;
    virtual std::shared_ptr<CodecConsumption> consumption() const { return nullptr; }
};

// What a row of the method table is given to build the decoder of one coder (CoderMethod::build).
struct DecoderSetup {
    std::unique_ptr<Reader> input;
    std::uint64_t unpack_size = 0;
    std::span<const std::uint8_t> properties;
    std::span<const std::uint8_t> password;  // empty: none given
    std::uint64_t mem_limit_kb = 0;
    std::shared_ptr<WipedBlock> flat_output;  // see add_decoder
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

// add_decoder with the block budget (kDecoderMemoryLimitKb), then metered_decoder: how the reader builds
// every single-stream coder of a block or of a packed header.
Result<std::unique_ptr<Reader>, Error> build_metered_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                             const Coder& coder, std::span<const std::uint8_t> password,
                                                             const Archive& archive, ConsumptionRecords& records,
                                                             std::shared_ptr<WipedBlock> flat_output = nullptr);

// The BCJ2 decoder over its four inputs (main, call, jump, range-coded stream), producing at most
// `unpack_size` bytes, wrapped in a WorkReader on the archive's meter.
Result<std::unique_ptr<Reader>, Error> make_bcj2_work_reader(std::unique_ptr<Reader> main_stream,
                                                             std::unique_ptr<Reader> call_stream,
                                                             std::unique_ptr<Reader> jump_stream,
                                                             std::unique_ptr<Reader> rc_stream,
                                                             std::uint64_t unpack_size, const Archive& archive);

}  // namespace aw::sevenz
