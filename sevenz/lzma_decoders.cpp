/*
 * Turns the packed bytes of one coder into its unpacked bytes, for stored, LZMA and LZMA2 data,
 * and holds the output to the size the caller declares. The factory functions at the end set up
 * liblzma and wrap it in a decoder; each later `read` pulls input, decodes and updates a
 * consumption record that callers share through `consumption()`. A decoder returns 0 only for an
 * empty buffer or once its declared size is complete, so input that ends early is an error. After
 * a failure that sets `failed_`, every later read with a non-empty buffer is refused.
 */
#include "sevenz/lzma_wipe.hpp"
#include "sevenz/lzma_decoders.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace aw::sevenz {

namespace {

// lc is below 9 and lp below 5 in the packed lc/lp/pb byte: byte = (pb * 5 + lp) * 9 + lc.
constexpr std::uint8_t kLcRange = 9;
// For example 93 splits into lc 93 % 9 = 3, lp (93 / 9) % 5 = 0 and pb 93 / 45 = 2. A byte of 225
// or more gives a pb of 5 or above, which liblzma rejects when the options are used.
constexpr std::uint8_t kLpRange = 5;

IoError already_failed(const char* codec) { return IoError::other(std::string(codec) + " decoder already failed"); }

// An lzma_stream that is always released.
struct LzmaStream {
    // Starting from the initialised value makes `lzma_end` valid even if no decoder was ever set
    // up on the stream, as when `lzma_raw_decoder` fails.
    lzma_stream s = wiping_lzma_stream();
    LzmaStream() = default;
    // A copy would share liblzma's internal state and release it twice.
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&s); }
};

// Returns false when the options cannot be filled; note that `lzma_lzma_preset` itself returns
// true on failure. The preset gives the remaining fields valid values before the ones that matter
// here are replaced.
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
    // The 64-bit size travels in two halves: 0x100000005 becomes low 5 and high 1.
    opt.ext_size_low = static_cast<std::uint32_t>(size);
    opt.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    return true;
}

class CopyDecoder final : public Decoder {
public:
    CopyDecoder(std::unique_ptr<Reader> input, std::uint64_t size)
        : input_(std::move(input)), record_(std::make_shared<CodecConsumption>()), size_(size) {
        // An empty stream is finished from the start, because `read` returns before it could set
        // the flag.
        record_->finished = size == 0;
    }
    DecoderForm form() const override { return DecoderForm::Copy; }
    std::shared_ptr<CodecConsumption> consumption() const override { return record_; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (failed_) return err(already_failed("COPY"));
        if (record_->input_bytes >= size_) return std::size_t{0};
        // The minimum is taken in 64 bits before the cast, so a large remainder is not cut where
        // size_t is narrower. With 10 bytes declared, 8 delivered and a buffer of 64, it asks for
        // 2 and leaves whatever follows in the input untouched.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - record_->input_bytes, buf.size()));
        auto r = input_->read(buf.first(want));
        if (!r.ok()) {
            // An interrupted read has delivered nothing and changed no count, so the caller may
            // try again.
            if (r.error().kind != IoKind::Interrupted) failed_ = true;
            return r;
        }
        const std::size_t n = r.value();
        // `want` is at least 1 here, so 0 means that the input ended before the declared size.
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

// Ends by the declared size. While `stream_` exists the output is still incomplete, so `want` in
// `read` is at least 1; dropping the stream is what marks the end.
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
        // If 100 bytes were read and `in_pos_` is 88 of 100, 12 are unused and the record gets 88.
        // The check below keeps the subtraction from wrapping round.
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
            // Refilling only an empty buffer keeps unused bytes in place for the next call and for
            // the count in `finish`. Once the input has returned 0 it is not read again.
            if (in_pos_ == in_len_ && !in_eof_) {
                auto r = read_retry(*input_, in_buf_);
                // Nothing has been produced in this call yet, since the loop stops at the first
                // output, so no decoded bytes are lost with the error.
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
            // This test must come before the general error test, or a data error raised once the
            // output is complete would discard a full result.
            if (ret == LZMA_DATA_ERROR && complete) break;
            // LZMA_BUF_ERROR only says that this call made no progress; the checks below decide
            // whether that is final.
            if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR)
                return fail(lzma_io_error(ret, "LZMA"));
            // Any output is returned at once, even if it is less than `want`. Going round again
            // would also reset `next_out` to the start of the buffer and overwrite it.
            if (produced > 0) break;
            // No output, and either the stream has ended or there is no input left to take: the
            // data is shorter than declared.
            if (ret == LZMA_STREAM_END || (in_eof_ && consumed == 0))
                return fail(IoError(IoKind::UnexpectedEof, "LZMA decoded length mismatch"));
            // Input in hand and nothing taken: another call would not change that.
            if (consumed == 0 && in_pos_ < in_len_) return fail(lzma_io_error(LZMA_BUF_ERROR, "LZMA"));
        }
        record_->output_bytes += produced;
        // The output count must be updated before this test, and the last bytes are still returned
        // by the call that finishes the stream.
        if (record_->output_bytes == size_) {
            auto f = finish();
            if (!f.ok()) return fail(std::move(f).error());
        }
        return produced;
    }

private:
    // Interrupted does not latch the failure: the buffer positions are unchanged by a failed
    // refill, so the next read resumes where this one stopped.
    Result<std::size_t, IoError> fail(IoError e) {
        if (e.kind != IoKind::Interrupted) failed_ = true;
        return err(std::move(e));
    }

    std::unique_ptr<Reader> input_;
    std::shared_ptr<CodecConsumption> record_;
    std::unique_ptr<LzmaStream> stream_;
    std::vector<std::uint8_t> in_buf_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    std::uint64_t read_total_ = 0;  // the counting wrapper: every byte read from the input
    std::uint64_t size_;
    bool failed_ = false;
};

// Ends by the end marker in the data, unlike LZMA, and then compares the total with the declared
// size. The stream is kept until destruction because its running total is needed after the end.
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
        // With 10 bytes declared and 6 produced, up to 5 are requested; a fifth byte would bring
        // the total to 11 and fail below.
        const std::uint64_t allowed = produced_before > size_ ? 1 : size_ - produced_before + 1;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), allowed));
        std::size_t produced = 0;
        for (;;) {
            AW_TRY_ASSIGN(Step step, push_step(buf.first(want)));
            produced = step.produced;
            // A step may take input, such as a chunk header, without giving output, so the loop
            // goes on until there is output or the end marker.
            if (produced > 0 || stream_finished_) break;
            // Nothing was taken although input was at hand, or the input is at its end, so
            // repeating the step could loop forever.
            if (step.consumed == 0 && (in_pos_ < in_len_ || in_eof_))
                return fail("LZMA2 decoder made no progress", IoKind::UnexpectedEof);
        }
        const std::uint64_t total = produced_total();
        if (total > size_) return fail("LZMA2 extra decoded output");
        // The output can be complete with the end marker still unread, as when 10 bytes are
        // declared and the buffer holds exactly 10. One more step into a scratch byte must reach
        // the marker and produce nothing.
        if (total == size_ && !stream_finished_) {
            std::uint8_t scratch[1];
            AW_TRY_ASSIGN(Step extra, push_step(scratch));
            if (extra.produced > 0 || !stream_finished_) return fail("LZMA2 unfinished or extra decoded output");
        }
        // The marker came too early, for example after 7 of 10 bytes.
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
        // LZMA_FINISH tells liblzma that no more input will come, and it must be kept for later
        // calls once used; `in_eof_` is never cleared, which ensures that.
        const lzma_ret ret = lzma_code(&s, in_eof_ ? LZMA_FINISH : LZMA_RUN);
        Step step;
        step.consumed = (in_len_ - in_pos_) - s.avail_in;
        step.produced = out.size() - s.avail_out;
        in_pos_ += step.consumed;
        // `total_in` counts bytes the decompressor took, so read-ahead is left out. Both totals
        // are stored before the result is examined and stay current even when the step fails.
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
    std::vector<std::uint8_t> in_buf_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    bool stream_finished_ = false;
    std::uint64_t size_;
    bool failed_ = false;
};

}  // namespace

// Maps liblzma's result to an error kind and a text that starts with the codec, such as "LZMA data
// corrupt". Codes without a case of their own become a general decoder error.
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

// Asks liblzma for its estimate without building a decoder. The unpack size does not affect the
// memory needed, so 0 is passed.
Result<std::uint64_t, Error> lzma_memory_kb(std::uint8_t lclppb, std::uint32_t dict_size) {
    lzma_options_lzma opt{};
    if (!fill_lzma1_options(opt, lclppb, dict_size, 0))
        return err(Error::io_error(IoError(IoKind::InvalidInput, "LZMA options unsupported")));
    // The entry with LZMA_VLI_UNKNOWN ends the filter list.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t bytes = lzma_raw_decoder_memusage(filters);
    // UINT64_MAX is how liblzma reports options it does not support, not a size.
    if (bytes == UINT64_MAX) return err(Error::io_error(IoError(IoKind::InvalidInput, "LZMA options unsupported")));
    // Rounds up to whole KiB: 1025 bytes count as 2.
    return (bytes + 1023) / 1024;
}

std::unique_ptr<Decoder> make_copy_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size) {
    return std::make_unique<CopyDecoder>(std::move(input), unpack_size);
}

Result<std::unique_ptr<Decoder>, Error> make_lzma_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                          std::uint8_t lclppb, std::uint32_t dict_size,
                                                          bool has_password) {
    lzma_options_lzma opt{};
    // Options that liblzma refuses are reported through `bad_password`, as the properties may look
    // wrong only because of the password.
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
    // Only the dictionary size comes from the caller; LZMA2 chunks carry their own lc, lp and pb,
    // so the preset's values merely fill the structure.
    if (lzma_lzma_preset(&opt, 0)) return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, "LZMA2")));
    opt.dict_size = dict_size;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto stream = std::make_unique<LzmaStream>();
    const lzma_ret ret = lzma_raw_decoder(&stream->s, filters);
    if (ret != LZMA_OK) return err(Error::io_error(lzma_io_error(ret, "LZMA2")));
    return std::unique_ptr<Decoder>(std::make_unique<Lzma2Decoder>(std::move(input), unpack_size, std::move(stream)));
}

}  // namespace aw::sevenz
