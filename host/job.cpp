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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "host/detail.hpp"

namespace aw::host {

namespace {

// What each registered descriptor is, as the epoll events carry it.
enum Tag : std::uint32_t { kTagRequest = 1, kTagReply, kTagProcess, kTagTimer, kTagWake, kTagFeed, kTagKeeper, kTagGrace };

// Events taken from the epoll instance in one step: one per descriptor registered at a time.
constexpr int kMaxEvents = 6;
// How long a run that ends waits for its killed worker to die (and the keeper to end) before it ends all
// the same and leaves them to the library's reaping thread: a worker stuck in the kernel, on a file system
// that does not answer, cannot die yet. The wait is a timer in the job's epoll set, never a blocked step.
constexpr int kStopGraceMs = 20;
// At most this many request segments go to one writev (far below IOV_MAX; a request has fewer than 80).
constexpr std::size_t kMaxIovecs = 64;
// The archive file is read and sent in pieces of this size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// A reply field at least this large is read straight into its place; smaller fields (heads, names,
// small entries) go through a staging buffer of this size, so that many small entries cost few reads.
constexpr std::size_t kStagingBytes = 64 * 1024;
// One read takes at most this much, so that a step stays short while a large reply arrives.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;
// The request socket's send buffer and the archive feeder's pipe are widened to this size where the
// system allows it.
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

// The request channel: a socket pair rather than a pipe, because a socket can be shut down for writing.
// A host that forks (without exec) while a request is sent gives its child a copy of the host's end; a
// pipe's reader would then never see the end of its input, while shutdown(SHUT_WR) ends it for every
// copy. Each end is made one-way. Writes use MSG_NOSIGNAL: a worker that stops reading gives EPIPE, never
// SIGPIPE.
bool make_request_channel(Fd& worker_end, Fd& host_end) {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return false;
    worker_end.reset(above_standard(p[0]));
    host_end.reset(above_standard(p[1]));
    if (!worker_end.is_open() || !host_end.is_open()) return false;
    (void)::shutdown(worker_end.get(), SHUT_WR);
    (void)::shutdown(host_end.get(), SHUT_RD);
    (void)::setsockopt(host_end.get(), SOL_SOCKET, SO_SNDBUF, &kRequestPipeBytes, sizeof kRequestPipeBytes);
    return true;
}

Ending ending_of(Ending::Kind kind, std::string message) {
    Ending e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace

// What the archive feeder found wrong: an error number of its pread, or 0 (a file that ended early).
struct Job::FeedState {
    std::atomic<int> error{0};
};

namespace {

// The archive feeder's thread: reads `size` bytes of `file` from offset 0 and writes them to `out`,
// blocking on both (it is the only one that waits on the file). It ends when all is written, when the
// file fails or ends early (then `state` says which), or when the job has closed the pipe's other end.
void feed_archive(Fd file, std::uint64_t size, Fd out, std::shared_ptr<Job::FeedState> state) {
    Bytes piece(kChunkBytes);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        const ssize_t k = ::pread(file.get(), piece.data(), want, static_cast<off_t>(at));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) state->error.store(errno == 0 ? EIO : errno);
        if (k <= 0) return;
        at += static_cast<std::uint64_t>(k);
        for (std::size_t done = 0; done < static_cast<std::size_t>(k);) {
            const ssize_t w = ::write(out.get(), piece.data() + done, static_cast<std::size_t>(k) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // the job has ended (EPIPE: SIGPIPE is blocked in this thread)
            done += static_cast<std::size_t>(w);
        }
    }
}

}  // namespace

Job::Job(const Request& request, std::uint32_t timeout_ms)
    : request_(request),
      parser_(request.command, request.work_limit, request.entry_callback),
      timeout_ms_(timeout_ms) {}

Job::~Job() {
    // A worker still running is killed; the job never waits for it here.
    if (process_) {
        process_->kill();
        let_process_go(0);
    }
}

void Job::let_process_go(int wait_ms) noexcept {
    if (!process_) return;
    // Out of the epoll set first: a descriptor that the reaping thread keeps would otherwise turn the
    // job's descriptor readable after the end.
    if (epoll_.is_open()) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process_->status_fd(), nullptr);
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process_->exit_fd(), nullptr);
    }
    if (!process_->collect(wait_ms)) WorkerProcess::abandon(std::move(process_));
}

bool Job::start_feeder(const Segment& s) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    feed_.reset(p[0]);
    Fd out(p[1]);
    Fd file(::fcntl(s.fd, F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!file.is_open()) return false;
    (void)::fcntl(out.get(), F_SETPIPE_SZ, kRequestPipeBytes);
    if (!set_nonblocking(feed_.get()) || !watch(epoll_.get(), feed_.get(), 0, kTagFeed)) return false;
    feed_state_ = std::make_shared<FeedState>();
    // The thread takes no signal of the host's (SIGPIPE included): all are blocked in it from its start.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        std::thread(feed_archive, std::move(file), static_cast<std::uint64_t>(s.size), std::move(out), feed_state_).detach();
    } catch (...) {
        started = false;
        errno = EAGAIN;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void Job::wait_for_feeder(bool waiting) {
    if (waiting == waiting_for_feed_ || !request_pipe_.is_open()) return;
    waiting_for_feed_ = waiting;
    epoll_event ev{};
    ev.events = waiting ? 0u : static_cast<std::uint32_t>(EPOLLOUT);
    ev.data.u32 = kTagRequest;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, request_pipe_.get(), &ev);
    ev.events = waiting ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.u32 = kTagFeed;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, feed_.get(), &ev);
}

aw_status Job::start(const Request& request, const JobOptions& options, std::unique_ptr<Job>& out) {
    std::uint64_t archive_size = 0;
    if (const aw_status ready = check_ready(request, archive_size); ready != AW_OK) return ready;
    std::unique_ptr<Job> job(new Job(request, options.timeout_ms));
    job->encoded_ = encode(request, archive_size);
    if (const aw_status st = job->launch(options, archive_size); st != AW_OK) return st;  // `job` kills a started worker (the reaping thread reaps it)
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
    // Made now, armed when the run closes: a host short of descriptors fails here, not at the end.
    grace_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!grace_.is_open()) return system_failure("timerfd_create");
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
    } else if (!make_request_channel(stdin_source, request_pipe_)) {
        return system_failure("socketpair (request)");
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
    process_ = std::make_unique<WorkerProcess>();
    if (const StartError failed = process_->start(plan); failed.error != 0) {
        process_.reset();
        errno = failed.error;
        if (!failed.spawn) return system_failure("starting the worker (the host's side)");
        set_system_detail(std::string("cannot start ") + options.worker_path);
        return AW_ERR_SPAWN;
    }
    stdin_source.reset();
    reply_write.reset();
    stderr_target.reset();

    if (!set_nonblocking(reply_pipe_.get()) || !watch(epoll_.get(), reply_pipe_.get(), EPOLLIN, kTagReply))
        return system_failure("reply pipe");
    if (!watch(epoll_.get(), process_->status_fd(), EPOLLIN, kTagProcess)) return system_failure("epoll_ctl (process)");
    cancel_control_.reset(::fcntl(process_->control_fd(), F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!cancel_control_.is_open()) return system_failure("fcntl (control)");
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.is_open()) return system_failure("eventfd");
    if (!watch(epoll_.get(), wake_.get(), EPOLLIN, kTagWake)) return system_failure("epoll_ctl (wake)");
    if (archive_size == 0) parser_.set_sent_digest(sha256(nullptr, 0));
    if (request_pipe_.is_open()) {
        if (encoded_.segments.empty()) {
            request_pipe_.reset();
        } else {
            if (!set_nonblocking(request_pipe_.get()) || !watch(epoll_.get(), request_pipe_.get(), EPOLLOUT, kTagRequest))
                return system_failure("request socket");
            for (const Segment& s : encoded_.segments)
                if (s.fd >= 0 && !start_feeder(s)) return system_failure("archive file reader");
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
    // Ends the run without asking for more memory: the worker killed (and left to the reaping thread),
    // what the reply had filled released, the outcome the failure itself.
    host_status_ = AW_ERR_MEMORY;
    host_errno_ = ENOMEM;
    if (process_) process_->kill();
    let_process_go(0);
    parser_.abandon();
    outcome_.reset();
    quiet();
    ended_ = true;
}

void Job::cancel() noexcept {
    cancel_requested_.store(true, std::memory_order_release);
    WorkerProcess::kill_through(cancel_control_.get());
    // The owner's loop wakes up now, whether or not the worker can die yet.
    const int saved = errno;
    const std::uint64_t one = 1;
    if (wake_.is_open()) (void)!::write(wake_.get(), &one, sizeof one);
    errno = saved;
}

void Job::step_once() {
    if (closing_) return step_closing();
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
    for (int i = 0; i < n && !over(); ++i) {
        switch (events[i].data.u32) {
            case kTagReply: read_reply(); break;
            case kTagRequest:
            case kTagFeed: write_request(); break;
            case kTagWake: {
                std::uint64_t count = 0;  // read only to clear the readiness; cancel_requested_ says the rest
                if (::read(wake_.get(), &count, sizeof count) < 0) count = 0;
                break;
            }
            case kTagProcess: exited = true; break;
            case kTagTimer: {
                std::uint64_t expirations = 0;  // read only to clear the timer's readiness
                if (::read(timer_.get(), &expirations, sizeof expirations) < 0) expirations = 0;
                break;
            }
            default: break;
        }
    }
    if (over()) return;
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

// The next piece of the archive file, from the feeder's pipe. False when none is there yet (the step
// then waits for the feeder, not for the request socket) or when the run ended.
bool Job::fill_chunk(const Segment& s) {
    const std::size_t want = std::min(kChunkBytes, s.size - offset_);
    chunk_.resize(want);
    const ssize_t k = ::read(feed_.get(), chunk_.data(), want);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
        chunk_.clear();
        chunk_at_ = 0;
        wait_for_feeder(true);
        return false;
    }
    if (k < 0) {
        fail_host(AW_ERR_SYSTEM, "read (archive file reader)");
        return false;
    }
    if (k == 0) {
        if (const int error = feed_state_ ? feed_state_->error.load() : 0; error != 0) {
            errno = error;
            fail_host(AW_ERR_SYSTEM, "pread (archive file)");
        } else {
            stop(ending_of(Ending::Stopped, "the archive file became shorter while it was sent"));
        }
        return false;
    }
    chunk_.resize(static_cast<std::size_t>(k));
    archive_hash_.update(chunk_.data(), chunk_.size());
    chunk_at_ = 0;
    wait_for_feeder(false);
    return true;
}

void Job::write_request() {
    if (!request_pipe_.is_open()) return;
    const std::vector<Segment>& segments = encoded_.segments;
    const Segment& current = segments[segment_];
    ssize_t k;
    if (current.fd < 0) {
        iovec iov[kMaxIovecs];
        int n = 0;
        std::size_t off = offset_;
        for (std::size_t s = segment_; s < segments.size() && segments[s].fd < 0 && static_cast<std::size_t>(n) < kMaxIovecs; ++s, off = 0)
            iov[n++] = iovec{const_cast<std::uint8_t*>(segments[s].data) + off, segments[s].size - off};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(n);
        k = ::sendmsg(request_pipe_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        k = ::send(request_pipe_.get(), chunk_.data() + chunk_at_, chunk_.size() - chunk_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        close_request();  // the worker stopped reading: nothing more can be sent
        return;
    }
    if (segment_ == segments.size()) close_request();  // all sent: the worker sees the end of its input
}

void Job::close_request() {
    if (!request_pipe_.is_open()) return;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, request_pipe_.get(), nullptr);
    (void)::shutdown(request_pipe_.get(), SHUT_WR);  // the end of the input, for every copy of this end
    request_pipe_.reset();
    if (feed_.is_open()) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, feed_.get(), nullptr);
        feed_.reset();  // the feeder's next write fails: it ends (once its file answers)
    }
    Bytes().swap(chunk_);
    chunk_at_ = 0;
}

void Job::close_reply() {
    if (!reply_pipe_.is_open()) return;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, reply_pipe_.get(), nullptr);
    reply_pipe_.reset();
}

void Job::after_exit() {
    // The worker has ended and what it started in its group with it; what it wrote is all in the pipe.
    close_request();
    while (read_reply() == ReadResult::Progress) {
    }
    if (over()) return;
    // The status is there (the status pipe was readable); the keeper may still be ending what the worker
    // left outside its group.
    WorkerStatus status;
    if (process_) {
        (void)process_->collect(0);
        status = process_->status();
    }
    Ending e;
    if (!status.known) {
        e.kind = Ending::Lost;
    } else if (status.signaled) {
        e.kind = Ending::Signaled;
        e.signal = status.value;
    } else {
        e.code = status.value;
    }
    end_when_reaped(e);
}

void Job::stop(Ending ending) {
    if (process_) process_->kill();
    end_when_reaped(std::move(ending));
}

void Job::fail_host(aw_status status, const char* call) {
    set_system_detail(call);
    host_status_ = status;
    host_errno_ = errno;
    host_detail_ = detail();
    stop(ending_of(Ending::Stopped, host_detail_));
}

void Job::end_when_reaped(Ending ending) {
    // The outcome is settled now, and what the run held is released; the job ends once the keeper has
    // ended (the worker reaped), or at the grace timer, whichever comes first. No step waits for either.
    RunOutcome o;
    o.command = request_.command;
    o.ending = ending;
    o.parsed = parser_.finish(ending);
    outcome_ = std::move(o);
    close_request();
    close_reply();
    timer_.reset();
    if (wake_.is_open()) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, wake_.get(), nullptr);
    Bytes().swap(staging_);
    encoded_ = Encoded();
    if (!process_ || process_->collect(0)) return end();
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process_->status_fd(), nullptr);
    itimerspec in{};
    in.it_value.tv_nsec = kStopGraceMs * kNanosecondsPerMillisecond;
    if (!grace_.is_open() || ::timerfd_settime(grace_.get(), 0, &in, nullptr) != 0 ||
        !watch(epoll_.get(), grace_.get(), EPOLLIN, kTagGrace) || !watch(epoll_.get(), process_->exit_fd(), EPOLLIN, kTagKeeper)) {
        let_process_go(0);  // nothing to wait with: the reaping thread takes them now
        return end();
    }
    closing_ = true;
}

void Job::step_closing() {
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, 0);
    bool give_up = n < 0 && errno != EINTR;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u32 != kTagGrace) continue;
        std::uint64_t expirations = 0;  // read only to clear the timer's readiness
        if (::read(grace_.get(), &expirations, sizeof expirations) < 0) expirations = 0;
        give_up = true;
    }
    if (process_ && !process_->collect(0)) {
        if (!give_up) return;
        let_process_go(0);  // a worker that cannot die yet: the reaping thread waits for it
    }
    end();
}

void Job::quiet() noexcept {
    close_request();
    close_reply();
    timer_.reset();
    grace_.reset();
    if (wake_.is_open()) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, wake_.get(), nullptr);
    if (process_) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process_->status_fd(), nullptr);
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process_->exit_fd(), nullptr);
    }
}

void Job::end() noexcept {
    // Nothing is left in the epoll instance: the job's descriptor is not readable after the end.
    quiet();
    closing_ = false;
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
