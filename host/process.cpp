#include "host/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
        bool signaled = false;
        int value = 0;
        (void)reap(signaled, value);
    }
    errno = saved;
}

int WorkerProcess::start(const WorkerPlan& plan) {
    int status[2], control[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return errno;
    status_fd_.reset(status[0]);
    Fd status_write(status[1]);
    // The control channel is a socket pair so that kill() can write to it without SIGPIPE (MSG_NOSIGNAL)
    // once the keeper is gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return errno;
    control_fd_.reset(control[1]);
    Fd control_read(control[0]);

    region_ = std::make_unique<keeper::Region>();
    if (const int error = region_->allocate(); error != 0) return error;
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
        return clone_error;
    }
    keeper_pidfd_.reset(keeper_pidfd);
    // The keeper's ends are its own now (its copy of the descriptor table has them).
    status_write.reset();
    control_read.reset();
    // The keeper reports once the worker runs (or could not be started); the plan's strings are not
    // read after that.
    keeper::Record r{};
    if (read_record(status_fd_.get(), r) && r.kind == keeper::kStarted) return 0;
    bool signaled = false;
    int value = 0;
    (void)reap(signaled, value);
    return r.kind == keeper::kStartFailed && r.value != 0 ? r.value : EIO;
}

void WorkerProcess::kill() const noexcept {
    if (!control_fd_.is_open()) return;
    const int saved = errno;
    (void)::send(control_fd_.get(), "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    errno = saved;
}

bool WorkerProcess::reap(bool& signaled, int& value) {
    if (!keeper_pidfd_.is_open() || reaped_) return false;
    keeper::Record r{};
    const bool reported = read_record(status_fd_.get(), r) && (r.kind == keeper::kExited || r.kind == keeper::kSignaled);
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper_pidfd_.get()), &info, WEXITED | __WALL)) < 0 &&
           errno == EINTR) {
    }
    // Reaped here, or by someone else (ECHILD): either way the keeper no longer runs on its memory.
    if (rc == 0 || errno == ECHILD) region_->keeper_gone();
    reaped_ = true;
    if (!reported) return false;
    signaled = r.kind == keeper::kSignaled;
    value = r.value;
    return true;
}

}  // namespace aw::host
