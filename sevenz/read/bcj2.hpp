// The BCJ2 decoder of 7z archives: the four-input x86 branch converter (method id 03 03 01 1B).
//
// Inputs: the main stream (every byte that is not a converted branch target), the call stream (the
// absolute targets of converted E8 calls, 4 bytes big-endian each), the jump stream (the same for E9
// jumps and 0F 8x conditional jumps) and the range-coded stream (one adaptive bit per E8 / E9 / 0F 8x
// opcode: was its target converted?).
//
// Contract: yields exactly `unpack_size` bytes, then 0. Accepts any input bytes. Fails, for good, with
// an I/O error when an input runs out early: UnexpectedEof "BCJ2 main stream truncated", "BCJ2 call
// stream truncated", "BCJ2 jump stream truncated", "BCJ2 range coder stream truncated". Errors of the
// inputs are passed on (Interrupted ones without failing the decoder); after any other error every
// read fails with "BCJ2 decoder already failed".
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/io.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "common/sticky.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

class Bcj2Decoder final : public Reader {
public:
    // Read-ahead per input.
    static constexpr std::size_t kInputBuffer = 16384;

    Bcj2Decoder(std::unique_ptr<Reader> main_stream, std::unique_ptr<Reader> call_stream,
                std::unique_ptr<Reader> jump_stream, std::unique_ptr<Reader> rc_stream, std::uint64_t unpack_size);
    // The read-ahead of every input is wiped on release (SecureBytes); so are the last output byte and a
    // pending branch target.
    ~Bcj2Decoder() override;
    Bcj2Decoder(const Bcj2Decoder&) = delete;
    Bcj2Decoder& operator=(const Bcj2Decoder&) = delete;

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    struct Input {
        std::unique_ptr<Reader> reader;
        SecureBytes buf;
        std::size_t pos = 0;
        std::size_t len = 0;
        Fault truncated;  // its error when it ends early
    };
    // One read into a non-empty buffer of a decoder that has not failed.
    Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf);
    // One byte of an input; false at its end. `retry`: an interrupted read is retried (read_retry)
    // rather than passed on.
    Result<bool, IoError> next_byte(Input& in, std::uint8_t& out, bool retry);
    // One byte that must be there: its input's end is the input's "truncated" error.
    Result<std::uint8_t, IoError> need_byte(Input& in);
    Result<bool, IoError> decode_bit(std::uint16_t& prob);

    Input main_, call_, jump_, rc_;
    std::uint64_t remaining_;
    std::uint32_t out_pos_ = 0;  // position in the output, modulo 2^32 as the converter counts
    std::uint8_t prev_ = 0;      // the previous output byte
    std::array<std::uint8_t, 4> pending_{};  // a converted target not yet handed out
    std::size_t pending_pos_ = 4;
    // Range decoder: one probability per preceding byte for E8, one for E9, one for 0F 8x.
    std::array<std::uint16_t, 258> probs_;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
    bool rc_started_ = false;
    StickyFailure failure_;
};

}  // namespace aw::sevenz
