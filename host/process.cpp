#include "host/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/keeper.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace aw::host {

namespace {

// Without close_range (kernels before 5.9), descriptors are closed one by one up to the soft limit, but
// never more than this many.
constexpr rlim_t kMaxDescriptorsClosedOneByOne = 1 << 20;

std::int64_t now_ms() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Reads one whole record; false at the end of the pipe or on an error.
bool read_record(int fd, keeper::Record& r) {
    auto* p = reinterpret_cast<char*>(&r);
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t k = ::read(fd, p + got, sizeof r - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

WorkerProcess::WorkerProcess() = default;

WorkerProcess::~WorkerProcess() {
    const int saved = errno;
    if (keeper_pidfd_.is_open() && !reaped_) {
        kill();
        (void)collect(-1);
    }
    errno = saved;
}

StartError WorkerProcess::start(const WorkerPlan& plan) {
    const auto host_side = [](int error) { return StartError{error, false}; };
    int status[2], control[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return host_side(errno);
    status_fd_.reset(status[0]);
    Fd status_write(status[1]);
    // The control channel is a socket pair so that kill() can write to it without SIGPIPE (MSG_NOSIGNAL)
    // once the keeper is gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return host_side(errno);
    control_fd_.reset(control[1]);
    Fd control_read(control[0]);

    region_ = std::make_unique<keeper::Region>();
    if (const int error = region_->allocate(); error != 0) return host_side(error);
    keeper::Plan& p = *region_->plan();
    p.path = plan.path;
    p.argv[0] = const_cast<char*>(plan.path);
    p.argv[1] = const_cast<char*>(plan.command);
    p.argv[2] = nullptr;
    p.envp[0] = nullptr;
    p.stdin_fd = plan.stdin_fd;
    p.stdout_fd = plan.stdout_fd;
    p.stderr_fd = plan.stderr_fd;
    p.status_fd = status_write.get();
    p.control_fd = control_read.get();
    rlimit files{};
    p.last_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, kMaxDescriptorsClosedOneByOne))
                    : static_cast<int>(kMaxDescriptorsClosedOneByOne);

    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    int keeper_pidfd = -1;
    const int clone_error = keeper::start(*region_, keeper_pidfd);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (clone_error != 0) {
        region_->keeper_gone();
        return host_side(clone_error);
    }
    keeper_pidfd_.reset(keeper_pidfd);
    // The keeper's ends are its own now (its copy of the descriptor table has them).
    status_write.reset();
    control_read.reset();
    // The keeper reports once the worker runs (or could not be started); the plan's strings are not
    // read after that.
    keeper::Record r{};
    if (read_record(status_fd_.get(), r) && r.kind == keeper::kStarted) return StartError{};
    (void)collect(-1);
    if (r.kind == keeper::kStartFailed && r.value != 0) return StartError{r.value, true};
    if (r.kind == keeper::kCloneFailed && r.value != 0) return host_side(r.value);
    return host_side(EIO);
}

void WorkerProcess::kill_through(int control_fd) noexcept {
    if (control_fd < 0) return;
    const int saved = errno;
    (void)::send(control_fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    errno = saved;
}

void WorkerProcess::kill() const noexcept { kill_through(control_fd_.get()); }

namespace {

// Waits until `fd` is readable, at most `wait_ms` milliseconds (-1: for good). False when it is not.
bool readable_within(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;  // a signal of the host's: the wait is simply shorter
        return n > 0;
    }
}

}  // namespace

bool WorkerProcess::take_status(int wait_ms) noexcept {
    if (status_read_) return true;
    if (!readable_within(status_fd_.get(), wait_ms)) return false;
    // The record is written whole by one write: once the pipe is readable, it is all there (or the
    // pipe has ended).
    keeper::Record r{};
    status_.known = read_record(status_fd_.get(), r) && (r.kind == keeper::kExited || r.kind == keeper::kSignaled);
    status_.signaled = status_.known && r.kind == keeper::kSignaled;
    status_.value = status_.known ? r.value : 0;
    status_read_ = true;
    return true;
}

bool WorkerProcess::collect(int wait_ms) noexcept {
    if (reaped_ || !keeper_pidfd_.is_open()) return true;
    const std::int64_t until = wait_ms < 0 ? 0 : now_ms() + wait_ms;
    const auto left = [&] { return wait_ms < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, until - now_ms())); };
    if (!take_status(left())) return false;
    // The keeper ends right after its report, once what the worker left outside its group has ended.
    if (!readable_within(keeper_pidfd_.get(), left())) return false;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper_pidfd_.get()), &info,
                          WEXITED | WNOHANG | __WALL)) < 0 &&
           errno == EINTR) {
    }
    if (rc == 0 && info.si_pid == 0) return false;  // not ended after all
    // Reaped here, or by someone else (ECHILD): either way the keeper no longer runs on its memory.
    region_->keeper_gone();
    reaped_ = true;
    return true;
}

void WorkerProcess::abandon(std::unique_ptr<WorkerProcess> process) noexcept {
    if (!process || process->reaped_) return;
    process->kill();
    // The thread takes no signal of the host's: every one is blocked in it from its start.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        std::thread([owned = std::move(process)]() mutable { owned.reset(); }).detach();
    } catch (...) {
        // No thread: the object (wherever the failed start left it) is destroyed here, waiting.
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace aw::host
