// Crc32Reader: the integrity layer on top of every decoding ZIP entry reader.
//
// It passes the inner reader's bytes through and holds them to the central directory's promises:
//  - size ceiling (when on): once the running total of delivered bytes exceeds the declared uncompressed
//    size, the read fails with InvalidData "File is larger than its declared uncompressed size" and the
//    bytes of that read are not delivered;
//  - CRC-32 (when on): a read into a non-empty buffer that returns 0 (end of data) fails with InvalidData
//    "Invalid checksum" when the running CRC-32 differs from the expected one.
// An entry shorter than declared is caught only by the CRC. Errors of the inner reader pass unchanged.
#pragma once

#include <cstdint>
#include <memory>

#include "common/io.hpp"

namespace aw::zip {

class Crc32Reader final : public Reader {
public:
    Crc32Reader(std::unique_ptr<Reader> inner, std::uint32_t expected_crc, bool check_crc,
                std::uint64_t declared_size, bool enforce_size)
        : inner_(std::move(inner)),
          expected_(expected_crc),
          check_crc_(check_crc),
          declared_size_(declared_size),
          enforce_size_(enforce_size) {}

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

    // Bytes delivered so far (saturating).
    std::uint64_t delivered() const { return delivered_; }
    Reader& inner() { return *inner_; }

private:
    std::unique_ptr<Reader> inner_;
    std::uint32_t expected_;
    bool check_crc_;
    std::uint64_t declared_size_;
    bool enforce_size_;
    std::uint32_t crc_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace aw::zip
