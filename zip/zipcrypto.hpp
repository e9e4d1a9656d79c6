// Traditional PKWARE encryption ("ZipCrypto"), reading side.
//
// ZipCryptoKeys: the three 32-bit keys, started at 0x12345678, 0x23456789, 0x34567890 and stirred with
// every password byte; they decrypt (and, for tests, encrypt) one byte at a time. Wiped on destruction.
//
// ZipCryptoReader::validate reads the 12-byte encryption header from the entry's content reader, decrypts
// it and compares its last byte with the check value the caller derives from the entry (high byte of the
// DOS time when the entry uses a data descriptor, else high byte of the CRC-32):
//   - header cut short: ZipError Io (UnexpectedEof "failed to fill whole buffer");
//   - check byte differs: ZipError InvalidPassword.
// The reader then decrypts the remaining content bytes in place, in the caller's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/io.hpp"
#include "zip/error.hpp"

namespace aw::zip {

class ZipCryptoKeys {
public:
    ZipCryptoKeys() = default;
    ~ZipCryptoKeys();
    ZipCryptoKeys(const ZipCryptoKeys&) = default;
    ZipCryptoKeys& operator=(const ZipCryptoKeys&) = default;

    static ZipCryptoKeys derive(std::span<const std::uint8_t> password);
    void update(std::uint8_t plain);
    std::uint8_t decrypt_byte(std::uint8_t cipher);
    std::uint8_t encrypt_byte(std::uint8_t plain);

private:
    std::uint8_t stream_byte() const;
    std::uint32_t key0_ = 0x12345678u, key1_ = 0x23456789u, key2_ = 0x34567890u;
};

class ZipCryptoReader final : public Reader {
public:
    static constexpr std::size_t kHeaderSize = 12;

    static Result<std::unique_ptr<ZipCryptoReader>, ZipError> validate(std::unique_ptr<Reader> content,
                                                                        std::span<const std::uint8_t> password,
                                                                        std::uint8_t check_byte);
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    ZipCryptoReader(std::unique_ptr<Reader> inner, ZipCryptoKeys keys) : inner_(std::move(inner)), keys_(keys) {}
    std::unique_ptr<Reader> inner_;
    ZipCryptoKeys keys_;
};

}  // namespace aw::zip
