#include "sevenz/lzma_wipe.hpp"
#include "sevenz/write/encoder.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <lzma.h>

#include "common/secure_buffer.hpp"
#include "sevenz/write/aes_encoder.hpp"

namespace aw::sevenz {

namespace {

// Output collected from liblzma before it is written to the target in one piece.
constexpr std::size_t kEncoderOutputChunk = 65536;
// The delta encoder's staging area.
constexpr std::size_t kDeltaChunk = 4096;
// liblzma runs a branch converter only in front of LZMA1/LZMA2. The converter's output is recovered
// by encoding it with a fast LZMA2 stage and decoding that stage again; its dictionary need not be
// larger than liblzma's smallest, since the round trip is exact whatever it finds.
constexpr std::uint32_t kPassThroughPreset = 0;
constexpr std::uint32_t kPassThroughDict = 4096;

IoError lzma_encoder_error(lzma_ret ret, std::string_view name) {
    switch (ret) {
        case LZMA_OPTIONS_ERROR: return io_error_of(Fault::EncoderOptionsUnsupported, {name});
        case LZMA_MEM_ERROR: return io_error_of(Fault::EncoderOutOfMemory, {name});
        case LZMA_DATA_ERROR: return io_error_of(Fault::DataCorrupt, {name});
        case LZMA_PROG_ERROR: return io_error_of(Fault::EncoderMisuse, {name});
        default: return io_error_of(Fault::EncoderError, {name});
    }
}

// One liblzma stream and its output staging area.
class LzmaStream {
public:
    LzmaStream() : out_(kEncoderOutputChunk) {}
    ~LzmaStream() { lzma_end(&strm_); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;

    lzma_stream* get() { return &strm_; }

    // Runs the stream over `in`, handing every produced piece to `sink`. With LZMA_RUN it returns
    // once the input is used up; with LZMA_FINISH once the stream has ended. A decoding stream that
    // reaches its end returns early; `ended()` tells.
    template <class Sink>
    Result<void, IoError> pump(std::span<const std::uint8_t> in, lzma_action action, std::string_view codec,
                               Sink&& sink) {
        strm_.next_in = in.data();
        strm_.avail_in = in.size();
        for (;;) {
            if (ended_) return {};
            strm_.next_out = out_.data();
            strm_.avail_out = out_.size();
            const lzma_ret ret = lzma_code(&strm_, action);
            const std::size_t produced = out_.size() - strm_.avail_out;
            if (produced > 0) AW_TRY(sink(std::span<const std::uint8_t>(out_.data(), produced)));
            if (ret == LZMA_STREAM_END) {
                ended_ = true;
                return {};
            }
            if (ret != LZMA_OK) return err(lzma_encoder_error(ret, codec));
            if (action == LZMA_RUN && strm_.avail_in == 0 && strm_.avail_out != 0) return {};
        }
    }
    bool ended() const { return ended_; }

private:
    lzma_stream strm_ = wiping_sparse_lzma_stream();
    SecureBytes out_;
    bool ended_ = false;
};

// The common frame of every encoder: owns the target, turns an empty write into "finish, then pass
// the empty write on", and refuses everything after finishing.
class ChainEncoder : public Encoder {
public:
    explicit ChainEncoder(std::unique_ptr<Writer> target) : target_(std::move(target)) {}

    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) final {
        if (finished_) return std::size_t{0};
        if (buf.empty()) {
            finished_ = true;
            AW_TRY(finish_encoding());
            return target_->write(buf);
        }
        AW_TRY(encode(buf));
        return buf.size();
    }
    Result<void, IoError> flush() final { return target_->flush(); }

protected:
    virtual Result<void, IoError> encode(std::span<const std::uint8_t> buf) = 0;
    virtual Result<void, IoError> finish_encoding() = 0;
    Writer& target() { return *target_; }

private:
    std::unique_ptr<Writer> target_;
    bool finished_ = false;
};

class CopyEncoder final : public ChainEncoder {
public:
    using ChainEncoder::ChainEncoder;

protected:
    Result<void, IoError> encode(std::span<const std::uint8_t> buf) override { return write_all(target(), buf); }
    Result<void, IoError> finish_encoding() override { return {}; }
};

// LZMA or LZMA2 through liblzma's raw encoder.
class LzmaEncoder final : public ChainEncoder {
public:
    LzmaEncoder(std::unique_ptr<Writer> target, std::string_view codec)
        : ChainEncoder(std::move(target)), codec_(codec) {}

    Result<void, Error> init(const lzma_filter* filters) {
        const lzma_ret ret = lzma_raw_encoder(stream_.get(), filters);
        if (ret != LZMA_OK) return err(Error::io_error(lzma_encoder_error(ret, codec_)));
        return {};
    }

protected:
    Result<void, IoError> encode(std::span<const std::uint8_t> buf) override {
        return stream_.pump(buf, LZMA_RUN, codec_, [this](auto out) { return write_all(target(), out); });
    }
    Result<void, IoError> finish_encoding() override {
        return stream_.pump({}, LZMA_FINISH, codec_, [this](auto out) { return write_all(target(), out); });
    }

private:
    std::string codec_;
    LzmaStream stream_;
};

// A branch converter: liblzma's converter in front of a pass-through LZMA2 stage, whose output is
// decoded again at once, so that only the converted bytes reach the target.
class BcjEncoder final : public ChainEncoder {
public:
    using ChainEncoder::ChainEncoder;

    Result<void, Error> init(lzma_vli filter_id) {
        lzma_options_lzma opt{};
        if (lzma_lzma_preset(&opt, kPassThroughPreset))
            return err(Error::io_error(lzma_encoder_error(LZMA_OPTIONS_ERROR, kCodec)));
        opt.dict_size = kPassThroughDict;
        const lzma_filter enc_filters[3] = {
            {filter_id, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret ret = lzma_raw_encoder(converter_.get(), enc_filters);
        if (ret != LZMA_OK) return err(Error::io_error(lzma_encoder_error(ret, kCodec)));
        const lzma_filter dec_filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        ret = lzma_raw_decoder(unwrap_.get(), dec_filters);
        if (ret != LZMA_OK) return err(Error::io_error(lzma_encoder_error(ret, kCodec)));
        return {};
    }

protected:
    Result<void, IoError> encode(std::span<const std::uint8_t> buf) override {
        return converter_.pump(buf, LZMA_RUN, kCodec, [this](auto piece) { return unwrap(piece); });
    }
    Result<void, IoError> finish_encoding() override {
        AW_TRY(converter_.pump({}, LZMA_FINISH, kCodec, [this](auto piece) { return unwrap(piece); }));
        // The pass-through stage ends with its end marker, which ends the unwrapping decoder too.
        if (!unwrap_.ended()) return err(lzma_encoder_error(LZMA_DATA_ERROR, kCodec));
        return {};
    }

private:
    static constexpr std::string_view kCodec = kBranchConverterName;

    Result<void, IoError> unwrap(std::span<const std::uint8_t> piece) {
        return unwrap_.pump(piece, LZMA_RUN, kCodec, [this](auto out) { return write_all(target(), out); });
    }

    LzmaStream converter_;
    LzmaStream unwrap_;
};

// encoded[i] = data[i] - data[i - distance], with zeros before the start.
class DeltaEncoder final : public ChainEncoder {
public:
    DeltaEncoder(std::unique_ptr<Writer> target, std::uint32_t distance)
        : ChainEncoder(std::move(target)), distance_(distance) {}
    ~DeltaEncoder() override { secure_wipe(history_.data(), history_.size()); }

protected:
    Result<void, IoError> encode(std::span<const std::uint8_t> buf) override {
        WipedArray<kDeltaChunk> staged;
        while (!buf.empty()) {
            const std::size_t n = std::min(buf.size(), kDeltaChunk);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t earlier = history_[(pos_ - distance_) % kMaxDeltaDistance];
                history_[pos_ % kMaxDeltaDistance] = buf[i];
                staged.data[i] = static_cast<std::uint8_t>(buf[i] - earlier);
                ++pos_;
            }
            AW_TRY(write_all(target(), {staged.data, n}));
            buf = buf.subspan(n);
        }
        return {};
    }
    Result<void, IoError> finish_encoding() override { return {}; }

private:
    std::uint32_t distance_;
    std::array<std::uint8_t, kMaxDeltaDistance> history_{};
    // Bytes seen so far, kept large enough that pos_ - distance_ never wraps below the ring.
    std::uint64_t pos_ = kMaxDeltaDistance;
};

class AesEncoder final : public Encoder {
public:
    static Result<std::unique_ptr<Encoder>, Error> create(std::unique_ptr<Writer> target,
                                                          const AesEncoderOptions& options) {
        std::unique_ptr<AesEncoder> e(new AesEncoder(std::move(target)));
        AW_TRY_ASSIGN(e->cipher_, Aes256Sha256Encoder::create(*e->target_, options));
        return std::unique_ptr<Encoder>(std::move(e));
    }

    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override {
        if (cipher_->finished()) return std::size_t{0};
        AW_TRY_ASSIGN(std::size_t n, cipher_->write(buf));
        if (buf.empty()) return target_->write(buf);
        return n;
    }
    Result<void, IoError> flush() override { return cipher_->flush(); }

private:
    explicit AesEncoder(std::unique_ptr<Writer> target) : target_(std::move(target)) {}
    // Declared first so it is destroyed last: the cipher borrows it.
    std::unique_ptr<Writer> target_;
    std::unique_ptr<Aes256Sha256Encoder> cipher_;
};

// The dictionary an encoder of `input_bytes` in all needs: the smallest power of two (at least
// liblzma's minimum) that holds them, never more than `configured`.
std::uint32_t working_dictionary(std::uint32_t configured, std::optional<std::uint64_t> input_bytes) {
    if (!input_bytes) return configured;
    std::uint64_t needed = kMinLzmaDictionary;
    while (needed < *input_bytes && needed < configured) needed *= 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, configured));
}

Result<std::unique_ptr<Encoder>, Error> make_lzma_family(std::unique_ptr<Writer> target, bool lzma2,
                                                         const EncoderConfiguration& c,
                                                         std::optional<std::uint64_t> input_bytes) {
    lzma_options_lzma opt;
    if (lzma2)
        opt = c.lzma2_options() ? c.lzma2_options()->lzma : Lzma2Options::default_preset().lzma;
    else
        opt = c.lzma_options() ? c.lzma_options()->lzma : LzmaOptions::default_preset().lzma;
    AW_TRY(validate_lzma_dictionary_size(opt.dict_size));
    opt.dict_size = working_dictionary(opt.dict_size, input_bytes);
    if (!lzma2) {
        // The archive records the unpacked size, so the stream carries no end marker.
        opt.ext_flags = 0;
        opt.ext_size_low = 0;
        opt.ext_size_high = 0;
    }
    const lzma_filter filters[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, &opt},
                                    {LZMA_VLI_UNKNOWN, nullptr}};
    auto e = std::make_unique<LzmaEncoder>(std::move(target), c.method().name);
    AW_TRY(e->init(filters));
    return std::unique_ptr<Encoder>(std::move(e));
}

Result<std::unique_ptr<Encoder>, Error> make_bcj(std::unique_ptr<Writer> target, lzma_vli filter_id) {
    auto e = std::make_unique<BcjEncoder>(std::move(target));
    AW_TRY(e->init(filter_id));
    return std::unique_ptr<Encoder>(std::move(e));
}

}  // namespace

Result<void, Error> validate_lzma_dictionary_size(std::uint32_t size) {
    if (size < kMinLzmaDictionary || size > kMaxLzmaDictionary)
        return err(Error::of(Fault::DictionaryUnsupported, {std::to_string(size), std::to_string(kMaxLzmaDictionary)}));
    return {};
}

Result<std::unique_ptr<Encoder>, Error> add_encoder(std::unique_ptr<Writer> target,
                                                    const EncoderConfiguration& configuration,
                                                    std::optional<std::uint64_t> input_bytes) {
    const CoderMethod& m = configuration.method();
    if (same_method(m, methods::COPY)) return std::unique_ptr<Encoder>(std::make_unique<CopyEncoder>(std::move(target)));
    if (same_method(m, methods::LZMA)) return make_lzma_family(std::move(target), false, configuration, input_bytes);
    if (same_method(m, methods::LZMA2)) return make_lzma_family(std::move(target), true, configuration, input_bytes);
    if (same_method(m, methods::DELTA)) {
        const std::uint32_t distance =
            configuration.delta_options() ? configuration.delta_options()->distance() : kMinDeltaDistance;
        return std::unique_ptr<Encoder>(std::make_unique<DeltaEncoder>(std::move(target), distance));
    }
    if (same_method(m, methods::AES256_SHA256)) {
        const AesEncoderOptions* o = configuration.aes_options();
        if (!o) return err(Error::of(Error::Kind::PasswordRequired));
        return AesEncoder::create(std::move(target), *o);
    }
    // The branch converters liblzma runs (the RISC-V converter exists here only in its decoding direction).
    if (m.lzma_filter != LZMA_VLI_UNKNOWN) return make_bcj(std::move(target), m.lzma_filter);
    return err(Error::unsupported_method(std::string(m.name)));
}

}  // namespace aw::sevenz
