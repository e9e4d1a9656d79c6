// Metered block decoding: turning one coder into a decoder, the decoder-memory budget, and the
// decoded-work meter that every decoder of an archive reports to.
//
// Contract (implemented in decoder.cpp and its helpers):
// - `add_decoder(input, unpack_size, coder, password, mem_limit_kb, threads)` builds the decoder for one
//   coder reading `input`; errors: UnsupportedCompressionMethod, PasswordRequired, MaxMemLimited,
//   Other("LZMA properties too short") and the other construction texts.
// - `memory_usage_kb(coder)` / `validate_decoder_memory(block)`: the memory claim of a coder and the
//   block budget of 98,304 KiB.
// - `metered_decoder(decoder, archive)` registers COPY, LZMA and LZMA2 decoders' consumption records
//   on the archive's meter (at most 160,016 records) and wraps any decoder in a WorkReader that counts
//   its output against the archive's decoded-work quota.
// - `make_bcj2_work_reader` wraps the four-input BCJ2 decoder in a WorkReader (not registered).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// Decoder memory budget of one block, in KiB.
inline constexpr std::uint64_t kDecoderMemoryLimitKb = 98304;
// Records the meter keeps at most: 10,001 blocks of 16 coders.
inline constexpr std::size_t kMaxConsumptionRecords = 160016;
// Ceiling of the decoded-work quota a caller may set.
inline constexpr std::uint64_t kMaxDecodedWorkQuota = 536870912;

struct CodecConsumption {
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool finished = false;
};

// The decoded-work meter of one archive.
struct DecodedWork {
    explicit DecodedWork(std::uint64_t quota) : limit(quota) {}
    std::vector<std::shared_ptr<CodecConsumption>> lzma2;
    std::vector<std::shared_ptr<CodecConsumption>> copy;
    std::vector<std::shared_ptr<CodecConsumption>> lzma;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    bool tripped = false;
};

enum class DecoderForm { Copy, Lzma, Lzma2, Bcj, Delta, Aes };

// A decoder is a reader with a form and, for COPY / LZMA / LZMA2, a consumption record.
class Decoder : public Reader {
public:
    virtual DecoderForm form() const = 0;
    virtual std::shared_ptr<CodecConsumption> consumption() const { return nullptr; }
};

// Method ids.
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

bool method_is(std::span<const std::uint8_t> id, std::span<const std::uint8_t> m);

Result<std::uint64_t, Error> memory_usage_kb(const Coder& coder);
Result<void, Error> validate_decoder_memory(const Block& block);

// `flat_output`: for a coder whose output is a whole block kept there (at least unpack_size + 1 bytes),
// LZMA and LZMA2 decode into it and use it as their window (see make_flat_lzma_decoder); other methods
// ignore it.
Result<std::unique_ptr<Decoder>, Error> add_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                    const Coder& coder, std::span<const std::uint8_t> password,
                                                    std::uint64_t mem_limit_kb, std::uint32_t threads,
                                                    std::shared_ptr<WipedBlock> flat_output = nullptr);

Result<std::unique_ptr<Reader>, Error> metered_decoder(std::unique_ptr<Decoder> decoder, const Archive& archive);

// The BCJ2 decoder over its four inputs (main, call, jump, range-coded stream), producing at most
// `unpack_size` bytes, wrapped in a WorkReader on the archive's meter.
Result<std::unique_ptr<Reader>, Error> make_bcj2_work_reader(std::unique_ptr<Reader> main_stream,
                                                             std::unique_ptr<Reader> call_stream,
                                                             std::unique_ptr<Reader> jump_stream,
                                                             std::unique_ptr<Reader> rc_stream,
                                                             std::uint64_t unpack_size, const Archive& archive);

}  // namespace aw::sevenz
