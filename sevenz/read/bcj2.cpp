#include "sevenz/read/bcj2.hpp"

#include <algorithm>

#include "sevenz/error.hpp"
#include "sevenz/methods.hpp"

namespace aw::sevenz {

namespace {

// The range coder of the bit stream: 11-bit probabilities adapted by 1/32, a byte shifted in whenever
// the range falls below 2^24, five bytes to start.
constexpr unsigned kProbBits = 11;
constexpr std::uint16_t kProbInit = 1 << (kProbBits - 1);
constexpr unsigned kProbMoveBits = 5;
constexpr std::uint32_t kRangeTop = 1u << 24;
constexpr int kRangeInitBytes = 5;

constexpr std::size_t kProbE9 = 256;
constexpr std::size_t kProbJcc = 257;

// E8 (call), E9 (jump), or the second byte of a 0F 80..8F conditional jump.
bool is_branch(std::uint8_t prev, std::uint8_t b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

}  // namespace

Bcj2Decoder::Bcj2Decoder(std::unique_ptr<Reader> main_stream, std::unique_ptr<Reader> call_stream,
                         std::unique_ptr<Reader> jump_stream, std::unique_ptr<Reader> rc_stream,
                         std::uint64_t unpack_size)
    : main_{std::move(main_stream), SecureBytes(kInputBuffer), 0, 0, Fault::Bcj2MainTruncated},
      call_{std::move(call_stream), SecureBytes(kInputBuffer), 0, 0, Fault::Bcj2CallTruncated},
      jump_{std::move(jump_stream), SecureBytes(kInputBuffer), 0, 0, Fault::Bcj2JumpTruncated},
      rc_{std::move(rc_stream), SecureBytes(kInputBuffer), 0, 0, Fault::Bcj2RangeCoderTruncated},
      remaining_(unpack_size) {
    probs_.fill(kProbInit);
}

Bcj2Decoder::~Bcj2Decoder() {
    secure_wipe(pending_.data(), pending_.size());
    secure_wipe(&prev_, sizeof prev_);
}

Result<bool, IoError> Bcj2Decoder::next_byte(Input& in, std::uint8_t& out, bool retry) {
    if (in.pos == in.len) {
        AW_TRY_ASSIGN(std::size_t n, retry ? read_retry(*in.reader, in.buf) : in.reader->read(in.buf));
        if (n == 0) return false;
        in.pos = 0;
        in.len = n;
    }
    out = in.buf[in.pos++];
    return true;
}

Result<std::uint8_t, IoError> Bcj2Decoder::need_byte(Input& in) {
    std::uint8_t b = 0;
    // A half-read branch target or range-coder step cannot be resumed: an interrupted read is retried.
    AW_TRY_ASSIGN(const bool got, next_byte(in, b, true));
    if (!got) return err(io_error_of(in.truncated));
    return b;
}

Result<bool, IoError> Bcj2Decoder::decode_bit(std::uint16_t& prob) {
    if (!rc_started_) {
        for (int k = 0; k < kRangeInitBytes; ++k) {
            AW_TRY_ASSIGN(std::uint8_t b, need_byte(rc_));
            code_ = (code_ << 8) | b;
        }
        rc_started_ = true;
    }
    if (range_ < kRangeTop) {
        AW_TRY_ASSIGN(std::uint8_t b, need_byte(rc_));
        range_ <<= 8;
        code_ = (code_ << 8) | b;
    }
    const std::uint32_t bound = (range_ >> kProbBits) * prob;
    if (code_ < bound) {
        range_ = bound;
        prob = static_cast<std::uint16_t>(prob + (((1u << kProbBits) - prob) >> kProbMoveBits));
        return false;
    }
    range_ -= bound;
    code_ -= bound;
    prob = static_cast<std::uint16_t>(prob - (prob >> kProbMoveBits));
    return true;
}

Result<std::size_t, IoError> Bcj2Decoder::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (failure_.failed()) return err(already_failed(methods::BCJ2.name));
    return failure_.note(decode(buf));
}

Result<std::size_t, IoError> Bcj2Decoder::decode(std::span<std::uint8_t> buf) {
    std::size_t n = 0;
    while (n < buf.size() && remaining_ > 0) {
        if (pending_pos_ < pending_.size()) {
            buf[n++] = prev_ = pending_[pending_pos_++];
            --remaining_;
            ++out_pos_;
            continue;
        }
        std::uint8_t b = 0;
        // A main-stream byte is whole or not read at all: an interrupted read is passed on, after the
        // bytes already produced (it comes back on the next read).
        auto got = next_byte(main_, b, false);
        if (!got.ok()) {
            if (n > 0 && got.error().kind == IoKind::Interrupted) break;
            return err(std::move(got).error());
        }
        if (!got.value()) return err(io_error_of(main_.truncated));
        const std::uint8_t before = prev_;
        buf[n++] = prev_ = b;
        --remaining_;
        ++out_pos_;
        // An opcode that ends the output carries no bit.
        if (!is_branch(before, b) || remaining_ == 0) continue;
        std::uint16_t& prob = b == 0xE8 ? probs_[before] : b == 0xE9 ? probs_[kProbE9] : probs_[kProbJcc];
        AW_TRY_ASSIGN(const bool converted, decode_bit(prob));
        if (!converted) continue;
        Input& targets = b == 0xE8 ? call_ : jump_;
        std::uint32_t absolute = 0;
        for (int k = 0; k < 4; ++k) {
            AW_TRY_ASSIGN(const std::uint8_t t, need_byte(targets));
            absolute = (absolute << 8) | t;
        }
        // Back to the displacement from the end of the 4-byte operand.
        const std::uint32_t rel = absolute - (out_pos_ + 4);
        for (std::size_t k = 0; k < pending_.size(); ++k) pending_[k] = static_cast<std::uint8_t>(rel >> (8 * k));
        pending_pos_ = 0;
    }
    return n;
}

}  // namespace aw::sevenz
