// The method table: its rows against the decoders they build, and the metered chain it decides.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "decoder_test_util.hpp"
#include "sevenz/read/block.hpp"
#include "sevenz/write/aes_encoder.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;
using sz::MeterRole;

// Checks the rows of methods::kAll against sz::find_method and sz::add_decoder, then checks which
// coder orders sz::metered_chain accepts. The table tests loop over the rows themselves, so a row
// added to kAll is tested at once, provided properties_for returns properties its decoder takes.
// This password serves both the AES properties and the decoder built from them. The chain tests
// decode nothing: chain_block wires coders into a block, and only the verdict on that block is
// compared.
const sz::Password& test_password() {
    static const sz::Password pw = sz::Password::from_text("pw");
    return pw;
}

// Coder properties that the row's decoder accepts.
Bytes properties_for(const sz::CoderMethod& m) {
    if (sz::same_method(m, methods::LZMA)) return {0x5D, 0x00, 0x00, 0x01, 0x00};
    if (sz::same_method(m, methods::LZMA2)) return kLzma2Props64k;
    if (sz::same_method(m, methods::AES256_SHA256)) {
        // Taking the bytes from the encoder's own options keeps this test in step with the
        // properties format that the encoder writes.
        const auto props = sz::AesEncoderOptions::from_parts(test_password(), {}, {}).properties();
        return Bytes(props.begin(), props.end());
    }
    // Rows without a case above get empty properties. A new row whose decoder rejects those needs
    // its own case, or RowsAgreeWithTheDecodersTheyBuild stops at its made.ok() assertion.
    return {};
}

TEST(MethodTable, EveryRowIsFoundByItsOwnId) {
    std::set<Bytes> ids;
    std::set<std::string_view> names;
    for (const sz::CoderMethod* m : methods::kAll) {
        SCOPED_TRACE(std::string(m->name));
        // Compares addresses, so the lookup must return the table's own row and not an equal copy.
        EXPECT_EQ(sz::find_method(m->id()), m);
        EXPECT_TRUE(ids.insert(Bytes(m->id().begin(), m->id().end())).second) << "id shared with another row";
        EXPECT_TRUE(names.insert(m->name).second) << "name shared with another row";
    }
    const std::uint8_t unknown[] = {0x7F, 0x01};
    EXPECT_EQ(sz::find_method(unknown), nullptr);
    // A prefix of a longer id is another id.
    EXPECT_EQ(sz::find_method(methods::LZMA.id().first(2)), nullptr);
    EXPECT_EQ(sz::method_id_text(unknown), "[127, 1]");
}

TEST(MethodTable, RowsAgreeWithTheDecodersTheyBuild) {
    for (const sz::CoderMethod* m : methods::kAll) {
        SCOPED_TRACE(std::string(m->name));
        // The input is empty and the size 0 because the decoder is only built and queried here,
        // never read. The password goes to every row, though only AES has properties made from it.
        auto made = sz::add_decoder(reader_of({}), 0, make_coder(*m, properties_for(*m)), test_password().bytes(),
                                    sz::kDecoderMemoryLimitKb);
        if (!m->build) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().to_string(), "UnsupportedCompressionMethod(\"" + std::string(m->name) + "\")");
            // A primary codec must be decodable, so a row without a build function may not claim
            // that role.
            EXPECT_NE(m->meter, MeterRole::Primary);
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        // The form the row states is the decoder's, and exactly the primary codecs keep a record.
        EXPECT_EQ(made.value()->form(), m->form);
        EXPECT_EQ(made.value()->consumption() != nullptr, m->meter == MeterRole::Primary);
        // Whatever is decoded has a memory figure.
        EXPECT_NE(m->memory_kb, nullptr);
        // Only a codec decodes flat, and a branch converter liblzma runs is a branch filter.
        if (m->flat) {
            EXPECT_EQ(m->meter, MeterRole::Primary);
        }
        if (m->lzma_filter != LZMA_VLI_UNKNOWN) {
            EXPECT_EQ(m->meter, MeterRole::BranchFilter);
        }
    }
}

TEST(MethodTable, FlatRowsDecodeIntoTheBlockOutput) {
    const Bytes data = text_like(3000);
    Bytes lzma_props;
    const Bytes lzma = lzma_encode(data, &lzma_props);
    struct Case {
        const sz::CoderMethod& method;
        Bytes input;
        Bytes props;
    };
    const Case cases[] = {
        {methods::COPY, data, {}},
        {methods::LZMA, lzma, lzma_props},
        {methods::LZMA2, lzma2_encode(data), kLzma2Props64k},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method.name));
        auto output = std::make_shared<aw::WipedBlock>(data.size() + 1);
        // The fill makes the later comparison meaningful: the buffer can match the data only if
        // the decoder wrote it there.
        std::memset(output->data(), 0xAA, output->size());
        auto made = sz::add_decoder(reader_of(c.input), data.size(), make_coder(c.method, c.props), {},
                                    sz::kDecoderMemoryLimitKb, output);
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        const Drained d = drain(*made.value(), 700);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, data);
        const bool in_output = std::memcmp(output->data(), data.data(), data.size()) == 0;
        // The reader returns the same bytes in either case; what differs is whether they also
        // landed in the block output. A row that is not flat must not fill the buffer even though
        // it was handed one.
        EXPECT_EQ(in_output, c.method.flat);
    }
}

// A block of single-stream coders, coder 0 reading the packed stream and coder i + 1 the output of coder i.
sz::Block chain_block(const std::vector<sz::Coder>& coders) {
    sz::Block b;
    b.coders = coders;
    b.packed_streams = {0};
    // Each pair is {input, output}: three coders give {1, 0} and {2, 1}. Writing the bound as i +
    // 1 < size() keeps an empty list from wrapping, as size() - 1 would.
    for (std::uint64_t i = 0; i + 1 < coders.size(); ++i) b.bind_pairs.push_back({i + 1, i});
    b.total_input_streams = b.total_output_streams = coders.size();
    b.unpack_sizes.assign(coders.size(), 0);
    return b;
}

TEST(MeteredChain, OptionalEncryptionThenOnePrimaryThenBranchFilters) {
    const sz::Coder aes = make_coder(methods::AES256_SHA256), copy = make_coder(methods::COPY),
                    lzma = make_coder(methods::LZMA), lzma2 = make_coder(methods::LZMA2),
                    x86 = make_coder(methods::BCJ_X86), arm64 = make_coder(methods::BCJ_ARM64),
                    riscv = make_coder(methods::BCJ_RISCV), delta = make_coder(methods::DELTA),
                    bcj2 = make_coder(methods::BCJ2), ppmd = make_coder(methods::PPMD),
                    unknown = make_coder(std::vector<std::uint8_t>{0x7F});
    struct Case {
        const char* what;
        std::vector<sz::Coder> coders;
        const sz::CoderMethod* primary;  // nullptr: not metered
        // True only when the primary codec is flat and is also the last coder: AES then LZMA2
        // qualifies, LZMA2 then ARM64 does not. Not compared when primary is null.
        bool flat;
    };
    const std::vector<Case> cases = {
        {"LZMA2 alone", {lzma2}, &methods::LZMA2, true},
        {"LZMA alone", {lzma}, &methods::LZMA, true},
        {"COPY alone", {copy}, &methods::COPY, false},
        {"AES then LZMA2", {aes, lzma2}, &methods::LZMA2, true},
        {"AES, COPY and two filters", {aes, copy, x86, delta}, &methods::COPY, false},
        {"LZMA2 then ARM64", {lzma2, arm64}, &methods::LZMA2, false},
        {"LZMA then RISC-V", {lzma, riscv}, &methods::LZMA, false},
        {"a filter on the packed side", {x86, lzma2}, nullptr, false},
        {"AES after the primary", {lzma2, aes}, nullptr, false},
        {"AES alone", {aes}, nullptr, false},
        {"AES twice", {aes, aes, lzma2}, nullptr, false},
        {"two primaries", {lzma2, lzma2}, nullptr, false},
        {"BCJ2 as a filter", {lzma2, bcj2}, nullptr, false},
        {"a method not decoded", {ppmd}, nullptr, false},
        {"an unknown id", {unknown}, nullptr, false},
        {"no coders", {}, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chain = sz::metered_chain(chain_block(c.coders));
        ASSERT_EQ(chain.has_value(), c.primary != nullptr);
        if (!chain) continue;
        EXPECT_EQ(chain->primary, c.primary);
        EXPECT_EQ(chain->flat, c.flat);
    }
    // Every coder must be on the walk from the packed stream: a coder no bind pair reaches is not metered.
    sz::Block loose = chain_block({lzma2, x86});
    // Without the pair {1, 0} the walk ends at lzma2 and x86 is left over. The coder list alone
    // has an accepted order, so only the missing link can cause the refusal.
    loose.bind_pairs.clear();
    EXPECT_FALSE(sz::metered_chain(loose).has_value());
}

// Encryption is reported wherever the AES coder stands. LZMA2 followed by AES is refused by
// metered_chain above, yet still counts as encrypted here; a block without coders does not.
TEST(MeteredChain, EncryptedBlocks) {
    const sz::Coder aes = make_coder(methods::AES256_SHA256), lzma2 = make_coder(methods::LZMA2);
    EXPECT_TRUE(sz::block_encrypted(chain_block({aes, lzma2})));
    EXPECT_TRUE(sz::block_encrypted(chain_block({lzma2, aes})));
    EXPECT_FALSE(sz::block_encrypted(chain_block({lzma2, make_coder(methods::BCJ_X86)})));
    EXPECT_FALSE(sz::block_encrypted(chain_block({})));
}

}  // namespace
