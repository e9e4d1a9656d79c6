#include "host/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <cstdlib>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace aw::host {

namespace {

// The reply buffer starts at this size and doubles while the reply grows (never past its limit).
constexpr std::size_t kFirstReplyBuffer = 65536;
// At most this many request segments go to one writev (far below IOV_MAX; a request has fewer than 80).
constexpr std::size_t kMaxIovecs = 64;
// Without a process descriptor to wait on, a worker that closed its output but has not exited yet is
// looked at again after this long.
constexpr long kExitPollNanoseconds = 2000000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// The first descriptor the child does not keep.
constexpr int kFirstClosedFd = STDERR_FILENO + 1;

// errno as it was, for the error paths that call the system again while cleaning up.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }

private:
    int saved_;
};

class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            KeepErrno keep;
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A descriptor numbered above the standard three (still close-on-exec), so that the child's steps onto
// 0, 1 and 2 never overwrite one another's source even in a host that runs with some of them closed.
// `fd` is closed when it is replaced; -1 when no descriptor was free.
int above_standard(int fd) {
    if (fd >= kFirstClosedFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstClosedFd);
    KeepErrno keep;
    ::close(fd);
    return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(above_standard(p[0]));
    write_end.reset(above_standard(p[1]));
    return read_end.is_open() && write_end.is_open();
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::int64_t now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec;
}

// A wall-clock limit measured on the monotonic clock (not moved by changes of the system time).
class Deadline {
public:
    explicit Deadline(std::uint32_t ms) : active_(ms != 0), at_(now_ns() + std::int64_t{ms} * kNanosecondsPerMillisecond) {}
    bool active() const { return active_; }
    bool passed() const { return active_ && now_ns() >= at_; }
    // What poll waits: -1 without a deadline, else the time left rounded up to whole milliseconds.
    int poll_ms() const {
        if (!active_) return -1;
        const std::int64_t left = std::max<std::int64_t>(0, at_ - now_ns());
        return static_cast<int>(std::min<std::int64_t>(INT_MAX, (left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond));
    }
    std::int64_t left_ns() const { return std::max<std::int64_t>(0, at_ - now_ns()); }

private:
    bool active_;
    std::int64_t at_;
};

// The started worker: killed and reaped when it is left behind (an error or an exception).
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) {
            KeepErrno keep;
            kill_and_reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill_and_reap() {
        ::kill(pid_, SIGKILL);  // the child is not reaped yet, so the pid is still its own
        int status;
        reap(status);
    }

    // Blocks until the worker ends. False when its status was taken elsewhere.
    bool reap(int& status) {
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) break;
            if (r < 0 && errno == EINTR) continue;
            reaped_ = true;
            return false;
        }
        reaped_ = true;
        return true;
    }

    // Waits for the worker's end within the deadline.
    Ending wait(const Deadline& deadline, std::uint32_t timeout_ms) {
        int status = 0;
        if (!deadline.active()) return reap(status) ? ending_of(status) : Ending{Ending::Lost};
        Fd pidfd;
#ifdef SYS_pidfd_open
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));  // close-on-exec by nature
#endif
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return ending_of(status);
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                reaped_ = true;
                return Ending{Ending::Lost};
            }
            if (deadline.passed()) return timed_out(timeout_ms);
            if (pidfd.is_open()) {
                pollfd p{pidfd.get(), POLLIN, 0};
                (void)::poll(&p, 1, deadline.poll_ms());
            } else {
                timespec pause{0, std::min<long>(kExitPollNanoseconds, static_cast<long>(deadline.left_ns()))};
                (void)::nanosleep(&pause, nullptr);
            }
        }
    }

    Ending timed_out(std::uint32_t timeout_ms) {
        kill_and_reap();
        Ending e{Ending::TimedOut};
        e.timeout_ms = timeout_ms;
        return e;
    }

private:
    static Ending ending_of(int status) {
        Ending e;
        if (WIFSIGNALED(status)) {
            e.kind = Ending::Signaled;
            e.signal = WTERMSIG(status);
        } else {
            e.kind = Ending::Exited;
            e.code = WEXITSTATUS(status);
        }
        return e;
    }

    pid_t pid_;
    bool reaped_ = false;
};

// Blocks SIGPIPE in the calling thread while the request is written: a worker that stops reading makes
// the write fail with EPIPE instead of ending the host. A SIGPIPE the writes raised is taken off the
// thread's pending set before the old mask comes back; one that was pending before is left alone.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeBlocked() {
        if (!blocked_) return;
        KeepErrno keep;
        if (raised_ && !was_pending_) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false, blocked_ = false, raised_ = false;
};

class SpawnSetup {
public:
    SpawnSetup() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or an error number.
    int prepare(int stdin_source, int stdout_target, bool inherit_stderr) {
        if (!actions_ok_ || !attr_ok_) return ENOMEM;
        int rc;
        if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, stdin_source, STDIN_FILENO)) != 0) return rc;
        if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_target, STDOUT_FILENO)) != 0) return rc;
        if (inherit_stderr && ::fcntl(STDERR_FILENO, F_GETFD) >= 0) {
            // A step onto itself clears close-on-exec, should the host have set it.
            rc = ::posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO, STDERR_FILENO);
        } else {
            rc = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (rc != 0) return rc;
        if ((rc = close_the_rest()) != 0) return rc;

        sigset_t none, all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        if ((rc = ::posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
        if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    // Every descriptor from 3 up is closed in the child, whether or not the host marked it close-on-exec.
    int close_the_rest() {
#if AW_HOST_HAVE_CLOSEFROM_NP
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstClosedFd);
#else
        // Without a C library call for it, the descriptors open now are listed and closed one by one (a
        // descriptor another thread opens without close-on-exec after the listing is not covered).
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return errno;
        int rc = 0;
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd < kFirstClosedFd || fd == ::dirfd(dir) || fd > INT_MAX) continue;
            if ((rc = ::posix_spawn_file_actions_addclose(&actions_, static_cast<int>(fd))) != 0) break;
        }
        ::closedir(dir);
        return rc;
#endif
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_ok_ = false, attr_ok_ = false;
};

// The request's segments, written in order as the pipe takes them; the archive hashed on its way.
class RequestWriter {
public:
    explicit RequestWriter(const Encoded& e) : segments_(e.segments) {
        archive_done_ = std::none_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.is_archive; });
    }
    bool done() const { return next_ == segments_.size(); }

    // One writev; the result of the call (bytes written, or -1 with errno).
    ssize_t write_some(int fd) {
        iovec iov[kMaxIovecs];
        int n = 0;
        std::size_t off = offset_;
        for (std::size_t s = next_; s < segments_.size() && static_cast<std::size_t>(n) < kMaxIovecs; ++s, off = 0)
            iov[n++] = iovec{const_cast<std::uint8_t*>(segments_[s].data) + off, segments_[s].size - off};
        const ssize_t k = ::writev(fd, iov, n);
        if (k > 0) advance(static_cast<std::size_t>(k));
        return k;
    }

    std::optional<Digest> archive_digest() {
        if (!archive_done_) return std::nullopt;
        return hash_.finish();
    }

private:
    void advance(std::size_t k) {
        while (k > 0) {
            const Segment& s = segments_[next_];
            const std::size_t take = std::min(k, s.size - offset_);
            if (s.is_archive) hash_.update(s.data + offset_, take);
            offset_ += take;
            k -= take;
            if (offset_ == s.size) {
                if (s.is_archive) archive_done_ = true;
                ++next_;
                offset_ = 0;
            }
        }
    }

    const std::vector<Segment>& segments_;
    std::size_t next_ = 0, offset_ = 0;
    Sha256 hash_;
    bool archive_done_ = false;
};

// The reply as it arrives, in a buffer that grows by doubling up to one byte past the limit.
class ReplyReader {
public:
    ReplyReader(Bytes& into, std::size_t limit) : buf_(into), limit_(limit) { buf_.clear(); }
    bool oversized() const { return got_ > limit_; }
    // One read: bytes read, 0 at end of output, or -1 with errno.
    ssize_t read_some(int fd) {
        if (got_ == buf_.size()) {
            const std::size_t cap = limit_ + 1;
            buf_.resize(std::min(cap, std::max(kFirstReplyBuffer, buf_.size() * 2)));
        }
        const ssize_t k = ::read(fd, buf_.data() + got_, buf_.size() - got_);
        if (k > 0) got_ += static_cast<std::size_t>(k);
        return k;
    }
    void finish() { buf_.resize(got_); }

private:
    Bytes& buf_;
    std::size_t limit_;
    std::size_t got_ = 0;
};

}  // namespace

aw_status run_worker(const RunInput& in, RunOutput& out) {
    const Deadline deadline(in.timeout_ms);
    const bool piped = in.stdin_fd < 0;
    Fd request_read, request_write, reply_read, reply_write;
    if (piped && !make_pipe(request_read, request_write)) return AW_ERR_SYSTEM;
    if (!make_pipe(reply_read, reply_write)) return AW_ERR_SYSTEM;

    pid_t pid = 0;
    {
        SpawnSetup setup;
        const int rc = setup.prepare(piped ? request_read.get() : in.stdin_fd, reply_write.get(), in.inherit_stderr);
        if (rc != 0) {
            errno = rc;
            return rc == ENOMEM ? AW_ERR_MEMORY : AW_ERR_SYSTEM;
        }
        char* argv[] = {const_cast<char*>(in.worker_path), const_cast<char*>(in.command), nullptr};
        char* envp[] = {nullptr};
        const int spawned = ::posix_spawn(&pid, in.worker_path, setup.actions(), setup.attr(), argv, envp);
        if (spawned != 0) {
            errno = spawned;
            return AW_ERR_SPAWN;
        }
    }
    Child child(pid);
    request_read.reset();
    reply_write.reset();

    RequestWriter writer(*in.request);
    if (piped && (writer.done() || !set_nonblocking(request_write.get()))) request_write.reset();
    if (!set_nonblocking(reply_read.get())) return AW_ERR_SYSTEM;  // `child` kills and reaps the worker
    ReplyReader reader(out.reply, in.reply_limit);
    SigpipeBlocked sigpipe;

    while (reply_read.is_open() || request_write.is_open()) {
        if (deadline.passed()) {
            out.ending = child.timed_out(in.timeout_ms);
            out.reply.clear();
            return AW_OK;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (reply_read.is_open()) fds[n++] = pollfd{reply_read.get(), POLLIN, 0};
        if (request_write.is_open()) fds[n++] = pollfd{request_write.get(), POLLOUT, 0};
        const int ready = ::poll(fds, n, deadline.poll_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            return AW_ERR_SYSTEM;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == reply_read.get()) {
                const ssize_t k = reader.read_some(reply_read.get());
                if (k == 0) reply_read.reset();
                else if (k < 0 && errno != EAGAIN && errno != EINTR) return AW_ERR_SYSTEM;
                if (reader.oversized()) {
                    child.kill_and_reap();
                    out.ending = Ending{Ending::Oversized};
                    out.reply.clear();
                    return AW_OK;
                }
            } else {
                const ssize_t k = writer.write_some(request_write.get());
                if (k < 0 && errno == EPIPE) sigpipe.raised();
                // The worker stopped reading (EPIPE), or all is sent: either way, no more to write.
                if ((k < 0 && errno != EAGAIN && errno != EINTR) || writer.done()) request_write.reset();
            }
        }
    }
    reader.finish();
    out.archive_digest = writer.archive_digest();
    out.ending = child.wait(deadline, in.timeout_ms);
    if (out.ending.kind == Ending::TimedOut) out.reply.clear();
    return AW_OK;
}

}  // namespace aw::host
