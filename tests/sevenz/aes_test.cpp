// The 7z AES-256 coder, reading side: password encoding, key derivation and its cache and budget,
// CBC decryption, and decryption of archives made by 7zz.
#include <gtest/gtest.h>
#include <nettle/aes.h>

#include <cstring>

#include "decoder_test_util.hpp"
#include "sevenz/read/aes_decoder.hpp"

namespace {

using namespace decoder_test;
namespace methods = aw::sevenz::methods;
using sz::KEY_CACHE;

Bytes utf16(const char* text) {
    auto p = sz::Password::from_text(text);
    return Bytes(p.bytes().begin(), p.bytes().end());
}

// The derivation written out the plain way: one SHA-256 update per round.
Bytes reference_key(std::uint8_t power, const Bytes& salt, const Bytes& password) {
    aw::Sha256 h;
    for (std::uint64_t counter = 0; counter < (std::uint64_t{1} << power); ++counter) {
        std::uint8_t c[8];
        for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        h.update(salt);
        h.update(password);
        h.update(c);
    }
    auto d = h.finish();
    return Bytes(d.begin(), d.end());
}

Bytes key_of(const sz::AesKeyIv& k) { return Bytes(k.key.data, k.key.data + sz::kAesKeySize); }

// AES-256-CBC encryption for making test ciphertext.
Bytes cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key.data());
    Bytes out, chain = iv;
    for (std::size_t at = 0; at + 16 <= plain.size(); at += 16) {
        std::uint8_t block[16];
        for (int i = 0; i < 16; ++i) block[i] = plain[at + i] ^ chain[i];
        aes256_encrypt(&ctx, 16, block, block);
        chain.assign(block, block + 16);
        out.insert(out.end(), block, block + 16);
    }
    return out;
}

class AesTest : public ::testing::Test {
protected:
    void SetUp() override { KEY_CACHE.reset_for_testing(); }
    void TearDown() override { KEY_CACHE.reset_for_testing(); }
};

TEST(AesPassword, Utf16Encoding) {
    EXPECT_EQ(utf16("a\xE2\x82\xAC\xF0\x9D\x84\x9E"), (Bytes{0x61, 0, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD}));
    EXPECT_EQ(utf16(""), Bytes{});
    // Invalid UTF-8 (a stray continuation byte, a surrogate, a truncated sequence) becomes U+FFFD.
    EXPECT_EQ(utf16("\x80x"), (Bytes{0xFD, 0xFF, 'x', 0}));
    EXPECT_EQ(utf16("\xED\xA0\x80"), (Bytes{0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}));
    EXPECT_EQ(utf16("\xE2\x82"), (Bytes{0xFD, 0xFF, 0xFD, 0xFF}));
    EXPECT_TRUE(sz::Password().empty());
}

TEST_F(AesTest, PropertyErrors) {
    const Bytes pw = utf16("secret");
    Bytes full = {0xD8, 0xFF};
    for (int i = 0; i < 32; ++i) full.push_back(static_cast<std::uint8_t>(i));
    struct Case {
        const char* what;
        Bytes props;
        Bytes password;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, pw, "Other(\"AES256 properties too short\")"},
        {"empty, no password", {}, {}, "Other(\"AES256 properties too short\")"},
        {"salt and IV of 16 with 31 bytes", Bytes(full.begin(), full.end() - 1), pw,
         "Other(\"Salt size + IV size too long\")"},
        {"one byte announcing a salt byte", {0x93}, pw, "Other(\"Salt size + IV size too long\")"},
        {"power 25", {0x19}, pw, "Other(\"AES num_cycles_power exceeds the supported maximum\")"},
        {"power 62", {0x3E, 0x00}, pw, "Other(\"AES num_cycles_power exceeds the supported maximum\")"},
        // The password is checked before the power.
        {"no password, power 25", {0x19}, {}, "PasswordRequired"},
        {"no password, power 63", {0x3F}, {}, "PasswordRequired"},
        {"no password, valid", full, {}, "PasswordRequired"},
    };
    for (const auto& c : cases) {
        auto r = sz::get_aes_key(c.props, c.password);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
    EXPECT_EQ(KEY_CACHE.derivations_run(), 0u);
}

TEST_F(AesTest, KeysAndIvs) {
    const Bytes pw = utf16("p\xC3\xA4ss");
    // One byte 0x13: power 19, no salt, no IV.
    auto k = sz::get_aes_key(Bytes{0x13}, pw);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(key_of(k.value()), reference_key(19, {}, pw));
    EXPECT_EQ(k.value().iv, (std::array<std::uint8_t, 16>{}));

    // Salt of 3 and IV of 5 (zero-filled to 16): 0x40 adds one to the IV size, 0x80 one to the salt.
    const Bytes props = {0xC0 | 5, 0x24, 1, 2, 3, 9, 8, 7, 6, 5};
    auto k2 = sz::get_aes_key(props, pw);
    ASSERT_TRUE(k2.ok());
    EXPECT_EQ(key_of(k2.value()), reference_key(5, {1, 2, 3}, pw));
    EXPECT_EQ(k2.value().iv, (std::array<std::uint8_t, 16>{9, 8, 7, 6, 5}));

    // Power 63: salt ‖ password as the key, without hashing, cut or zero-filled to 32 bytes.
    auto raw = sz::get_aes_key(Bytes{0xBF, 0x10, 0xAA, 0xBB}, pw);
    ASSERT_TRUE(raw.ok());
    Bytes expected = {0xAA, 0xBB};
    expected.insert(expected.end(), pw.begin(), pw.end());
    expected.resize(32);
    EXPECT_EQ(key_of(raw.value()), expected);
    const Bytes long_pw = utf16("0123456789abcdefghijklmnop");
    auto cut = sz::get_aes_key(Bytes{0x3F}, long_pw);
    EXPECT_EQ(key_of(cut.value()), Bytes(long_pw.begin(), long_pw.begin() + 32));
    EXPECT_EQ(KEY_CACHE.derivations_run(), 2u);  // power 63 runs no rounds

    // Power 24, the largest, is accepted.
    auto big = sz::get_aes_key(Bytes{0x18}, pw);
    ASSERT_TRUE(big.ok());
    // The budget counts the bytes hashed: 2^power rounds of salt, password (8 bytes here) and counter.
    EXPECT_EQ(KEY_CACHE.bytes_spent(), (1u << 19) * (0 + 8 + 8) + (1u << 5) * (3 + 8 + 8) + (1u << 24) * (0 + 8 + 8));
}

TEST_F(AesTest, CacheRunsRepeatedDerivationsOnce) {
    const Bytes pw = utf16("pw"), other_pw = utf16("pW");
    const Bytes a = {0x80 | 12, 0x10, 1, 2}, b = {0x80 | 12, 0x10, 1, 3};
    auto first = sz::get_aes_key(a, pw);
    auto again = sz::get_aes_key(a, pw);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(key_of(first.value()), key_of(again.value()));
    EXPECT_EQ(KEY_CACHE.derivations_run(), 1u);
    // A different salt, password or power is a different derivation, and the slot holds one key.
    EXPECT_NE(key_of(sz::get_aes_key(b, pw).value()), key_of(first.value()));
    EXPECT_NE(key_of(sz::get_aes_key(a, other_pw).value()), key_of(first.value()));
    EXPECT_NE(key_of(sz::get_aes_key(Bytes{0x80 | 11, 0x10, 1, 2}, pw).value()), key_of(first.value()));
    EXPECT_EQ(KEY_CACHE.derivations_run(), 4u);
    EXPECT_EQ(key_of(sz::get_aes_key(a, pw).value()), key_of(first.value()));
    EXPECT_EQ(KEY_CACHE.derivations_run(), 5u);
}

TEST_F(AesTest, DerivationBudgetOfTheProcess) {
    const Bytes pw = utf16("pw");
    const Bytes salt_a = {0x80 | 10, 0x00, 0xA1}, salt_b = {0x80 | 10, 0x00, 0xB2};
    const std::uint64_t cost = sz::key_derivation_cost(10, 1, pw.size());
    EXPECT_EQ(cost, 1024u * (1 + 4 + 8));
    // Exactly one such derivation is left.
    KEY_CACHE.reset_for_testing(sz::kMaxKeyDerivationBytesPerProcess - cost);
    ASSERT_TRUE(sz::get_aes_key(salt_a, pw).ok());
    ASSERT_TRUE(sz::get_aes_key(salt_a, pw).ok());  // a cache hit costs nothing
    ASSERT_TRUE(sz::get_aes_key(Bytes{0x3F}, pw).ok());  // nor does the unhashed form
    auto over = sz::get_aes_key(salt_b, pw);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "Other(\"Quillnote key derivation budget exceeded\")");
    EXPECT_EQ(KEY_CACHE.bytes_spent(), sz::kMaxKeyDerivationBytesPerProcess);
    // One byte short of a derivation's cost refuses it, before any hashing.
    KEY_CACHE.reset_for_testing(sz::kMaxKeyDerivationBytesPerProcess - cost + 1);
    EXPECT_FALSE(sz::get_aes_key(salt_a, pw).ok());
    EXPECT_EQ(KEY_CACHE.derivations_run(), 0u);
}

// The budget is set by what a derivation hashes, so the password's length counts as much as the rounds.
TEST_F(AesTest, DerivationBudgetAdmitsUsualArchivesAndRefusesLongPasswordsAtHighPowers) {
    const auto text = [](std::size_t chars) { return std::string(chars, 'x'); };
    const auto fits = [](std::uint8_t power, std::size_t salt, const Bytes& password) {
        return sz::key_derivation_cost(power, salt, password.size()) <= sz::kMaxKeyDerivationBytesPerProcess;
    };
    // The largest password the protocol carries (4,096 bytes of text) with the usual 2^19 rounds and no salt:
    // 8 KiB a round, 4.3 GB in all, about three seconds: refused.
    EXPECT_FALSE(fits(19, 0, utf16(text(4096).c_str())));
    // 1,788 characters still open such an archive; 2^24 rounds with a 16-byte salt open with a typical
    // password (40 characters) and up to 44.
    EXPECT_TRUE(fits(19, 0, utf16(text(1788).c_str())));
    EXPECT_FALSE(fits(19, 0, utf16(text(1789).c_str())));
    EXPECT_TRUE(fits(24, 16, utf16(text(40).c_str())));
    EXPECT_TRUE(fits(24, 16, utf16(text(44).c_str())));
    EXPECT_FALSE(fits(24, 16, utf16(text(45).c_str())));
    // A refused derivation fails at once, without hashing.
    const Bytes props = {0xC0 | 24, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8,
                         9, 10, 11, 12, 13, 14, 15, 16};
    auto r = sz::get_aes_key(props, utf16(text(1000).c_str()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Other(\"Quillnote key derivation budget exceeded\")");
    EXPECT_EQ(KEY_CACHE.bytes_spent(), 0u);
}

TEST_F(AesTest, DecoderBlocksAndIllegalBlockSize) {
    const Bytes pw = utf16("k");
    Bytes props = {0x3F | 0x40, 0x0F};  // power 63, IV of 16
    for (int i = 0; i < 16; ++i) props.push_back(static_cast<std::uint8_t>(0xF0 + i));
    const Bytes iv(props.begin() + 2, props.end());
    Bytes key = pw;
    key.resize(32);
    const Bytes plain = noise(1000 * 16 + 16, 3);
    const Bytes cipher = cbc_encrypt(key, iv, plain);

    struct Case {
        std::size_t ciphertext;
        std::size_t piece;  // how the ciphertext arrives
        const char* error;
    };
    const Case cases[] = {
        {cipher.size(), 4096, nullptr}, {cipher.size(), 5, nullptr}, {33, 4096, "IllegalBlockSize"},
        {33, 1, "IllegalBlockSize"},    {15, 4096, "IllegalBlockSize"}, {0, 4096, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ciphertext) + "/" + std::to_string(c.piece));
        const Bytes in(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(c.ciphertext));
        auto dec = sz::add_decoder(std::make_unique<ScriptedReader>(in, c.piece), plain.size(),
                                   make_coder(methods::AES256_SHA256, props), pw, sz::kDecoderMemoryLimitKb);
        ASSERT_TRUE(dec.ok()) << dec.error().to_string();
        Drained d = drain(*dec.value(), 7);
        const std::size_t whole = c.ciphertext / 16 * 16;
        EXPECT_EQ(d.data, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(whole)));
        if (c.error) {
            ASSERT_TRUE(d.error);
            EXPECT_EQ(d.error->to_string(), c.error);
            EXPECT_EQ(d.error->kind, aw::IoKind::InvalidData);
        } else {
            EXPECT_FALSE(d.error) << d.error->to_string();
        }
    }
}

TEST_F(AesTest, DecoderReadsCiphertextIn512BytePieces) {
    class Recorder final : public aw::Reader {
    public:
        explicit Recorder(std::vector<std::size_t>* asked) : asked_(asked) {}
        aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override {
            asked_->push_back(buf.size());
            if (left_ == 0) return std::size_t{0};
            const std::size_t n = std::min(buf.size(), left_);
            std::fill_n(buf.begin(), n, 0);
            left_ -= n;
            return n;
        }

    private:
        std::vector<std::size_t>* asked_;
        std::size_t left_ = 1024;
    };
    std::vector<std::size_t> asked;
    auto dec = sz::Aes256Sha256Decoder::create(std::make_unique<Recorder>(&asked), Bytes{0x3F}, utf16("x"));
    ASSERT_TRUE(dec.ok());
    Drained d = drain(*dec.value(), 100000);
    EXPECT_EQ(d.data.size(), 1024u);
    EXPECT_EQ(asked, (std::vector<std::size_t>{512, 512, 512}));
}

TEST_F(AesTest, Decrypts7zzArchives) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    const Bytes content = text_like(70000);
    const std::string password = "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91";  // non-ASCII, beyond the BMP
    for (const char* method_switch : {"-m0=Copy", "-m0=LZMA2", "-m0=LZMA"}) {
        SCOPED_TRACE(method_switch);
        auto file = make_7z(content, std::string(method_switch) + " -mhe=off '-p" + password + "'");
        ASSERT_TRUE(file);
        const Plain7z z = parse_plain_7z(*file);
        bool has_aes = false;
        for (const auto& c : z.coders) has_aes |= sz::method_is(c.encoder_method_id(), methods::AES256_SHA256);
        ASSERT_TRUE(has_aes);

        auto archive = archive_with_quota(1u << 24);
        Drained d = drain(*BlockGraph(*file, z, archive, utf16(password.c_str())).build());
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_EQ(d.data, content);

        // A wrong password gives other bytes or a decoder error, never the content.
        auto wrong_archive = archive_with_quota(1u << 24);
        Drained w = drain(*BlockGraph(*file, z, wrong_archive, utf16("wrong")).build());
        EXPECT_NE(w.data, content);

        // Without a password the AES coder cannot be built.
        auto aes_it = std::find_if(z.coders.begin(), z.coders.end(), [](const sz::Coder& c) {
            return sz::method_is(c.encoder_method_id(), methods::AES256_SHA256);
        });
        auto none = sz::add_decoder(reader_of({}), 0, *aes_it, {}, sz::kDecoderMemoryLimitKb);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().to_string(), "PasswordRequired");
    }
}

}  // namespace
