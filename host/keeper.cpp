#include "host/keeper.hpp"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

#if defined(__x86_64__)
#define AW_KEEPER_RAW_SYSCALLS 1
#else
#define AW_KEEPER_RAW_SYSCALLS 0
#endif
#if AW_KEEPER_RAW_SYSCALLS && !defined(AW_HOST_KEEPER_COPIES)
#define AW_KEEPER_SHARES_MEMORY 1
#else
#define AW_KEEPER_SHARES_MEMORY 0
#endif

namespace aw::host::keeper {

namespace {

// The keeper and the worker's first steps each run on a stack of this size: a few calls deep, no more.
constexpr std::size_t kStackBytes = 64 * 1024;
// The plan gets a page of its own after the two stacks.
constexpr std::size_t kPlanBytes = 4096;
static_assert(sizeof(Plan) <= kPlanBytes);
// The first descriptor the worker does not keep.
constexpr int kFirstClosedFd = 3;
// The kernel's signal set is 64 bits wide here.
constexpr long kKernelSigsetBytes = 8;
constexpr int kLastSignal = 64;

// The kernel's own struct sigaction (not the C library's): handler, flags, restorer, mask.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

#if AW_KEEPER_RAW_SYSCALLS

// A system call that leaves errno alone: the result, or -errno.
long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

// clone(flags, stack_top, parent_tid) with the child running fn(arg) on the new stack and ending with
// its return value: the child's pid (or -errno) in the parent. As the C library's clone does, in a form
// that touches no thread-local storage.
__attribute__((noinline)) long clone_run(unsigned long flags, void* stack_top, int* parent_tid, int (*fn)(void*), void* arg) {
    register long r10 __asm__("r10") = 0;  // child_tid
    register long r8 __asm__("r8") = 0;    // tls
    register void* r12 __asm__("r12") = reinterpret_cast<void*>(fn);
    register void* r13 __asm__("r13") = arg;
    long ret;
    __asm__ volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child: a new stack, nothing of the parent's frame.
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movq %%rax, %%rdi\n\t"
        "movl %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stack_top), "d"(parent_tid), "r"(r10), "r"(r8), "r"(r12),
          "r"(r13), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return ret;
}

#else

// In a keeper that is a copy of the host, the C library's own wrappers are safe.
long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    const long r = ::syscall(n, a, b, c, d, e, f);
    return r == -1 ? -errno : r;
}

long clone_run(unsigned long flags, void* stack_top, int* parent_tid, int (*fn)(void*), void* arg) {
    const int pid = ::clone(fn, stack_top, static_cast<int>(flags), arg, parent_tid, nullptr, nullptr);
    return pid < 0 ? -errno : pid;
}

#endif

[[noreturn]] void raw_exit(int code) {
    for (;;) raw_syscall(SYS_exit, code);
}

// Closes the descriptors from `from` to `to` (INT_MAX: all the rest).
void close_range_or_each(int from, int to, int last_fd) {
    if (from > to) return;
    if (raw_syscall(SYS_close_range, from, static_cast<unsigned>(to), 0) == 0) return;
    const int end = to < last_fd ? to : last_fd;
    for (int fd = from; fd <= end; ++fd) raw_syscall(SYS_close, fd);
}

// Closes every descriptor from 3 up but the three given (in any order; -1 for none).
void close_all_but(int a, int b, int c, int last_fd) {
    int keep[3] = {a, b, c};
    // Sorted by hand: three values.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2 - i; ++j)
            if (keep[j] > keep[j + 1]) {
                const int t = keep[j];
                keep[j] = keep[j + 1];
                keep[j + 1] = t;
            }
    int from = kFirstClosedFd;
    for (int k : keep) {
        if (k < from) continue;
        close_range_or_each(from, k - 1, last_fd);
        from = k + 1;
    }
    close_range_or_each(from, INT_MAX, last_fd);
}

void report(int fd, std::int32_t kind, std::int32_t value) {
    const Record r{kind, value};
    while (raw_syscall(SYS_write, fd, reinterpret_cast<long>(&r), sizeof r) == -EINTR) {
    }
}

// The worker's side until execve: it shares the keeper's memory (the keeper waits meanwhile). Every
// signal is blocked on entry.
int worker_main(void* p) {
    Plan* plan = static_cast<Plan*>(p);
    long r = 0;
    KernelSigaction dfl;
    dfl.handler = SIG_DFL;
    dfl.flags = 0;
    dfl.restorer = nullptr;
    dfl.mask = 0;
    // Default dispositions for every signal: the worker starts with nothing ignored and no handler.
    for (int s = 1; s <= kLastSignal; ++s) {
        if (s != SIGKILL && s != SIGSTOP) raw_syscall(SYS_rt_sigaction, s, reinterpret_cast<long>(&dfl), 0, kKernelSigsetBytes);
    }
    // Should the keeper die, the worker goes with it (unless it already has).
    if ((r = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) goto failed;
    if (raw_syscall(SYS_getppid) != plan->keeper_pid) {
        r = -ESRCH;
        goto failed;
    }
    if ((r = raw_syscall(SYS_setpgid, 0, 0)) < 0) goto failed;
    if ((r = raw_syscall(SYS_dup3, plan->stdin_fd, STDIN_FILENO, 0)) < 0) goto failed;
    if ((r = raw_syscall(SYS_dup3, plan->stdout_fd, STDOUT_FILENO, 0)) < 0) goto failed;
    if (plan->stderr_fd >= 0) {
        if ((r = raw_syscall(SYS_dup3, plan->stderr_fd, STDERR_FILENO, 0)) < 0) goto failed;
    } else {
        raw_syscall(SYS_fcntl, STDERR_FILENO, F_SETFD, 0);  // the host's, even if it is marked close-on-exec
    }
    close_all_but(-1, -1, -1, plan->last_fd);
    {
        const unsigned long none = 0;
        raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
    }
    r = raw_syscall(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
                    reinterpret_cast<long>(plan->envp));
failed:
    plan->exec_error = static_cast<int>(-r);
    raw_exit(127);
}

// Reaps the worker through its process descriptor; the siginfo's code and status.
void reap_worker(int pidfd, int& code, int& status) {
    siginfo_t info;
    info.si_code = 0;
    info.si_status = 0;
    while (raw_syscall(SYS_waitid, P_PIDFD, pidfd, reinterpret_cast<long>(&info), WEXITED, 0) == -EINTR) {
    }
    code = info.si_code;
    status = info.si_status;
}

// Writes `value` in decimal at `out` (room for 20 digits); the end of what was written.
char* decimal(char* out, unsigned long value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Kills every child of the keeper but the worker (`spare`), which is reaped on its own: what the worker
// started and left, reparented here (the keeper is their subreaper). Children that are not reaped keep
// their pids, so none of these names another process. Where the kernel does not list children
// (/proc/PID/task/PID/children), nothing is done.
void end_children(long keeper_pid, long spare) {
    char path[64] = "/proc/";
    char* at = decimal(path + 6, static_cast<unsigned long>(keeper_pid));
    const char task[] = "/task/";
    for (const char* c = task; *c; ++c) *at++ = *c;
    at = decimal(at, static_cast<unsigned long>(keeper_pid));
    const char children[] = "/children";
    for (const char* c = children; *c; ++c) *at++ = *c;
    *at = '\0';
    const long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    long pid = 0;
    bool digits = false;
    for (;;) {
        const long k = raw_syscall(SYS_read, fd, reinterpret_cast<long>(buffer), sizeof buffer);
        if (k == -EINTR) continue;
        for (long i = 0; i <= k; ++i) {
            const char c = i < k ? buffer[i] : ' ';
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                digits = true;
            } else {
                if (digits && pid != spare && pid > 0) raw_syscall(SYS_kill, pid, SIGKILL);
                pid = 0;
                digits = false;
            }
        }
        if (k <= 0) break;
    }
    raw_syscall(SYS_close, fd);
}

// The keeper (see process.hpp). Every signal is blocked on entry and stays blocked.
int keeper_main(void* p) {
    Plan* plan = static_cast<Plan*>(p);
    KernelSigaction dfl;
    dfl.handler = SIG_DFL;
    dfl.flags = 0;
    dfl.restorer = nullptr;
    dfl.mask = 0;
    // The keeper's own SIGCHLD disposition: default, so that the worker stays to be waited for.
    raw_syscall(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(&dfl), 0, kKernelSigsetBytes);
    plan->keeper_pid = raw_syscall(SYS_getpid);
    // What the worker starts and leaves (its own session or process group included) becomes the keeper's
    // child when its parent ends, instead of init's: the keeper can name it and end it.
    raw_syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);

    int worker_pidfd = -1;
    const long worker = clone_run(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, plan->worker_stack_top, &worker_pidfd,
                                  worker_main, plan);
    if (worker < 0) {
        report(plan->status_fd, kCloneFailed, static_cast<std::int32_t>(-worker));
        raw_exit(0);
    }
    int code = 0, status = 0;
    if (plan->exec_error != 0) {
        reap_worker(worker_pidfd, code, status);
        report(plan->status_fd, kStartFailed, plan->exec_error);
        raw_exit(0);
    }
    // Nothing of the host stays open here: a pipe end kept by the keeper would hide its end from the
    // worker or from the host.
    close_all_but(plan->status_fd, plan->control_fd, worker_pidfd, plan->last_fd);
    report(plan->status_fd, kStarted, 0);

    pollfd fds[2];
    fds[0].fd = worker_pidfd;
    fds[0].events = POLLIN;
    fds[1].fd = plan->control_fd;
    fds[1].events = POLLIN;
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (raw_syscall(SYS_ppoll, reinterpret_cast<long>(fds), 2, 0, 0, kKernelSigsetBytes) < 0) continue;
        if (fds[1].revents != 0) {
            char c;
            if (raw_syscall(SYS_read, plan->control_fd, reinterpret_cast<long>(&c), 1) <= 0) fds[1].fd = -1;  // the host is gone
            raw_syscall(SYS_pidfd_send_signal, worker_pidfd, SIGKILL, 0, 0);
            raw_syscall(SYS_kill, -worker, SIGKILL);  // the worker is not reaped yet: the group is still its own
        }
        if (fds[0].revents != 0) break;
    }
    raw_syscall(SYS_kill, -worker, SIGKILL);  // what the worker left behind, while its group id is still its own
    end_children(plan->keeper_pid, worker);
    reap_worker(worker_pidfd, code, status);
    report(plan->status_fd, code == CLD_EXITED ? kExited : kSignaled, status);
    // The host has the worker's status; what the worker left outside its group (reparented here) is
    // killed and reaped before the keeper ends, however long a process stuck in the kernel takes.
    for (;;) {
        end_children(plan->keeper_pid, worker);
        siginfo_t info;
        const long r = raw_syscall(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WEXITED | __WALL, 0);
        if (r == -EINTR) continue;
        if (r < 0) break;  // ECHILD: nothing is left
    }
    raw_exit(0);
}

}  // namespace

bool shares_memory() { return AW_KEEPER_SHARES_MEMORY != 0; }

namespace {

// Whether a keeper that shares the host's memory can run here, found once per process: 1 yes, 0 no,
// -1 not known yet.
std::atomic<int> g_share_memory{AW_KEEPER_SHARES_MEMORY != 0 ? -1 : 0};

int probe_child_ends(void*) { return 0; }

// The probe: a copy of the host that clones a process sharing its memory and waits for it. Run where
// such a clone may be refused in a way that ends the process instead of failing the call (valgrind
// does this), so only the copy is lost.
int probe_main(void* p) {
    Plan* plan = static_cast<Plan*>(p);
    int pidfd = -1;
    if (clone_run(CLONE_VM | CLONE_PIDFD, plan->worker_stack_top, &pidfd, probe_child_ends, nullptr) < 0) raw_exit(1);
    siginfo_t info;
    while (raw_syscall(SYS_waitid, P_PIDFD, pidfd, reinterpret_cast<long>(&info), WEXITED | __WALL, 0) == -EINTR) {
    }
    raw_exit(0);
}

// True when this process runs under valgrind (its preload library is mapped): no probe is needed.
bool under_valgrind() {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char kMark[] = "/vgpreload_";
    char buffer[4096 + sizeof kMark];
    std::size_t kept = 0;
    bool found = false;
    for (;;) {
        const ssize_t k = ::read(fd, buffer + kept, sizeof buffer - kept - 1);
        if (k <= 0) break;
        const std::size_t have = kept + static_cast<std::size_t>(k);
        buffer[have] = '\0';
        if (::memmem(buffer, have, kMark, sizeof kMark - 1)) {
            found = true;
            break;
        }
        // The end may hold the start of the mark: kept for the next read.
        kept = std::min(have, sizeof kMark - 1);
        ::memmove(buffer, buffer + have - kept, kept);
    }
    ::close(fd);
    return found;
}

bool can_share_memory(Region& region) {
    const int known = g_share_memory.load(std::memory_order_relaxed);
    if (known >= 0) return known == 1;
    bool works = false;
    if (!under_valgrind()) {
        int pidfd = -1;
        if (clone_run(CLONE_PIDFD, region.keeper_stack_top(), &pidfd, probe_main, region.plan()) >= 0) {
            siginfo_t info{};
            int rc;
            while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL)) < 0 &&
                   errno == EINTR) {
            }
            works = rc == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
            ::close(pidfd);
        }
    }
    g_share_memory.store(works ? 1 : 0, std::memory_order_relaxed);
    return works;
}

}  // namespace

// The mapping: the worker's first stack, the keeper's stack, then the plan's page.
int Region::allocate() {
    void* base = ::mmap(nullptr, 2 * kStackBytes + kPlanBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
    if (base == MAP_FAILED) return errno;
    base_ = base;
    plan_ = new (static_cast<char*>(base) + 2 * kStackBytes) Plan();
    plan_->worker_stack_top = worker_stack_top();
    return 0;
}

void* Region::worker_stack_top() const { return static_cast<char*>(base_) + kStackBytes; }
void* Region::keeper_stack_top() const { return static_cast<char*>(base_) + 2 * kStackBytes; }

Region::~Region() {
    // A keeper that shares this memory may still run on it: left in place unless it is known gone.
    if (base_ && (keeper_gone_ || !shared_)) ::munmap(base_, 2 * kStackBytes + kPlanBytes);
}

int start(Region& region, int& pidfd) {
    // A keeper that shares the host's memory, or a copy of it; its end is announced by no signal (the
    // flags' low byte). Whether the first can run is found once, by a probe (see can_share_memory):
    // valgrind, for one, ends a process that makes such a clone.
    region.shared_ = can_share_memory(region);
    long keeper = clone_run((region.shared_ ? CLONE_VM : 0) | CLONE_PIDFD, region.keeper_stack_top(), &pidfd, keeper_main,
                            region.plan());
    if (keeper == -EINVAL && region.shared_) {
        // Refused after all: a copy from now on.
        g_share_memory.store(0, std::memory_order_relaxed);
        region.shared_ = false;
        keeper = clone_run(CLONE_PIDFD, region.keeper_stack_top(), &pidfd, keeper_main, region.plan());
    }
    return keeper < 0 ? static_cast<int>(-keeper) : 0;
}

}  // namespace aw::host::keeper
