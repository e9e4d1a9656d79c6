#include "common/bounded_output.hpp"

#include <algorithm>
#include <cstring>

namespace aw {

Result<std::size_t, IoError> BoundedOutput::write(std::span<const std::uint8_t> data) {
    std::uint64_t end = pos_ + data.size();
    if (end < pos_ || end > kBound) return err(IoError(IoKind::Other, "Archive output limit"));
    if (buf_.size() < end) {
        if (buf_.capacity() < end) {
            // Grow geometrically (never past the bound) so that many small writes stay linear.
            std::uint64_t grown = std::max<std::uint64_t>(end, 2 * static_cast<std::uint64_t>(buf_.capacity()));
            buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, kBound)));
        }
        buf_.resize(static_cast<std::size_t>(end), 0);
    }
    if (!data.empty()) std::memcpy(buf_.data() + pos_, data.data(), data.size());
    pos_ = end;
    return data.size();
}

Result<std::uint64_t, IoError> BoundedOutput::seek(SeekOrigin origin, std::int64_t offset) {
    __int128 base = origin == SeekOrigin::Start ? 0 : origin == SeekOrigin::End ? static_cast<__int128>(buf_.size())
                                                                                   : static_cast<__int128>(pos_);
    __int128 target = base + offset;
    if (target < 0 || target > static_cast<__int128>(kBound))
        return err(IoError(IoKind::InvalidInput, "Archive output seek limit"));
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
}

}  // namespace aw
