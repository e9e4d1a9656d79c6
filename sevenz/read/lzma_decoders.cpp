// The metered decoders of a 7z block (see lzma_decoders.hpp for the contract): COPY, and LZMA and LZMA2
// over liblzma's raw decoders or over the flat decoder (lzma_flat.hpp). What they share sits in
// MeteredCodec (the record, the declared size, the failure that sticks), InputBuffer (the read-ahead and
// its refill) and read_lzma2 (the rules of an LZMA2 read).
#include "sevenz/read/lzma_decoders.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/sticky.hpp"
#include "sevenz/lzma_properties.hpp"
#include "sevenz/lzma_wipe.hpp"
#include "sevenz/read/lzma_flat.hpp"

namespace aw::sevenz {

namespace {

// ---- The decoders' failures ----------------------------------------------------------------------------

// COPY or LZMA input ended before the declared size.
IoError ended_early(std::string_view codec) { return io_error_of(Fault::EndedEarly, {codec}); }
IoError invalid_input_meter() { return io_error_of(Fault::InvalidInputMeter); }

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
    const LzmaLcLpPb p = split_lclppb(lclppb);
    opt.lc = p.lc;
    opt.lp = p.lp;
    opt.pb = p.pb;
    opt.dict_size = dict_size;
    opt.preset_dict = nullptr;
    opt.preset_dict_size = 0;
    // The unpack size is known from the header; the stream carries no end marker.
    opt.ext_flags = 0;
    opt.ext_size_low = static_cast<std::uint32_t>(size);
    opt.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    return true;
}

// ---- What the decoders share ---------------------------------------------------------------------------

// A decoder of a primary codec: its form and consumption record, the size its header declares, and a
// failure that sticks. A read of 0 bytes returns 0; after a failure (any error but Interrupted) every
// read fails with "<codec> decoder already failed".
class MeteredCodec : public Decoder {
public:
    DecoderForm form() const final { return form_; }
    std::shared_ptr<CodecConsumption> consumption() const final { return record_; }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) final {
        if (buf.empty()) return std::size_t{0};
        if (failure_.failed()) return err(already_failed(codec_));
        return failure_.note(decode(buf));
    }

protected:
    // The row of the method table the decoder decodes gives its form and the name its errors use.
    MeteredCodec(const CoderMethod& method, std::uint64_t size)
        : form_(method.form), codec_(method.name), record_(std::make_shared<CodecConsumption>()), size_(size) {}

    // One read into a non-empty buffer of a decoder that has not failed.
    virtual Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf) = 0;

    // The declared size is reached: the record's input count becomes what the codec used (what it was
    // handed less what it holds undecoded), and the record is finished.
    Result<void, IoError> finish_record(std::uint64_t taken, std::uint64_t unused) {
        if (taken < unused) return err(invalid_input_meter());
        record_->input_bytes = taken - unused;
        record_->finished = true;
        return {};
    }

    const DecoderForm form_;
    const std::string_view codec_;
    const std::shared_ptr<CodecConsumption> record_;
    const std::uint64_t size_;

private:
    StickyFailure failure_;
};

// The read-ahead of an LZMA or LZMA2 decoder's input, refilled once used up. An interrupted read of the
// input is retried (read_retry), so it never reaches the decoder.
class InputBuffer {
public:
    explicit InputBuffer(std::unique_ptr<Reader> input) : input_(std::move(input)), buf_(kLzmaInputBuffer) {}

    Result<void, IoError> refill() {
        if (pos_ != len_ || ended_) return {};
        AW_TRY_ASSIGN(const std::size_t n, read_retry(*input_, buf_));
        pos_ = 0;
        len_ = n;
        read_ += n;
        if (n == 0) ended_ = true;
        return {};
    }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    std::size_t available() const { return len_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // The input has ended (a refill read nothing).
    bool ended() const { return ended_; }
    // Unused bytes are at hand, or the input has ended: a decoding step that took nothing has stalled
    // (another step would not change that).
    bool stalled_if_nothing_taken() const { return available() > 0 || ended_; }
    // The bytes handed on to the codec so far: read from the input, less those still at hand.
    std::uint64_t consumed() const { return read_ - available(); }

private:
    std::unique_ptr<Reader> input_;
    SecureBytes buf_;  // behind a decryption layer, these bytes came from the plaintext
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
    std::uint64_t read_ = 0;
};

// The rules of one LZMA2 read, the same for both LZMA2 decoders: ask for one byte more than may still
// come, so that overlong data is noticed; decode until something comes out or the stream ends; the
// stream must end exactly at the declared size. `codec` decodes:
//   produced()         bytes of output so far;            ended()  the stream's end was seen
//   step(out)          one decoding step of at most out.size() bytes of output (into `out`, or into the
//                      block's output); false when it took no input although input was at hand or had
//                      ended
//   probe_end()        one step with room for a byte past the declared size
//   deliver(buf, n)    puts the n bytes just produced into `buf`, when the steps did not write them there
// Failures: "LZMA2 decoder made no progress" (UnexpectedEof), "LZMA2 extra decoded output",
// "LZMA2 unfinished or extra decoded output", "LZMA2 decoded length mismatch".
template <class Codec>
Result<std::size_t, IoError> read_lzma2(Codec& codec, std::span<std::uint8_t> buf, std::uint64_t size) {
    const auto mismatch = [] { return err(io_error_of(Fault::Lzma2LengthMismatch)); };
    if (codec.ended()) {
        if (codec.produced() == size) return std::size_t{0};
        return mismatch();
    }
    const std::uint64_t before = codec.produced();
    const std::uint64_t allowed = before > size ? 1 : size - before + 1;
    const auto out = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), allowed)));
    for (;;) {
        AW_TRY_ASSIGN(const bool moved, codec.step(out));
        if (codec.produced() > before || codec.ended()) break;
        if (!moved) return err(io_error_of(Fault::Lzma2NoProgress));
    }
    const std::uint64_t total = codec.produced();
    if (total > size) return err(io_error_of(Fault::Lzma2ExtraOutput));
    if (total == size && !codec.ended()) {
        // The stream must end here: one more byte of room shows whether it does.
        AW_TRY(codec.probe_end());
        if (codec.produced() > size || !codec.ended())
            return err(io_error_of(Fault::Lzma2UnfinishedOrExtra));
    }
    if (codec.ended() && codec.produced() < size) return mismatch();
    const auto n = static_cast<std::size_t>(total - before);
    codec.deliver(buf, n);
    return n;
}

// ---- COPY ----------------------------------------------------------------------------------------------

class CopyDecoder final : public MeteredCodec {
public:
    CopyDecoder(std::unique_ptr<Reader> input, std::uint64_t size)
        : MeteredCodec(methods::COPY, size), input_(std::move(input)) {
        record_->finished = size == 0;
    }

private:
    Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf) override {
        if (record_->input_bytes >= size_) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - record_->input_bytes, buf.size()));
        AW_TRY_ASSIGN(const std::size_t n, input_->read(buf.first(want)));
        if (n == 0) return err(ended_early(codec_));
        record_->input_bytes += n;
        record_->output_bytes += n;
        if (record_->output_bytes == size_) record_->finished = true;
        return n;
    }

    std::unique_ptr<Reader> input_;
};

// ---- LZMA and LZMA2 over liblzma -----------------------------------------------------------------------

class LzmaDecoder final : public MeteredCodec {
public:
    LzmaDecoder(std::unique_ptr<Reader> input, std::uint64_t size, std::unique_ptr<LzmaStream> stream)
        : MeteredCodec(methods::LZMA, size), in_(std::move(input)), stream_(std::move(stream)) {}

    // The declared size is reached (or is 0): the record is finished and the decompressor dropped.
    Result<void, IoError> finish() {
        AW_TRY(finish_record(in_.consumed(), 0));
        stream_.reset();
        return {};
    }

private:
    Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf) override {
        if (!stream_) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - record_->output_bytes));
        std::size_t produced = 0;
        for (;;) {
            AW_TRY(in_.refill());
            lzma_stream& s = stream_->s;
            s.next_in = in_.data();
            s.avail_in = in_.available();
            s.next_out = buf.data();
            s.avail_out = want;
            const lzma_ret ret = lzma_code(&s, LZMA_RUN);
            const std::size_t consumed = in_.available() - s.avail_in;
            in_.consume(consumed);
            produced = want - s.avail_out;
            // The declared size ends the stream. liblzma also checks that the range coder ends cleanly
            // there and reports a data error when it does not (a stream that holds more, or an end
            // marker); the output is complete by then and nothing after it is used.
            const bool complete = produced == want && record_->output_bytes + produced == size_;
            if (ret == LZMA_DATA_ERROR && complete) break;
            if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR)
                return err(lzma_io_error(ret, codec_));
            if (produced > 0) break;
            if (ret == LZMA_STREAM_END || (in_.ended() && consumed == 0)) return err(ended_early(codec_));
            // Input in hand and nothing taken: another call would not change that.
            if (consumed == 0 && in_.available() > 0) return err(lzma_io_error(LZMA_BUF_ERROR, codec_));
        }
        record_->output_bytes += produced;
        if (record_->output_bytes == size_) AW_TRY(finish());
        return produced;
    }

    InputBuffer in_;
    std::unique_ptr<LzmaStream> stream_;
};

class Lzma2Decoder final : public MeteredCodec {
public:
    Lzma2Decoder(std::unique_ptr<Reader> input, std::uint64_t size, std::unique_ptr<LzmaStream> stream)
        : MeteredCodec(methods::LZMA2, size), in_(std::move(input)), stream_(std::move(stream)) {}

    // For read_lzma2.
    std::uint64_t produced() const { return stream_->s.total_out; }
    bool ended() const { return ended_; }
    Result<bool, IoError> step(std::span<std::uint8_t> out) {
        AW_TRY_ASSIGN(const std::size_t consumed, push(out));
        return consumed != 0 || !in_.stalled_if_nothing_taken();
    }
    Result<void, IoError> probe_end() {
        std::uint8_t scratch[1];
        AW_TRY(push(scratch));
        return {};
    }
    void deliver(std::span<std::uint8_t>, std::size_t) {}  // decoded into the read's buffer already

private:
    Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf) override { return read_lzma2(*this, buf, size_); }

    // One push: refill the input buffer when it is used up, hand the decompressor what is unused, and
    // copy its running totals into the record. Returns the input it took.
    Result<std::size_t, IoError> push(std::span<std::uint8_t> out) {
        AW_TRY(in_.refill());
        lzma_stream& s = stream_->s;
        s.next_in = in_.data();
        s.avail_in = in_.available();
        s.next_out = out.data();
        s.avail_out = out.size();
        const lzma_ret ret = lzma_code(&s, in_.ended() ? LZMA_FINISH : LZMA_RUN);
        const std::size_t consumed = in_.available() - s.avail_in;
        in_.consume(consumed);
        record_->input_bytes = s.total_in;
        record_->output_bytes = s.total_out;
        if (ret == LZMA_STREAM_END) {
            ended_ = true;
            record_->finished = true;
        } else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
            return err(lzma_io_error(ret, codec_));
        }
        return consumed;
    }

    InputBuffer in_;
    std::unique_ptr<LzmaStream> stream_;
    bool ended_ = false;
};

// ---- LZMA and LZMA2 into the block's output --------------------------------------------------------------

// Over FlatLzmaDecoder, writing into the block's output buffer (see the header).
class FlatDecoder final : public MeteredCodec {
public:
    FlatDecoder(std::unique_ptr<Reader> input, std::uint64_t size, FlatLzmaDecoder dec, bool lzma2,
                std::shared_ptr<WipedBlock> output)
        : MeteredCodec(lzma2 ? methods::LZMA2 : methods::LZMA, size),
          in_(std::move(input)),
          dec_(dec),
          lzma2_(lzma2),
          output_(std::move(output)) {
        if (size_ == 0 && !lzma2_) ended_ = record_->finished = true;
    }

    // For read_lzma2.
    std::uint64_t produced() const { return pos_; }
    bool ended() const { return ended_; }
    Result<bool, IoError> step(std::span<std::uint8_t> out) {
        const std::uint64_t before = in_.consumed();
        AW_TRY_ASSIGN(const FlatStatus st, lzma2_step(pos_ + out.size()));
        return !(st == FlatStatus::NeedInput && in_.consumed() == before && in_.stalled_if_nothing_taken());
    }
    Result<void, IoError> probe_end() {
        // The byte past the declared size is the spare one at the end of the output buffer.
        AW_TRY(lzma2_step(pos_ + 1));
        return {};
    }
    // The caller's buffer gets the bytes just decoded, unless it is where they were decoded.
    void deliver(std::span<std::uint8_t> buf, std::size_t n) {
        const std::size_t from = pos_ - n;
        if (n && buf.data() != output_->data() + from) std::memmove(buf.data(), output_->data() + from, n);
    }

private:
    Result<std::size_t, IoError> decode(std::span<std::uint8_t> buf) override {
        if (lzma2_) return read_lzma2(*this, buf, size_);
        if (ended_) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - pos_));
        const std::size_t from = pos_;
        for (;;) {
            const std::uint64_t before_in = in_.consumed();
            AW_TRY_ASSIGN(const FlatStatus st, call(from + want));
            // The declared size ends the stream, whatever follows it (an end marker, more data, or bytes
            // that are no valid continuation): the output is complete and nothing after it is used.
            if (pos_ == size_) break;
            if (st == FlatStatus::DataError) return err(lzma_io_error(LZMA_DATA_ERROR, codec_));
            if (st == FlatStatus::OptionsError) return err(lzma_io_error(LZMA_OPTIONS_ERROR, codec_));
            if (pos_ > from) break;
            // An end marker before the declared size is corrupt data.
            if (st == FlatStatus::StreamEnd) return err(lzma_io_error(LZMA_DATA_ERROR, codec_));
            if (st == FlatStatus::NeedInput && in_.ended()) return err(ended_early(codec_));
            // Input in hand and nothing taken: another call would not change that.
            if (in_.consumed() == before_in && in_.available() > 0) return err(lzma_io_error(LZMA_BUF_ERROR, codec_));
        }
        const std::size_t produced = pos_ - from;
        record_->output_bytes = pos_;
        if (pos_ == size_) {
            AW_TRY(finish_record(in_.consumed(), dec_.held_input()));
            ended_ = true;
        }
        deliver(buf, produced);
        return produced;
    }

    // One call of the decoder up to `limit`, refilling the input buffer first when it is used up.
    Result<FlatStatus, IoError> call(std::size_t limit) {
        AW_TRY(in_.refill());
        std::size_t used = 0;
        const FlatStatus st = dec_.decode(in_.data(), in_.available(), used, output_->data(), pos_, limit, false);
        in_.consume(used);
        return st;
    }

    Result<FlatStatus, IoError> lzma2_step(std::size_t limit) {
        AW_TRY_ASSIGN(const FlatStatus st, call(limit));
        record_->input_bytes = in_.consumed();
        record_->output_bytes = pos_;
        if (st == FlatStatus::StreamEnd) {
            ended_ = true;
            record_->finished = true;
        } else if (st == FlatStatus::DataError || st == FlatStatus::OptionsError) {
            return err(lzma_io_error(st == FlatStatus::DataError ? LZMA_DATA_ERROR : LZMA_OPTIONS_ERROR, codec_));
        }
        return st;
    }

    InputBuffer in_;
    FlatLzmaDecoder dec_;
    bool lzma2_;
    std::shared_ptr<WipedBlock> output_;
    std::size_t pos_ = 0;  // bytes decoded into the output
    bool ended_ = false;   // the stream's end was seen (LZMA: its declared size reached)
};

}  // namespace

IoError lzma_io_error(lzma_ret ret, std::string_view codec) {
    switch (ret) {
        case LZMA_DATA_ERROR: return io_error_of(Fault::DataCorrupt, {codec});
        case LZMA_FORMAT_ERROR: return io_error_of(Fault::FormatNotRecognised, {codec});
        case LZMA_OPTIONS_ERROR: return io_error_of(Fault::OptionsUnsupported, {codec});
        case LZMA_MEM_ERROR: return io_error_of(Fault::OutOfMemory, {codec});
        case LZMA_MEMLIMIT_ERROR: return io_error_of(Fault::MemoryLimitReached, {codec});
        case LZMA_BUF_ERROR: return io_error_of(Fault::InputTruncated, {codec});
        default: return io_error_of(Fault::DecoderError, {codec});
    }
}

Result<std::uint64_t, Error> lzma_memory_kb(std::uint8_t lclppb, std::uint32_t dict_size) {
    lzma_options_lzma opt{};
    const auto unsupported = [] { return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, methods::LZMA.name))); };
    if (!fill_lzma1_options(opt, lclppb, dict_size, 0)) return unsupported();
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t bytes = lzma_raw_decoder_memusage(filters);
    if (bytes == UINT64_MAX) return unsupported();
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
        return err(bad_password(lzma_io_error(LZMA_OPTIONS_ERROR, methods::LZMA.name), has_password));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto stream = std::make_unique<LzmaStream>();
    const lzma_ret ret = lzma_raw_decoder(&stream->s, filters);
    if (ret != LZMA_OK) return err(bad_password(lzma_io_error(ret, methods::LZMA.name), has_password));
    auto dec = std::make_unique<LzmaDecoder>(std::move(input), unpack_size, std::move(stream));
    // Nothing to decode: the decompressor is taken apart at once and the record is finished (which
    // cannot fail before any input was read).
    if (unpack_size == 0) AW_TRY(dec->finish());
    return std::unique_ptr<Decoder>(std::move(dec));
}

Result<std::unique_ptr<Decoder>, Error> make_lzma2_decoder(std::unique_ptr<Reader> input, std::uint64_t unpack_size,
                                                           std::uint32_t dict_size) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, methods::LZMA2.name)));
    opt.dict_size = dict_size;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto stream = std::make_unique<LzmaStream>();
    const lzma_ret ret = lzma_raw_decoder(&stream->s, filters);
    if (ret != LZMA_OK) return err(Error::io_error(lzma_io_error(ret, methods::LZMA2.name)));
    return std::unique_ptr<Decoder>(std::make_unique<Lzma2Decoder>(std::move(input), unpack_size, std::move(stream)));
}

Result<std::unique_ptr<Decoder>, Error> make_flat_lzma_decoder(std::unique_ptr<Reader> input,
                                                               std::uint64_t unpack_size, std::uint8_t lclppb,
                                                               std::uint32_t dict_size, bool has_password,
                                                               std::shared_ptr<WipedBlock> output) {
    lzma_options_lzma opt{};
    if (!fill_lzma1_options(opt, lclppb, dict_size, unpack_size) || !output || output->size() <= unpack_size)
        return err(bad_password(lzma_io_error(LZMA_OPTIONS_ERROR, methods::LZMA.name), has_password));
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
        return err(Error::io_error(lzma_io_error(LZMA_OPTIONS_ERROR, methods::LZMA2.name)));
    auto dec = FlatLzmaDecoder::lzma2(dict_size);
    return std::unique_ptr<Decoder>(
        std::make_unique<FlatDecoder>(std::move(input), unpack_size, dec, true, std::move(output)));
}

}  // namespace aw::sevenz
