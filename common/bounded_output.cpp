#include "common/bounded_output.hpp"

#include <algorithm>
#include <cstring>

namespace aw {

Result<std::size_t, IoError> BoundedOutput::write(std::span<const std::uint8_t> data) {
    std::uint64_t end = pos_ + data.size();
    if (end < pos_ || end > limits::kMaxArchiveBytes) return err(IoError(IoKind::Other, "Archive output limit"));
    if (buf_.capacity() < end) {
        // Grow geometrically (never past the bound) so that many small writes stay linear.
        std::uint64_t grown = std::max<std::uint64_t>(end, 2 * static_cast<std::uint64_t>(buf_.capacity()));
        buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, limits::kMaxArchiveBytes)));
    }
    if (pos_ == buf_.size()) {
        // Appending, the common case. (Inserting a range into a vector with an allocator of its own
        // copies byte by byte; resizing is one memset and the copy one memcpy, several times faster.)
        const std::size_t at = buf_.size();
        buf_.resize(static_cast<std::size_t>(end));
        if (!data.empty()) std::memcpy(buf_.data() + at, data.data(), data.size());
    } else {
        if (buf_.size() < end) buf_.resize(static_cast<std::size_t>(end), 0);  // a gap reads as zeros
        if (!data.empty()) std::memcpy(buf_.data() + pos_, data.data(), data.size());
    }
    pos_ = end;
    return data.size();
}

void BoundedOutput::expect(std::uint64_t bytes) {
    if (bytes <= buf_.capacity()) return;
    try {
        buf_.reserve(static_cast<std::size_t>(std::min(bytes, limits::kMaxArchiveBytes)));
    } catch (const std::bad_alloc&) {
        // Only a hint: growing as the bytes come will do.
    }
}

void BoundedOutput::expect_on_small_pages(std::uint64_t bytes) {
    expect(bytes);
    block_prefer_small_pages(buf_.data(), buf_.capacity());
}

Result<std::uint64_t, IoError> BoundedOutput::seek(SeekOrigin origin, std::int64_t offset) {
    __int128 base = origin == SeekOrigin::Start ? 0 : origin == SeekOrigin::End ? static_cast<__int128>(buf_.size())
                                                                                   : static_cast<__int128>(pos_);
    __int128 target = base + offset;
    if (target < 0 || target > static_cast<__int128>(limits::kMaxArchiveBytes))
        return err(IoError(IoKind::InvalidInput, "Archive output seek limit"));
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
}

}  // namespace aw
