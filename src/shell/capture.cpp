/*
 * Takes a stamp of the open file, reads the whole file into memory, then takes a second stamp and
 * writes the reply only if both agree. Nothing reaches the output before those checks pass, so a
 * refused capture leaves no partial reply.
 */
#include "src/shell/capture.hpp"

#include <new>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/handle_io.hpp"
#include "common/file_mode.hpp"
#include "common/limits.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

namespace {

// The largest file captured is the archive ceiling (limits::kMaxArchiveBytes): the host hands the
// snapshot on as an archive.
constexpr std::size_t kCaptureChunk = 65536;

IoError rejected() { return IoError(IoKind::Other, "Archive descriptor rejected"); }

}  // namespace

Result<DescriptorStamp, IoError> descriptor_stamp(const platform::InputFile& file) {
    platform::FileStatus st;
    AW_TRY_ASSIGN(st, file.status());
    if (file_mode::type_of(st.type) != file_mode::kRegular) return err(rejected());
    // The sign is tested first, since a negative size cast to unsigned would become a huge number.
    if (st.size < 0 || static_cast<std::uint64_t>(st.size) > limits::kMaxArchiveBytes) return err(rejected());
    DescriptorStamp s;
    s.device = st.device;  // a signed 32-bit value, sign-extended
    s.inode = st.inode;
    s.size = static_cast<std::uint64_t>(st.size);
    s.mtime_sec = st.mtime_sec;
    s.mtime_nsec = st.mtime_nsec;
    s.ctime_sec = st.ctime_sec;
    s.ctime_nsec = st.ctime_nsec;
    return s;
}

Result<void, IoError> capture_checked(platform::InputFile file, Writer& out) {
    DescriptorStamp first;
    AW_TRY_ASSIGN(first, descriptor_stamp(file));
    AW_TRY(file.rewind());

    SecureBytes bytes;
    try {
        // Memory for the stamped size is claimed before reading, so a shortage here becomes an
        // IoError instead of an exception.
        bytes.reserve(static_cast<std::size_t>(first.size));
    } catch (const std::bad_alloc&) {
        return err(IoError(IoKind::Other, "capture buffer reservation failed"));
    }
    HandleReader in(file.handle());
    WipedArray<kCaptureChunk> scratch;
    for (;;) {
        // Asks for up to one byte beyond the ceiling. With exactly kMaxArchiveBytes held, want is
        // 1: reading 0 proves the end, reading 1 proves the file too large. It never drops to 0,
        // which would look like an end.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(limits::kMaxArchiveBytes + 1 - bytes.size(), kCaptureChunk));
        auto r = read_retry(in, std::span<std::uint8_t>(scratch.data, want));
        if (!r.ok()) return err(std::move(r).error());
        std::size_t n = r.value();
        if (n == 0) break;
        if (bytes.size() + n > limits::kMaxArchiveBytes) return err(rejected());
        bytes.insert(bytes.end(), scratch.data, scratch.data + n);
    }
    if (bytes.size() != first.size) return err(rejected());
    DescriptorStamp second;
    AW_TRY_ASSIGN(second, descriptor_stamp(file));
    // Catches a rewrite that kept the size but moved a timestamp.
    if (!(second == first)) return err(rejected());

    return ipc::CaptureReply{first, bytes}.write(out);
}

}  // namespace aw
