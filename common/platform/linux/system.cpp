// The platform layer on Linux: glibc and system calls. Every call made here after the sandbox is entered
// is one the sandbox's allowlist names (linux/sandbox.cpp); a new call here needs its entry there.
#include "common/platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace aw::platform {

namespace {

int fd_of(Handle h) { return static_cast<int>(h.raw); }

IoError errno_error(int e) {
    switch (e) {
        case EINTR: return IoError(IoKind::Interrupted, std::strerror(e));
        case EPIPE: return IoError(IoKind::BrokenPipe, std::strerror(e));
        case ENOENT: return IoError(IoKind::NotFound, std::strerror(e));
        case EINVAL: return IoError(IoKind::InvalidInput, std::strerror(e));
        default: return IoError(IoKind::Other, std::strerror(e));
    }
}

// A request arriving through a pipe comes in pieces of the pipe's capacity (64 KiB by default).
constexpr int kPipeBytes = 1 << 20;

}  // namespace

void secure_zero(void* data, std::size_t bytes) noexcept {
    if (data && bytes) explicit_bzero(data, bytes);
}

bool random_bytes(std::span<std::uint8_t> buf) noexcept {
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool regions_available() noexcept { return true; }

void* region_reserve(std::size_t bytes) noexcept {
    // MAP_NORESERVE: no commit charge for address space the blocks may never use.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void region_unreserve(void* data, std::size_t bytes) noexcept { ::munmap(data, bytes); }

void region_give_back(void* data, std::size_t bytes) noexcept { ::madvise(data, bytes, MADV_DONTNEED); }

void region_prefer(void* data, std::size_t bytes, PageSize size) noexcept {
    // Transparent huge pages: advice only; without it, plain pages.
    ::madvise(data, bytes, size == PageSize::Large ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

bool region_resident(const void* first_page, std::size_t pages, unsigned char* resident) noexcept {
    return ::mincore(const_cast<void*>(first_page), pages * kPageBytes, resident) == 0;
}

Handle standard_input() noexcept { return Handle{STDIN_FILENO}; }
Handle standard_output() noexcept { return Handle{STDOUT_FILENO}; }

Result<std::size_t, IoError> read(Handle h, std::span<std::uint8_t> buf) noexcept {
    if (buf.empty()) return std::size_t{0};
    ssize_t n = ::read(fd_of(h), buf.data(), buf.size());
    if (n < 0) return err(errno_error(errno));
    return static_cast<std::size_t>(n);
}

Result<std::size_t, IoError> write(Handle h, std::span<const std::uint8_t> buf) noexcept {
    if (buf.empty()) return std::size_t{0};
    ssize_t n = ::write(fd_of(h), buf.data(), buf.size());
    if (n < 0) return err(errno_error(errno));
    return static_cast<std::size_t>(n);
}

Result<InputFile, IoError> InputFile::duplicate_standard_input() noexcept {
    int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return err(errno_error(errno));
    return InputFile(Handle{fd});
}

InputFile::~InputFile() {
    if (handle_.raw >= 0) ::close(fd_of(handle_));
}

Result<FileStatus, IoError> InputFile::status() const noexcept {
    struct stat st;
    if (::fstat(fd_of(handle_), &st) != 0) return err(errno_error(errno));
    FileStatus s;
    s.type = static_cast<std::uint32_t>(st.st_mode) & S_IFMT;
    s.device = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(st.st_dev)));
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

Result<void, IoError> InputFile::rewind() noexcept {
    if (::lseek(fd_of(handle_), 0, SEEK_SET) < 0) return err(errno_error(errno));
    return {};
}

void prepare_process() noexcept {
    // A host that stops reading must see exit code 1, not a process killed by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void abort_process() noexcept { std::abort(); }

void widen_input_pipe() noexcept {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace aw::platform
