// Our own RISC-V and BCJ2 decoders against 7zz as a black-box reference encoder: generated inputs
// (random bytes, slices of this machine's executables and libraries, RISC-V-like and x86-like code) at
// every start alignment and many sizes are encoded by 7zz, and our decoders must give back exactly the
// original bytes, whatever pieces their inputs arrive in and whatever sizes their outputs are read in.
//
// The number of cases per filter is AW_FILTER_DIFF_CASES (default 24); scripts/filter-diff runs
// thousands. Each case is a separate 7zz archive: the converter's output stored raw (COPY), decoded here
// through our decoder with scripted input pieces; every fourth case also goes through 7zz's usual chain
// (-mf=RISCV: LZMA2; -mf=BCJ2: LZMA2 + LZMA + LZMA) and our metered block decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "decoder_test_util.hpp"
#include "sevenz/read/bcj2.hpp"
#include "sevenz/read/filters.hpp"

namespace {

using namespace decoder_test;

std::size_t case_count() {
    const char* v = std::getenv("AW_FILTER_DIFF_CASES");
    if (!v || !*v) return 24;
    return static_cast<std::size_t>(std::strtoul(v, nullptr, 10));
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return static_cast<std::uint32_t>(x_ >> 16);
    }
    std::size_t below(std::size_t n) { return n ? next() % n : 0; }

private:
    std::uint64_t x_;
};

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// RISC-V-like code: JAL with rd = x1 / x5, AUIPC pairs whose partner reads rd (JALR, ADDI, loads,
// stores), AUIPC with rd = x2 or x0 and bits that imitate the converted form, compressed half-words.
Bytes riscv_code(std::size_t n, Rng& rng) {
    Bytes b;
    while (b.size() < n) {
        const std::uint32_t r = rng.next(), imm = rng.next();
        switch (r % 8) {
            case 0: put32(b, 0x6F | ((r & 8) ? 5u << 7 : 1u << 7) | (imm & 0xFFFFF000)); break;
            case 1:
            case 2: {
                const std::uint32_t rd = 1 + (r >> 8) % 31;
                static const std::uint32_t partners[] = {0x67, 0x13, 0x03, 0x23};
                put32(b, 0x17 | (rd << 7) | (imm & 0xFFFFF000));
                put32(b, partners[(r >> 16) % 4] | ((r >> 20) % 32) << 7 | (rd << 15) | (rng.next() & 0xFFF00000));
                break;
            }
            case 3: put32(b, 0x17 | (2u << 7) | (3u << 12) | (imm & 0xFFFF8000)); break;  // looks converted
            case 4: put32(b, 0x17 | ((r & 16) ? 2u << 7 : 0u) | (imm & 0xFFFFF000)); break;
            case 5: put32(b, rng.next()); break;
            case 6: b.push_back(0xEF), b.push_back(static_cast<std::uint8_t>(imm)); break;  // JAL-like first byte
            default:
                b.push_back(static_cast<std::uint8_t>(imm));
                b.push_back(static_cast<std::uint8_t>(imm >> 8));
        }
    }
    b.resize(n);
    return b;
}

// x86-like code: E8 calls, E9 jumps and 0F 8x conditional jumps with nearby targets, among random bytes.
Bytes x86_code(std::size_t n, Rng& rng) {
    Bytes b;
    while (b.size() < n) {
        const std::uint32_t r = rng.next();
        switch (r % 5) {
            case 0: b.push_back(0xE8), put32(b, static_cast<std::uint32_t>(static_cast<int>(rng.below(8192)) - 4096)); break;
            case 1: b.push_back(0xE9), put32(b, static_cast<std::uint32_t>(static_cast<int>(rng.below(1 << 20)) - (1 << 19))); break;
            case 2: b.push_back(0x0F), b.push_back(static_cast<std::uint8_t>(0x80 | (r >> 8) % 16)), put32(b, static_cast<std::uint32_t>(rng.below(512))); break;
            default:
                for (std::size_t k = 1 + rng.below(12); k > 0; --k) b.push_back(static_cast<std::uint8_t>(rng.next()));
        }
    }
    b.resize(n);
    return b;
}

// Executables and shared libraries of this machine, the real code the filters are made for.
const std::vector<std::string>& real_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        for (const char* p : {"/bin/ls", "/bin/bash", "/usr/bin/7zz"})
            if (std::filesystem::is_regular_file(p)) v.push_back(p);
        std::error_code ec;
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib"}) {
            for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                if (e.is_regular_file(ec) && name.find(".so") != std::string::npos && e.file_size(ec) > 4096)
                    v.push_back(e.path().string());
            }
        }
        std::sort(v.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(v.size())), v.end());
        return v;
    }();
    return files;
}

// Sizes around the decoders' own boundaries (instruction pairs, the 64 KiB filter chunk, BCJ2's 16 KiB
// input buffers) and in between.
std::size_t case_size(std::size_t i, Rng& rng) {
    static const std::size_t fixed[] = {1,     2,     3,     4,     5,     7,     8,     9,     13,    14,
                                        15,    16,    17,    31,    100,   4095,  4096,  16383, 16384, 16385,
                                        65535, 65536, 65537, 65550, 131072, 131079};
    if (i < std::size(fixed)) return fixed[i];
    switch (rng.below(4)) {
        case 0: return 1 + rng.below(64);
        case 1: return 1 + rng.below(4096);
        case 2: return 1 + rng.below(70000);
        default: return 1 + rng.below(300000);
    }
}

struct Case {
    std::string what;
    Bytes data;
};

// Case i: its kind cycles through random, real, RISC-V-like and x86-like bytes; the payload starts
// after (i / 4) % 16 random bytes, so every kind meets every start alignment.
Case make_case(std::size_t i, std::uint64_t salt) {
    Rng rng(i * 1000003 + salt);
    const std::size_t size = case_size(i, rng);
    const std::size_t align = (i / 4) % 16;
    Case c;
    Bytes payload;
    switch (i % 4) {
        case 0: payload = noise(size, rng.next()), c.what = "random"; break;
        case 1: {
            const auto& files = real_files();
            if (files.empty()) {
                payload = x86_code(size, rng), c.what = "x86-like (no real files)";
                break;
            }
            const std::string& f = files[rng.below(files.size())];
            const Bytes all = awtest::read_file(f);
            const std::size_t take = std::min(size, all.size());
            const std::size_t at = rng.below(all.size() - take + 1);
            payload.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + take));
            c.what = f + "@" + std::to_string(at);
            break;
        }
        case 2: payload = riscv_code(size, rng), c.what = "riscv-like"; break;
        default: payload = x86_code(size, rng), c.what = "x86-like"; break;
    }
    c.data = noise(align, rng.next());
    c.data.insert(c.data.end(), payload.begin(), payload.end());
    c.what += ", " + std::to_string(c.data.size()) + " bytes, start alignment " + std::to_string(align);
    return c;
}

// Piece sizes for inputs and output reads: single bytes, odd sizes that cross every internal boundary,
// and whole buffers.
std::size_t piece(Rng& rng) {
    static const std::size_t sizes[] = {1, 2, 3, 5, 7, 8, 13, 64, 1000, 4095, 16384, 65536, 1u << 20};
    return sizes[rng.below(std::size(sizes))];
}

std::unique_ptr<aw::Reader> pieces_of(Bytes data, Rng& rng) {
    const std::size_t p = piece(rng);
    const bool interrupt = rng.below(4) == 0;
    return std::make_unique<ScriptedReader>(std::move(data), p, interrupt);
}

Bytes stored_stream(const Bytes& file, const Plain7z& z, std::size_t j) {
    std::uint64_t at = 32 + z.pack_pos;
    for (std::size_t k = 0; k < j; ++k) at += z.pack_sizes[k];
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + z.pack_sizes[j]));
}

// The index of the first byte where two buffers differ, or their common length.
std::size_t first_difference(const Bytes& a, const Bytes& b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin()).first - a.begin());
}

// The whole chain 7zz writes by default, through our metered block decoders.
void check_default_chain(const Case& c, const char* switches, Rng& rng) {
    auto file = make_7z(c.data, switches);
    ASSERT_TRUE(file) << "7zz " << switches;
    const Plain7z z = parse_plain_7z(*file);
    auto archive = archive_with_quota(1u << 30);
    Drained d = drain(*BlockGraph(*file, z, archive).build(), piece(rng));
    ASSERT_FALSE(d.error) << switches << ": " << d.error->to_string();
    ASSERT_EQ(d.data.size(), c.data.size()) << switches;
    ASSERT_TRUE(d.data == c.data) << switches << ": first difference at " << first_difference(d.data, c.data);
}

// Each check sets `converted` when 7zz's converter changed something, so that a run in which it never
// did (and an identity decoder would pass) is noticed.
void check_riscv(const Case& c, Rng& rng, bool& converted) {
    auto file = make_7z(c.data, "-m0=RISCV -m1=Copy");
    ASSERT_TRUE(file);
    const Plain7z z = parse_plain_7z(*file);
    ASSERT_EQ(z.pack_sizes.size(), 1u);
    const Bytes stored = stored_stream(*file, z, 0);
    converted = stored != c.data;
    auto dec = aw::sevenz::make_riscv_decoder(pieces_of(stored, rng));
    Drained d = drain(*dec, piece(rng));
    ASSERT_FALSE(d.error) << d.error->to_string();
    ASSERT_EQ(d.data.size(), c.data.size());
    ASSERT_TRUE(d.data == c.data) << "first difference at " << first_difference(d.data, c.data);
}

// BCJ2's four inputs (main, call, jump, range coder), each stored raw by a COPY coder or directly.
std::vector<Bytes> bcj2_inputs(const Bytes& file, const Plain7z& z) {
    std::vector<std::uint64_t> first_in;
    std::uint64_t total = 0;
    for (const auto& cd : z.coders) first_in.push_back(total), total += cd.num_in_streams;
    auto packed_for = [&](std::uint64_t in_stream) {
        for (std::size_t j = 0; j < z.packed_streams.size(); ++j)
            if (z.packed_streams[j] == in_stream) return stored_stream(file, z, j);
        throw std::runtime_error("not a packed stream");
    };
    std::size_t bcj2 = 0;
    while (bcj2 < z.coders.size() && z.coders[bcj2].num_in_streams != 4) ++bcj2;
    if (bcj2 == z.coders.size()) throw std::runtime_error("no BCJ2 coder");
    std::vector<Bytes> inputs;
    for (std::uint64_t i = first_in[bcj2]; i < first_in[bcj2] + 4; ++i) {
        const sz::BindPair* bp = nullptr;
        for (const auto& b : z.bind_pairs)
            if (b.in_index == i) bp = &b;
        inputs.push_back(bp ? packed_for(first_in.at(bp->out_index)) : packed_for(i));
    }
    return inputs;
}

void check_bcj2(const Case& c, Rng& rng, bool& converted) {
    auto file = make_7z(c.data, "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3");
    ASSERT_TRUE(file);
    const Plain7z z = parse_plain_7z(*file);
    std::vector<Bytes> in = bcj2_inputs(*file, z);
    converted = !in[1].empty() || !in[2].empty();  // call or jump targets taken out
    aw::sevenz::Bcj2Decoder dec(pieces_of(in[0], rng), pieces_of(in[1], rng), pieces_of(in[2], rng),
                                pieces_of(in[3], rng), c.data.size());
    Drained d = drain(dec, piece(rng));
    ASSERT_FALSE(d.error) << d.error->to_string();
    ASSERT_EQ(d.data.size(), c.data.size());
    ASSERT_TRUE(d.data == c.data) << "first difference at " << first_difference(d.data, c.data);
}

template <typename Check>
void run_cases(const char* filter, std::uint64_t salt, const char* default_chain, Check check) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    const std::size_t n = case_count();
    std::size_t failed = 0, converted = 0;
    for (std::size_t i = 0; i < n && failed < 10; ++i) {
        const Case c = make_case(i, salt);
        Rng rng(i + salt * 7);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.what);
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        bool changed = false;
        check(c, rng, changed);
        converted += changed ? 1 : 0;
        if (i % 4 == 0) check_default_chain(c, default_chain, rng);
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before) ++failed;
    }
    if (n >= 8) {
        EXPECT_GT(converted, n / 8) << "7zz's converter changed almost nothing";
    }
    std::cout << "[ filter-diff ] " << filter << ": " << n << " cases against 7zz (" << converted
              << " converted by it), " << failed << " differing\n";
}

TEST(FilterReference, RiscvDecoderGivesBack7zzInputs) {
    run_cases("RISC-V", 1, "-mf=RISCV", check_riscv);
}

TEST(FilterReference, Bcj2DecoderGivesBack7zzInputs) {
    run_cases("BCJ2", 2, "-mf=BCJ2", check_bcj2);
}

}  // namespace
