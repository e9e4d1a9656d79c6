#include "sevenz/read/filters.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/secure_buffer.hpp"
#include "sevenz/lzma_wipe.hpp"
#include "sevenz/read/lzma_decoders.hpp"
#include "sevenz/read/riscv.hpp"

namespace aw::sevenz {

namespace {

// liblzma accepts a branch converter only in front of LZMA1/LZMA2, never as a chain of its own. The
// filter reader therefore hands it the input wrapped as an LZMA2 stream of uncompressed chunks, which
// the LZMA2 stage passes through unchanged: control byte 0x01 (first chunk, dictionary reset) or 0x02,
// the chunk size minus one as 16 bits big-endian, the bytes; 0x00 ends the stream.
constexpr std::uint8_t kLzma2StoredResetDict = 0x01;
constexpr std::uint8_t kLzma2Stored = 0x02;
constexpr std::uint8_t kLzma2End = 0x00;
constexpr std::size_t kLzma2ChunkHeader = 3;
// The pass-through stage never looks back, so the smallest dictionary liblzma allows will do.
constexpr std::uint32_t kPassThroughDict = 4096;

static_assert(kFilterChunk <= 65536, "an LZMA2 uncompressed chunk holds at most 64 KiB");

class BcjDecoder final : public Decoder {
public:
    BcjDecoder(std::unique_ptr<Reader> input) : input_(std::move(input)), staged_(kLzma2ChunkHeader + kFilterChunk) {}
    ~BcjDecoder() override { lzma_end(&stream_); }
    BcjDecoder(const BcjDecoder&) = delete;
    BcjDecoder& operator=(const BcjDecoder&) = delete;

    Result<void, Error> init(lzma_vli filter_id) {
        lzma_options_lzma opt{};
        if (lzma_lzma_preset(&opt, 0)) return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, kBranchConverterName)));
        opt.dict_size = kPassThroughDict;
        // No options: start offset 0.
        const lzma_filter filters[3] = {
            {filter_id, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret ret = lzma_raw_decoder(&stream_, filters);
        if (ret != LZMA_OK) return err(Error::io_error(lzma_io_error(ret, kBranchConverterName)));
        return {};
    }

    DecoderForm form() const override { return DecoderForm::Bcj; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            if (staged_pos_ == staged_len_ && !input_ended_) {
                AW_TRY_ASSIGN(std::size_t n, input_->read({staged_.data() + kLzma2ChunkHeader, kFilterChunk}));
                if (n == 0) {
                    input_ended_ = true;
                    staged_[0] = kLzma2End;
                    staged_pos_ = 0;
                    staged_len_ = 1;
                } else {
                    staged_[0] = first_chunk_ ? kLzma2StoredResetDict : kLzma2Stored;
                    first_chunk_ = false;
                    staged_[1] = static_cast<std::uint8_t>((n - 1) >> 8);
                    staged_[2] = static_cast<std::uint8_t>(n - 1);
                    staged_pos_ = 0;
                    staged_len_ = kLzma2ChunkHeader + n;
                }
            }
            stream_.next_in = staged_.data() + staged_pos_;
            stream_.avail_in = staged_len_ - staged_pos_;
            stream_.next_out = buf.data();
            stream_.avail_out = buf.size();
            const lzma_ret ret = lzma_code(&stream_, LZMA_RUN);
            const std::size_t consumed = (staged_len_ - staged_pos_) - stream_.avail_in;
            staged_pos_ += consumed;
            const std::size_t produced = buf.size() - stream_.avail_out;
            if (ret == LZMA_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return err(lzma_io_error(ret, kBranchConverterName));
            if (produced > 0) return produced;
            // Nothing taken although input is in hand or ended: another call would not change that.
            if (consumed == 0 && (staged_pos_ < staged_len_ || input_ended_))
                return err(io_error_of(Fault::BcjNoProgress));
        }
    }

private:
    std::unique_ptr<Reader> input_;
    lzma_stream stream_ = wiping_lzma_stream();
    SecureBytes staged_;  // behind a decryption layer, these bytes came from the plaintext
    std::size_t staged_pos_ = 0;
    std::size_t staged_len_ = 0;
    bool first_chunk_ = true;
    bool input_ended_ = false;
    bool done_ = false;
};

class RiscvDecoder final : public Decoder {
public:
    explicit RiscvDecoder(std::unique_ptr<Reader> input) : input_(std::move(input)), buf_(kFilterChunk) {}
    DecoderForm form() const override { return DecoderForm::Bcj; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return std::size_t{0};
        for (;;) {
            if (out_pos_ < ready_) {
                const std::size_t n = std::min(out.size(), ready_ - out_pos_);
                std::memcpy(out.data(), buf_.data() + out_pos_, n);
                out_pos_ += n;
                return n;
            }
            // Everything converted has been handed out: keep the unconverted tail and read more.
            std::memmove(buf_.data(), buf_.data() + ready_, filled_ - ready_);
            filled_ -= ready_;
            stream_pos_ += static_cast<std::uint32_t>(ready_);
            ready_ = out_pos_ = 0;
            if (input_ended_) {
                if (filled_ == 0) return std::size_t{0};
                ready_ = filled_;  // the last few bytes of the stream pass unchanged
                continue;
            }
            AW_TRY_ASSIGN(std::size_t n, input_->read({buf_.data() + filled_, buf_.size() - filled_}));
            if (n == 0) {
                input_ended_ = true;
                continue;
            }
            filled_ += n;
            ready_ = riscv_decode({buf_.data(), filled_}, stream_pos_);
        }
    }

private:
    std::unique_ptr<Reader> input_;
    SecureBytes buf_;  // decoded bytes, converted and not
    std::size_t filled_ = 0;
    std::size_t ready_ = 0;
    std::size_t out_pos_ = 0;
    std::uint32_t stream_pos_ = 0;  // offset of buf_[0] in the stream, modulo 2^32 as the filter counts
    bool input_ended_ = false;
};

// out[i] = in[i] + out[i - distance], with zeros before the start.
class DeltaDecoder final : public Decoder {
public:
    DeltaDecoder(std::unique_ptr<Reader> input, std::size_t distance) : input_(std::move(input)), distance_(distance) {}
    ~DeltaDecoder() override { secure_wipe(history_.data(), history_.size()); }  // the last decoded bytes
    DeltaDecoder(const DeltaDecoder&) = delete;
    DeltaDecoder& operator=(const DeltaDecoder&) = delete;
    DecoderForm form() const override { return DecoderForm::Delta; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        AW_TRY_ASSIGN(std::size_t n, input_->read(buf));
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] = static_cast<std::uint8_t>(buf[i] + history_[(pos_ + distance_) % kDeltaHistory]);
            history_[pos_] = buf[i];
            pos_ = (pos_ + kDeltaHistory - 1) % kDeltaHistory;
        }
        return n;
    }

private:
    std::unique_ptr<Reader> input_;
    std::size_t distance_;
    std::array<std::uint8_t, kDeltaHistory> history_{};
    std::size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Decoder>, Error> make_bcj_decoder(std::unique_ptr<Reader> input, lzma_vli filter_id) {
    auto dec = std::make_unique<BcjDecoder>(std::move(input));
    AW_TRY(dec->init(filter_id));
    return std::unique_ptr<Decoder>(std::move(dec));
}

std::unique_ptr<Decoder> make_riscv_decoder(std::unique_ptr<Reader> input) {
    return std::make_unique<RiscvDecoder>(std::move(input));
}

std::unique_ptr<Decoder> make_delta_decoder(std::unique_ptr<Reader> input, std::size_t distance) {
    return std::make_unique<DeltaDecoder>(std::move(input), distance);
}

}  // namespace aw::sevenz
