#include "common/handle_io.hpp"

#include <cstring>

namespace aw {

namespace {

// The handle itself, unbuffered: each write is one system call.
class Unbuffered final : public Writer {
public:
    explicit Unbuffered(platform::Handle h) : handle_(h) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override { return platform::write(handle_, buf); }

private:
    platform::Handle handle_;
};

}  // namespace

Result<void, IoError> HandleWriter::write_through(std::span<const std::uint8_t> buf) {
    Unbuffered direct(handle_);
    return write_all(direct, buf);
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
