// Decoder memory accounting and the construction errors of add_decoder.
#include <gtest/gtest.h>

#include "decoder_test_util.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;

// Checks how much memory a block's coders are estimated to need, and how single decoders are
// refused or built. Memory figures are in KiB. A MemoryCase pairs a coder list with the text of
// its outcome; the first test runs such rows through validate_decoder_memory, which adds up the
// coders' claims, and the second pins individual claims. The last two call add_decoder, which
// weighs one coder against a limit passed in and returns a decoder that reports its form. Nothing
// is decoded, so outcomes follow from method ids, properties, passwords and limits.
struct MemoryCase {
    const char* what;
    std::vector<sz::Coder> coders;
    const char* expected;  // "" when the block passes; a trailing '*' matches any rest
};

// The prefix form serves the LZMA rows, whose exact figure is liblzma's own estimate and not a sum
// fixed here.
void expect_text(const std::string& got, const std::string& expected, const std::string& what) {
    // The empty check comes first because back() is undefined on an empty string. A text shorter
    // than the prefix is no problem: substr clamps the length and the comparison fails.
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(got.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << what;
    else
        EXPECT_EQ(got, expected) << what;
}

// The dictionary is (2 | (p & 1)) << (p / 2 + 11) bytes: p = 28 gives 2 << 25, or 64 MiB, and p =
// 39 gives 3 << 30, or 3 GiB. The value 40 is a special case, 4 GiB - 1.
sz::Coder lzma2(std::uint8_t p) { return make_coder(methods::LZMA2, {p}); }

// The limit of 98304 applies to the sum over the block. A 16 MiB LZMA2 coder claims 16384 + 104 +
// 64 = 16552, so three make 49656 and pass, while six make 99312 and fail although each fits
// alone. The 96 MiB LZMA dictionary equals the limit by itself, so any overhead on top pushes it
// over.
TEST(DecoderMemory, BlockBudget) {
    const sz::Coder copy = make_coder(methods::COPY);
    const std::vector<MemoryCase> cases = {
        {"64 MiB LZMA2 dictionary", {lzma2(28)}, ""},
        {"128 MiB LZMA2 dictionary", {lzma2(30)}, "MaxMemLimited { max_kb: 98304, actaul_kb: 131240 }"},
        {"three 16 MiB LZMA2 coders", {lzma2(24), lzma2(24), lzma2(24)}, ""},
        {"six 16 MiB LZMA2 coders", {lzma2(24), lzma2(24), lzma2(24), lzma2(24), lzma2(24), lzma2(24)},
         "MaxMemLimited { max_kb: 98304, actaul_kb: 99312 }"},
        {"LZMA2 4 GiB - 1", {lzma2(40)}, "MaxMemLimited { max_kb: 98304, actaul_kb: 4194471 }"},
        {"LZMA2 p = 41", {lzma2(41)}, "Other(\"Dictionary larger than 4GiB maximum size\")"},
        {"LZMA2 p = 63", {lzma2(63)}, "Other(\"Dictionary larger than 4GiB maximum size\")"},
        {"LZMA2 p = 64", {lzma2(64)}, "Other(\"Unsupported LZMA2 property bits\")"},
        {"LZMA2 without property", {make_coder(methods::LZMA2)}, "Other(\"LZMA2 properties too short\")"},
        {"LZMA with 4 property bytes", {make_coder(methods::LZMA, {0x5D, 0, 0, 1})}, "Other(\"LZMA properties too short\")"},
        {"LZMA lc = 8 (refused by the estimate)", {make_coder(methods::LZMA, {8, 0, 0, 1, 0})},
         "Io(Custom { kind: InvalidInput, error: \"LZMA options unsupported\" }, \"\")"},
        {"LZMA 96 MiB dictionary", {make_coder(methods::LZMA, {0x5D, 0, 0, 0, 6})},
         "MaxMemLimited { max_kb: 98304, actaul_kb: 98*"},
        {"every zero-base method", {copy, make_coder(methods::DELTA), make_coder(methods::BCJ_ARM64),
                                    make_coder(methods::BCJ_RISCV), make_coder(methods::BCJ_X86),
                                    make_coder(methods::BCJ_PPC), make_coder(methods::BCJ_IA64),
                                    make_coder(methods::BCJ_ARM), make_coder(methods::BCJ_ARM_THUMB),
                                    make_coder(methods::BCJ_SPARC), make_coder(methods::BCJ2, {}, 4, 1),
                                    make_coder(methods::AES256_SHA256)}, ""},
        {"DEFLATE", {copy, make_coder(methods::DEFLATE)},
         "Unsupported(\"Quillnote unsupported decoder memory accounting\")"},
        {"unknown id", {make_coder(std::vector<std::uint8_t>{0x7F})},
         "Unsupported(\"Quillnote unsupported decoder memory accounting\")"},
        // The first error stops the sum, even when a later coder would be over the budget anyway.
        {"error before overflow", {make_coder(methods::PPMD), lzma2(40)},
         "Unsupported(\"Quillnote unsupported decoder memory accounting\")"},
    };
    for (const auto& c : cases) {
        sz::Block block;
        block.coders = c.coders;
        auto r = sz::validate_decoder_memory(block);
        if (*c.expected == '\0') {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
        } else {
            // An unexpected success ends the whole test here, since there would be no error to
            // compare below.
            ASSERT_FALSE(r.ok()) << c.what;
            expect_text(r.error().to_string(), c.expected, c.what);
        }
    }
}

// An LZMA2 claim is the dictionary plus 104 plus 64: for p = 28 that is 65536 + 168 = 65704. COPY
// has no dictionary and claims the 64 alone.
TEST(DecoderMemory, CoderClaims) {
    EXPECT_EQ(sz::memory_usage_kb(lzma2(28)).value(), 65704u);
    EXPECT_EQ(sz::memory_usage_kb(lzma2(24)).value(), 16552u);
    EXPECT_EQ(sz::memory_usage_kb(lzma2(0)).value(), 4u + 104 + 64);
    EXPECT_EQ(sz::memory_usage_kb(lzma2(39)).value(), (3ull << 20) + 104 + 64);
    EXPECT_EQ(sz::memory_usage_kb(make_coder(methods::COPY)).value(), 64u);
    // LZMA: liblzma's own estimate, which grows with the dictionary and the literal coder.
    const auto small = sz::memory_usage_kb(make_coder(methods::LZMA, {0x5D, 0, 0, 1, 0})).value();
    const auto big = sz::memory_usage_kb(make_coder(methods::LZMA, {0x5D, 0, 0, 0x10, 0})).value();
    // The dictionary bytes are little-endian, so the two coders have 64 KiB and 1 MiB. All else is
    // equal and cancels out, leaving 1024 - 64 = 960.
    EXPECT_EQ(big - small, 1024u - 64u);
    // The dictionary and the fixed 64 make 128; the claim must exceed that because the decoder's
    // own state counts too.
    EXPECT_GT(small, 64u + 64u);
}

TEST(DecoderMemory, AddDecoderErrors) {
    // A non-empty password gets the AES row past PasswordRequired, so that its missing properties
    // are what is reported.
    const Bytes pw = {'p', 0};
    struct Case {
        sz::Coder coder;
        Bytes password;
        // In KiB, and for this coder alone. With p = 30 the error says 131072 + 104 = 131176,
        // which is 64 less than the block check reports for the same coder.
        std::uint64_t limit;
        const char* expected;
    };
    // Methods with a known name are refused by that name, an unknown id by its bytes in decimal.
    // BCJ2 is refused here because it has four inputs and is built by make_bcj2_work_reader
    // instead.
    const std::vector<Case> cases = {
        {make_coder(methods::DEFLATE), {}, 98304, "UnsupportedCompressionMethod(\"DEFLATE\")"},
        {make_coder(methods::PPMD), {}, 98304, "UnsupportedCompressionMethod(\"PPMD\")"},
        {make_coder(methods::ZSTD), {}, 98304, "UnsupportedCompressionMethod(\"ZSTD\")"},
        {make_coder(methods::BCJ2, {}, 4, 1), {}, 98304, "UnsupportedCompressionMethod(\"BCJ2\")"},
        {make_coder(std::vector<std::uint8_t>{0x04, 0xF7, 0x11, 0x07}), {}, 98304,
         "UnsupportedCompressionMethod(\"[4, 247, 17, 7]\")"},
        {make_coder(methods::AES256_SHA256, {0x13}), {}, 98304, "PasswordRequired"},
        {make_coder(methods::AES256_SHA256, {}), pw, 98304, "Other(\"AES256 properties too short\")"},
        {make_coder(methods::LZMA, {0x5D, 0, 0, 1}), {}, 98304, "Other(\"LZMA properties too short\")"},
        {make_coder(methods::LZMA, {0x5D, 0, 0, 0, 1}), {}, 1024, "MaxMemLimited { max_kb: 1024, actaul_kb: 16*"},
        {lzma2(30), {}, 98304, "MaxMemLimited { max_kb: 98304, actaul_kb: 131176 }"},
        {lzma2(64), {}, 98304, "Other(\"Unsupported LZMA2 property bits\")"},
        {make_coder(methods::LZMA2), {}, 98304, "Other(\"LZMA2 properties too short\")"},
    };
    for (const auto& c : cases) {
        auto r = sz::add_decoder(reader_of({}), 10, c.coder, c.password, c.limit);
        ASSERT_FALSE(r.ok()) << c.expected;
        expect_text(r.error().to_string(), c.expected, c.expected);
    }
}

// The eight branch converters share one form, while DELTA and AES have their own. The meter
// depends on this value: it keeps consumption records for Copy, Lzma and Lzma2 but not for Bcj or
// Delta.
TEST(DecoderMemory, AddDecoderForms) {
    struct Case {
        sz::Coder coder;
        sz::DecoderForm form;
    };
    const std::vector<Case> cases = {
        {make_coder(methods::COPY), sz::DecoderForm::Copy},
        {make_coder(methods::LZMA, {0x5D, 0, 0, 1, 0}), sz::DecoderForm::Lzma},
        {lzma2(16), sz::DecoderForm::Lzma2},
        {make_coder(methods::BCJ_X86), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_PPC), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_IA64), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_ARM), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_ARM_THUMB), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_ARM64), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_SPARC), sz::DecoderForm::Bcj},
        {make_coder(methods::BCJ_RISCV), sz::DecoderForm::Bcj},
        {make_coder(methods::DELTA), sz::DecoderForm::Delta},
        {make_coder(methods::AES256_SHA256, {0x3F}), sz::DecoderForm::Aes},
    };
    // Given to every row although AES alone needs it; the other methods must build regardless.
    const Bytes pw = {'p', 0};
    for (const auto& c : cases) {
        auto r = sz::add_decoder(reader_of({}), 0, c.coder, pw, sz::kDecoderMemoryLimitKb);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value()->form(), c.form);
    }
}

}  // namespace
