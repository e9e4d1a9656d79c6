// Branch converters, DELTA and BCJ2: round trips against liblzma's encoders and decoding of streams
// made by 7zz.
#include <gtest/gtest.h>

#include "decoder_test_util.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;

class Rng {
public:
    explicit Rng(std::uint32_t seed) : x_(seed * 2654435761u + 1) {}
    std::uint32_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return x_;
    }

private:
    std::uint32_t x_;
};

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// RISC-V-like code: JAL with rd = x1/x5, AUIPC pairs with a partner that uses rd as rs1, AUIPC with
// rd = x2 or x0 (the filter's special and skipped forms), compressed and random words.
Bytes riscv_like(std::size_t n, std::uint32_t seed) {
    Rng rng(seed);
    Bytes b;
    while (b.size() < n) {
        const std::uint32_t r = rng.next(), imm = rng.next();
        switch (r % 7) {
            case 0: put32(b, 0x6F | ((r & 8) ? 5u << 7 : 1u << 7) | (imm & 0xFFFFF000)); break;
            case 1:
            case 2: {
                std::uint32_t rd = 1 + (r >> 8) % 31;
                if (rd == 2) rd = 3;
                static const std::uint32_t partners[] = {0x67, 0x13, 0x03, 0x23};
                put32(b, 0x17 | (rd << 7) | (imm & 0xFFFFF000));
                put32(b, partners[(r >> 16) % 4] | ((r >> 20) % 32) << 7 | (rd << 15) | (rng.next() & 0xFFF00000));
                break;
            }
            case 3: put32(b, 0x17 | ((r & 16) ? 2u << 7 : 0u) | (imm & 0xFFFFF000)); break;
            case 4: put32(b, rng.next()); break;
            default:
                b.push_back(static_cast<std::uint8_t>(imm));
                b.push_back(static_cast<std::uint8_t>(imm >> 8));
        }
    }
    b.resize(n);
    return b;
}

// x86-like code: calls, jumps and conditional jumps whose targets lie inside the data, between random
// bytes (which hold E8 / E9 / 0F 8x bytes of their own).
Bytes x86_like(std::size_t n, std::uint32_t seed) {
    Rng rng(seed);
    Bytes b;
    while (b.size() < n) {
        const std::uint32_t r = rng.next();
        const std::uint32_t target = rng.next() % static_cast<std::uint32_t>(n);
        switch (r % 6) {
            case 0: b.push_back(0xE8); break;
            case 1: b.push_back(0xE9); break;
            case 2:
                b.push_back(0x0F);
                b.push_back(static_cast<std::uint8_t>(0x80 | (r >> 8) % 16));
                break;
            default:
                for (std::uint32_t k = 0; k < 1 + (r >> 8) % 12; ++k) b.push_back(static_cast<std::uint8_t>(rng.next()));
                continue;
        }
        put32(b, target - static_cast<std::uint32_t>(b.size() + 4));
    }
    b.resize(n);
    return b;
}

std::unique_ptr<aw::Reader> chain(std::unique_ptr<aw::Reader> input, std::uint64_t size,
                                  const std::vector<sz::Coder>& coders, const sz::Archive& archive) {
    for (const auto& c : coders) {
        auto d = sz::add_decoder(std::move(input), size, c, {}, sz::kDecoderMemoryLimitKb);
        EXPECT_TRUE(d.ok()) << d.error().to_string();
        sz::ConsumptionRecords records;
        auto m = sz::metered_decoder(std::move(d).value(), archive, records);
        EXPECT_TRUE(m.ok());
        input = std::move(m).value();
    }
    return input;
}

TEST(DecoderFilter, BranchConvertersRoundTripLiblzmaEncoders) {
    const Bytes data = noise(256 * 1024, 77);
    struct Case {
        const char* name;
        lzma_vli filter;
        const sz::CoderMethod& method;
    };
    const Case cases[] = {
        {"x86", LZMA_FILTER_X86, methods::BCJ_X86},         {"PowerPC", LZMA_FILTER_POWERPC, methods::BCJ_PPC},
        {"IA-64", LZMA_FILTER_IA64, methods::BCJ_IA64},     {"ARM", LZMA_FILTER_ARM, methods::BCJ_ARM},
        {"ARM-Thumb", LZMA_FILTER_ARMTHUMB, methods::BCJ_ARM_THUMB},
        {"ARM64", LZMA_FILTER_ARM64, methods::BCJ_ARM64},   {"SPARC", LZMA_FILTER_SPARC, methods::BCJ_SPARC},
    };
    const auto lzma2 = make_coder(methods::LZMA2, kLzma2Props64k);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packed = filtered_lzma2_encode(data, c.filter);
        auto archive = archive_with_quota(1u << 24);
        // Without the converter the data differs: the encoder did convert branches.
        Drained raw = drain(*chain(reader_of(packed), data.size(), {lzma2}, archive));
        ASSERT_FALSE(raw.error);
        EXPECT_NE(raw.data, data);
        // Odd read sizes cross the converter's internal boundaries at every offset.
        Drained d = drain(*chain(reader_of(packed), data.size(), {lzma2, make_coder(c.method)}, archive), 1000);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, data);
        // One byte per read, and a stream that ends inside the converter's look-ahead.
        const Bytes small(data.begin(), data.begin() + 3001);
        const Bytes small_packed = filtered_lzma2_encode(small, c.filter);
        Drained bytewise =
            drain(*chain(reader_of(small_packed), small.size(), {lzma2, make_coder(c.method)}, archive), 1);
        ASSERT_FALSE(bytewise.error) << bytewise.error->to_string();
        EXPECT_EQ(bytewise.data, small);
    }
}

TEST(DecoderFilter, DeltaRoundTripsLiblzmaEncoder) {
    Bytes data = text_like(100000);
    struct Case {
        std::uint32_t distance;
        Bytes props;
    };
    const Case cases[] = {{1, {}}, {1, {0}}, {2, {1}}, {4, {3}}, {7, {6}}, {256, {255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        lzma_options_delta opt{};
        opt.type = LZMA_DELTA_TYPE_BYTE;
        opt.dist = c.distance;
        const Bytes packed = filtered_lzma2_encode(data, LZMA_FILTER_DELTA, &opt);
        auto archive = archive_with_quota(1u << 24);
        Drained d = drain(*chain(reader_of(packed), data.size(),
                                 {make_coder(methods::LZMA2, kLzma2Props64k), make_coder(methods::DELTA, c.props)}, archive),
                          333);
        ASSERT_FALSE(d.error);
        EXPECT_EQ(d.data, data);
    }
}

// The converter streams of 7zz: the filter alone, its output stored raw, then decoded here.
TEST(DecoderFilter, ConvertersDecode7zzStreams) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    struct Case {
        const char* switches;
        Bytes data;
    };
    const Case cases[] = {
        {"-m0=RISCV -m1=Copy", riscv_like(200000, 1)},
        {"-m0=RISCV -m1=Copy", riscv_like(4099, 2)},  // a tail shorter than an instruction pair
        {"-m0=RISCV -m1=Copy", noise(100000, 3)},      // arbitrary bytes: the filter must be a bijection
        {"-m0=RISCV -m1=LZMA2", riscv_like(150000, 4)},
        {"-m0=BCJ -m1=Copy", x86_like(100000, 5)},
        {"-m0=PPC -m1=Copy", noise(100000, 6)},
        {"-m0=IA64 -m1=Copy", noise(100000, 7)},
        {"-m0=ARM -m1=Copy", noise(100000, 8)},
        {"-m0=ARMT -m1=Copy", noise(100000, 9)},
        {"-m0=ARM64 -m1=Copy", noise(100000, 10)},
        {"-m0=SPARC -m1=Copy", noise(100000, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        auto file = make_7z(c.data, c.switches);
        ASSERT_TRUE(file);
        const Plain7z z = parse_plain_7z(*file);
        ASSERT_EQ(z.coders.size(), 2u);
        if (std::string(c.switches).find("Copy") != std::string::npos) {
            // The stored stream is the converter's output: it must differ from the input.
            const Bytes stored(file->begin() + 32, file->begin() + 32 + static_cast<std::ptrdiff_t>(c.data.size()));
            EXPECT_NE(stored, c.data);
        }
        auto archive = archive_with_quota(1u << 24);
        Drained d = drain(*BlockGraph(*file, z, archive).build(), 777);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, c.data);
    }
}

TEST(DecoderFilter, Bcj2Decodes7zzStreams) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    const Bytes code = x86_like(300000, 21);
    const Bytes tiny = x86_like(3, 22);
    const std::string raw_streams = "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3";
    struct Case {
        std::string switches;
        const Bytes* data;
    };
    const Case cases[] = {{raw_streams, &code}, {"-mf=BCJ2", &code}, {raw_streams, &tiny}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        auto file = make_7z(*c.data, c.switches);
        ASSERT_TRUE(file);
        const Plain7z z = parse_plain_7z(*file);
        ASSERT_EQ(z.pack_sizes.size(), 4u);
        if (c.data == &code && c.switches == raw_streams) {
            // The call and jump streams hold converted targets.
            EXPECT_GT(z.pack_sizes[1], 1000u);
            EXPECT_GT(z.pack_sizes[2], 1000u);
        }
        auto archive = archive_with_quota(1u << 24);
        BlockGraph graph(*file, z, archive);
        Drained d = drain(*graph.build(), 1001);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, *c.data);
        // Work counts the output of every coder; BCJ2 has no consumption record.
        std::uint64_t coder_output = 0;
        for (auto s : z.unpack_sizes) coder_output += s;
        EXPECT_EQ(archive.decoded_work_bytes(), coder_output);
        EXPECT_EQ(graph.consumption().size(), 3u);
    }
}

TEST(DecoderFilter, Bcj2TruncatedInputs) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    const Bytes code = x86_like(50000, 31);
    auto file = make_7z(code, "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3");
    ASSERT_TRUE(file);
    const Plain7z z = parse_plain_7z(*file);
    ASSERT_EQ(z.pack_sizes.size(), 4u);
    // BCJ2's inputs in order are main, call, jump, range coder; its in-streams are 0..3.
    std::vector<Bytes> streams;
    std::size_t at = 32 + z.pack_pos;
    for (auto s : z.pack_sizes) {
        streams.emplace_back(file->begin() + static_cast<std::ptrdiff_t>(at),
                             file->begin() + static_cast<std::ptrdiff_t>(at + s));
        at += s;
    }
    // Each BCJ2 input is a packed stream, or a COPY coder's output whose own input is one.
    auto packed_for = [&](std::uint64_t in_stream) -> const Bytes& {
        for (std::size_t j = 0; j < z.packed_streams.size(); ++j)
            if (z.packed_streams[j] == in_stream) return streams[j];
        throw std::runtime_error("not a packed stream");
    };
    std::vector<std::uint64_t> first_in;
    std::uint64_t total = 0;
    for (const auto& c : z.coders) {
        first_in.push_back(total);
        total += c.num_in_streams;
    }
    std::size_t bcj2 = 0;
    while (bcj2 < z.coders.size() && z.coders[bcj2].num_in_streams != 4) ++bcj2;
    ASSERT_LT(bcj2, z.coders.size());
    std::vector<Bytes> by_input;
    for (std::uint64_t i = first_in[bcj2]; i < first_in[bcj2] + 4; ++i) {
        const sz::BindPair* bp = nullptr;
        for (const auto& b : z.bind_pairs)
            if (b.in_index == i) bp = &b;
        by_input.push_back(bp ? packed_for(first_in.at(bp->out_index)) : packed_for(i));
    }
    const char* texts[] = {"BCJ2 main stream truncated", "BCJ2 call stream truncated", "BCJ2 jump stream truncated",
                           "BCJ2 range coder stream truncated"};
    for (int cut_input = 0; cut_input < 4; ++cut_input) {
        SCOPED_TRACE(texts[cut_input]);
        auto parts = by_input;
        parts[cut_input].resize(parts[cut_input].size() / 2);
        auto archive = archive_with_quota(1u << 24);
        auto r = sz::make_bcj2_work_reader(reader_of(parts[0]), reader_of(parts[1]), reader_of(parts[2]),
                                           reader_of(parts[3]), code.size(), archive);
        ASSERT_TRUE(r.ok());
        Drained d = drain(*r.value(), 512);
        if (cut_input == 3 && !d.error) {
            // The range coder's last bytes may not be needed; then the output is complete.
            EXPECT_EQ(d.data, code);
            continue;
        }
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->to_string(), texts[cut_input]);
        EXPECT_EQ(d.error->kind, aw::IoKind::UnexpectedEof);
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), code.begin()));
    }
}

}  // namespace
