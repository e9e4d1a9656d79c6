#include "host/job.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "host/detail.hpp"

namespace aw::host {

namespace {

// How long a run that ends waits for its killed worker to die (and, on Linux, the keeper to end) before
// it ends all the same and leaves them to the library's reaping thread: a worker stuck in the kernel, on
// a file system that does not answer, cannot die yet. The wait is in the run's wait object, never in a
// step.
constexpr int kStopGraceMs = 20;
// At most this many request segments go to one send (a request has fewer than 80).
constexpr std::size_t kMaxSendPieces = 64;
// The archive file is read and sent in pieces of this size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// A reply field at least this large is read straight into its place; smaller fields (heads, names,
// small entries) go through a staging buffer of this size, so that many small entries cost few reads.
constexpr std::size_t kStagingBytes = 64 * 1024;
// One read takes at most this much, so that a step stays short while a large reply arrives.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* command_name(aw_command command) {
    switch (command) {
        case AW_CMD_INDEX: return "index";
        case AW_CMD_BATCH: return "batch";
        case AW_CMD_RESOURCE: return "resource";
        case AW_CMD_REWRITE: return "rewrite";
        case AW_CMD_EXPORT: return "export";
        case AW_CMD_CAPTURE: return "capture";
    }
    return "";
}

Ending ending_of(Ending::Kind kind, std::string message) {
    Ending e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

Ending timed_out(std::uint32_t timeout_ms) {
    Ending e;
    e.kind = Ending::TimedOut;
    e.timeout_ms = timeout_ms;
    return e;
}

}  // namespace

Job::Job(const Request& request, std::uint32_t timeout_ms)
    : request_(request),
      parser_(request.command, request.work_limit, request.entry_callback),
      timeout_ms_(timeout_ms) {}

// The run kills a worker still running and leaves it to the reaping thread; the job never waits for it.
Job::~Job() = default;

aw_status Job::start(const Request& request, const JobOptions& options, std::unique_ptr<Job>& out) {
    std::uint64_t archive_size = 0;
    if (const aw_status ready = check_ready(request, archive_size); ready != AW_OK) return ready;
    std::unique_ptr<Job> job(new Job(request, options.timeout_ms));
    job->encoded_ = encode(request, archive_size);
    if (const aw_status st = job->launch(options, archive_size); st != AW_OK) return st;
    out = std::move(job);
    return AW_OK;
}

aw_status Job::launch(const JobOptions& options, std::uint64_t archive_size) {
    deadline_ns_ = now_ns() + std::int64_t{timeout_ms_} * kNanosecondsPerMillisecond;
    RunPlan plan;
    plan.worker_path = options.worker_path;
    plan.command = command_name(request_.command);
    plan.inherit_stderr = options.inherit_stderr;
    plan.deadline_ns = timeout_ms_ != 0 ? deadline_ns_ : 0;
    if (request_.command == AW_CMD_CAPTURE) {
        plan.capture = request_.capture_file;
        plan.request = false;
    } else {
        plan.request = !encoded_.segments.empty();
        for (const Segment& s : encoded_.segments) {
            if (!s.from_file()) continue;
            plan.archive_file = s.file;
            plan.archive_size = s.size;
        }
    }
    if (const aw_status st = Run::start(plan, run_); st != AW_OK) return st;
    request_open_ = plan.request;
    reply_open_ = true;
    if (archive_size == 0) parser_.set_sent_digest(sha256(nullptr, 0));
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
        if (!run_->wait_until_ready()) {
            try {
                fail_host(AW_ERR_SYSTEM, "waiting for the run");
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
    run_->kill();
    run_->let_go();
    parser_.abandon();
    outcome_.reset();
    quiet();
    ended_ = true;
}

void Job::cancel() noexcept {
    cancel_requested_.store(true, std::memory_order_release);
    // The worker is killed, and the owner's loop wakes up now, whether or not the worker can die yet.
    run_->kill();
    run_->wake();
}

void Job::step_once() {
    if (closing_) return step_closing();
    if (cancel_requested_.load(std::memory_order_acquire)) return stop(ending_of(Ending::Cancelled, "cancelled by the host"));
    if (deadline_passed()) return stop(timed_out(timeout_ms_));
    const unsigned ready = run_->poll();
    if (ready & Run::kPollFailed) return fail_host(AW_ERR_SYSTEM, "waiting for the run");
    if (ready & Run::kCanReceive) read_reply();
    if (!over() && (ready & (Run::kCanSend | Run::kArchiveReady))) write_request();
    if (over()) return;
    if (cancel_requested_.load(std::memory_order_acquire)) return stop(ending_of(Ending::Cancelled, "cancelled by the host"));
    if (ready & Run::kExited) return after_exit();
    if (deadline_passed()) stop(timed_out(timeout_ms_));
}

Job::ReadResult Job::read_reply() {
    if (!reply_open_) return ReadResult::Closed;
    const std::span<std::uint8_t> room = parser_.room();
    Moved got;
    if (room.size() >= kStagingBytes) {
        got = run_->receive(room.data(), std::min(room.size(), kMaxReadBytes));
        if (got.kind == Moved::Bytes) parser_.advance(got.bytes);
    } else {
        if (staging_.empty()) staging_.resize(kStagingBytes);
        got = run_->receive(staging_.data(), staging_.size());
        if (got.kind == Moved::Bytes) parser_.feed(staging_.data(), got.bytes);
    }
    switch (got.kind) {
        case Moved::Closed: close_reply(); return ReadResult::Closed;
        case Moved::WouldBlock: return ReadResult::WouldBlock;
        case Moved::Failed: fail_host(AW_ERR_SYSTEM, "read (reply)"); return ReadResult::Ended;
        case Moved::Bytes: break;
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

void Job::wait_for_archive(bool waiting) {
    if (waiting == waiting_for_archive_ || !request_open_) return;
    waiting_for_archive_ = waiting;
    run_->want_archive(waiting);
}

// The next piece of the archive file, from the run's reader. False when none is there yet (the step then
// waits for the reader, not for the request channel) or when the run ended.
bool Job::fill_chunk(const Segment& s) {
    const std::size_t want = std::min(kChunkBytes, s.size - offset_);
    chunk_.resize(want);
    const Moved got = run_->read_archive(chunk_.data(), want);
    if (got.kind == Moved::WouldBlock) {
        chunk_.clear();
        chunk_at_ = 0;
        wait_for_archive(true);
        return false;
    }
    if (got.kind == Moved::Failed) {
        fail_host(AW_ERR_SYSTEM, "read (archive file reader)");
        return false;
    }
    if (got.kind == Moved::Closed) {
        if (const int error = run_->archive_fault(); error != 0) {
            set_system_error(error);
            fail_host(AW_ERR_SYSTEM, "reading the archive file");
        } else {
            stop(ending_of(Ending::Stopped, "the archive file became shorter while it was sent"));
        }
        return false;
    }
    chunk_.resize(got.bytes);
    archive_hash_.update(chunk_.data(), chunk_.size());
    chunk_at_ = 0;
    wait_for_archive(false);
    return true;
}

void Job::write_request() {
    if (!request_open_) return;
    const std::vector<Segment>& segments = encoded_.segments;
    const Segment& current = segments[segment_];
    Moved sent;
    if (!current.from_file()) {
        SendPiece pieces[kMaxSendPieces];
        std::size_t n = 0;
        std::size_t off = offset_;
        for (std::size_t s = segment_; s < segments.size() && !segments[s].from_file() && n < kMaxSendPieces; ++s, off = 0)
            pieces[n++] = SendPiece{segments[s].data + off, segments[s].size - off};
        sent = run_->send(pieces, n);
        for (std::size_t left = sent.kind == Moved::Bytes ? sent.bytes : 0; left > 0;) {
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
        const SendPiece piece{chunk_.data() + chunk_at_, chunk_.size() - chunk_at_};
        sent = run_->send(&piece, 1);
        if (sent.kind == Moved::Bytes) {
            chunk_at_ += sent.bytes;
            offset_ += sent.bytes;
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
    if (sent.kind == Moved::WouldBlock) return;
    if (sent.kind != Moved::Bytes) {
        close_request();  // the worker stopped reading: nothing more can be sent
        return;
    }
    if (segment_ == segments.size()) close_request();  // all sent: the worker sees the end of its input
}

void Job::close_request() {
    if (!request_open_) return;
    run_->end_request();
    request_open_ = false;
    Bytes().swap(chunk_);
    chunk_at_ = 0;
}

void Job::close_reply() {
    if (!reply_open_) return;
    run_->end_reply();
    reply_open_ = false;
}

void Job::after_exit() {
    // The worker has ended and what it started with it; what it wrote is all in the channel.
    close_request();
    while (read_reply() == ReadResult::Progress) {
    }
    if (over()) return;
    const WorkerStatus status = run_->take_status();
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
    run_->kill();
    end_when_reaped(std::move(ending));
}

void Job::fail_host(aw_status status, const char* call) {
    set_system_detail(call);
    host_status_ = status;
    host_errno_ = system_error();
    host_detail_ = detail();
    stop(ending_of(Ending::Stopped, host_detail_));
}

void Job::end_when_reaped(Ending ending) {
    // The outcome is settled now, and what the run held is released; the job ends once everything of
    // the run has ended (the worker reaped), or at the grace's end, whichever comes first. No step waits
    // for either.
    RunOutcome o;
    o.command = request_.command;
    o.ending = ending;
    o.parsed = parser_.finish(ending);
    outcome_ = std::move(o);
    close_request();
    close_reply();
    Bytes().swap(staging_);
    encoded_ = Encoded();
    if (run_->finished()) return end();
    if (!run_->begin_closing(kStopGraceMs)) {
        run_->let_go();  // nothing to wait with: the reaping thread takes them now
        return end();
    }
    closing_ = true;
}

void Job::step_closing() {
    const unsigned ready = run_->poll();
    const bool give_up = (ready & (Run::kGraceOver | Run::kPollFailed)) != 0;
    if (!run_->finished()) {
        if (!give_up) return;
        run_->let_go();  // a worker that cannot die yet: the reaping thread waits for it
    }
    end();
}

void Job::quiet() noexcept {
    close_request();
    close_reply();
    run_->quiet();
}

void Job::end() noexcept {
    // Nothing is watched any more: the job's wait object is not ready after the end.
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
        set_system_error(host_errno_);
        return host_status_;
    }
    if (!outcome_) return refuse(AW_ERR_ARGUMENT, "the result was taken already");
    out = std::move(*outcome_);
    outcome_.reset();
    return AW_OK;
}

}  // namespace aw::host
