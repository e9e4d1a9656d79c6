// Helpers for the decoder and AES tests: coders, raw liblzma encoders that make test streams, draining
// readers, 7zz-made fixtures and a small parser that finds the coders and packed streams of a 7z
// archive written with a plain header (-mhc=off).
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/read/decoder.hpp"
#include "support/test_support.hpp"

namespace decoder_test {

using awtest::Bytes;
namespace sz = aw::sevenz;

inline sz::Coder make_coder(std::span<const std::uint8_t> id, Bytes props = {}, std::uint64_t in = 1,
                            std::uint64_t out = 1) {
    sz::Coder c;
    std::copy(id.begin(), id.end(), c.method_id_store.begin());
    c.id_size = id.size();
    c.properties = std::move(props);
    c.num_in_streams = in;
    c.num_out_streams = out;
    return c;
}
inline sz::Coder make_coder(const sz::CoderMethod& method, Bytes props = {}, std::uint64_t in = 1,
                            std::uint64_t out = 1) {
    return make_coder(method.id(), std::move(props), in, out);
}

inline sz::Archive archive_with_quota(std::uint64_t quota) {
    sz::Archive a;
    a.work_meter = std::make_shared<sz::DecodedWork>(quota);
    return a;
}

// A reader over bytes it owns.
class OwnedReader final : public aw::Reader {
public:
    explicit OwnedReader(Bytes data) : data_(std::move(data)), inner_(data_) {}
    aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override { return inner_.read(buf); }

private:
    Bytes data_;
    aw::SliceReader inner_;
};
inline std::unique_ptr<aw::Reader> reader_of(Bytes data) { return std::make_unique<OwnedReader>(std::move(data)); }

// A reader that yields its bytes in pieces of at most `piece`, reporting Interrupted before every piece
// when `interrupt` is set, then either ends or fails with `error_at_end`.
class ScriptedReader final : public aw::Reader {
public:
    ScriptedReader(Bytes data, std::size_t piece, bool interrupt = false,
                   std::optional<aw::IoError> error_at_end = std::nullopt)
        : data_(std::move(data)), piece_(piece), interrupt_(interrupt), error_(std::move(error_at_end)) {}
    aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override {
        if (interrupt_ && !interrupted_now_) {
            interrupted_now_ = true;
            return aw::err(aw::IoError::interrupted());
        }
        interrupted_now_ = false;
        if (pos_ == data_.size()) {
            if (error_) return aw::err(*error_);
            return std::size_t{0};
        }
        const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    std::size_t piece_;
    bool interrupt_;
    bool interrupted_now_ = false;
    std::optional<aw::IoError> error_;
    std::size_t pos_ = 0;
};

struct Drained {
    Bytes data;
    std::optional<aw::IoError> error;
};

// Reads until 0 or an error (Interrupted is retried), in reads of `chunk` bytes.
inline Drained drain(aw::Reader& r, std::size_t chunk = 4096) {
    Drained d;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok()) {
            if (n.error().kind == aw::IoKind::Interrupted) continue;
            d.error = n.error();
            return d;
        }
        if (n.value() == 0) return d;
        d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
    }
}

// Deterministic test data: incompressible or compressible.
inline Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}
inline Bytes text_like(std::size_t n) {
    static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "# heading\n", "markdown "};
    Bytes b;
    std::uint32_t x = 7;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 6];
        for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<std::uint8_t>(*p));
    }
    return b;
}

// Raw liblzma encoding with a filter chain (the last filter LZMA1EXT or LZMA2).
inline Bytes raw_encode(const Bytes& data, const lzma_filter* filters) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    Bytes out(data.size() + data.size() / 2 + 4096);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    EXPECT_EQ(r, LZMA_STREAM_END);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

inline lzma_options_lzma lzma_opts(std::uint32_t dict = 1 << 16) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 6);
    o.dict_size = dict;
    return o;
}

// An LZMA2 stream, and the 7z LZMA2 property byte for its dictionary.
inline Bytes lzma2_encode(const Bytes& data, std::uint32_t dict = 1 << 16) {
    auto o = lzma_opts(dict);
    const lzma_filter f[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    return raw_encode(data, f);
}
// An LZMA stream without end marker, and its 7z properties (lc/lp/pb byte, dictionary).
inline Bytes lzma_encode(const Bytes& data, Bytes* props, std::uint32_t dict = 1 << 16) {
    auto o = lzma_opts(dict);
    o.ext_flags = 0;
    const lzma_filter f[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (props) {
        *props = {static_cast<std::uint8_t>((o.pb * 5 + o.lp) * 9 + o.lc)};
        for (int i = 0; i < 4; ++i) props->push_back(static_cast<std::uint8_t>(dict >> (8 * i)));
    }
    return raw_encode(data, f);
}
// A filter (BCJ or delta) in front of LZMA2.
inline Bytes filtered_lzma2_encode(const Bytes& data, lzma_vli filter, void* filter_options = nullptr) {
    auto o = lzma_opts();
    const lzma_filter f[] = {{filter, filter_options}, {LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    return raw_encode(data, f);
}
// LZMA2 property byte 16 describes a 64 KiB dictionary.
inline const Bytes kLzma2Props64k = {16};

// ---- 7zz fixtures ----

// Runs 7zz on `content` (stored as "data.bin") with the given switches and returns the archive.
inline std::optional<Bytes> make_7z(const Bytes& content, const std::string& switches) {
    awtest::TempDir dir;
    awtest::write_file(dir.file("data.bin"), content);
    const std::string cmd = "7zz a -t7z -mhc=off -mtm=off -mtc=off -mta=off " + switches + " out.7z data.bin";
    if (awtest::run_shell(cmd, dir.path()) != 0) return std::nullopt;
    return awtest::read_file(dir.file("out.7z"));
}

// The streams information of a 7z archive with a plain header: pack streams and the first block.
struct Plain7z {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<sz::Coder> coders;
    std::vector<sz::BindPair> bind_pairs;
    std::vector<std::uint64_t> packed_streams;
    std::vector<std::uint64_t> unpack_sizes;
};

class HeaderParser {
public:
    explicit HeaderParser(std::span<const std::uint8_t> d) : d_(d) {}
    std::uint8_t byte() {
        if (pos_ >= d_.size()) throw std::runtime_error("header truncated");
        return d_[pos_++];
    }
    std::uint64_t number() {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) return value | (std::uint64_t{first & (mask - 1u)} << (8 * i));
            value |= std::uint64_t{byte()} << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    void expect(std::uint8_t b) {
        if (byte() != b) throw std::runtime_error("unexpected header byte");
    }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

inline Plain7z parse_plain_7z(const Bytes& a) {
    const std::uint64_t off = awtest::get_u64(a, 12), size = awtest::get_u64(a, 20);
    HeaderParser p(std::span<const std::uint8_t>(a).subspan(32 + off, size));
    Plain7z z;
    p.expect(0x01);
    p.expect(0x04);
    p.expect(0x06);
    z.pack_pos = p.number();
    const std::uint64_t n_pack = p.number();
    for (std::uint8_t id = p.byte(); id != 0; id = p.byte()) {
        if (id != 0x09) throw std::runtime_error("unexpected pack info");
        for (std::uint64_t i = 0; i < n_pack; ++i) z.pack_sizes.push_back(p.number());
    }
    p.expect(0x07);
    p.expect(0x0B);
    if (p.number() != 1) throw std::runtime_error("one block expected");
    p.expect(0);
    const std::uint64_t n_coders = p.number();
    std::uint64_t total_in = 0, total_out = 0;
    for (std::uint64_t c = 0; c < n_coders; ++c) {
        const std::uint8_t flags = p.byte();
        Bytes id;
        for (int i = 0; i < (flags & 0x0F); ++i) id.push_back(p.byte());
        std::uint64_t in = 1, out = 1;
        if (flags & 0x10) {
            in = p.number();
            out = p.number();
        }
        Bytes props;
        if (flags & 0x20) {
            const std::uint64_t n = p.number();
            for (std::uint64_t i = 0; i < n; ++i) props.push_back(p.byte());
        }
        z.coders.push_back(make_coder(id, props, in, out));
        total_in += in;
        total_out += out;
    }
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        sz::BindPair bp;
        bp.in_index = p.number();
        bp.out_index = p.number();
        z.bind_pairs.push_back(bp);
    }
    const std::uint64_t n_packed = total_in - z.bind_pairs.size();
    if (n_packed == 1) {
        for (std::uint64_t s = 0; s < total_in; ++s) {
            bool bound = false;
            for (auto& bp : z.bind_pairs) bound |= bp.in_index == s;
            if (!bound) {
                z.packed_streams.push_back(s);
                break;
            }
        }
    } else {
        for (std::uint64_t i = 0; i < n_packed; ++i) z.packed_streams.push_back(p.number());
    }
    p.expect(0x0C);
    for (std::uint64_t i = 0; i < total_out; ++i) z.unpack_sizes.push_back(p.number());
    return z;
}

// Builds the metered decoder graph of the block (every coder with one output stream, as 7zz writes)
// and returns the reader of its final output. Coders are built with add_decoder / metered_decoder and
// BCJ2 with make_bcj2_work_reader, all on `archive`'s meter.
class BlockGraph {
public:
    BlockGraph(const Bytes& file, const Plain7z& z, const sz::Archive& archive, Bytes password = {})
        : file_(file), z_(z), archive_(archive), password_(std::move(password)) {}

    std::unique_ptr<aw::Reader> build() {
        std::vector<bool> bound(z_.coders.size());
        for (auto& bp : z_.bind_pairs) bound[bp.out_index] = true;
        std::size_t main = 0;
        while (main < bound.size() && bound[main]) ++main;
        return coder(main);
    }

private:
    std::unique_ptr<aw::Reader> in_stream(std::uint64_t s) {
        for (std::size_t j = 0; j < z_.packed_streams.size(); ++j) {
            if (z_.packed_streams[j] != s) continue;
            std::uint64_t start = 32 + z_.pack_pos;
            for (std::size_t k = 0; k < j; ++k) start += z_.pack_sizes[k];
            return std::make_unique<aw::SliceReader>(
                std::span<const std::uint8_t>(file_).subspan(start, z_.pack_sizes[j]));
        }
        for (auto& bp : z_.bind_pairs)
            if (bp.in_index == s) return coder(bp.out_index);
        throw std::runtime_error("unbound stream");
    }
    std::unique_ptr<aw::Reader> coder(std::size_t c) {
        std::uint64_t first_in = 0;
        for (std::size_t k = 0; k < c; ++k) first_in += z_.coders[k].num_in_streams;
        const sz::Coder& cd = z_.coders[c];
        if (cd.num_in_streams == 4) {
            auto r = sz::make_bcj2_work_reader(in_stream(first_in), in_stream(first_in + 1), in_stream(first_in + 2),
                                               in_stream(first_in + 3), z_.unpack_sizes[c], archive_);
            if (!r.ok()) throw std::runtime_error(r.error().to_string());
            return std::move(r).value();
        }
        auto d = sz::add_decoder(in_stream(first_in), z_.unpack_sizes[c], cd, password_, sz::kDecoderMemoryLimitKb);
        if (!d.ok()) throw std::runtime_error(d.error().to_string());
        auto m = sz::metered_decoder(std::move(d).value(), archive_, records_);
        if (!m.ok()) throw std::runtime_error(m.error().to_string());
        return std::move(m).value();
    }

    const Bytes& file_;
    const Plain7z& z_;
    const sz::Archive& archive_;
    Bytes password_;
    sz::ConsumptionRecords records_;

public:
    // What the graph's COPY, LZMA and LZMA2 decoders consumed and produced, in build order.
    std::vector<sz::DecoderConsumption> consumption() const { return records_.values(); }
};

}  // namespace decoder_test
