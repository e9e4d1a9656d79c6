/*
 * Takes a snapshot of an open file in memory and writes it out only once it is known to be
 * consistent. A stamp is taken before and after the read, and both must agree with each other and
 * with the number of bytes read. A refused capture therefore leaves no partial reply in the
 * output.
 */
#include "src/shell/capture.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/fd_io.hpp"
#include "common/file_mode.hpp"
#include "common/limits.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

namespace {

// Largest file captured: the same ceiling as an archive in a request, since the host hands the
// snapshot on as one.
constexpr std::uint64_t kMaxCaptureBytes = limits::kMaxArchiveBytes;
constexpr std::size_t kCaptureChunk = 65536;

IoError rejected() { return IoError(IoKind::Other, "Archive descriptor rejected"); }

// Declared first in capture_checked, so it is destroyed last and covers every early return.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<DescriptorStamp, IoError> descriptor_stamp(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return err(errno_error(errno));
    if (file_mode::type_of(static_cast<std::uint32_t>(st.st_mode)) != file_mode::kRegular) return err(rejected());
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxCaptureBytes) return err(rejected());
    DescriptorStamp s;
    // The device number is kept as a signed 32-bit value, sign-extended.
    s.device = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(st.st_dev)));
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

Result<void, IoError> capture_checked(int fd, Writer& out) {
    FdCloser closer{fd};
    DescriptorStamp first;
    AW_TRY_ASSIGN(first, descriptor_stamp(fd));
    // The offset belongs to the open file description, which duplicated descriptors share, so it
    // may not be at 0.
    if (::lseek(fd, 0, SEEK_SET) < 0) return err(errno_error(errno));

    SecureBytes bytes;
    try {
        bytes.reserve(static_cast<std::size_t>(first.size));
    } catch (const std::bad_alloc&) {
        return err(IoError(IoKind::Other, "capture buffer reservation failed"));
    }
    FdReader in(fd);
    WipedArray<kCaptureChunk> scratch;
    for (;;) {
        // Asks for up to one byte beyond the ceiling. With exactly kMaxCaptureBytes held, `want`
        // is 1: a byte read means the file is too large, and 0 means its end. A `want` of 0 would
        // look like end of file.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(kMaxCaptureBytes + 1 - bytes.size(), kCaptureChunk));
        auto r = read_retry(in, std::span<std::uint8_t>(scratch.data, want));
        if (!r.ok()) return err(std::move(r).error());
        std::size_t n = r.value();
        if (n == 0) break;
        if (bytes.size() + n > kMaxCaptureBytes) return err(rejected());
        bytes.insert(bytes.end(), scratch.data, scratch.data + n);
    }
    if (bytes.size() != first.size) return err(rejected());
    DescriptorStamp second;
    // Catches a change that kept the size, through the modification and change times.
    AW_TRY_ASSIGN(second, descriptor_stamp(fd));
    if (!(second == first)) return err(rejected());

    return ipc::CaptureReply{first, bytes}.write(out);
}

}  // namespace aw
