#include "host/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Linux interfaces newer than some C library headers; the numbers are the same on every architecture
// that has them (system calls from 424 on are numbered alike everywhere).
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace aw::host {

namespace {

// The keeper and the worker's first steps each run on a stack of this size: a few calls deep, no more.
constexpr std::size_t kStackBytes = 64 * 1024;
// The first descriptor the worker does not keep.
constexpr int kFirstClosedFd = STDERR_FILENO + 1;
// Without close_range (kernels before 5.9), descriptors are closed one by one up to the soft limit, but
// never more than this many.
constexpr rlim_t kMaxDescriptorsClosedOneByOne = 1 << 20;

// What the keeper reports on the status pipe: records of two 32-bit numbers, each written whole by one
// write (far below PIPE_BUF).
enum Report : std::int32_t { kStarted = 1, kStartFailed, kExited, kSignaled };
struct Record {
    std::int32_t kind;
    std::int32_t value;
};

struct ChildArgs {
    const WorkerPlan* plan;
    char* argv[3];
    char* envp[1];
    struct sigaction default_action;
    sigset_t no_signals;
    int last_fd;             // for closing one by one
    pid_t keeper;            // the worker's parent
    volatile int error = 0;  // written by the worker's side when it cannot load the program
};

struct KeeperArgs {
    ChildArgs child;
    char* worker_stack_top;
    int status_fd;   // write end
    int control_fd;  // read end
};

// Closes every descriptor from `from` up except those in `keep` (sorted, each >= from).
void close_all_but(int from, const int* keep, int count, int last_fd) {
    for (int i = 0; i <= count; ++i) {
        const int upto = i < count ? keep[i] - 1 : -1;  // -1: to the end
        if (upto >= from || upto == -1) {
            const unsigned last = upto == -1 ? ~0u : static_cast<unsigned>(upto);
            if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0) != 0) {
                const int end = upto == -1 ? last_fd : upto;
                for (int fd = from; fd <= end; ++fd) (void)::close(fd);
            }
        }
        if (i < count) from = keep[i] + 1;
    }
}

// The worker's side until execve: it shares the keeper's memory (the keeper waits meanwhile), so only
// system calls, nothing that takes a lock or allocates. Every signal is blocked on entry.
int worker_main(void* p) {
    auto* a = static_cast<ChildArgs*>(p);
    const WorkerPlan& plan = *a->plan;
    // Default dispositions for every signal: the worker starts with nothing ignored and no handler.
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &a->default_action, nullptr);
    }
    // Should the keeper die, the worker goes with it (unless it already has).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != a->keeper) goto failed;
    if (::setpgid(0, 0) != 0) goto failed;
    if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0) goto failed;
    if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) goto failed;
    if (plan.stderr_fd >= 0) {
        if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) goto failed;
    } else {
        (void)::fcntl(STDERR_FILENO, F_SETFD, 0);  // the host's, even if it is marked close-on-exec
    }
    close_all_but(kFirstClosedFd, nullptr, 0, a->last_fd);
    (void)::sigprocmask(SIG_SETMASK, &a->no_signals, nullptr);
    ::execve(plan.path, a->argv, a->envp);
failed:
    a->error = errno;
    ::_exit(127);
}

void report(int fd, std::int32_t kind, std::int32_t value) {
    const Record r{kind, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// The keeper: a copy of the host with one thread, every signal blocked, started by clone without a new
// program. Only async-signal-safe calls (the host may have had other threads).
int keeper_main(void* p) {
    auto* k = static_cast<KeeperArgs*>(p);
    // The keeper's own SIGCHLD disposition: default, so that the worker stays to be waited for.
    (void)::sigaction(SIGCHLD, &k->child.default_action, nullptr);
    k->child.keeper = ::getpid();
    int worker_pidfd = -1;
    const pid_t worker = ::clone(worker_main, k->worker_stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &k->child,
                                 &worker_pidfd, nullptr, nullptr);
    if (worker < 0) {
        report(k->status_fd, kStartFailed, errno);
        ::_exit(0);
    }
    if (k->child.error != 0) {
        siginfo_t info;
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(worker_pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        report(k->status_fd, kStartFailed, k->child.error);
        ::_exit(0);
    }
    // Nothing of the host stays open here: a pipe end kept by the keeper would hide its end from the
    // worker or from the host.
    int keep[3] = {k->status_fd, k->control_fd, worker_pidfd};
    std::sort(keep, keep + 3);
    close_all_but(kFirstClosedFd, keep, 3, k->child.last_fd);
    report(k->status_fd, kStarted, 0);

    pollfd fds[2] = {{worker_pidfd, POLLIN, 0}, {k->control_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR cannot come (no handler runs here); retry anyway
        if (fds[1].revents != 0) {
            char c;
            if (::read(k->control_fd, &c, 1) <= 0) fds[1].fd = -1;  // the host is gone: no more commands
            (void)::syscall(SYS_pidfd_send_signal, worker_pidfd, SIGKILL, nullptr, 0);
            (void)::kill(-worker, SIGKILL);  // the worker is not reaped yet: the group is still its own
        }
        if (fds[0].revents != 0) break;
    }
    (void)::kill(-worker, SIGKILL);  // what the worker left behind, while its group id is still its own
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(worker_pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    report(k->status_fd, info.si_code == CLD_EXITED ? kExited : kSignaled, info.si_status);
    ::_exit(0);
}

// Reads one whole record; false at the end of the pipe or on an error.
bool read_record(int fd, Record& r) {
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
    // The control channel is a socket pair so that kill() can write to it without SIGPIPE (MSG_NOSIGNAL)
    // once the keeper is gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return error;
    }
    status_fd_.reset(status[0]);
    control_fd_.reset(control[1]);

    KeeperArgs k;
    ChildArgs& a = k.child;
    a.plan = &plan;
    a.argv[0] = const_cast<char*>(plan.path);
    a.argv[1] = const_cast<char*>(plan.command);
    a.argv[2] = nullptr;
    a.envp[0] = nullptr;
    a.default_action = {};
    a.default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&a.default_action.sa_mask);
    ::sigemptyset(&a.no_signals);
    rlimit files{};
    a.last_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, kMaxDescriptorsClosedOneByOne))
                    : static_cast<int>(kMaxDescriptorsClosedOneByOne);
    a.keeper = -1;
    k.status_fd = status[1];
    k.control_fd = control[0];

    void* stacks = ::mmap(nullptr, 2 * kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
        const int error = errno;
        ::close(status[1]);
        ::close(control[0]);
        return error;
    }
    k.worker_stack_top = static_cast<char*>(stacks) + 2 * kStackBytes;
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    // A copy of this process (no CLONE_VM), whose end is announced by no signal (the flags' low byte).
    int keeper_pidfd = -1;
    const pid_t keeper = ::clone(keeper_main, static_cast<char*>(stacks) + kStackBytes, CLONE_PIDFD, &k, &keeper_pidfd, nullptr, nullptr);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stacks, 2 * kStackBytes);  // the keeper has its own copy
    ::close(status[1]);
    ::close(control[0]);
    if (keeper < 0) return clone_error;
    keeper_pidfd_.reset(keeper_pidfd);
    Record r{};
    if (read_record(status_fd_.get(), r) && r.kind == kStarted) return 0;
    bool signaled = false;
    int value = 0;
    (void)reap(signaled, value);
    return r.kind == kStartFailed && r.value != 0 ? r.value : EIO;
}

void WorkerProcess::kill() const noexcept {
    if (!control_fd_.is_open()) return;
    const int saved = errno;
    (void)::send(control_fd_.get(), "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    errno = saved;
}

bool WorkerProcess::reap(bool& signaled, int& value) {
    if (!keeper_pidfd_.is_open() || reaped_) return false;
    Record r{};
    const bool reported = read_record(status_fd_.get(), r) && (r.kind == kExited || r.kind == kSignaled);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper_pidfd_.get()), &info, WEXITED | __WALL) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (!reported) return false;
    signaled = r.kind == kSignaled;
    value = r.value;
    return true;
}

}  // namespace aw::host
