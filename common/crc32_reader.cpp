/*
 * Runs a CRC-32 over an inner reader's bytes as they pass. Both factories build the same object,
 * whose mode picks the branch in read: a counted stream is judged on the read that spends its
 * count, an open-ended one only when the caller reads on until 0.
 */
#include "common/crc32_reader.hpp"

#include "common/crypto.hpp"

namespace aw {

Crc32CheckedReader::Crc32CheckedReader(std::unique_ptr<Reader> inner, Until until, std::optional<std::uint32_t> expected,
                                       std::uint64_t size, ErrorOf mismatch, ErrorOf too_long)
    : inner_(std::move(inner)),
      until_(until),
      expected_(expected),
      ceiling_(size),
      remaining_(static_cast<std::int64_t>(size)),
      mismatch_(mismatch),
      too_long_(too_long) {}

std::unique_ptr<Crc32CheckedReader> Crc32CheckedReader::until_end(std::unique_ptr<Reader> inner,
                                                                  std::optional<std::uint32_t> expected,
                                                                  std::uint64_t ceiling, ErrorOf mismatch,
                                                                  ErrorOf too_long) {
    return std::unique_ptr<Crc32CheckedReader>(
        new Crc32CheckedReader(std::move(inner), Until::End, expected, ceiling, mismatch, too_long));
}

std::unique_ptr<Crc32CheckedReader> Crc32CheckedReader::counted(std::unique_ptr<Reader> inner, std::uint64_t size,
                                                                std::uint32_t expected, ErrorOf mismatch) {
    // No too_long maker is needed, as read leaves the counted branch before it could be called.
    return std::unique_ptr<Crc32CheckedReader>(
        new Crc32CheckedReader(std::move(inner), Until::Count, expected, size, mismatch, nullptr));
}

Result<std::size_t, IoError> Crc32CheckedReader::read(std::span<std::uint8_t> buf) {
    if (until_ == Until::Count && remaining_ <= 0) return std::size_t{0};
    AW_TRY_ASSIGN(std::size_t n, inner_->read(buf));
    // Saturates, since a wrapped total would fall back below the ceiling and pass.
    delivered_ = (delivered_ > UINT64_MAX - n) ? UINT64_MAX : delivered_ + n;
    if (until_ == Until::Count) {
        if (n == 0) return n;
        // With size 10, reads of 6 and 4 leave 4 and then 0, so the second one compares.
        remaining_ -= static_cast<std::int64_t>(n);
        crc_ = crc32_update(crc_, buf.first(n));
        if (remaining_ > 0) return n;
        const std::uint32_t actual = crc_;
        crc_ = 0;
        if (expected_ && actual != *expected_) return err(mismatch_());
        return n;
    }
    if (delivered_ > ceiling_) return err(too_long_());
    if (expected_) {
        // An empty buffer also yields 0, so that is not taken as the end.
        if (!buf.empty() && n == 0 && crc_ != *expected_) return err(mismatch_());
        crc_ = crc32_update(crc_, buf.first(n));
    }
    return n;
}

}  // namespace aw
