/*
 * Passes reads through while checking the declared size and the CRC-32.
 */
#include "zip/crc32.hpp"

#include "common/crypto.hpp"

namespace aw::zip {

Result<std::size_t, IoError> Crc32Reader::read(std::span<std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_->read(buf));
    // Saturates so that the count cannot wrap below the declared size.
    delivered_ = (delivered_ > UINT64_MAX - n) ? UINT64_MAX : delivered_ + n;
    if (enforce_size_ && delivered_ > declared_size_)
        return err(IoError(IoKind::InvalidData, "File is larger than its declared uncompressed size"));
    if (check_crc_) {
        // An empty buffer also gives n == 0 without meaning the end.
        if (!buf.empty() && n == 0 && crc_ != expected_) return err(IoError(IoKind::InvalidData, "Invalid checksum"));
        crc_ = crc32_update(crc_, buf.first(n));
    }
    return n;
}

}  // namespace aw::zip
