/*
 * Moves bytes between spans and file descriptors and turns errno values into IoError. Small writes
 * collect in buf_ until a piece no longer fits or flush is called; buffered and large pieces alike
 * leave through write_through. Destroying a writer does not flush it, so the last write must be
 * followed by flush.
 */
#include "common/fd_io.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace aw {

IoError errno_error(int e) {
    switch (e) {
        case EINTR: return IoError(IoKind::Interrupted, std::strerror(e));
        case EPIPE: return IoError(IoKind::BrokenPipe, std::strerror(e));
        case ENOENT: return IoError(IoKind::NotFound, std::strerror(e));
        case EINVAL: return IoError(IoKind::InvalidInput, std::strerror(e));
        default: return IoError(IoKind::Other, std::strerror(e));
    }
}

Result<std::size_t, IoError> FdReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return err(errno_error(errno));
    return static_cast<std::size_t>(n);
}

Result<void, IoError> FdWriter::write_through(std::span<const std::uint8_t> buf) {
    std::size_t done = 0;
    // write(2) may take only part of the data. EINTR is retried here, so callers of FdWriter do
    // not see Interrupted.
    while (done < buf.size()) {
        ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_error(errno));
        }
        if (n == 0) return err(IoError(IoKind::Other, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t, IoError> FdWriter::write(std::span<const std::uint8_t> buf) {
    // With used_ at 60000, 5536 bytes are free: a piece of 6000 first flushes the buffer, then is
    // stored at its start. Flushing first also keeps the order when a large piece bypasses the
    // buffer.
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

Result<void, IoError> FdWriter::flush() {
    if (used_ == 0) return {};
    auto r = write_through(std::span<const std::uint8_t>(buf_.data(), used_));
    // Cleared even on failure, when part of the bytes may already be out; a later flush does not
    // send them twice.
    used_ = 0;
    return r;
}

}  // namespace aw
