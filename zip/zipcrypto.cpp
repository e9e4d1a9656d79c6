/*
 * Turns a password into a running key state and decrypts an entry's content with it as the content
 * is read. validate runs the encryption header through fresh keys and hands the advanced keys to
 * the reader, whose read carries on from there. Every byte changes the keys, so bytes must pass
 * once and in order.
 */
#include "zip/zipcrypto.hpp"

#include <zlib.h>

#include "common/secure_buffer.hpp"

namespace aw::zip {

namespace {
// One step of the ZIP CRC-32 (IEEE, reflected) over one byte, with zlib's table.
std::uint32_t crc32_step(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* table = get_crc_table();
    return (crc >> 8) ^ static_cast<std::uint32_t>(table[(crc ^ b) & 0xffu]);
}
}  // namespace

ZipCryptoKeys::~ZipCryptoKeys() { secure_wipe(this, sizeof *this); }

ZipCryptoKeys ZipCryptoKeys::derive(std::span<const std::uint8_t> password) {
    ZipCryptoKeys k;
    for (std::uint8_t b : password) k.update(b);
    return k;
}

// Each key feeds on the one updated just before it, so the order matters; the arithmetic wraps at
// 32 bits.
void ZipCryptoKeys::update(std::uint8_t plain) {
    key0_ = crc32_step(key0_, plain);
    key1_ = (key1_ + (key0_ & 0xffu)) * 134775813u + 1u;
    key2_ = crc32_step(key2_, static_cast<std::uint8_t>(key1_ >> 24));
}

std::uint8_t ZipCryptoKeys::stream_byte() const {
    std::uint32_t t = key2_ | 2u;
    return static_cast<std::uint8_t>(((t * (t ^ 1u)) >> 8) & 0xffu);
}

std::uint8_t ZipCryptoKeys::decrypt_byte(std::uint8_t cipher) {
    std::uint8_t plain = cipher ^ stream_byte();
    update(plain);
    return plain;
}

std::uint8_t ZipCryptoKeys::encrypt_byte(std::uint8_t plain) {
    // The stream byte is taken before update, and both directions update with the plain byte,
    // which keeps them in step.
    std::uint8_t cipher = plain ^ stream_byte();
    update(plain);
    return cipher;
}

Result<std::unique_ptr<ZipCryptoReader>, ZipError> ZipCryptoReader::validate(std::unique_ptr<Reader> content,
                                                                             std::span<const std::uint8_t> password,
                                                                             std::uint8_t check_byte) {
    WipedArray<kHeaderSize> header;
    AW_TRY(read_exact(*content, header.span()));
    ZipCryptoKeys keys = ZipCryptoKeys::derive(password);
    for (auto& b : header.data) b = keys.decrypt_byte(b);
    // A match is no proof: about one wrong password in 256 also passes.
    if (header.data[kHeaderSize - 1] != check_byte) return err(ZipError::invalid_password());
    return std::unique_ptr<ZipCryptoReader>(new ZipCryptoReader(std::move(content), keys));
}

Result<std::size_t, IoError> ZipCryptoReader::read(std::span<std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_->read(buf));
    // Only the n bytes received may advance the keys.
    for (std::size_t i = 0; i < n; ++i) buf[i] = keys_.decrypt_byte(buf[i]);
    return n;
}

}  // namespace aw::zip
