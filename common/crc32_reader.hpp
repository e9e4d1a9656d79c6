// Crc32CheckedReader: the integrity layer of both containers. It passes an inner reader's bytes through
// and checks their CRC-32 (IEEE, crc32_update of common/crypto.hpp) against the value the archive
// declares. Where the data ends decides when the check is made, which is what the two formats differ in:
//
//   until_end(inner, expected, ceiling, mismatch, too_long)   ZIP entries
//     The inner reader's end ends the data: a read into a non-empty buffer that returns 0 fails with
//     `mismatch()` when the CRC-32 of everything delivered differs from `expected` (none: no check). The
//     declared size is a ceiling: the read that takes the total delivered past `ceiling` fails with
//     `too_long()`, and its bytes are not delivered. Data shorter than declared is caught by the CRC alone.
//   counted(inner, size, expected, mismatch)                  7z blocks, packed headers and entries
//     Exactly `size` bytes: the read that completes the count fails with `mismatch()` when the CRC-32
//     differs; once the count is spent, reads return 0 without reading the inner reader. A read of 0
//     bytes from the inner reader is passed on unchecked.
//
// Errors of the inner reader pass unchanged. The error texts are the container's own: each passes the
// functions that make them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/io.hpp"

namespace aw {

class Crc32CheckedReader final : public Reader {
public:
    using ErrorOf = IoError (*)();

    static std::unique_ptr<Crc32CheckedReader> until_end(std::unique_ptr<Reader> inner,
                                                         std::optional<std::uint32_t> expected, std::uint64_t ceiling,
                                                         ErrorOf mismatch, ErrorOf too_long);
    static std::unique_ptr<Crc32CheckedReader> counted(std::unique_ptr<Reader> inner, std::uint64_t size,
                                                       std::uint32_t expected, ErrorOf mismatch);

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

    // Bytes delivered so far (saturating).
    std::uint64_t delivered() const { return delivered_; }

private:
    enum class Until : std::uint8_t { End, Count };
    Crc32CheckedReader(std::unique_ptr<Reader> inner, Until until, std::optional<std::uint32_t> expected,
                       std::uint64_t size, ErrorOf mismatch, ErrorOf too_long);

    std::unique_ptr<Reader> inner_;
    Until until_;
    std::optional<std::uint32_t> expected_;
    std::uint64_t ceiling_;     // End: the declared size
    std::int64_t remaining_;    // Count: bytes still to come (the count spent at 0 or below)
    ErrorOf mismatch_;
    ErrorOf too_long_;          // End only
    std::uint32_t crc_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace aw
