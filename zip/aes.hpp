// WinZip AES (AE-1 / AE-2): key derivation, the strength table and the decrypting entry layer.
//
// Strength table (the strength byte of the AES extra field):
//   1: AES-128, 16 key bytes,  8 salt bytes, 34 derived bytes, 20 bytes of overhead
//   2: AES-192, 24 key bytes, 12 salt bytes, 50 derived bytes, 24 bytes of overhead
//   3: AES-256, 32 key bytes, 16 salt bytes, 66 derived bytes, 28 bytes of overhead
// An entry's data area is: salt, 2-byte password verification value, ciphertext, 10-byte authentication
// code (the first 10 bytes of HMAC-SHA1 over the ciphertext).
//
// Key material is derived with PBKDF2-HMAC-SHA1, 1,000 iterations, and laid out as AES key, HMAC key,
// verification value. It lives in SecureBytes and inside wiped cipher and HMAC objects only.
//
// AesReaderValid::validate (reading side):
//   - compressed size below the overhead: InvalidArchive "Compressed size of AES data is invalid",
//     before anything is read;
//   - salt or verifier cut short: ZipError Io (UnexpectedEof "failed to fill whole buffer");
//   - verification value differs: InvalidPassword.
// With a key memo the key material comes from it (remembered, or derived and remembered).
// Reading then delivers plaintext; the read that consumes the last ciphertext byte (or the first read
// after it) reads and checks the authentication code in constant time:
//   - ciphertext ends early: UnexpectedEof "Read 0 bytes of AES data but still contains remaining data";
//   - code differs: InvalidData "Invalid authentication code, this could be due to an invalid password
//     or errors in the data" (that read's bytes are not delivered; every later read fails the same way);
//   - code cut short: UnexpectedEof "failed to fill whole buffer".
// After a verified end every read returns 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <nettle/hmac.h>

#include "common/io.hpp"
#include "common/secure_buffer.hpp"
#include "zip/aes_ctr.hpp"
#include "zip/error.hpp"

namespace aw::zip {

constexpr std::size_t kAesVerifierLen = 2;
constexpr std::size_t kAesAuthCodeLen = 10;
constexpr unsigned kAesPbkdf2Iterations = 1000;
constexpr std::uint16_t kAesVendorId = 0x4541;  // "AE"

// Strengths 1 to 3; the caller checks the range (the AES extra field parser does).
constexpr bool aes_strength_valid(std::uint8_t s) { return s >= 1 && s <= 3; }
constexpr std::size_t aes_key_len(std::uint8_t s) { return 8u * (s - 1u) + 16u; }
constexpr std::size_t aes_salt_len(std::uint8_t s) { return 4u * (s - 1u) + 8u; }
constexpr std::size_t aes_derived_len(std::uint8_t s) { return 2u * aes_key_len(s) + kAesVerifierLen; }
constexpr std::size_t aes_overhead(std::uint8_t s) { return aes_salt_len(s) + kAesVerifierLen + kAesAuthCodeLen; }

// Derived key material of one entry.
struct AesKeyMaterial {
    std::uint8_t strength = 0;
    SecureBytes bytes;  // AES key, HMAC key, verification value
    std::span<const std::uint8_t> aes_key() const { return {bytes.data(), aes_key_len(strength)}; }
    std::span<const std::uint8_t> hmac_key() const {
        return {bytes.data() + aes_key_len(strength), aes_key_len(strength)};
    }
    std::span<const std::uint8_t> verifier() const {
        return {bytes.data() + 2 * aes_key_len(strength), kAesVerifierLen};
    }
};

AesKeyMaterial derive_aes_key_material(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                       std::uint8_t strength);

// Key material derived under one password, remembered by strength and salt for the length of one
// operation. A save derives the key of every entry it reads or encrypts, and the read that proves its
// product meets the same salts again (entries copied raw keep theirs, the ones it wrote carry the salts
// it drew). PBKDF2 gives the same bytes for the same password, salt and strength, so a remembered key is
// the key a new derivation would give, and every check of the read (verification value, authentication
// code, content) still runs against the product's own bytes. Nothing is remembered or found under
// another password. The material is wiped on release. It holds one record of 83 bytes per key: at most
// one per entry of the source and one per entry written, so the entry budget bounds it.
class AesKeyMemo {
public:
    explicit AesKeyMemo(std::span<const std::uint8_t> password) : password_(secure_copy(password)) {}
    AesKeyMemo(const AesKeyMemo&) = delete;
    AesKeyMemo& operator=(const AesKeyMemo&) = delete;

    // The key material of `salt` (aes_salt_len(strength) bytes) under `password`: remembered, or derived
    // now and remembered.
    AesKeyMaterial derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                          std::uint8_t strength);
    // Keys remembered so far.
    std::size_t size() const { return size_; }

private:
    // A record: the strength, the salt (zero-padded to the largest) and the derived material (zero-padded).
    static constexpr std::size_t kMaxSalt = 16;
    static constexpr std::size_t kMaxDerived = 66;
    static constexpr std::size_t kRecordLen = 1 + kMaxSalt + kMaxDerived;
    // Records are kept in chunks of this many, each allocated whole and small enough for the heap (a
    // save of 10,000 entries holds about 0.8 MiB of them, where one growing buffer would take huge pages).
    static constexpr std::size_t kChunkRecords = 1024;

    const std::uint8_t* record(std::size_t i) const { return chunks_[i / kChunkRecords].data() + i % kChunkRecords * kRecordLen; }

    SecureBytes password_;
    std::vector<SecureBytes> chunks_;
    std::size_t size_ = 0;
    // Record numbers by the first eight bytes of their salt and their strength (salts are random; of two
    // that share those, only the first is remembered).
    std::unordered_map<std::uint64_t, std::size_t> by_salt_;
};

// HMAC-SHA1 whose state is wiped on destruction.
class HmacSha1 {
public:
    explicit HmacSha1(std::span<const std::uint8_t> key);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;
    void update(std::span<const std::uint8_t> data);
    // The first kAesAuthCodeLen bytes of the digest.
    void auth_code(std::uint8_t out[kAesAuthCodeLen]);

private:
    hmac_sha1_ctx ctx_;
};

// The AES decryption layer of one entry, after a successful validation.
class AesReaderValid final : public Reader {
public:
    static Result<std::unique_ptr<AesReaderValid>, ZipError> validate(std::unique_ptr<Reader> content,
                                                                       std::uint8_t strength,
                                                                       std::uint64_t compressed_size,
                                                                       std::span<const std::uint8_t> password,
                                                                       AesKeyMemo* keys = nullptr);
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    AesReaderValid(std::unique_ptr<Reader> inner, std::uint64_t left, AesCtr cipher,
                   std::span<const std::uint8_t> hmac_key)
        : inner_(std::move(inner)), left_(left), cipher_(std::move(cipher)), hmac_(hmac_key) {}
    Result<void, IoError> verify();

    std::unique_ptr<Reader> inner_;
    std::uint64_t left_;  // ciphertext bytes still to come
    AesCtr cipher_;
    HmacSha1 hmac_;
    bool finalized_ = false;
    bool verified_ = false;
};

}  // namespace aw::zip
