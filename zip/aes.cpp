#include "zip/aes.hpp"

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

namespace aw::zip {

namespace {
IoError auth_failure() {
    return IoError(IoKind::InvalidData,
                   "Invalid authentication code, this could be due to an invalid password or errors in the data");
}
}  // namespace

AesKeyMaterial derive_aes_key_material(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                       std::uint8_t strength) {
    AesKeyMaterial m;
    m.strength = strength;
    m.bytes.resize(aes_derived_len(strength));
    pbkdf2_hmac_sha1(password.size(), password.data(), kAesPbkdf2Iterations, salt.size(), salt.data(),
                     m.bytes.size(), m.bytes.data());
    return m;
}

HmacSha1::HmacSha1(std::span<const std::uint8_t> key) { hmac_sha1_set_key(&ctx_, key.size(), key.data()); }
HmacSha1::~HmacSha1() { secure_wipe(&ctx_, sizeof ctx_); }
void HmacSha1::update(std::span<const std::uint8_t> data) { hmac_sha1_update(&ctx_, data.size(), data.data()); }
void HmacSha1::auth_code(std::uint8_t out[kAesAuthCodeLen]) { hmac_sha1_digest(&ctx_, kAesAuthCodeLen, out); }

Result<std::unique_ptr<AesReaderValid>, ZipError> AesReaderValid::validate(std::unique_ptr<Reader> content,
                                                                           std::uint8_t strength,
                                                                           std::uint64_t compressed_size,
                                                                           std::span<const std::uint8_t> password) {
    const std::size_t overhead = aes_overhead(strength);
    if (compressed_size < overhead) return err(ZipError::invalid("Compressed size of AES data is invalid"));

    WipedArray<16> salt;  // the largest salt
    WipedArray<kAesVerifierLen> stored_verifier;
    auto salt_span = salt.span().first(aes_salt_len(strength));
    AW_TRY(read_exact(*content, salt_span));
    if (auto r = read_exact(*content, stored_verifier.span()); !r.ok())
        return err(ZipError::io_error(std::move(r).error()));

    AesKeyMaterial keys = derive_aes_key_material(password, salt_span, strength);
    if (!memeql_sec(keys.verifier().data(), stored_verifier.data, kAesVerifierLen))
        return err(ZipError::invalid_password());
    auto cipher = AesCtr::create(keys.aes_key());
    if (!cipher) return err(ZipError::invalid("Invalid AES encryption strength"));  // unreachable: strength checked
    return std::unique_ptr<AesReaderValid>(
        new AesReaderValid(std::move(content), compressed_size - overhead, std::move(*cipher), keys.hmac_key()));
}

Result<void, IoError> AesReaderValid::verify() {
    WipedArray<kAesAuthCodeLen> stored;
    AW_TRY(read_exact(*inner_, stored.span()));
    WipedArray<kAesAuthCodeLen> computed;
    hmac_.auth_code(computed.data);
    finalized_ = true;
    verified_ = memeql_sec(stored.data, computed.data, kAesAuthCodeLen) != 0;
    if (!verified_) return err(auth_failure());
    return {};
}

Result<std::size_t, IoError> AesReaderValid::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (left_ == 0) {
        if (finalized_) {
            if (verified_) return std::size_t{0};
            return err(auth_failure());
        }
        AW_TRY(verify());
        return std::size_t{0};
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    AW_TRY_ASSIGN(std::size_t n, inner_->read(buf.first(want)));
    auto got = buf.first(n);
    hmac_.update(got);
    cipher_.apply(got);
    left_ -= n;
    if (left_ > 0 && n == 0)
        return err(IoError(IoKind::UnexpectedEof, "Read 0 bytes of AES data but still contains remaining data"));
    if (left_ == 0 && !finalized_) AW_TRY(verify());
    return n;
}

}  // namespace aw::zip
