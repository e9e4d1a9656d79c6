// The host library's system facilities on Linux (host/system.hpp).
#include "host/system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "host/aw_host.h"
#include "host/detail.hpp"

namespace aw::host {

namespace {

// The first descriptor a worker does not inherit: the library's own are kept above it.
constexpr int kFirstFreeFd = STDERR_FILENO + 1;

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
// Rounds up to whole pages: with 4096-byte pages, 5000 gives (5000 + 4095) / 4096 = 2 pages, 8192
// bytes, and 4096 stays 4096. Mapping, wiping and unmapping all round through here, so a buffer
// has to be passed with the same byte count to each.
std::size_t mapped_length(std::size_t bytes) {
    const std::size_t page = page_bytes();
    return (bytes + page - 1) / page * page;
}

}  // namespace

NativeFile no_file() { return -1; }
// Every negative number counts as no file, so the -1 of a failed call can go straight into a
// FileHandle.
bool is_file(NativeFile f) { return f >= 0; }

void FileHandle::reset(NativeFile f) {
    if (f_ >= 0) {
        const int saved = errno;
        ::close(f_);
        errno = saved;
    }
    f_ = f;
}

void wipe(void* p, std::size_t bytes) noexcept {
    if (p && bytes) ::explicit_bzero(p, bytes);
}

void* map_bytes(std::size_t bytes) {
    // A count of 0 rounds to length 0, which mmap refuses, so it ends in bad_alloc as well.
    void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// `p` has to be the start of a mapping from map_bytes, since mincore works on page-aligned
// addresses.
void wipe_resident(void* p, std::size_t bytes) noexcept {
    // A page that is not resident holds nothing of ours in memory (mincore).
    const std::size_t page = page_bytes();
    const std::size_t length = mapped_length(bytes);
    auto* base = static_cast<unsigned char*>(p);
    // One status byte per page, kept on the stack so that wiping allocates nothing; with 4096-byte
    // pages a round covers 4 MiB.
    constexpr std::size_t kPagesAtOnce = 1024;
    unsigned char resident[kPagesAtOnce];
    for (std::size_t at = 0; at < length; at += kPagesAtOnce * page) {
        // Both operands are multiples of the page size, so span / page below is exact. A 5 MiB
        // mapping takes two rounds, of 1024 and 256 pages.
        const std::size_t span = std::min(length - at, kPagesAtOnce * page);
        if (::mincore(base + at, span, resident) != 0) {
            ::explicit_bzero(base + at, span);  // cannot tell: every page
            continue;
        }
        for (std::size_t i = 0; i < span / page; ++i)
            if (resident[i] & 1) ::explicit_bzero(base + at + i * page, page);
    }
}

void unmap_bytes(void* p, std::size_t bytes) noexcept { ::munmap(p, mapped_length(bytes)); }

// A new thread inherits its creator's signal mask, so the caller's is filled before the thread
// exists and put back afterwards, whether or not the start succeeded.
bool start_quiet_thread(std::function<void()> work) noexcept {
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);  // the thread takes no signal of the host's (SIGPIPE included)
    bool started = true;
    try {
        // Nothing joins the thread, so `work` must own or outlive all it touches, and an exception
        // leaving it would terminate the process.
        std::thread(std::move(work)).detach();
    } catch (...) {
        started = false;
        errno = EAGAIN;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// `size` is set only when the result is null.
const char* readable_file_fault(NativeFile fd, std::uint64_t& size) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return "not an open descriptor";
    // The access mode is a field, not separate bits: O_RDONLY is 0, so it has to be compared under
    // the mask. O_RDWR passes.
    if ((flags & O_ACCMODE) == O_WRONLY) return "not open for reading";
#ifdef O_PATH
    // An O_PATH descriptor shows access mode 0, like O_RDONLY, and would pass the test above
    // although reads on it fail.
    if ((flags & O_PATH) != 0) return "not open for reading";
#endif
    struct stat st;
    if (::fstat(fd, &st) != 0) return "cannot be examined";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // A file of exactly the limit passes, and so does an empty one.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > AW_MAX_ARCHIVE_BYTES) return "a file larger than 128 MiB";
    size = static_cast<std::uint64_t>(st.st_size);
    return nullptr;
}

// A duplicate shares the host's file offset, which pread leaves alone.
NativeFile duplicate_file(NativeFile fd, std::string_view&) { return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd); }

// The count may be short of `size`; a caller wanting more calls again with `offset` advanced.
long read_file_at(NativeFile fd, void* into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t k = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == 0) errno = EIO;
        return static_cast<long>(k);
    }
}

NativeFile reopen_read_only(NativeFile fd, std::string_view& fault) {
    // Through /proc: a new open file description, read-only, at offset 0. Where /proc is not there to
    // reopen through, a descriptor that is already read-only is used as it is.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (reopened >= 0) {
        // open returns the lowest free number, which is 0 to 2 if the host closed a standard
        // stream; such a descriptor is moved to 3 or above.
        if (reopened >= kFirstFreeFd) return reopened;
        const int moved = ::fcntl(reopened, F_DUPFD_CLOEXEC, kFirstFreeFd);
        const int saved = errno;
        ::close(reopened);
        errno = saved;
        return moved;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    fault = "open for writing and cannot be reopened read-only";
    return -1;
}

namespace {

// The empty string marks a signal without a listed name, and signal_message then leaves out the
// parentheses.
const char* signal_name(int signal) {
    switch (signal) {
        case SIGSYS: return "SIGSYS";
        case SIGABRT: return "SIGABRT";
        case SIGXCPU: return "SIGXCPU";
        case SIGKILL: return "SIGKILL";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        default: return "";
    }
}

}  // namespace

// Signal 9 begins "ended by signal 9 (SIGKILL)" and gains an explanation; SIGSEGV gets its name
// alone.
std::string signal_message(int signal) {
    std::string m = "ended by signal " + std::to_string(signal);
    const std::string name = signal_name(signal);
    if (!name.empty()) m += " (" + name + ")";
    switch (signal) {
        case SIGSYS: return m + ": a worker bug: report it, never retry the same archive in a loop";
        case SIGABRT: return m + ": the worker gave up on an internal check, or the system refused its sandbox";
        case SIGXCPU: return m + ": the worker used up its CPU time";
        case SIGKILL: return m + ": killed from outside (for example for lack of memory)";
        default: return m;
    }
}

// The number is not checked here; a closed one shows up when readable_file_fault asks for its
// flags.
NativeFile file_of_descriptor(int fd) { return fd; }
bool ends_by_signal() { return true; }

int system_error() { return errno; }
void set_system_error(int error) { errno = error; }

// errno is read before any string is built, since allocation may change it, and restored so the
// caller can still report it.
void set_system_detail(std::string_view call) {
    const int saved = errno;
    char buf[256];
    // The text may lie outside `buf`, so only the returned pointer is used.
    const char* reason = ::strerror_r(saved, buf, sizeof buf);  // the GNU form returns the text
    set_detail(std::string(call) + ": " + reason);
    errno = saved;
}

}  // namespace aw::host
