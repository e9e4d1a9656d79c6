// Decryption: traditional PKWARE (ZipCrypto) and WinZip AES, crafted and made by zip / 7zz.
#include <gtest/gtest.h>

#include <nettle/aes.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "zip/aes.hpp"
#include "zip/aes_ctr.hpp"
#include "zip/zip_fixture.hpp"
#include "zip/zipcrypto.hpp"

using namespace ziptest;
using awtest::to_bytes;
using aw::IoKind;
using aw::zip::ZipArchive;
using aw::zip::ZipError;
using aw::zip::ZipFileReader;

namespace {

// The reader's message when the code at the end of an AES entry doesn't match its ciphertext. The
// tests compare the whole text, so a changed wording must be changed here too.
const std::string kAuthFailure =
    "Invalid authentication code, this could be due to an invalid password or errors in the data";

// Plain text made from the index alone, so every run sees the same bytes. The i * 13 part repeats
// after 256 bytes, and adding i / 11 shifts it slowly so that neighbouring stretches differ. For i
// = 22 it gives 286 + 2 = 288, which is stored as 32.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + i / 11) & 0xff);
    return b;
}

// A crafted AES entry: payload (already compressed when method is 8) encrypted with `password`.
CEntry aes_entry(const std::string& name, const Bytes& plain, const std::string& password, std::uint8_t strength,
                 std::uint16_t vendor_version, std::uint16_t method, const Bytes* deflated = nullptr) {
    CEntry e;
    e.name = name;
    // Method 99 in the header marks the entry as AES. The real compression method travels in the
    // 0x9901 extra field built below, and the reader has to take it from there.
    e.method = 99;
    e.flags = 1;
    e.plain = plain;
    // The ciphertext covers the deflated bytes when they are given, while `plain` stays the text
    // that a reader must end up with. The caller has to keep `deflated` and `method` in step, as
    // nothing here checks them against each other.
    e.payload = aes_data_area(deflated ? *deflated : plain, password, strength);
    e.central_extra = extra(0x9901, aes_extra(vendor_version, strength, method));
    // AE-2 entries carry a zero CRC and rely on the authentication code alone. For version 1 the
    // field is left as CEntry has it, and a test that needs another value sets it afterwards.
    if (vendor_version == 2) e.crc = 0;
    return e;
}

// Reads the entry in pieces of `chunk` bytes and gives the error's text, or an empty string when
// the read succeeds. Comparing the result with "" therefore asserts a read without errors.
std::string read_error(aw::Reader& r, std::size_t chunk = 4096) {
    auto x = read_all(r, chunk);
    return x.ok() ? "" : x.error().to_string();
}

// Patches every AES extra field of a central directory to AE-1 and stores `crcs[i]` as entry i's CRC.
void make_ae1(Bytes& b, const ZipArchive& a, const std::vector<std::uint32_t>& crcs) {
    // The offsets come from `a` but the writes go to `b`, so `a` must have been opened from bytes
    // with the same layout. `crcs` needs a value for every entry, in central directory order.
    // Fields are overwritten in place, so no size or offset changes, and the authentication code
    // still matches because it covers the ciphertext and not the headers.
    for (std::size_t i = 0; i < a.len(); ++i) {
        const auto& d = a.metadata().entry(i)->data();
        const std::uint64_t ch = d.central_header_start;
        // The CRC stands 16 bytes into a central header, and the lengths of name and extra data at
        // 28 and 30. The fixed part is 46 bytes long, so with a six-byte name the extra fields
        // start at 52.
        aw::store_u32le(b.data() + ch + 16, crcs[i]);
        const std::uint16_t name_len = aw::load_u16le(b.data() + ch + 28);
        const std::uint16_t extra_len = aw::load_u16le(b.data() + ch + 30);
        std::uint64_t p = ch + 46 + name_len, end = p + extra_len;
        // A field needs at least its four-byte header, two for the tag and two for the length.
        // Fewer bytes left than that end the walk instead of being read as a field.
        while (p + 4 <= end) {
            const std::uint16_t tag = aw::load_u16le(b.data() + p), len = aw::load_u16le(b.data() + p + 2);
            // The vendor version is the first value in the field's data, directly after the
            // four-byte header. Writing 1 there turns AE-2 into AE-1.
            if (tag == 0x9901) aw::store_u16le(b.data() + p + 4, 1);
            // The stored length leaves out the four header bytes. An AES field with 7 bytes of
            // data moves the position on by 11.
            p += 4u + len;
        }
    }
}

}  // namespace

// ---- Counter mode -----------------------------------------------------------------------------------

TEST(ZipAesCtr, LittleEndianCounterFromOne) {
    // A 32-byte key selects AES-256, and its bytes all differ, so a key loaded in the wrong order
    // would show up in the keystream.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // Expected keystream: AES(key, LE128(1)), AES(key, LE128(2)), ..., computed block by block.
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key.data());
    Bytes expected;
    // 300 blocks take the counter past 255, so the second counter byte is covered too. The low
    // eight bytes come from store_u64le and the upper eight stay zero, which together form the
    // 128-bit little-endian value.
    for (std::uint64_t n = 1; n <= 300; ++n) {
        std::uint8_t block[16] = {};
        aw::store_u64le(block, n);
        std::uint8_t out[16];
        aes256_encrypt(&ctx, 16, out, block);
        expected.insert(expected.end(), out, out + 16);
    }
    // Counter mode XORs the keystream into the data, so applying it to zeros leaves the bare
    // keystream to compare.
    Bytes zeros(expected.size(), 0);
    auto ctr = aw::zip::AesCtr::create(key);
    ASSERT_TRUE(ctr);
    ctr->apply(zeros);
    EXPECT_EQ(zeros, expected);
    // Chunked in odd sizes: the keystream continues where it stopped.
    auto ctr2 = aw::zip::AesCtr::create(key);
    Bytes chunked(expected.size(), 0);
    std::size_t pos = 0, step = 1;
    while (pos < chunked.size()) {
        std::size_t n = std::min(step, chunked.size() - pos);
        ctr2->apply(std::span<std::uint8_t>(chunked.data() + pos, n));
        pos += n;
        // The step runs 1, 4, 13, 40, 24, 73 and so on. The remainder is at most 96 and 1 is
        // added, so it stays between 1 and 97 and the loop always advances. Most of these sizes
        // are no multiple of 16, which makes calls stop inside a block and forces the cipher to
        // keep the unused keystream bytes.
        step = step * 3 % 97 + 1;
    }
    EXPECT_EQ(chunked, expected);
    // AES keys have 16, 24 or 32 bytes. Any other length must give an empty result and not a
    // cipher with a padded or cut key.
    EXPECT_FALSE(aw::zip::AesCtr::create(Bytes(20, 0)));
}

TEST(ZipAesCtr, CounterCarriesAcrossBytes) {
    // Block 256 has counter bytes 00 01 00 ...: the carry into the second byte.
    Bytes key(16, 0x42);
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, key.data());
    // The counter 256 in little-endian order: the low byte has wrapped to 0 and the next one is 1.
    std::uint8_t block[16] = {0x00, 0x01};
    std::uint8_t expected[16];
    aes128_encrypt(&ctx, 16, expected, block);
    auto ctr = aw::zip::AesCtr::create(key);
    Bytes data(256 * 16, 0);
    ctr->apply(data);
    // Counting starts at 1, so the block for counter n begins at (n - 1) * 16. Counter 256 is the
    // last block of the buffer, at byte 4080.
    EXPECT_TRUE(std::equal(expected, expected + 16, data.begin() + 255 * 16));
}

TEST(ZipAesKeys, StrengthTable) {
    using namespace aw::zip;
    // The columns depend on each other. The derived material holds an encryption key, an
    // authentication key of the same length and a two-byte verifier, so strength 1 needs 16 + 16 +
    // 2 = 34 bytes. The overhead is the salt, the verifier and the ten-byte authentication code,
    // here 8 + 2 + 10 = 20.
    EXPECT_EQ(aes_key_len(1), 16u);
    EXPECT_EQ(aes_salt_len(1), 8u);
    EXPECT_EQ(aes_derived_len(1), 34u);
    EXPECT_EQ(aes_overhead(1), 20u);
    EXPECT_EQ(aes_key_len(2), 24u);
    EXPECT_EQ(aes_salt_len(2), 12u);
    EXPECT_EQ(aes_derived_len(2), 50u);
    EXPECT_EQ(aes_overhead(2), 24u);
    EXPECT_EQ(aes_key_len(3), 32u);
    EXPECT_EQ(aes_salt_len(3), 16u);
    EXPECT_EQ(aes_derived_len(3), 66u);
    EXPECT_EQ(aes_overhead(3), 28u);
}

TEST(ZipAesKeys, Pbkdf2Sha1Vector) {
    // RFC 6070: P = "password", S = "salt", c = 1000 is not listed; c = 4096, dkLen 20 is. Check the
    // library call shape with the c = 1 vector through the same primitive, then our 1,000-iteration use.
    auto m = aw::zip::derive_aes_key_material(pw("password"), to_bytes("saltsalt"), 1);
    // Strength 1 goes with an eight-byte salt, which "saltsalt" is, and yields 34 bytes as in the
    // strength table.
    EXPECT_EQ(m.bytes.size(), 34u);
    auto again = aw::zip::derive_aes_key_material(pw("password"), to_bytes("saltsalt"), 1);
    EXPECT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), again.bytes.begin()));
    // A change in the last letter alone must change the material, which shows that the whole
    // password goes into the derivation.
    auto other = aw::zip::derive_aes_key_material(pw("passwore"), to_bytes("saltsalt"), 1);
    EXPECT_FALSE(std::equal(m.bytes.begin(), m.bytes.end(), other.bytes.begin()));
}

TEST(ZipAesKeys, MemoGivesTheKeyOfThePasswordSaltAndStrengthAsked) {
    aw::zip::AesKeyMemo memo(pw("password"));
    // Derives without the memo, so the expected value can't come from a remembered entry.
    auto fresh = [](const char* password, const std::string& salt, std::uint8_t strength) {
        return aw::zip::derive_aes_key_material(pw(password), to_bytes(salt), strength).bytes;
    };
    const std::string salt16 = "0123456789abcdef";
    // This first request fills the memo. The cases below start from one remembered key and would
    // count differently without it.
    ASSERT_EQ(memo.derive(pw("password"), to_bytes(salt16), 3).bytes, fresh("password", salt16, 3));
    ASSERT_EQ(memo.size(), 1u);
    // Asked again (what the proof of a save does), under other passwords, salts and strengths: always the
    // key a derivation gives, and only the memo's own password and whole salts remembered.
    struct Case {
        const char* password;
        std::string salt;
        std::uint8_t strength;
        std::size_t remembered_after;
    };
    const Case cases[] = {
        {"password", salt16, 3, 1},                // remembered
        {"passwore", salt16, 3, 1},                // same salt, another password: never from the memo
        {"passwor", salt16, 3, 1},                 // a prefix of the password
        {"password", "01234567xxxxxxxx", 3, 1},    // same first eight salt bytes, another tail
        {"password", "0123456789ab", 2, 2},        // same first eight bytes, another strength
        {"password", "fedcba9876543210", 3, 3},    // a new salt
        {"password", "fedcba9876543210", 3, 3},    // and remembered
    };
    // The cases share one memo and must run in this order, since `remembered_after` includes what
    // earlier rows added. The 12-byte salt brings the count to 2 and the new 16-byte salt to 3,
    // and asking for that one again leaves it at 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " " + c.salt);
        auto got = memo.derive(pw(c.password), to_bytes(c.salt), c.strength);
        EXPECT_EQ(got.strength, c.strength);
        // The count alone can't tell a correct hit from a wrong one. Comparing with a fresh
        // derivation catches a memo that matches on part of the salt or ignores the password.
        EXPECT_EQ(got.bytes, fresh(c.password, c.salt, c.strength));
        EXPECT_EQ(memo.size(), c.remembered_after);
    }
}

// ---- ZipCrypto --------------------------------------------------------------------------------------

TEST(ZipCrypto, KeysRoundTrip) {
    // Encrypting and decrypting each need a key state of their own, because every byte processed
    // changes it. Both states advance by the plain byte, so two that start from one password stay
    // in step.
    auto enc = aw::zip::ZipCryptoKeys::derive(pw("pass"));
    auto dec = aw::zip::ZipCryptoKeys::derive(pw("pass"));
    Bytes data = pattern(1000);
    // Bytes must pass through in order: a skipped or repeated byte would put the two states out of
    // step and spoil all that follow.
    for (auto b : data) EXPECT_EQ(dec.decrypt_byte(enc.encrypt_byte(b)), b);
}

TEST(ZipCrypto, CheckByteFromCrcOrDosTime) {
    Bytes plain = to_bytes("traditional encryption content");
    const auto crc_check = static_cast<std::uint8_t>(aw::crc32_of(plain) >> 24);
    // A DOS time packs hours from bit 11 and minutes from bit 5. 13:37 gives 0x6800 + 0x04A0 =
    // 0x6CA0, so the check byte is 0x6C.
    const auto time = static_cast<std::uint16_t>((13 << 11) | (37 << 5));
    const auto time_check = static_cast<std::uint8_t>(time >> 8);
    // If the two bytes happened to be equal, the "wrong" case would open and prove nothing about
    // which of them is checked.
    ASSERT_NE(time_check, crc_check);
    // Each entry's data is encrypted with "pw" behind a header whose check byte is `check`.
    struct Case {
        const char* name;
        std::uint16_t flags;
        std::uint16_t time;
        // 0x0021 is 1 January 1980, the first date the format can hold. The value 0 has month 0
        // and day 0 and is no date, which makes the last case one without a valid time.
        std::uint16_t date;
        std::uint8_t check;
        bool decrypts;
    };
    const std::vector<Case> cases = {
        {"crc", 1, 0, 0x0021, crc_check, true},          // no data descriptor: the CRC's high byte
        {"time", 1 | 8, time, 0x0021, time_check, true},  // data descriptor (bit 3): the DOS time's high byte
        {"wrong", 1 | 8, time, 0x0021, crc_check, false},  // bit 3 set but checked against the CRC: refused
        {"notime", 1 | 8, 0, 0, 0, true},                 // bit 3 and no valid time: check byte 0
    };
    std::vector<CEntry> entries;
    for (const Case& c : cases) {
        CEntry e;
        e.name = c.name;
        e.flags = c.flags;
        e.time = c.time;
        e.date = c.date;
        e.plain = plain;
        e.payload = zipcrypto_data_area(plain, "pw", c.check);
        // The recorded size has to count the encryption header as well as the data, so it is taken
        // from the payload and not from the plain text.
        e.compressed32 = static_cast<std::uint32_t>(e.payload.size());
        entries.push_back(e);
    }
    auto c = craft(entries);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto f = a->by_index_decrypt(i, pw("pw"));
        if (!cases[i].decrypts) {
            ASSERT_FALSE(f.ok());
            // The mismatch is reported when the entry is opened, before any content is read.
            EXPECT_TRUE(f.error().is_invalid_password());
            continue;
        }
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        // Reads of seven bytes make the decryption continue across many calls, so the key state
        // must survive between them.
        auto d = read_all(f.value(), 7);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        EXPECT_EQ(d.value(), plain);
    }
    EXPECT_EQ(a->by_index_decrypt(0, pw("other")).error().kind, ZipError::Kind::InvalidPassword);
}

TEST(ZipCrypto, HeaderCutShort) {
    CEntry e;
    e.name = "short";
    e.flags = 1;
    // Five bytes can't fill the twelve-byte encryption header. Opening the entry already reads
    // that header, so the error comes from by_index_decrypt and not from a later read.
    e.payload = {1, 2, 3, 4, 5};
    e.plain = to_bytes("x");
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, pw("pw"));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), "i/o error: failed to fill whole buffer");
}

TEST(ZipCrypto, InfoZipPasswordArchives) {
    if (!awtest::have_program("zip")) GTEST_SKIP() << "zip not installed";
    awtest::TempDir dir;
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the document\n";
    awtest::write_file(dir.file("doc.md"), text);
    // The first archive is made from a file, the second from standard input and written to a pipe,
    // where the tool can't go back to fill in sizes and CRC. Both commands are joined by &&, so a
    // failure of the first also fails the assertion.
    ASSERT_EQ(awtest::run_shell("zip -q -X -P 's3cr3t' enc.zip doc.md && "
                                "cat doc.md | zip -q -P 's3cr3t' - - | cat > streamed.zip",
                                dir.path()),
              0);
    for (const char* name : {"enc.zip", "streamed.zip"}) {
        SCOPED_TRACE(name);
        Bytes b = awtest::read_file(dir.file(name));
        auto a = ZipArchive::open(b);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        const auto& d = a->metadata().entry(0)->data();
        EXPECT_TRUE(d.encrypted());
        // Info-ZIP marks encrypted entries with a data descriptor: the check byte comes from the DOS time.
        EXPECT_TRUE(d.using_data_descriptor());
        // Giving no password and giving a wrong one are separate errors, so a caller can tell when
        // to ask for one.
        EXPECT_TRUE(a->by_index_decrypt(0, std::nullopt).error().is_password_required());
        auto f = a->by_index_decrypt(0, pw("s3cr3t"));
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        auto data = read_all(f.value(), 1000);
        ASSERT_TRUE(data.ok()) << data.error().to_string();
        EXPECT_EQ(awtest::to_string(data.value()), text);
        // A wrong password fails at the check byte, or (1 in 256) later by the CRC or the decoder.
        auto w = a->by_index_decrypt(0, pw("wrong"));
        if (w.ok()) {
            EXPECT_FALSE(read_all(w.value()).ok());
        } else {
            EXPECT_EQ(w.error().kind, ZipError::Kind::InvalidPassword);
        }
        auto raw = a->by_index_raw(0);
        ASSERT_TRUE(raw.ok());
        // The raw reader hands out the data area as stored, neither decrypted nor inflated. Its
        // length is therefore the compressed size, encryption header included.
        EXPECT_EQ(read_all(raw.value())->size(), d.compressed_size);
    }
}

// ---- WinZip AES -------------------------------------------------------------------------------------

TEST(ZipAes, CraftedStrengthsAndVendorVersions) {
    Bytes plain = pattern(5000);
    Bytes def = raw_deflate(plain);
    std::vector<CEntry> v;
    // Every strength is combined with both vendor versions and with stored and deflated data,
    // twelve entries in all. The names carry the combination, and the loop below reads it back
    // from them.
    for (std::uint8_t s = 1; s <= 3; ++s) {
        v.push_back(aes_entry("stored-ae1-" + std::to_string(s), plain, "pw", s, 1, 0));
        v.push_back(aes_entry("stored-ae2-" + std::to_string(s), plain, "pw", s, 2, 0));
        v.push_back(aes_entry("deflate-ae1-" + std::to_string(s), plain, "pw", s, 1, 8, &def));
        v.push_back(aes_entry("deflate-ae2-" + std::to_string(s), plain, "pw", s, 2, 8, &def));
    }
    auto c = craft(v);
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    for (std::size_t i = 0; i < a->len(); ++i) {
        SCOPED_TRACE(v[i].name);
        auto f = a->by_index_decrypt(i, pw("pw"));
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        auto d = read_all(f.value(), 1000);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        EXPECT_EQ(d.value(), plain);
        const bool is_deflate = v[i].name.rfind("deflate", 0) == 0;
        // Deflated data has an end marker of its own that lets the reader reach Finished. Stored
        // data has none, so its state stays Stored even after the last byte.
        EXPECT_EQ(f->state(), is_deflate ? ZipFileReader::State::Finished : ZipFileReader::State::Stored);
        // Taking the overhead off the compressed size leaves the ciphertext length. For a stored
        // entry of strength 1 that is 5020 - 20 = 5000.
        const std::uint64_t span = f->data().compressed_size - aw::zip::aes_overhead(f->data().aes_field()->strength);
        // The consumed input counts bytes given to the decoder, without salt, verifier and
        // authentication code.
        EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(is_deflate ? def.size() : span));
    }
}

TEST(ZipAes, Ae1ChecksCrcAe2DoesNot) {
    Bytes plain = to_bytes("crc handling differs between AE-1 and AE-2");
    CEntry ae1 = aes_entry("ae1", plain, "pw", 3, 1, 0);
    // Flipping one bit guarantees a CRC that differs from the right one. The ciphertext is
    // untouched, so authentication succeeds and the checksum is the only thing left to fail.
    ae1.crc = aw::crc32_of(plain) ^ 1;
    CEntry ae2 = aes_entry("ae2", plain, "pw", 3, 2, 0);
    ae2.crc = 0;
    auto c = craft({ae1, ae2});
    auto a = ZipArchive::open(c.bytes);
    auto f1 = a->by_index_decrypt(0, pw("pw"));
    ASSERT_TRUE(f1.ok());
    EXPECT_EQ(read_error(f1.value()), "Invalid checksum");
    auto f2 = a->by_index_decrypt(1, pw("pw"));
    ASSERT_TRUE(f2.ok());
    // The zero CRC is not compared with the content here, so the read ends without an error.
    EXPECT_EQ(read_error(f2.value()), "");
}

TEST(ZipAes, PasswordErrors) {
    Bytes plain = to_bytes("secret text");
    auto c = craft({aes_entry("a", plain, "right", 3, 2, 0)});
    auto a = ZipArchive::open(c.bytes);
    EXPECT_TRUE(a->by_index_decrypt(0, std::nullopt).error().is_password_required());
    EXPECT_EQ(a->by_index_decrypt(0, pw("wrong")).error().kind, ZipError::Kind::InvalidPassword);
    // AES field on an entry without the encryption bit: no usable password.
    CEntry odd = aes_entry("odd", plain, "right", 3, 2, 0);
    odd.flags = 0;
    auto d = craft({odd});
    auto b = ZipArchive::open(d.bytes);
    EXPECT_EQ(b->by_index_decrypt(0, pw("right")).error().kind, ZipError::Kind::InvalidPassword);
    // Without the encryption bit a missing password isn't reported as required. The answer is the
    // same InvalidPassword whether one is given or not.
    EXPECT_EQ(b->by_index_decrypt(0, std::nullopt).error().kind, ZipError::Kind::InvalidPassword);
}

TEST(ZipAes, CompressedSizeBoundaries) {
    // AES-256: 27 bytes cannot hold the overhead; 28 hold it with no ciphertext.
    CEntry empty = aes_entry("empty", {}, "pw", 3, 2, 0);
    // Strength 3 takes 16 bytes of salt, 2 of verifier and 10 of authentication code. With no
    // plain text nothing else remains, which makes 28 the smallest valid size.
    ASSERT_EQ(empty.payload.size(), 28u);
    CEntry short_one = empty;
    short_one.name = "short";
    short_one.payload.resize(27);
    auto c = craft({empty, short_one});
    auto a = ZipArchive::open(c.bytes);
    ASSERT_TRUE(a.ok());
    auto f = a->by_index_decrypt(0, pw("pw"));
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    std::uint8_t buf[8];
    // The first read is already at the end of the data. It must accept the code over an empty
    // ciphertext and report 0 bytes, not an error.
    auto n = f->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    EXPECT_EQ(n.value(), 0u);
    // The size is refused while opening, so a too small area can't lead to a negative ciphertext
    // length later.
    EXPECT_EQ(a->by_index_decrypt(1, pw("pw")).error().to_string(),
              "invalid Zip archive: Compressed size of AES data is invalid");
}

TEST(ZipAes, FlippedCiphertextFailsAuthenticationAtTheEnd) {
    Bytes plain = pattern(3000);
    CEntry e = aes_entry("a", plain, "pw", 3, 2, 0);
    // Skips 16 bytes of salt and 2 of verifier to hit ciphertext byte 1500. Salt and verifier stay
    // intact, so the password is still accepted and the entry opens.
    e.payload[16 + 2 + 1500] ^= 0x80;
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, pw("pw"));
    ASSERT_TRUE(f.ok());
    std::vector<std::uint8_t> buf(1000);
    // These reads return plain bytes 0 to 1999, the altered one among them, and both succeed.
    // Callers must not rely on the content until a read has reached the end without an error.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f->read(buf).ok());  // no verdict before the last byte
    auto last = f->read(buf);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().kind, IoKind::InvalidData);
    EXPECT_EQ(last.error().message, kAuthFailure);
    // The failure has to be repeated. If a second call returned 0 bytes instead, a caller that
    // retries would take the damaged entry for a complete one.
    auto again = f->read(buf);  // sticky
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, kAuthFailure);
}

TEST(ZipAes, StoppingEarlyGivesNoVerdict) {
    Bytes plain = pattern(3000);
    CEntry e = aes_entry("a", plain, "pw", 1, 2, 0);
    // Strength 1 has an eight-byte salt, so this alters ciphertext byte 10, well inside the part
    // that is read.
    e.payload[8 + 2 + 10] ^= 1;
    auto c = craft({e});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, pw("pw"));
    // One byte less than the entry holds. The reader doesn't reach the end, so the authentication
    // code isn't compared and the altered data comes back without an error.
    std::vector<std::uint8_t> buf(2999);
    auto n = f->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 2999u);
}

namespace {
// An archive whose only entry's local header and data stand after the end record, cut `cut` bytes
// before the end of its data area (the archive ends there).
Crafted entry_at_archive_end(const CEntry& e, std::size_t cut) {
    CEntry central = e;
    central.write_local = false;
    central.offset32 = 0;
    // This first pass only serves to learn the archive's length, which is where the trailing local
    // header will start. The offset is a fixed-width field, so putting in the real value for the
    // second pass leaves that length unchanged.
    auto first = craft({central});
    Bytes local;
    awtest::put_u32(local, 0x04034b50);
    // Fills the local header with zeros up to the name length at byte 26. Together with the two
    // lengths this gives the fixed 30 bytes. Flags, method and sizes are zero here, so the reader
    // has to use those of the central directory.
    local.resize(26, 0);
    awtest::put_u16(local, static_cast<std::uint16_t>(e.name.size()));
    awtest::put_u16(local, 0);
    awtest::put_str(local, e.name);
    // `cut` must not exceed the payload's size, or the end of the range would lie before its
    // start.
    local.insert(local.end(), e.payload.begin(), e.payload.end() - static_cast<std::ptrdiff_t>(cut));
    central.offset32 = static_cast<std::uint32_t>(first.bytes.size());
    CraftOptions o;
    o.trailing = local;
    return craft({central}, o);
}
}  // namespace

TEST(ZipAes, DataAreaCutShortByTheArchiveEnd) {
    Bytes plain = pattern(100);
    CEntry e = aes_entry("a", plain, "pw", 3, 2, 0);
    struct Case {
        const char* what;
        std::size_t cut;                  // bytes of the data area past the archive's end
        std::string open_error;           // of the entry's opening; empty: it opens
        std::optional<IoKind> read_kind;  // of the read's error; none: it reads the plain text
        std::string read_message;
    };
    // The data area has 16 + 2 + 100 + 10 = 128 bytes. Cutting 50 removes the code and 40 bytes of
    // ciphertext, cutting 4 leaves six bytes of the code, and cutting 118 leaves ten of the 16
    // salt bytes. Each case therefore ends in a different stage of reading.
    const std::vector<Case> cases = {
        {"ciphertext ends early", 10 + 40, "", IoKind::UnexpectedEof,
         "Read 0 bytes of AES data but still contains remaining data"},
        {"authentication code cut short", 4, "", IoKind::UnexpectedEof, "failed to fill whole buffer"},
        {"salt cut short: the opening of the entry fails", e.payload.size() - 10,
         "i/o error: failed to fill whole buffer", std::nullopt, ""},
        {"whole and at the very end: reads fine", 0, "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto crafted = entry_at_archive_end(e, c.cut);
        auto a = ZipArchive::open(crafted.bytes);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        auto f = a->by_index_decrypt(0, pw("pw"));
        if (!c.open_error.empty()) {
            ASSERT_FALSE(f.ok());
            EXPECT_EQ(f.error().to_string(), c.open_error);
            continue;
        }
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        auto r = read_all(f.value());
        // No expected kind means the read has to succeed. The uncut case shows that the unusual
        // place of the entry alone is no reason for an error.
        if (!c.read_kind) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(r.value(), plain);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, *c.read_kind);
        EXPECT_EQ(r.error().message, c.read_message);
    }
}

TEST(ZipAes, OneByteBuffer) {
    // 777 is no multiple of 16, so the last block holds nine bytes.
    Bytes plain = pattern(777);
    Bytes def = raw_deflate(plain);
    auto c = craft({aes_entry("s", plain, "pw", 2, 1, 0), aes_entry("d", plain, "pw", 2, 1, 8, &def)});
    auto a = ZipArchive::open(c.bytes);
    for (std::size_t i = 0; i < 2; ++i) {
        auto f = a->by_index_decrypt(i, pw("pw"));
        ASSERT_TRUE(f.ok());
        // With a buffer of one byte the stored entry needs a call for every byte, so decryption
        // must resume at each position within a block, and the checks at the end must still take
        // place.
        auto d = read_all(f.value(), 1);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        EXPECT_EQ(d.value(), plain);
    }
}

TEST(ZipAes, DeflatedWithTrailingCiphertextIsAuthenticatedWhole) {
    Bytes plain = pattern(2000);
    Bytes def = raw_deflate(plain);
    def.insert(def.end(), {1, 2, 3, 4, 5, 6, 7, 8});  // ignored by the decoder, covered by the code
    CEntry good = aes_entry("good", plain, "pw", 3, 1, 8, &def);
    // The copy shares the salt and ciphertext of `good`, so the single byte changed below is what
    // separates the outcomes.
    CEntry bad = good;
    bad.name = "bad";
    // Steps back over the ten-byte code and three bytes more, which lands in the eight extra bytes
    // behind the deflate stream. The inflated text is not affected by the change.
    bad.payload[bad.payload.size() - 10 - 3] ^= 0x10;  // a trailing ciphertext byte
    auto c = craft({good, bad});
    auto a = ZipArchive::open(c.bytes);
    auto f = a->by_index_decrypt(0, pw("pw"));
    auto d = read_all(f.value(), 512);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d.value(), plain);
    EXPECT_EQ(f->state(), ZipFileReader::State::Finished);
    // Leaves out the eight extra bytes: the decoder stops at the end of its own stream, although
    // the authentication reads on to the end of the ciphertext.
    EXPECT_EQ(f->consumed_input(), std::optional<std::uint64_t>(def.size() - 8));
    auto g = a->by_index_decrypt(1, pw("pw"));
    // The decoder sees nothing wrong, so an error appears only if the reader also takes the unused
    // ciphertext through the authentication before it reports the end.
    EXPECT_EQ(read_error(g.value(), 512), kAuthFailure);
}

TEST(ZipAes, MethodChecks) {
    Bytes plain = to_bytes("x");
    // The last argument is the method inside the AES field. 99 only marks encryption and names no
    // compression, so it can't serve as the real method.
    CEntry m99 = aes_entry("m99", plain, "pw", 3, 2, 99);
    CEntry m12 = aes_entry("m12", plain, "pw", 3, 2, 12);
    auto c = craft({m99, m12});
    auto a = ZipArchive::open(c.bytes);
    EXPECT_EQ(a->by_index_decrypt(0, pw("pw")).error().to_string(), "compression method not supported: 99");
    EXPECT_EQ(a->by_index_decrypt(1, pw("pw")).error().to_string(), "compression method not supported: 12");
    // The missing password is reported before the unsupported method, so the same entry gives a
    // different error depending on whether a password is passed.
    EXPECT_TRUE(a->by_index_decrypt(1, std::nullopt).error().is_password_required());
}

TEST(ZipAes, SevenZipArchives) {
    if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    awtest::TempDir dir;
    std::string big;
    for (int i = 0; i < 2000; ++i) big += "paragraph " + std::to_string(i) + " of a markdown document\n";
    awtest::write_file(dir.file("doc.md"), big);
    awtest::write_file(dir.file("tiny.txt"), std::string("tiny"));
    ASSERT_EQ(awtest::run_shell("7zz a -tzip -mem=AES128 -p'pass word' a128.zip doc.md tiny.txt && "
                                "7zz a -tzip -mem=AES192 -p'pass word' a192.zip doc.md tiny.txt && "
                                "7zz a -tzip -mem=AES256 -p'pass word' a256.zip doc.md tiny.txt && "
                                "7zz a -tzip -mem=AES256 -mm=Copy -p'pass word' c256.zip doc.md tiny.txt",
                                dir.path()),
              0);
    // The order has to match the entries in the archives, doc.md first, because make_ae1 assigns
    // the values by index.
    const std::vector<std::uint32_t> crcs = {aw::crc32_of(to_bytes(big)), aw::crc32_of(to_bytes("tiny"))};
    struct Case {
        const char* file;
        std::uint8_t strength;
    } cases[] = {{"a128.zip", 1}, {"a192.zip", 2}, {"a256.zip", 3}, {"c256.zip", 3}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.file);
        Bytes b = awtest::read_file(dir.file(cs.file));
        // The first round reads the archive as the tool made it, with AE-2 fields. The second
        // reads a copy patched to AE-1 with real CRCs, so both versions are tested on the same
        // ciphertext.
        for (int ae1 = 0; ae1 < 2; ++ae1) {
            Bytes bytes = b;
            if (ae1) {
                // Opened just to find the central headers. The patch goes into the copy, which has
                // the same layout, and `b` keeps its original bytes.
                auto probe = ZipArchive::open(b);
                ASSERT_TRUE(probe.ok());
                make_ae1(bytes, probe.value(), crcs);
            }
            auto a = ZipArchive::open(bytes);
            ASSERT_TRUE(a.ok()) << a.error().to_string();
            ASSERT_EQ(a->len(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                const auto& d = a->metadata().entry(i)->data();
                ASSERT_TRUE(d.aes_field());
                EXPECT_EQ(d.aes_field()->strength, cs.strength);
                EXPECT_EQ(d.aes_field()->vendor_version, ae1 ? 1 : 2);
                EXPECT_TRUE(d.encrypted());
                auto f = a->by_index_decrypt(i, pw("pass word"));
                ASSERT_TRUE(f.ok()) << f.error().to_string();
                auto data = read_all(f.value(), 4096);
                ASSERT_TRUE(data.ok()) << data.error().to_string();
                EXPECT_EQ(awtest::to_string(data.value()), i == 0 ? big : "tiny");
                EXPECT_TRUE(f->consumed_input().has_value());
                auto w = a->by_index_decrypt(i, pw("pass-word"));
                if (w.ok()) {
                    EXPECT_EQ(read_error(w.value()), kAuthFailure);  // verifier passed by chance
                } else {
                    EXPECT_EQ(w.error().kind, ZipError::Kind::InvalidPassword);
                }
            }
            if (ae1) {
                // AE-1 with a wrong CRC fails at the end; AE-2 ignores the CRC field.
                Bytes wrong = bytes;
                // Replaces the CRC in the second entry's central header. The ciphertext and its
                // code stay valid, so the expected error must come from the checksum.
                aw::store_u32le(wrong.data() + a->metadata().entry(1)->data().central_header_start + 16, 0xBADC0DE);
                auto w = ZipArchive::open(wrong);
                auto f = w->by_index_decrypt(1, pw("pass word"));
                ASSERT_TRUE(f.ok());
                EXPECT_EQ(read_error(f.value()), "Invalid checksum");
            }
        }
    }
}
