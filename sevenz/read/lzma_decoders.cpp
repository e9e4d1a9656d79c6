#include "sevenz/lzma_wipe.hpp"
#include "sevenz/read/lzma_decoders.hpp"

#include <cstring>

#include <algorithm>
#include <string>

#include "sevenz/read/lzma_flat.hpp"

namespace aw::sevenz {

namespace {

// lc is below 9 and lp below 5 in the packed lc/lp/pb byte: byte = (pb * 5 + lp) * 9 + lc.
constexpr std::uint8_t kLcRange = 9;
constexpr std::uint8_t kLpRange = 5;

IoError already_failed(const char* codec) { return IoError::other(std::string(codec) + " decoder already failed"); }

// An lzma_stream that is always released.
struct LzmaStream {
    lzma_stream s = wiping_lzma_stream();
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&s); }
};

bool fill_lzma1_options(lzma_options_lzma& opt, std::uint8_t lclppb, std::uint32_t dict_size, std::uint64_t size) {
    if (lzma_lzma_preset(&opt, 0)) return false;
    opt.lc = lclppb % kLcRange;
    opt.lp = (lclppb / kLcRange) % kLpRange;
    opt.pb = lclppb / (kLcRange * kLpRange);
    opt.dict_size = dict_size;
    opt.preset_dict = nullptr;
    opt.preset_dict_size = 0;
    // The unpack size is known from the header; the stream carries no end marker.
    opt.ext_flags = 0;
    opt.ext_size_low = static_cast<std::uint32_t>(size);
    opt.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    return true;
}

class CopyDecoder final : public Decoder {
public:
    CopyDecoder(std::unique_ptr<Reader> input, std::uint64_t size)
        : input_(std::move(input)), record_(std::make_shared<CodecConsumption>()), size_(size) {
        record_->finished = size == 0;
    }
    DecoderForm form() const override { return DecoderForm::Copy; }
    std::shared_ptr<CodecConsumption> consumption() const override { return record_; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (failed_) return err(already_failed("COPY"));
        if (record_->input_bytes >= size_) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - record_->input_bytes, buf.size()));
        auto r = input_->read(buf.first(want));
        if (!r.ok()) {
            if (r.error().kind != IoKind::Interrupted) failed_ = true;
            return r;
        }
        const std::size_t n = r.value();
        if (n == 0) {
            failed_ = true;
            return err(IoError(IoKind::UnexpectedEof, "COPY decoded length mismatch"));
        }
        record_->input_bytes += n;
        record_->output_bytes += n;
        if (record_->output_bytes == size_) record_->finished = true;
        return n;
    }

private:
    std::unique_ptr<Reader> input_;
    std::shared_ptr<CodecConsumption> record_;
    std::uint64_t size_;
    bool failed_ = false;
};

class LzmaDecoder final : public Decoder {
public:
    LzmaDecoder(std::unique_ptr<Reader> input, std::uint64_t size, std::unique_ptr<LzmaStream> stream)
        : input_(std::move(input)),
          record_(std::make_shared<CodecConsumption>()),
          stream_(std::move(stream)),
          in_buf_(kLzmaInputBuffer),
          size_(size) {}
    DecoderForm form() const override { return DecoderForm::Lzma; }
    std::shared_ptr<CodecConsumption> consumption() const override { return record_; }

    // Drops the decompressor and sets the record's input count to the bytes it really used: those read
    // from the input less those still unused in the read-ahead buffer.
    Result<void, IoError> finish() {
        const std::uint64_t unused = in_len_ - in_pos_;
        if (read_total_ < unused) return err(IoError::other("Invalid LZMA input meter"));
        record_->input_bytes = read_total_ - unused;
        record_->finished = true;
        stream_.reset();
        return {};
    }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (failed_) return err(already_failed("LZMA"));
        if (!stream_) return std::size_t{0};
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - record_->output_bytes));
        std::size_t produced = 0;
        for (;;) {
            if (in_pos_ == in_len_ && !in_eof_) {
                auto r = read_retry(*input_, in_buf_);
                if (!r.ok()) return fail(std::move(r).error());
                in_pos_ = 0;
                in_len_ = r.value();
                read_total_ += in_len_;
                if (in_len_ == 0) in_eof_ = true;
            }
            lzma_stream& s = stream_->s;
            s.next_in = in_buf_.data() + in_pos_;
            s.avail_in = in_len_ - in_pos_;
            s.next_out = buf.data();
            s.avail_out = want;
            const lzma_ret ret = lzma_code(&s, LZMA_RUN);
            const std::size_t consumed = (in_len_ - in_pos_) - s.avail_in;
            in_pos_ += consumed;
            produced = want - s.avail_out;
            // The declared size ends the stream. liblzma also checks that the range coder ends cleanly
            // there and reports a data error when it does not (a stream that holds more, or an end
            // marker); the output is complete by then and nothing after it is used.
            const bool complete = produced == want && record_->output_bytes + produced == size_;
            if (ret == LZMA_DATA_ERROR && complete) break;
            if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR)
                return fail(lzma_io_error(ret, "LZMA"));
            if (produced > 0) break;
            if (ret == LZMA_STREAM_END || (in_eof_ && consumed == 0))
                return fail(IoError(IoKind::UnexpectedEof, "LZMA decoded length mismatch"));
            // Input in hand and nothing taken: another call would not change that.
            if (consumed == 0 && in_pos_ < in_len_) return fail(lzma_io_error(LZMA_BUF_ERROR, "LZMA"));
        }
        record_->output_bytes += produced;
        if (record_->output_bytes == size_) {
            auto f = finish();
            if (!f.ok()) return fail(std::move(f).error());
        }
        return produced;
    }

private:
    Result<std::size_t, IoError> fail(IoError e) {
        if (e.kind != IoKind::Interrupted) failed_ = true;
        return err(std::move(e));
    }

    std::unique_ptr<Reader> input_;
    std::shared_ptr<CodecConsumption> record_;
    std::unique_ptr<LzmaStream> stream_;
    SecureBytes in_buf_;  // behind a decryption layer, these bytes came from the plaintext
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    std::uint64_t read_total_ = 0;  // the counting wrapper: every byte read from the input
    std::uint64_t size_;
    bool failed_ = false;
};

class Lzma2Decoder final : public Decoder {
public:
    Lzma2Decoder(std::unique_ptr<Reader> input, std::uint64_t size, std::unique_ptr<LzmaStream> stream)
        : input_(std::move(input)),
          record_(std::make_shared<CodecConsumption>()),
          stream_(std::move(stream)),
          in_buf_(kLzmaInputBuffer),
          size_(size) {}
    DecoderForm form() const override { return DecoderForm::Lzma2; }
    std::shared_ptr<CodecConsumption> consumption() const override { return record_; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (failed_) return err(already_failed("LZMA2"));
        if (stream_finished_) {
            if (produced_total() == size_) return std::size_t{0};
            return fail("LZMA2 decoded length mismatch");
        }
        // Ask for one byte more than may still come, so that overlong data is noticed.
        const std::uint64_t produced_before = produced_total();
        const std::uint64_t allowed = produced_before > size_ ? 1 : size_ - produced_before + 1;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), allowed));
        std::size_t produced = 0;
        for (;;) {
            AW_TRY_ASSIGN(Step step, push_step(buf.first(want)));
            produced = step.produced;
            if (produced > 0 || stream_finished_) break;
            if (step.consumed == 0 && (in_pos_ < in_len_ || in_eof_))
                return fail("LZMA2 decoder made no progress", IoKind::UnexpectedEof);
        }
        const std::uint64_t total = produced_total();
        if (total > size_) return fail("LZMA2 extra decoded output");
        if (total == size_ && !stream_finished_) {
            std::uint8_t scratch[1];
            AW_TRY_ASSIGN(Step extra, push_step(scratch));
            if (extra.produced > 0 || !stream_finished_) return fail("LZMA2 unfinished or extra decoded output");
        }
        if (stream_finished_ && produced_total() < size_) return fail("LZMA2 decoded length mismatch");
        return produced;
    }

private:
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
    };

    std::uint64_t produced_total() const { return stream_->s.total_out; }

    Result<std::size_t, IoError> fail(const char* text, IoKind kind = IoKind::Other) {
        failed_ = true;
        return err(IoError(kind, text));
    }

    // One push: refill the input buffer when it is used up, hand the decompressor what is unused, and
    // copy its running totals into the record.
    Result<Step, IoError> push_step(std::span<std::uint8_t> out) {
        if (in_pos_ == in_len_ && !in_eof_) {
            auto r = read_retry(*input_, in_buf_);
            if (!r.ok()) {
                failed_ = true;
                return err(std::move(r).error());
            }
            in_pos_ = 0;
            in_len_ = r.value();
            if (in_len_ == 0) in_eof_ = true;
        }
        lzma_stream& s = stream_->s;
        s.next_in = in_buf_.data() + in_pos_;
        s.avail_in = in_len_ - in_pos_;
        s.next_out = out.data();
        s.avail_out = out.size();
        const lzma_ret ret = lzma_code(&s, in_eof_ ? LZMA_FINISH : LZMA_RUN);
        Step step;
        step.consumed = (in_len_ - in_pos_) - s.avail_in;
        step.produced = out.size() - s.avail_out;
        in_pos_ += step.consumed;
        record_->input_bytes = s.total_in;
        record_->output_bytes = s.total_out;
        if (ret == LZMA_STREAM_END) {
            stream_finished_ = true;
            record_->finished = true;
        } else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
            failed_ = true;
            return err(lzma_io_error(ret, "LZMA2"));
        }
        return step;
    }

    std::unique_ptr<Reader> input_;
    std::shared_ptr<CodecConsumption> record_;
    std::unique_ptr<LzmaStream> stream_;
    SecureBytes in_buf_;  // behind a decryption layer, these bytes came from the plaintext
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    bool stream_finished_ = false;
    std::uint64_t size_;
    bool failed_ = false;
};

// LZMA and LZMA2 over FlatLzmaDecoder, writing into the block's output buffer (see the header).
class FlatDecoder final : public Decoder {
public:
    FlatDecoder(std::unique_ptr<Reader> input, std::uint64_t size, FlatLzmaDecoder dec, bool lzma2,
                std::shared_ptr<WipedBlock> output)
        : input_(std::move(input)),
          record_(std::make_shared<CodecConsumption>()),
          dec_(dec),
          lzma2_(lzma2),
          output_(std::move(output)),
          in_buf_(kLzmaInputBuffer),
          size_(size) {
        if (size_ == 0 && !lzma2_) finished_ = record_->finished = true;
    }
    DecoderForm form() const override { return lzma2_ ? DecoderForm::Lzma2 : DecoderForm::Lzma; }
    std::shared_ptr<CodecConsumption> consumption() const override { return record_; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (failed_) return err(already_failed(codec()));
        if (lzma2_) return read_lzma2(buf);
        if (finished_) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - pos_));
        const std::size_t from = pos_;
        for (;;) {
            const std::uint64_t before_in = taken_;
            AW_TRY_ASSIGN(FlatStatus st, step(from + want));
            // The declared size ends the stream, whatever follows it (an end marker, more data, or bytes
            // that are no valid continuation): the output is complete and nothing after it is used.
            if (pos_ == size_) break;
            if (st == FlatStatus::DataError) return fail(lzma_io_error(LZMA_DATA_ERROR, "LZMA"));
            if (st == FlatStatus::OptionsError) return fail(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA"));
            if (pos_ > from) break;
            // An end marker before the declared size is corrupt data.
            if (st == FlatStatus::StreamEnd) return fail(lzma_io_error(LZMA_DATA_ERROR, "LZMA"));
            if (st == FlatStatus::NeedInput && in_eof_)
                return fail(IoError(IoKind::UnexpectedEof, "LZMA decoded length mismatch"));
            // Input in hand and nothing taken: another call would not change that.
            if (taken_ == before_in && in_pos_ < in_len_) return fail(lzma_io_error(LZMA_BUF_ERROR, "LZMA"));
        }
        const std::size_t produced = pos_ - from;
        record_->output_bytes = pos_;
        if (pos_ == size_) {
            record_->input_bytes = taken_ - dec_.held_input();
            record_->finished = finished_ = true;
        }
        deliver(buf, from, produced);
        return produced;
    }

private:
    const char* codec() const { return lzma2_ ? "LZMA2" : "LZMA"; }

    Result<std::size_t, IoError> fail(IoError e) {
        if (e.kind != IoKind::Interrupted) failed_ = true;
        return err(std::move(e));
    }
    Result<std::size_t, IoError> fail(const char* text, IoKind kind = IoKind::Other) {
        return fail(IoError(kind, text));
    }

    // One call of the decoder up to `limit`, refilling the input buffer first when it is used up.
    Result<FlatStatus, IoError> step(std::size_t limit) {
        if (in_pos_ == in_len_ && !in_eof_) {
            auto r = read_retry(*input_, in_buf_);
            if (!r.ok()) {
                if (r.error().kind != IoKind::Interrupted) failed_ = true;
                return err(std::move(r).error());
            }
            in_pos_ = 0;
            in_len_ = r.value();
            if (in_len_ == 0) in_eof_ = true;
        }
        std::size_t used = 0;
        const FlatStatus st = dec_.decode(in_buf_.data() + in_pos_, in_len_ - in_pos_, used, output_->data(), pos_,
                                          limit, false);
        in_pos_ += used;
        taken_ += used;
        return st;
    }

    // The caller's buffer gets the bytes just decoded, unless it is where they were decoded.
    void deliver(std::span<std::uint8_t> buf, std::size_t from, std::size_t n) {
        if (n && buf.data() != output_->data() + from) std::memmove(buf.data(), output_->data() + from, n);
    }

    Result<std::size_t, IoError> read_lzma2(std::span<std::uint8_t> buf) {
        if (finished_) {
            if (pos_ == size_) return std::size_t{0};
            return fail("LZMA2 decoded length mismatch");
        }
        // Ask for one byte more than may still come, so that overlong data is noticed.
        const std::size_t allowed = pos_ > size_ ? 1 : static_cast<std::size_t>(size_ - pos_ + 1);
        const std::size_t want = std::min(buf.size(), allowed);
        const std::size_t from = pos_;
        for (;;) {
            const std::size_t before_in = taken_;
            AW_TRY_ASSIGN(FlatStatus st, lzma2_step(from + want));
            if (pos_ > from || finished_) break;
            if (st == FlatStatus::NeedInput && taken_ == before_in && (in_pos_ < in_len_ || in_eof_))
                return fail("LZMA2 decoder made no progress", IoKind::UnexpectedEof);
        }
        if (pos_ > size_) return fail("LZMA2 extra decoded output");
        if (pos_ == size_ && !finished_) {
            // The byte past the declared size is the spare one at the end of the output buffer.
            AW_TRY_ASSIGN(FlatStatus st, lzma2_step(size_ + 1));
            (void)st;
            if (pos_ > size_ || !finished_) return fail("LZMA2 unfinished or extra decoded output");
        }
        if (finished_ && pos_ < size_) return fail("LZMA2 decoded length mismatch");
        const std::size_t produced = pos_ - from;
        deliver(buf, from, produced);
        return produced;
    }

    Result<FlatStatus, IoError> lzma2_step(std::size_t limit) {
        AW_TRY_ASSIGN(FlatStatus st, step(limit));
        record_->input_bytes = taken_;
        record_->output_bytes = pos_;
        if (st == FlatStatus::StreamEnd) {
            finished_ = true;
            record_->finished = true;
        } else if (st == FlatStatus::DataError || st == FlatStatus::OptionsError) {
            failed_ = true;
            return err(lzma_io_error(st == FlatStatus::DataError ? LZMA_DATA_ERROR : LZMA_OPTIONS_ERROR, "LZMA2"));
        }
        return st;
    }

    std::unique_ptr<Reader> input_;
    std::shared_ptr<CodecConsumption> record_;
    FlatLzmaDecoder dec_;
    bool lzma2_;
    std::shared_ptr<WipedBlock> output_;
    SecureBytes in_buf_;  // behind a decryption layer, these bytes came from the plaintext
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    std::uint64_t taken_ = 0;  // input bytes handed to the decoder
    std::size_t pos_ = 0;      // bytes decoded into the output
    std::uint64_t size_;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace

IoError lzma_io_error(lzma_ret ret, const char* codec) {
    const std::string c(codec);
    switch (ret) {
        case LZMA_DATA_ERROR: return IoError(IoKind::InvalidData, c + " data corrupt");
        case LZMA_FORMAT_ERROR: return IoError(IoKind::InvalidData, c + " format not recognised");
        case LZMA_OPTIONS_ERROR: return IoError(IoKind::InvalidInput, c + " options unsupported");
        case LZMA_MEM_ERROR: return IoError(IoKind::Other, c + " out of memory");
        case LZMA_MEMLIMIT_ERROR: return IoError(IoKind::Other, c + " memory limit reached");
        case LZMA_BUF_ERROR: return IoError(IoKind::UnexpectedEof, c + " input truncated");
        default: return IoError(IoKind::Other, c + " decoder error");
    }
}

Result<std::uint64_t, Error> lzma_memory_kb(std::uint8_t lclppb, std::uint32_t dict_size) {
    lzma_options_lzma opt{};
    if (!fill_lzma1_options(opt, lclppb, dict_size, 0))
        return err(Error::io_error(IoError(IoKind::InvalidInput, "LZMA options unsupported")));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t bytes = lzma_raw_decoder_memusage(filters);
    if (bytes == UINT64_MAX) return err(Error::io_error(IoError(IoKind::InvalidInput, "LZMA options unsupported")));
    return (bytes + 1023) / 1024;
}

std::unique_ptr<Decoder> make_copy_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size) {
    return std::make_unique<CopyDecoder>(std::move(input), unpack_size);
}

Result<std::unique_ptr<Decoder>, Error> make_lzma_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                          std::uint8_t lclppb, std::uint32_t dict_size,
                                                          bool has_password) {
    lzma_options_lzma opt{};
    if (!fill_lzma1_options(opt, lclppb, dict_size, unpack_size))
        return err(bad_password(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA"), has_password));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto stream = std::make_unique<LzmaStream>();
    const lzma_ret ret = lzma_raw_decoder(&stream->s, filters);
    if (ret != LZMA_OK) return err(bad_password(lzma_io_error(ret, "LZMA"), has_password));
    auto dec = std::make_unique<LzmaDecoder>(std::move(input), unpack_size, std::move(stream));
    if (unpack_size == 0) {
        // Nothing to decode: the decompressor is taken apart at once and the record is finished.
        auto f = dec->finish();
        if (!f.ok()) return err(Error::other("Invalid LZMA input meter"));
    }
    return std::unique_ptr<Decoder>(std::move(dec));
}

Result<std::unique_ptr<Decoder>, Error> make_lzma2_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                           std::uint32_t dict_size) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA2")));
    opt.dict_size = dict_size;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto stream = std::make_unique<LzmaStream>();
    const lzma_ret ret = lzma_raw_decoder(&stream->s, filters);
    if (ret != LZMA_OK) return err(Error::io_error(lzma_io_error(ret, "LZMA2")));
    return std::unique_ptr<Decoder>(std::make_unique<Lzma2Decoder>(std::move(input), unpack_size, std::move(stream)));
}

Result<std::unique_ptr<Decoder>, Error> make_flat_lzma_decoder(std::unique_ptr<Reader> input,
                                                               std::uint64_t unpack_size, std::uint8_t lclppb,
                                                               std::uint32_t dict_size, bool has_password,
                                                               std::shared_ptr<WipedBlock> output) {
    lzma_options_lzma opt{};
    if (!fill_lzma1_options(opt, lclppb, dict_size, unpack_size) || !output || output->size() <= unpack_size)
        return err(bad_password(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA"), has_password));
    // The declared size is enforced here, as the output limit: like the decoder with a dictionary of its
    // own, the bytes up to it are the output even when the stream goes on there in the middle of a match.
    auto dec = FlatLzmaDecoder::lzma(lclppb, dict_size, FlatLzmaDecoder::kUnknownSize);
    return std::unique_ptr<Decoder>(
        std::make_unique<FlatDecoder>(std::move(input), unpack_size, dec, false, std::move(output)));
}

Result<std::unique_ptr<Decoder>, Error> make_flat_lzma2_decoder(std::unique_ptr<Reader> input,
                                                                std::uint64_t unpack_size, std::uint32_t dict_size,
                                                                std::shared_ptr<WipedBlock> output) {
    if (!output || output->size() <= unpack_size)
        return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA2")));
    auto dec = FlatLzmaDecoder::lzma2(dict_size);
    return std::unique_ptr<Decoder>(
        std::make_unique<FlatDecoder>(std::move(input), unpack_size, dec, true, std::move(output)));
}

}  // namespace aw::sevenz
