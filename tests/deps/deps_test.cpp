// The third-party libraries as this build links them: Debian's on Linux; on Windows the static ones that
// scripts/windows-deps cross-builds (run under wine). Each check is a published known answer or a
// cross-check between two libraries that the worker pairs the same way (it writes Deflate with zlib and
// reads it with ISA-L; it takes CRC-32 from ISA-L where ZIP writers took zlib's). What they catch: a header
// of one build beside a library of another, assembly (ISA-L's, Nettle's AES-NI and SHA-NI code) built for
// the wrong calling convention, data tables (utf8proc's) missing from a static link.
#include <gtest/gtest.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/version.h>
#include <utf8proc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text made of a small vocabulary in a fixed pseudo-random order: compressible, and long enough to take
// the libraries' wide (vector) paths.
Bytes sample_text(std::size_t size) {
    static const char* const words[] = {"archive ", "entry ", "name ", "block ", "stream ", "coder ",
                                        "folder ", "\xc3\xa9t\xc3\xa9 ", "\n", "0123 "};
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    Bytes out;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char* w = words[x % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

TEST(Deps, HeadersMatchTheLinkedLibraries) {
    EXPECT_EQ(lzma_version_number(), static_cast<std::uint32_t>(LZMA_VERSION));
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
    EXPECT_EQ(nettle_version_major(), NETTLE_VERSION_MAJOR);
    EXPECT_EQ(nettle_version_minor(), NETTLE_VERSION_MINOR);
    EXPECT_EQ(std::string(utf8proc_version()), std::to_string(UTF8PROC_VERSION_MAJOR) + "." +
                                                   std::to_string(UTF8PROC_VERSION_MINOR) + "." +
                                                   std::to_string(UTF8PROC_VERSION_PATCH));
}

// FIPS 180-2 (SHA-1, SHA-256 of "abc" and of a million "a"), RFC 6070 (PBKDF2-HMAC-SHA1).
TEST(Deps, NettleHashesGiveTheirKnownAnswers) {
    const Bytes abc = bytes_of("abc");
    const Bytes million(1000000, 'a');
    struct Case {
        const Bytes* input;
        bool sha1;
        const char* digest;
    } cases[] = {
        {&abc, true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&abc, false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&million, false, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        std::uint8_t out[SHA256_DIGEST_SIZE];
        const std::size_t n = c.sha1 ? SHA1_DIGEST_SIZE : SHA256_DIGEST_SIZE;
        if (c.sha1) {
            sha1_ctx ctx;
            sha1_init(&ctx);
            sha1_update(&ctx, c.input->size(), c.input->data());
            sha1_digest(&ctx, n, out);
        } else {
            sha256_ctx ctx;
            sha256_init(&ctx);
            sha256_update(&ctx, c.input->size(), c.input->data());
            sha256_digest(&ctx, n, out);
        }
        EXPECT_EQ(hex(out, n), c.digest) << c.input->size() << " bytes";
    }
    const Bytes password = bytes_of("password"), salt = bytes_of("salt");
    std::uint8_t key[20];
    pbkdf2_hmac_sha1(password.size(), password.data(), 4096, salt.size(), salt.data(), sizeof key, key);
    EXPECT_EQ(hex(key, sizeof key), "4b007901b765489abead49d926f721d065a429c1");
}

// FIPS-197 C.3 (one block) and SP 800-38A F.2.5/F.2.6 (CBC-AES256, two blocks), both ways.
TEST(Deps, NettleAes256GivesItsKnownAnswers) {
    const Bytes fips_key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes fips_plain = unhex("00112233445566778899aabbccddeeff");
    aes256_ctx enc, dec;
    aes256_set_encrypt_key(&enc, fips_key.data());
    std::uint8_t block[AES_BLOCK_SIZE];
    aes256_encrypt(&enc, sizeof block, block, fips_plain.data());
    EXPECT_EQ(hex(block, sizeof block), "8ea2b7ca516745bfeafc49904b496089");

    const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    aes256_set_encrypt_key(&enc, key.data());
    aes256_set_decrypt_key(&dec, key.data());
    Bytes cipher(plain.size()), back(plain.size());
    Bytes chain = iv;
    cbc_encrypt(&enc, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), AES_BLOCK_SIZE, chain.data(),
                plain.size(), cipher.data(), plain.data());
    EXPECT_EQ(hex(cipher.data(), cipher.size()),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    chain = iv;
    cbc_decrypt(&dec, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), AES_BLOCK_SIZE, chain.data(),
                cipher.size(), back.data(), cipher.data());
    EXPECT_EQ(back, plain);
}

// The CRC-32 check value, then ISA-L against zlib over lengths and misalignments that take ISA-L's
// folding code, its tail handling and its short-input path.
TEST(Deps, IsalAndZlibAgreeOnCrc32) {
    const Bytes check = bytes_of("123456789");
    EXPECT_EQ(crc32_gzip_refl(0, check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(0, check.data(), static_cast<uInt>(check.size())), 0xCBF43926u);
    const Bytes data = sample_text(1 << 20);
    for (std::size_t offset : {0, 1, 7, 63}) {
        for (std::size_t length : {0, 1, 15, 16, 63, 64, 255, 4096, 65537, (1 << 20) - 63}) {
            const std::uint8_t* p = data.data() + offset;
            EXPECT_EQ(crc32_gzip_refl(0, p, length), crc32(0, p, static_cast<uInt>(length)))
                << "offset " << offset << ", length " << length;
        }
    }
}

// Raw Deflate written by zlib as the ZIP writer writes it, read back by ISA-L as the reader reads it.
TEST(Deps, ZlibDeflateReadsBackThroughIsal) {
    const Bytes data = sample_text(1 << 20);
    for (int level : {1, 6, 9}) {
        z_stream zs{};
        ASSERT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes packed(deflateBound(&zs, static_cast<uLong>(data.size())));
        zs.next_in = const_cast<Bytef*>(data.data());
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = packed.data();
        zs.avail_out = static_cast<uInt>(packed.size());
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        packed.resize(zs.total_out);
        deflateEnd(&zs);
        EXPECT_LT(packed.size(), data.size() / 3) << "level " << level;

        inflate_state st;
        isal_inflate_init(&st);
        st.crc_flag = ISAL_DEFLATE;
        Bytes out(data.size() + 1);
        st.next_in = packed.data();
        st.avail_in = static_cast<std::uint32_t>(packed.size());
        st.next_out = out.data();
        st.avail_out = static_cast<std::uint32_t>(out.size());
        ASSERT_EQ(isal_inflate(&st), ISAL_DECOMP_OK) << "level " << level;
        EXPECT_EQ(st.block_state, ISAL_BLOCK_FINISH);
        EXPECT_EQ(st.avail_in, 0u);
        out.resize(st.total_out);
        EXPECT_TRUE(out == data) << "level " << level << ": " << out.size() << " bytes back";
    }
}

// Raw LZMA2 and the x86 branch filter before it, encoded and decoded (the 7z writer's and reader's
// chains), through buffers of the exact size.
TEST(Deps, LzmaRawChainsRoundTrip) {
    const Bytes data = sample_text(1 << 19);
    for (bool bcj : {false, true}) {
        lzma_options_lzma opt;
        ASSERT_FALSE(lzma_lzma_preset(&opt, 6));
        const lzma_filter lzma2{LZMA_FILTER_LZMA2, &opt}, x86{LZMA_FILTER_X86, nullptr},
            end{LZMA_VLI_UNKNOWN, nullptr};
        std::vector<lzma_filter> chain;
        if (bcj) chain.push_back(x86);
        chain.push_back(lzma2);
        chain.push_back(end);
        Bytes packed(data.size() + data.size() / 2 + 4096);
        std::size_t packed_size = 0;
        ASSERT_EQ(lzma_raw_buffer_encode(chain.data(), nullptr, data.data(), data.size(), packed.data(),
                                         &packed_size, packed.size()),
                  LZMA_OK);
        EXPECT_LT(packed_size, data.size() / 3);
        EXPECT_GT(lzma_raw_decoder_memusage(chain.data()), opt.dict_size);
        Bytes out(data.size());
        std::size_t in_pos = 0, out_pos = 0;
        ASSERT_EQ(lzma_raw_buffer_decode(chain.data(), nullptr, packed.data(), &in_pos, packed_size, out.data(),
                                         &out_pos, out.size()),
                  LZMA_OK)
            << (bcj ? "x86 + LZMA2" : "LZMA2");
        EXPECT_EQ(in_pos, packed_size);
        EXPECT_EQ(out_pos, data.size());
        EXPECT_TRUE(out == data);
    }
}

// Normalisation and case folding, which the entry-name rules are made of: the tables must be there.
TEST(Deps, Utf8procTablesAreLinked) {
    struct Case {
        const char* in;
        int options;
        const char* out;
    } cases[] = {
        {"e\xcc\x81", UTF8PROC_COMPOSE, "\xc3\xa9"},                         // NFC: e + U+0301 -> U+00E9
        {"\xc3\xa9", UTF8PROC_DECOMPOSE, "e\xcc\x81"},                       // NFD
        {"\xef\xac\x81", UTF8PROC_COMPOSE | UTF8PROC_COMPAT, "fi"},         // NFKC of U+FB01
        {"Stra\xc3\x9f" "e", UTF8PROC_CASEFOLD, "strasse"},                  // full folding of U+00DF
        {"\xe1\xba\x9e", UTF8PROC_CASEFOLD, "ss"},                           // U+1E9E
        {"\xce\xa3\xce\x91\xce\xa3", UTF8PROC_CASEFOLD, "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ -> σασ
    };
    for (const Case& c : cases) {
        utf8proc_uint8_t* out = nullptr;
        const utf8proc_ssize_t n =
            utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(c.in), static_cast<utf8proc_ssize_t>(std::strlen(c.in)),
                         &out, static_cast<utf8proc_option_t>(c.options | UTF8PROC_STABLE));
        ASSERT_GE(n, 0) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), c.out) << c.in;
        std::free(out);
    }
    EXPECT_EQ(utf8proc_tolower(0x0130), 0x0069);  // İ
    EXPECT_EQ(utf8proc_toupper(0x00E9), 0x00C9);
    EXPECT_EQ(utf8proc_category(0x0301), UTF8PROC_CATEGORY_MN);
}

}  // namespace
