// Shared helpers of the host library's tests: owning handles for the C objects, runs, fake workers.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/aw_host.h"
#include "support/test_support.hpp"

namespace awtest {

struct RequestFree {
    void operator()(aw_request* r) const { aw_request_free(r); }
};
struct ResultFree {
    void operator()(aw_result* r) const { aw_result_free(r); }
};
using RequestPtr = std::unique_ptr<aw_request, RequestFree>;
using ResultPtr = std::unique_ptr<aw_result, ResultFree>;

inline RequestPtr new_request(aw_command command) {
    aw_request* r = nullptr;
    EXPECT_EQ(aw_request_new(command, &r), AW_OK);
    return RequestPtr(r);
}

// A request of `command` carrying `archive` (and `password`), the other fields unset.
inline RequestPtr archive_request(aw_command command, const Bytes& archive, const std::string& password = "") {
    RequestPtr r = new_request(command);
    EXPECT_EQ(aw_request_set_archive(r.get(), archive.data(), archive.size()), AW_OK);
    EXPECT_EQ(aw_request_set_password(r.get(), password.data(), password.size()), AW_OK);
    return r;
}

// Runs `worker` on the request; a run that does not start fails the test and gives a null result.
inline ResultPtr run(const aw_request* r, const std::string& worker, std::uint32_t timeout_ms = 0, unsigned flags = 0) {
    aw_result* out = nullptr;
    const aw_status st = aw_run(r, worker.c_str(), timeout_ms, flags, &out);
    EXPECT_EQ(st, AW_OK) << aw_status_text(st);
    return ResultPtr(out);
}

// A fake worker in `dir` that behaves as `mode` (see tests/host/fake/fake_worker.cpp).
inline std::string fake_worker(const TempDir& dir, const std::string& mode) {
    const std::string path = dir.file(mode);
    EXPECT_EQ(::symlink(AW_FAKE_WORKER_PATH, path.c_str()), 0);
    return path;
}

// What a test waits for another process to do: generous, since the machine may be loaded; a wait ends as
// soon as the event happens.
constexpr std::chrono::seconds kEventBound{60};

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

// Looks at `condition` until it holds, up to `within`: for what the library finishes in threads of its
// own after a run has ended (the reaping of a worker that could not die within the run's grace, the end
// of the reader of an archive file whose read was held), whose end no descriptor of ours announces.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = kEventBound) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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

inline std::string sample_path() { return std::string(AW_SOURCE_DIR) + "/samples/sample-doc.zip"; }

inline std::string entry_name(const aw_entry& e) { return std::string(e.name, e.name_length); }

}  // namespace awtest
