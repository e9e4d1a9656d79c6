#include "common/handle_io.hpp"

#include <cstring>

namespace aw {

Result<void, IoError> HandleWriter::write_through(std::span<const std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = platform::write(handle_, buf.subspan(done));
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (n.value() == 0) return err(IoError(IoKind::Other, "failed to write whole buffer"));
        done += n.value();
    }
    return {};
}

Result<std::size_t, IoError> HandleWriter::write(std::span<const std::uint8_t> buf) {
    if (buf.size() > kBufferBytes - used_) {
        AW_TRY(flush());
        if (buf.size() >= kBufferBytes) {
            AW_TRY(write_through(buf));
            return buf.size();
        }
    }
    // (A copy into a vector of our allocator would go byte by byte; the buffer is sized once.)
    if (!buf.empty()) std::memcpy(buf_.data() + used_, buf.data(), buf.size());
    used_ += buf.size();
    return buf.size();
}

Result<void, IoError> HandleWriter::flush() {
    if (used_ == 0) return {};
    auto r = write_through(std::span<const std::uint8_t>(buf_.data(), used_));
    used_ = 0;
    return r;
}

}  // namespace aw
