// The host tests' helpers as Linux gives them (included by host_util.hpp).
#pragma once

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace awtest {

// A fake worker in `dir` that behaves as `mode` (see tests/host/fake/fake_worker.cpp).
inline std::string fake_worker(const TempDir& dir, const std::string& mode) {
    const std::string path = dir.file(mode);
    EXPECT_EQ(::symlink(AW_FAKE_WORKER_PATH, path.c_str()), 0);
    return path;
}

// True when this process has no child left to reap, of any kind (the library's keepers announce their end
// with no signal, so only a wait with __WALL sees them). A keeper whose worker could not die at once is
// reaped by the library in the background: this waits (up to `within`) until none is left.
inline bool no_children_left(std::chrono::milliseconds within = kEventBound) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        siginfo_t info{};
        errno = 0;
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == -1 && errno == ECHILD) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Descriptors open in this process.
inline int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1;  // the listing's own
}

// Waits until `path` exists (the fake worker renames its files into place, so a file that exists is
// whole): inotify on its folder, up to `within`. False when it did not appear in time.
inline bool wait_for_file(const std::string& path, std::chrono::milliseconds within = kEventBound) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return false;
    const bool watched = ::inotify_add_watch(in, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE) >= 0;
    const auto until = std::chrono::steady_clock::now() + within;
    bool found = false;
    while (watched) {
        if (::access(path.c_str(), F_OK) == 0) {  // checked after the watch is in place: no event is missed
            found = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) > 0) {
            char events[4096];
            while (::read(in, events, sizeof events) > 0) {
            }
        }
    }
    ::close(in);
    return found;
}

// Waits up to `within` until process `pid` has ended (a zombie counts: it only waits for its reaper),
// through a process descriptor, which turns readable when the process ends.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds within = kEventBound) {
    if (pid <= 0) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // reaped already
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(within.count()));
    ::close(fd);
    return n == 1;
}

// The pid a fake worker wrote to `pid_file` (waiting for the file), or -1.
inline pid_t pid_in(const std::string& pid_file) {
    if (!wait_for_file(pid_file)) return -1;
    std::ifstream f(pid_file);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const long pid = std::atol(text.c_str());
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// A process that was started by a run and must be gone: its pid file, written by the fake worker.
inline bool gone(const std::string& pid_file) { return wait_gone(pid_in(pid_file)); }

// How many bytes of [p, p + size) are in memory (mincore); `size` when the system cannot tell.
inline std::size_t resident_bytes(const void* p, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> map((size + page - 1) / page);
    if (::mincore(const_cast<void*>(p), size, map.data()) != 0) return size;
    std::size_t n = 0;
    for (unsigned char m : map) n += m & 1;
    return n * page;
}

// A file of the test's own, open as `mode` says (close-on-exec), closed when it goes.
class TestFile {
public:
    enum Mode { Read, Write, ReadWrite };
    TestFile(const std::string& path, Mode mode)
        : fd_(::open(path.c_str(), (mode == Read ? O_RDONLY : mode == Write ? O_WRONLY : O_RDWR) | O_CLOEXEC)) {}
    ~TestFile() { close(); }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;
    bool is_open() const { return fd_ >= 0 && open_; }
    // The descriptor, and the system's handle of the file (the same here).
    int fd() const { return fd_; }
    aw_native_handle handle() const { return fd_; }
    bool seek(long offset) { return ::lseek(fd_, offset, SEEK_SET) == offset; }
    // Closes it now: fd() and handle() keep their value, which no longer names an open file.
    void close() {
        if (fd_ >= 0 && open_) ::close(fd_);
        open_ = false;
    }

private:
    int fd_;
    bool open_ = true;
};

// A pipe of the test's own; its ends' handles.
class TestPipe {
public:
    TestPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~TestPipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    aw_native_handle read_end() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

// What the system says of an open file, as a capture's stamp gives it.
inline aw_stamp stamp_of(const TestFile& f) {
    struct stat st {};
    EXPECT_EQ(::fstat(f.fd(), &st), 0);
    aw_stamp s{};
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    return s;
}

// A worker ended by a signal.
inline std::vector<AbnormalEnd> abnormal_ends() {
    return {
        {"SIGSYS", SIGSYS, "(SIGSYS): a worker bug: report it, never retry the same archive in a loop"},
        {"SIGABRT", SIGABRT, "sandbox"},
        {"SIGXCPU", SIGXCPU, "CPU time"},
    };
}

// The reason a run gave AW_ERR_SPAWN (errno), and those of a program that is not there and of a file that
// is not a program (not executable).
inline int last_spawn_error() { return errno; }
inline void clear_spawn_error() { errno = 0; }
constexpr int kMissingProgramError = ENOENT;
constexpr int kNotAProgramError = EACCES;

}  // namespace awtest
