// One run on Linux (host/run.hpp): the worker started by a keeper (process.hpp), the request through a
// socket that is shut down for writing at its end, the reply through a pipe, an archive file read by a
// thread of the run's into a pipe, and an epoll instance that holds all of them with an eventfd for
// wake() and timers for the deadline and the closing grace.
#include "host/run.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string>

#include "host/detail.hpp"
#include "host/fd.hpp"
#include "host/process.hpp"
#include "host/secure_bytes.hpp"

namespace aw::host {

namespace {

// What each registered descriptor is, as the epoll events carry it.
enum Tag : std::uint32_t { kTagRequest = 1, kTagReply, kTagProcess, kTagTimer, kTagWake, kTagFeed, kTagKeeper, kTagGrace };

// Events taken from the epoll instance in one poll: one per descriptor registered at a time.
constexpr int kMaxEvents = 8;
// At most this many pieces go to one sendmsg (far below IOV_MAX; a request has fewer than 80).
constexpr std::size_t kMaxIovecs = 64;
// The archive file is read in pieces of this size.
constexpr std::size_t kFeedChunkBytes = 256 * 1024;
// The request socket's send buffer and the archive reader's pipe are widened to this size where the
// system allows it.
constexpr int kRequestPipeBytes = 1024 * 1024;
// The first descriptor the worker does not inherit; its sources are moved above it.
constexpr int kFirstFreeFd = STDERR_FILENO + 1;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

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

void unwatch(int epoll, int fd) {
    if (epoll >= 0 && fd >= 0) (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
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

// What the archive reader found wrong: an error number of its read, or 0 (a file that ended early).
struct FeedState {
    std::atomic<int> error{0};
};

// The archive reader's thread: reads `size` bytes of `file` from offset 0 and writes them to `out`,
// blocking on both (it is the only one that waits on the file). It ends when all is written, when the
// file fails or ends early (then `state` says which), or when the run has closed the pipe's other end.
void feed_archive(Fd& file, std::uint64_t size, Fd& out, FeedState& state) {
    Bytes piece(kFeedChunkBytes);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        const long k = read_file_at(file.get(), piece.data(), want, at);
        if (k < 0) state.error.store(errno == 0 ? EIO : errno);
        if (k <= 0) return;
        at += static_cast<std::uint64_t>(k);
        for (std::size_t done = 0; done < static_cast<std::size_t>(k);) {
            const ssize_t w = ::write(out.get(), piece.data() + done, static_cast<std::size_t>(k) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // the run has ended (EPIPE: SIGPIPE is blocked in this thread)
            done += static_cast<std::size_t>(w);
        }
    }
}

class LinuxRun final : public Run {
public:
    aw_status launch(const RunPlan& plan);
    ~LinuxRun() override;

    NativeWait wait_object() const override { return epoll_.get(); }
    bool wait_until_ready() override;
    unsigned poll() override;
    void want_archive(bool archive) override;
    Moved send(const SendPiece* pieces, std::size_t count) override;
    void end_request() noexcept override;
    Moved receive(std::uint8_t* into, std::size_t size) override;
    void end_reply() noexcept override;
    Moved read_archive(std::uint8_t* into, std::size_t size) override;
    int archive_fault() const override { return feed_state_ ? feed_state_->error.load() : 0; }
    void kill() noexcept override { WorkerProcess::kill_through(cancel_control_.get()); }
    void wake() noexcept override;
    WorkerStatus take_status() override;
    bool begin_closing(int grace_ms) override;
    bool finished() override { return !process_ || process_->collect(0); }
    void quiet() noexcept override;
    void let_go() noexcept override;

private:
    bool start_feeder(NativeFile file, std::uint64_t size);

    std::unique_ptr<WorkerProcess> process_;  // handed to WorkerProcess::abandon by let_go()
    Fd cancel_control_;  // a duplicate of the keeper's control socket: kill() works while the run lives
    Fd wake_;            // an eventfd wake() writes to, so that the owner's loop wakes up at once
    Fd epoll_, timer_, request_, reply_;
    Fd grace_;  // while closing: the most the job waits for the keeper's end
    // The archive file's bytes, read by a thread of their own (a file system that stops answering then
    // stalls that thread, never a step): the read end of its pipe, and what it found wrong.
    Fd feed_;
    std::shared_ptr<FeedState> feed_state_;
    bool wants_archive_ = false;
};

aw_status system_failure(const char* call) {
    set_system_detail(call);
    return AW_ERR_SYSTEM;
}

aw_status LinuxRun::launch(const RunPlan& plan) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.is_open()) return system_failure("epoll_create1");
    // Made now, armed when the run closes: a host short of descriptors fails here, not at the end.
    grace_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!grace_.is_open()) return system_failure("timerfd_create");
    if (plan.deadline_ns != 0) {
        // steady_clock is CLOCK_MONOTONIC here, as the timer's clock.
        const std::int64_t deadline_ns = plan.deadline_ns;
        timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer_.is_open()) return system_failure("timerfd_create");
        itimerspec at{};
        at.it_value.tv_sec = deadline_ns / kNanosecondsPerSecond;
        at.it_value.tv_nsec = deadline_ns % kNanosecondsPerSecond;
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) return system_failure("timerfd_settime");
        if (!watch(epoll_.get(), timer_.get(), EPOLLIN, kTagTimer)) return system_failure("epoll_ctl");
    }

    // The worker's three descriptors.
    Fd stdin_source, reply_write, stderr_target;
    if (is_file(plan.capture)) {
        std::string_view fault;
        stdin_source.reset(reopen_read_only(plan.capture, fault));
        if (!stdin_source.is_open()) {
            if (!fault.empty()) return refuse(AW_ERR_LIMIT, "capture descriptor: " + std::string(fault));
            return system_failure("capture descriptor: reopening it read-only");
        }
    } else if (!make_request_channel(stdin_source, request_)) {
        return system_failure("socketpair (request)");
    }
    if (!make_pipe(reply_, reply_write)) return system_failure("pipe2 (reply)");
    if (!plan.inherit_stderr || ::fcntl(STDERR_FILENO, F_GETFD) < 0) {
        stderr_target.reset(above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY)));
        if (!stderr_target.is_open()) return system_failure("open /dev/null");
    }

    WorkerPlan wp;
    wp.path = plan.worker_path;
    wp.command = plan.command;
    wp.stdin_fd = stdin_source.get();
    wp.stdout_fd = reply_write.get();
    wp.stderr_fd = stderr_target.get();
    process_ = std::make_unique<WorkerProcess>();
    if (const StartError failed = process_->start(wp); failed.error != 0) {
        process_.reset();
        errno = failed.error;
        if (!failed.spawn) return system_failure("starting the worker (the host's side)");
        set_system_detail(std::string("cannot start ") + plan.worker_path);
        return AW_ERR_SPAWN;
    }
    stdin_source.reset();
    reply_write.reset();
    stderr_target.reset();

    if (!set_nonblocking(reply_.get()) || !watch(epoll_.get(), reply_.get(), EPOLLIN, kTagReply))
        return system_failure("reply pipe");
    if (!watch(epoll_.get(), process_->status_fd(), EPOLLIN, kTagProcess)) return system_failure("epoll_ctl (process)");
    cancel_control_.reset(::fcntl(process_->control_fd(), F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!cancel_control_.is_open()) return system_failure("fcntl (control)");
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.is_open()) return system_failure("eventfd");
    if (!watch(epoll_.get(), wake_.get(), EPOLLIN, kTagWake)) return system_failure("epoll_ctl (wake)");
    if (request_.is_open()) {
        if (!plan.request) {
            request_.reset();
        } else {
            if (!set_nonblocking(request_.get()) || !watch(epoll_.get(), request_.get(), EPOLLOUT, kTagRequest))
                return system_failure("request socket");
            if (is_file(plan.archive_file) && !start_feeder(plan.archive_file, plan.archive_size))
                return system_failure("archive file reader");
        }
    }
    return AW_OK;
}

LinuxRun::~LinuxRun() {
    // A worker still running is killed; the run never waits for it here.
    if (process_) {
        process_->kill();
        let_go();
    }
}

bool LinuxRun::start_feeder(NativeFile source, std::uint64_t size) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    feed_.reset(p[0]);
    auto out = std::make_shared<Fd>(p[1]);
    auto file = std::make_shared<Fd>(::fcntl(source, F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!file->is_open()) return false;
    (void)::fcntl(out->get(), F_SETPIPE_SZ, kRequestPipeBytes);
    if (!set_nonblocking(feed_.get()) || !watch(epoll_.get(), feed_.get(), 0, kTagFeed)) return false;
    feed_state_ = std::make_shared<FeedState>();
    return start_quiet_thread([file, size, out, state = feed_state_] { feed_archive(*file, size, *out, *state); });
}

bool LinuxRun::wait_until_ready() {
    pollfd p{epoll_.get(), POLLIN, 0};
    return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

unsigned LinuxRun::poll() {
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, 0);
    if (n < 0) return errno == EINTR ? 0u : static_cast<unsigned>(kPollFailed);
    unsigned ready = 0;
    for (int i = 0; i < n; ++i) {
        switch (events[i].data.u32) {
            case kTagReply: ready |= kCanReceive; break;
            case kTagRequest: ready |= kCanSend; break;
            case kTagFeed: ready |= kArchiveReady; break;
            case kTagProcess: ready |= kExited; break;
            case kTagKeeper: ready |= kGone; break;
            case kTagWake: {
                std::uint64_t count = 0;  // read only to clear the readiness; the job knows why it woke
                if (::read(wake_.get(), &count, sizeof count) < 0) count = 0;
                break;
            }
            case kTagTimer: {
                std::uint64_t expirations = 0;  // read only to clear the timer's readiness
                if (::read(timer_.get(), &expirations, sizeof expirations) < 0) expirations = 0;
                break;
            }
            case kTagGrace: {
                std::uint64_t expirations = 0;
                if (::read(grace_.get(), &expirations, sizeof expirations) < 0) expirations = 0;
                ready |= kGraceOver;
                break;
            }
            default: break;
        }
    }
    return ready;
}

void LinuxRun::want_archive(bool archive) {
    if (archive == wants_archive_ || !request_.is_open()) return;
    wants_archive_ = archive;
    epoll_event ev{};
    ev.events = archive ? 0u : static_cast<std::uint32_t>(EPOLLOUT);
    ev.data.u32 = kTagRequest;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, request_.get(), &ev);
    ev.events = archive ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.u32 = kTagFeed;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, feed_.get(), &ev);
}

Moved LinuxRun::send(const SendPiece* pieces, std::size_t count) {
    if (!request_.is_open()) return Moved{Moved::Closed, 0};
    iovec iov[kMaxIovecs];
    const std::size_t n = std::min(count, kMaxIovecs);
    for (std::size_t i = 0; i < n; ++i) iov[i] = iovec{const_cast<std::uint8_t*>(pieces[i].data), pieces[i].size};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t k = ::sendmsg(request_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return Moved{Moved::Bytes, static_cast<std::size_t>(k)};
    if (errno == EAGAIN || errno == EINTR) return Moved{Moved::WouldBlock, 0};
    return Moved{Moved::Closed, 0};  // the worker stopped reading
}

void LinuxRun::end_request() noexcept {
    if (!request_.is_open()) return;
    unwatch(epoll_.get(), request_.get());
    (void)::shutdown(request_.get(), SHUT_WR);  // the end of the input, for every copy of this end
    request_.reset();
    if (feed_.is_open()) {
        unwatch(epoll_.get(), feed_.get());
        feed_.reset();  // the reader's next write fails: it ends (once its file answers)
    }
}

Moved LinuxRun::receive(std::uint8_t* into, std::size_t size) {
    if (!reply_.is_open()) return Moved{Moved::Closed, 0};
    const ssize_t k = ::read(reply_.get(), into, size);
    if (k > 0) return Moved{Moved::Bytes, static_cast<std::size_t>(k)};
    if (k == 0) return Moved{Moved::Closed, 0};
    if (errno == EAGAIN || errno == EINTR) return Moved{Moved::WouldBlock, 0};
    return Moved{Moved::Failed, 0};
}

void LinuxRun::end_reply() noexcept {
    if (!reply_.is_open()) return;
    unwatch(epoll_.get(), reply_.get());
    reply_.reset();
}

Moved LinuxRun::read_archive(std::uint8_t* into, std::size_t size) {
    if (!feed_.is_open()) return Moved{Moved::Closed, 0};
    const ssize_t k = ::read(feed_.get(), into, size);
    if (k > 0) return Moved{Moved::Bytes, static_cast<std::size_t>(k)};
    if (k == 0) return Moved{Moved::Closed, 0};
    if (errno == EAGAIN || errno == EINTR) return Moved{Moved::WouldBlock, 0};
    return Moved{Moved::Failed, 0};
}

void LinuxRun::wake() noexcept {
    const int saved = errno;
    const std::uint64_t one = 1;
    if (wake_.is_open()) (void)!::write(wake_.get(), &one, sizeof one);
    errno = saved;
}

WorkerStatus LinuxRun::take_status() {
    // The status is there (the status pipe was readable); the keeper may still be ending what the worker
    // left outside its group.
    if (!process_) return WorkerStatus{};
    (void)process_->collect(0);
    return process_->status();
}

bool LinuxRun::begin_closing(int grace_ms) {
    timer_.reset();
    unwatch(epoll_.get(), wake_.get());
    if (!process_) return false;
    unwatch(epoll_.get(), process_->status_fd());
    itimerspec in{};
    in.it_value.tv_nsec = grace_ms * kNanosecondsPerMillisecond;
    return grace_.is_open() && ::timerfd_settime(grace_.get(), 0, &in, nullptr) == 0 &&
           watch(epoll_.get(), grace_.get(), EPOLLIN, kTagGrace) &&
           watch(epoll_.get(), process_->exit_fd(), EPOLLIN, kTagKeeper);
}

void LinuxRun::quiet() noexcept {
    end_request();
    end_reply();
    timer_.reset();
    grace_.reset();
    unwatch(epoll_.get(), wake_.get());
    if (process_) {
        unwatch(epoll_.get(), process_->status_fd());
        unwatch(epoll_.get(), process_->exit_fd());
    }
}

void LinuxRun::let_go() noexcept {
    if (!process_) return;
    // Out of the epoll set first: a descriptor that the reaping thread keeps would otherwise turn the
    // job's descriptor readable after the end.
    unwatch(epoll_.get(), process_->status_fd());
    unwatch(epoll_.get(), process_->exit_fd());
    if (!process_->collect(0)) WorkerProcess::abandon(std::move(process_));
    process_.reset();
}

}  // namespace

int wait_descriptor(NativeWait w) { return w; }

aw_status Run::start(const RunPlan& plan, std::unique_ptr<Run>& out) {
    auto run = std::make_unique<LinuxRun>();
    if (const aw_status st = run->launch(plan); st != AW_OK) return st;  // `run` kills a started worker
    out = std::move(run);
    return AW_OK;
}

}  // namespace aw::host
