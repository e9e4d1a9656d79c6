#include "host/job.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/detail.hpp"

namespace aw::host {

namespace {

// What each registered descriptor is, as the epoll events carry it.
enum Tag : std::uint32_t { kTagRequest = 1, kTagReply, kTagProcess, kTagTimer };

// Events taken from the epoll instance in one step: one per registered descriptor.
constexpr int kMaxEvents = 4;
// At most this many request segments go to one writev (far below IOV_MAX; a request has fewer than 80).
constexpr std::size_t kMaxIovecs = 64;
// The archive file is read and sent in pieces of this size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// A reply field at least this large is read straight into its place; smaller fields (heads, names,
// small entries) go through a staging buffer of this size, so that many small entries cost few reads.
constexpr std::size_t kStagingBytes = 64 * 1024;
// One read takes at most this much, so that a step stays short while a large reply arrives.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;
// The request pipe is widened to this size where the system allows it (the default is 64 KiB).
constexpr int kRequestPipeBytes = 1024 * 1024;
// The first descriptor the worker does not inherit; its sources are moved above it.
constexpr int kFirstFreeFd = STDERR_FILENO + 1;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

std::int64_t now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec;
}

// A descriptor numbered above the standard three (still close-on-exec), so that the child's steps onto
// 0, 1 and 2 never overwrite one another's source even in a host that runs with some of them closed.
// `fd` is closed when it is replaced; -1 (errno set) when no descriptor was free.
int above_standard(int fd) {
    if (fd < 0 || fd >= kFirstFreeFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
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

bool watch(int epoll, int fd, std::uint32_t events, Tag tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The capture file as the worker gets it: opened anew for reading only, whatever the access mode of the
// host's descriptor (the worker never holds a way to write the host's file) and at its own offset 0
// (the host's offset does not move). Where /proc is not there to reopen through, a descriptor that is
// already read-only is used as it is.
int read_only_capture(int fd, std::string& fault) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (reopened >= 0) return above_standard(reopened);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    fault = "open for writing and cannot be reopened read-only";
    return -1;
}

// Blocks SIGPIPE in the calling thread while the request is written: a worker that stops reading makes
// the write fail with EPIPE instead of ending the host. A SIGPIPE the write raised is taken off the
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
        const int saved = errno;
        if (raised_ && !was_pending_) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false, blocked_ = false, raised_ = false;
};

Ending ending_of(Ending::Kind kind, std::string message) {
    Ending e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace

Job::Job(const Request& request, std::uint32_t timeout_ms)
    : request_(request),
      parser_(request.command, request.work_limit, request.entry_callback),
      timeout_ms_(timeout_ms) {}

Job::~Job() = default;  // the worker process kills and reaps what is left

aw_status Job::start(const Request& request, const JobOptions& options, std::unique_ptr<Job>& out) {
    std::uint64_t archive_size = 0;
    if (const aw_status ready = check_ready(request, archive_size); ready != AW_OK) return ready;
    std::unique_ptr<Job> job(new Job(request, options.timeout_ms));
    job->encoded_ = encode(request, archive_size);
    if (const aw_status st = job->launch(options, archive_size); st != AW_OK) return st;  // `job` reaps a started worker
    out = std::move(job);
    return AW_OK;
}

aw_status Job::launch(const JobOptions& options, std::uint64_t archive_size) {
    const auto system_failure = [](const char* call) {
        set_system_detail(call);
        return AW_ERR_SYSTEM;
    };
    deadline_ns_ = now_ns() + std::int64_t{timeout_ms_} * kNanosecondsPerMillisecond;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.is_open()) return system_failure("epoll_create1");
    if (timeout_ms_ != 0) {
        timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer_.is_open()) return system_failure("timerfd_create");
        itimerspec at{};
        at.it_value.tv_sec = deadline_ns_ / kNanosecondsPerSecond;
        at.it_value.tv_nsec = deadline_ns_ % kNanosecondsPerSecond;
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) return system_failure("timerfd_settime");
        if (!watch(epoll_.get(), timer_.get(), EPOLLIN, kTagTimer)) return system_failure("epoll_ctl");
    }

    // The worker's three descriptors.
    Fd stdin_source, reply_write, stderr_target;
    if (request_.command == AW_CMD_CAPTURE) {
        std::string fault;
        stdin_source.reset(read_only_capture(request_.capture_fd, fault));
        if (!stdin_source.is_open()) {
            if (!fault.empty()) return refuse(AW_ERR_LIMIT, "capture descriptor: " + fault);
            return system_failure("capture descriptor: reopening it read-only");
        }
    } else if (!make_pipe(stdin_source, request_pipe_)) {
        return system_failure("pipe2 (request)");
    }
    if (!make_pipe(reply_pipe_, reply_write)) return system_failure("pipe2 (reply)");
    if (!options.inherit_stderr || ::fcntl(STDERR_FILENO, F_GETFD) < 0) {
        stderr_target.reset(above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY)));
        if (!stderr_target.is_open()) return system_failure("open /dev/null");
    }

    WorkerPlan plan;
    plan.path = options.worker_path;
    plan.command = [&] {
        switch (request_.command) {
            case AW_CMD_INDEX: return "index";
            case AW_CMD_BATCH: return "batch";
            case AW_CMD_RESOURCE: return "resource";
            case AW_CMD_REWRITE: return "rewrite";
            case AW_CMD_EXPORT: return "export";
            case AW_CMD_CAPTURE: return "capture";
        }
        return "";
    }();
    plan.stdin_fd = stdin_source.get();
    plan.stdout_fd = reply_write.get();
    plan.stderr_fd = stderr_target.get();
    if (const int error = process_.start(plan); error != 0) {
        errno = error;
        set_system_detail(std::string("cannot start ") + options.worker_path);
        return AW_ERR_SPAWN;
    }
    stdin_source.reset();
    reply_write.reset();
    stderr_target.reset();

    if (!set_nonblocking(reply_pipe_.get()) || !watch(epoll_.get(), reply_pipe_.get(), EPOLLIN, kTagReply))
        return system_failure("reply pipe");
    if (!watch(epoll_.get(), process_.status_fd(), EPOLLIN, kTagProcess)) return system_failure("epoll_ctl (process)");
    if (archive_size == 0) parser_.set_sent_digest(sha256(nullptr, 0));
    if (request_pipe_.is_open()) {
        if (encoded_.segments.empty()) {
            request_pipe_.reset();
        } else {
            (void)::fcntl(request_pipe_.get(), F_SETPIPE_SZ, kRequestPipeBytes);  // fewer, larger writes where allowed
            if (!set_nonblocking(request_pipe_.get()) || !watch(epoll_.get(), request_pipe_.get(), EPOLLOUT, kTagRequest))
                return system_failure("request pipe");
        }
    }
    return AW_OK;
}

bool Job::deadline_passed() const { return timeout_ms_ != 0 && now_ns() >= deadline_ns_; }

void Job::step() noexcept {
    if (ended_) return;
    try {
        step_once();
        return;
    } catch (...) {
        // Only allocations throw here: memory for the reply, or for a message about another failure.
    }
    end_out_of_memory();
}

void Job::wait() noexcept {
    while (!ended_) {
        step();
        if (ended_) break;
        pollfd p{epoll_.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            try {
                fail_host(AW_ERR_SYSTEM, "poll");
            } catch (...) {
                end_out_of_memory();
            }
        }
    }
}

void Job::end_out_of_memory() noexcept {
    // Ends the run without asking for more memory: the worker killed and reaped, what the reply had
    // filled released, the outcome the failure itself.
    host_status_ = AW_ERR_MEMORY;
    host_errno_ = ENOMEM;
    process_.kill();
    bool signaled = false;
    int value = 0;
    (void)process_.reap(signaled, value);
    parser_.abandon();
    outcome_.reset();
    ended_ = true;
}

void Job::cancel() noexcept {
    cancel_requested_.store(true, std::memory_order_release);
    process_.kill();  // the status pipe turns readable when the worker is gone: the owner's loop wakes up
}

void Job::step_once() {
    if (cancel_requested_.load(std::memory_order_acquire)) return stop(ending_of(Ending::Cancelled, "cancelled by the host"));
    if (deadline_passed()) {
        Ending e;
        e.kind = Ending::TimedOut;
        e.timeout_ms = timeout_ms_;
        return stop(e);
    }
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, 0);
    if (n < 0) {
        if (errno != EINTR) fail_host(AW_ERR_SYSTEM, "epoll_wait");
        return;
    }
    bool exited = false;
    for (int i = 0; i < n && !ended_; ++i) {
        switch (events[i].data.u32) {
            case kTagReply: read_reply(); break;
            case kTagRequest: write_request(); break;
            case kTagProcess: exited = true; break;
            case kTagTimer: {
                std::uint64_t expirations = 0;  // read only to clear the timer's readiness
                if (::read(timer_.get(), &expirations, sizeof expirations) < 0) expirations = 0;
                break;
            }
            default: break;
        }
    }
    if (ended_) return;
    if (cancel_requested_.load(std::memory_order_acquire)) return stop(ending_of(Ending::Cancelled, "cancelled by the host"));
    if (exited) return after_exit();
    if (deadline_passed()) {
        Ending e;
        e.kind = Ending::TimedOut;
        e.timeout_ms = timeout_ms_;
        stop(e);
    }
}

Job::ReadResult Job::read_reply() {
    if (!reply_pipe_.is_open()) return ReadResult::Closed;
    const std::span<std::uint8_t> room = parser_.room();
    ssize_t k;
    if (room.size() >= kStagingBytes) {
        k = ::read(reply_pipe_.get(), room.data(), std::min(room.size(), kMaxReadBytes));
        if (k > 0) parser_.advance(static_cast<std::size_t>(k));
    } else {
        if (staging_.empty()) staging_.resize(kStagingBytes);
        k = ::read(reply_pipe_.get(), staging_.data(), staging_.size());
        if (k > 0) parser_.feed(staging_.data(), static_cast<std::size_t>(k));
    }
    if (k == 0) {
        close_reply();
        return ReadResult::Closed;
    }
    if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) return ReadResult::WouldBlock;
        fail_host(AW_ERR_SYSTEM, "read (reply)");
        return ReadResult::Ended;
    }
    switch (parser_.status()) {
        case ReplyParser::Status::Malformed:
            stop(ending_of(Ending::Stopped, parser_.error() + " (the worker was stopped)"));
            return ReadResult::Ended;
        case ReplyParser::Status::Stopped:
            stop(ending_of(Ending::Cancelled, "stopped by the entry callback"));
            return ReadResult::Ended;
        default:
            return ReadResult::Progress;
    }
}

bool Job::fill_chunk(const Segment& s) {
    const std::size_t want = std::min(kChunkBytes, s.size - offset_);
    chunk_.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t k = ::pread(s.fd, chunk_.data() + got, want - got, static_cast<off_t>(offset_ + got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            fail_host(AW_ERR_SYSTEM, "pread (archive file)");
            return false;
        }
        if (k == 0) {
            stop(ending_of(Ending::Stopped, "the archive file became shorter while it was sent"));
            return false;
        }
        got += static_cast<std::size_t>(k);
    }
    archive_hash_.update(chunk_.data(), want);
    chunk_at_ = 0;
    return true;
}

void Job::write_request() {
    if (!request_pipe_.is_open()) return;
    const std::vector<Segment>& segments = encoded_.segments;
    SigpipeBlocked sigpipe;
    const Segment& current = segments[segment_];
    ssize_t k;
    if (current.fd < 0) {
        iovec iov[kMaxIovecs];
        int n = 0;
        std::size_t off = offset_;
        for (std::size_t s = segment_; s < segments.size() && segments[s].fd < 0 && static_cast<std::size_t>(n) < kMaxIovecs; ++s, off = 0)
            iov[n++] = iovec{const_cast<std::uint8_t*>(segments[s].data) + off, segments[s].size - off};
        k = ::writev(request_pipe_.get(), iov, n);
        for (std::size_t left = k > 0 ? static_cast<std::size_t>(k) : 0; left > 0;) {
            const Segment& s = segments[segment_];
            const std::size_t take = std::min(left, s.size - offset_);
            if (s.is_archive) archive_hash_.update(s.data + offset_, take);
            offset_ += take;
            left -= take;
            if (offset_ == s.size) {
                if (s.is_archive) archive_sent_ = true;
                ++segment_;
                offset_ = 0;
            }
        }
    } else {
        if (chunk_at_ == chunk_.size() && !fill_chunk(current)) return;
        k = ::write(request_pipe_.get(), chunk_.data() + chunk_at_, chunk_.size() - chunk_at_);
        if (k > 0) {
            chunk_at_ += static_cast<std::size_t>(k);
            offset_ += static_cast<std::size_t>(k);
            if (offset_ == current.size) {
                archive_sent_ = true;
                ++segment_;
                offset_ = 0;
            }
        }
    }
    if (archive_sent_) {
        parser_.set_sent_digest(archive_hash_.finish());
        archive_sent_ = false;
    }
    if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        if (errno == EPIPE) sigpipe.raised();
        close_request();  // the worker stopped reading: nothing more can be sent
        return;
    }
    if (segment_ == segments.size()) close_request();  // all sent: the worker sees the end of its input
}

void Job::close_request() {
    if (!request_pipe_.is_open()) return;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, request_pipe_.get(), nullptr);
    request_pipe_.reset();
    Bytes().swap(chunk_);
    chunk_at_ = 0;
}

void Job::close_reply() {
    if (!reply_pipe_.is_open()) return;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, reply_pipe_.get(), nullptr);
    reply_pipe_.reset();
}

void Job::after_exit() {
    // The worker has ended and what it started with it; what it wrote is all in the pipe.
    close_request();
    while (read_reply() == ReadResult::Progress) {
    }
    if (ended_) return;
    Ending e;
    bool signaled = false;
    int value = 0;
    if (!process_.reap(signaled, value)) {
        e.kind = Ending::Lost;
    } else if (signaled) {
        e.kind = Ending::Signaled;
        e.signal = value;
    } else {
        e.code = value;
    }
    finish(e);
}

void Job::stop(Ending ending) {
    process_.kill();
    bool signaled = false;
    int value = 0;
    (void)process_.reap(signaled, value);
    finish(ending);
}

void Job::fail_host(aw_status status, const char* call) {
    set_system_detail(call);
    host_status_ = status;
    host_errno_ = errno;
    host_detail_ = detail();
    stop(ending_of(Ending::Stopped, host_detail_));
}

void Job::finish(const Ending& ending) {
    RunOutcome o;
    o.command = request_.command;
    o.ending = ending;
    o.parsed = parser_.finish(ending);
    outcome_ = std::move(o);
    close_request();
    close_reply();
    timer_.reset();
    Bytes().swap(staging_);
    encoded_ = Encoded();
    ended_ = true;
}

aw_status Job::take(RunOutcome& out) {
    if (!ended_) return refuse(AW_ERR_ARGUMENT, "the job is still running");
    if (host_status_ == AW_ERR_MEMORY) {
        errno = ENOMEM;
        return refuse(AW_ERR_MEMORY, "out of memory while the run went on (the worker was stopped)");
    }
    if (host_status_ != AW_OK) {
        set_detail(host_detail_);
        errno = host_errno_;
        return host_status_;
    }
    if (!outcome_) return refuse(AW_ERR_ARGUMENT, "the result was taken already");
    out = std::move(*outcome_);
    outcome_.reset();
    return AW_OK;
}

}  // namespace aw::host
