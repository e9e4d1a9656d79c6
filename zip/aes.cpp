/*
 * Derives WinZip AES keys and decrypts one entry as a stream while authenticating it.
 * AesReaderValid::validate reads the salt and verifier, obtains the keys directly or through an
 * AesKeyMemo, and builds a reader only if the verifier matches. From then on read feeds ciphertext
 * to the HMAC, decrypts it in place and counts down the bytes left; at zero, verify compares the
 * authentication code that follows. The memo saves repeated PBKDF2 runs and falls back to a fresh
 * derivation whenever it cannot answer.
 */
#include "zip/aes.hpp"

#include <cstring>

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

namespace aw::zip {


AesKeyMaterial derive_aes_key_material(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                       std::uint8_t strength) {
    AesKeyMaterial m;
    m.strength = strength;
    // The buffer size is also the output length requested from PBKDF2, so it must be set before
    // the call.
    m.bytes.resize(aes_derived_len(strength));
    pbkdf2_hmac_sha1(password.size(), password.data(), kAesPbkdf2Iterations, salt.size(), salt.data(),
                     m.bytes.size(), m.bytes.data());
    return m;
}

AesKeyMaterial AesKeyMemo::derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                  std::uint8_t strength) {
    const bool ours = password.size() == password_.size() &&
                      (password.empty() || memeql_sec(password.data(), password_.data(), password.size()));
    // The bounds admit only strengths 1 to 3: strength 0 would give a salt length of 4, strength 4
    // one of 20. This guarantees the eight bytes copied into the tag and keeps the salt and
    // derived material within one record.
    if (!ours || salt.size() != aes_salt_len(strength) || salt.size() < 8 || salt.size() > kMaxSalt)
        return derive_aes_key_material(password, salt, strength);

    std::uint64_t tag;
    std::memcpy(&tag, salt.data(), sizeof tag);
    tag ^= strength;
    if (auto it = by_salt_.find(tag); it != by_salt_.end()) {
        const std::uint8_t* r = record(it->second);
        // The tag covers only eight salt bytes mixed with the strength, so different inputs can
        // share it. The full strength and salt decide; on a mismatch the key is derived afresh and
        // not stored.
        if (r[0] == strength && std::memcmp(r + 1, salt.data(), salt.size()) == 0) {
            AesKeyMaterial m;
            m.strength = strength;
            m.bytes.assign(r + 1 + kMaxSalt, r + 1 + kMaxSalt + aes_derived_len(strength));
            return m;
        }
        return derive_aes_key_material(password, salt, strength);
    }
    AesKeyMaterial m = derive_aes_key_material(password, salt, strength);
    // A new chunk starts at each multiple of 1024. Record 1024 therefore opens the second chunk at
    // offset 0, matching the arithmetic in record().
    if (size_ % kChunkRecords == 0) chunks_.emplace_back(kChunkRecords * kRecordLen);  // zero-filled: the padding
    std::uint8_t* r = chunks_.back().data() + size_ % kChunkRecords * kRecordLen;
    r[0] = strength;
    std::memcpy(r + 1, salt.data(), salt.size());
    std::memcpy(r + 1 + kMaxSalt, m.bytes.data(), m.bytes.size());
    by_salt_.emplace(tag, size_++);
    return m;
}

HmacSha1::HmacSha1(std::span<const std::uint8_t> key) { hmac_sha1_set_key(&ctx_, key.size(), key.data()); }
HmacSha1::~HmacSha1() { secure_wipe(&ctx_, sizeof ctx_); }
void HmacSha1::update(std::span<const std::uint8_t> data) { hmac_sha1_update(&ctx_, data.size(), data.data()); }
// Nettle resets the context after producing a digest, so a second call would not return the same
// code.
void HmacSha1::auth_code(std::uint8_t out[kAesAuthCodeLen]) { hmac_sha1_digest(&ctx_, kAesAuthCodeLen, out); }

Result<std::unique_ptr<AesReaderValid>, ZipError> AesReaderValid::validate(std::unique_ptr<Reader> content,
                                                                           std::uint8_t strength,
                                                                           std::uint64_t compressed_size,
                                                                           std::span<const std::uint8_t> password,
                                                                           AesKeyMemo* keys_memo) {
    const std::size_t overhead = aes_overhead(strength);
    // This also keeps the subtraction below from wrapping. A size equal to the overhead is valid
    // and means an empty ciphertext.
    if (compressed_size < overhead) return err(ZipError::of(Fault::InvalidAesSize));

    WipedArray<16> salt;  // the largest salt
    WipedArray<kAesVerifierLen> stored_verifier;
    auto salt_span = salt.span().first(aes_salt_len(strength));
    AW_TRY(read_exact(*content, salt_span));
    if (auto r = read_exact(*content, stored_verifier.span()); !r.ok())
        return err(ZipError::io_error(std::move(r).error()));

    AesKeyMaterial keys = keys_memo ? keys_memo->derive(password, salt_span, strength)
                                    : derive_aes_key_material(password, salt_span, strength);
    // Two bytes let about one wrong password in 65536 through, so a match here does not replace
    // the authentication code.
    if (!memeql_sec(keys.verifier().data(), stored_verifier.data, kAesVerifierLen))
        return err(ZipError::invalid_password());
    auto cipher = AesCtr::create(keys.aes_key());
    if (!cipher) return err(ZipError::of(Fault::InvalidAesStrength));  // unreachable: strength checked
    return std::unique_ptr<AesReaderValid>(
        new AesReaderValid(std::move(content), compressed_size - overhead, std::move(*cipher), keys.hmac_key()));
}

Result<void, IoError> AesReaderValid::verify() {
    WipedArray<kAesAuthCodeLen> stored;
    AW_TRY(read_exact(*inner_, stored.span()));
    WipedArray<kAesAuthCodeLen> computed;
    hmac_.auth_code(computed.data);
    // Records that the digest has been taken, so later reads repeat the outcome in verified_
    // instead of calling verify again.
    finalized_ = true;
    verified_ = memeql_sec(stored.data, computed.data, kAesAuthCodeLen) != 0;
    if (!verified_) return err(io_error_of(Fault::AesAuthenticationFailed));
    return {};
}

Result<std::size_t, IoError> AesReaderValid::read(std::span<std::uint8_t> buf) {
    // Without this, a zero-byte read would be mistaken for missing data further down.
    if (buf.empty()) return std::size_t{0};
    if (left_ == 0) {
        if (finalized_) {
            if (verified_) return std::size_t{0};
            return err(io_error_of(Fault::AesAuthenticationFailed));
        }
        AW_TRY(verify());
        return std::size_t{0};
    }
    // Capped so that the authentication code is never consumed as ciphertext. With 100 bytes left
    // and a 64-byte buffer, the reads ask for 64 and then 36.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    AW_TRY_ASSIGN(std::size_t n, inner_->read(buf.first(want)));
    auto got = buf.first(n);
    // The code is computed over ciphertext, so this must come before apply overwrites the buffer
    // with plaintext.
    hmac_.update(got);
    cipher_.apply(got);
    left_ -= n;
    if (left_ > 0 && n == 0)
        return err(io_error_of(Fault::AesDataMissing));
    // Checked before the last bytes are reported: on failure the caller gets the error instead of
    // n.
    if (left_ == 0 && !finalized_) AW_TRY(verify());
    return n;
}

}  // namespace aw::zip
