// One run of the worker, driven by its owner through one object to wait on.
//
// The job decides what a run does; the system's side of it (the worker's process, the channels to it,
// the archive file read beside it, the object to wait on) is a Run (run.hpp). A host adds the run's wait
// object to its own loop (a descriptor on Linux, an event on Windows) and calls step() whenever it is
// ready; step() never waits, does a bounded amount of work (one read of at most 1 MiB and one write; at
// the worker's end what is left of the reply in the system's buffer, at most 1 MiB), and ends the job when
// the run is over. Many jobs can share one thread this way; wait() is the same loop for one job in a
// thread of its own.
//
// The run's outcome is settled when the worker has exited (by then everything it started was killed; the
// rest of its reply is read), when the reply breaks the protocol, when the time-out passes, when the host
// cancels it or when the host's side fails (a system call, memory). What is still running is killed, and
// what the reply had filled is released unless the outcome is AW_DONE (large amounts by a thread of their
// own, see ReplyParser::release). The job then closes: it ends at the step after everything of the run
// has ended (the worker reaped), or kStopGraceMs after the outcome when the worker cannot die yet (stuck
// in the kernel), leaving it to the library's reaping thread (Run::let_go). No step waits for either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/aw_host.h"
#include "host/reply.hpp"
#include "host/request.hpp"
#include "host/run.hpp"
#include "host/sha256.hpp"

namespace aw::host {

// What a finished run hands to its result.
struct RunOutcome {
    aw_command command = AW_CMD_INDEX;
    Ending ending;
    Parsed parsed;
};

struct JobOptions {
    const char* worker_path = nullptr;
    std::uint32_t timeout_ms = 0;  // 0: none
    bool inherit_stderr = false;
};

class Job {
public:
    // Checks the request (check_ready), starts the worker and returns the running job. The request is
    // borrowed: it must outlive the job and stay unchanged while the job runs. AW_ERR_LIMIT /
    // AW_ERR_INCOMPLETE for a request that is not ready, AW_ERR_SPAWN when the worker could not be
    // started, AW_ERR_SYSTEM / AW_ERR_MEMORY (with errno and the detail text) otherwise.
    static aw_status start(const Request& request, const JobOptions& options, std::unique_ptr<Job>& out);

    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    NativeWait wait_object() const { return run_->wait_object(); }
    bool ended() const { return ended_; }
    // Bytes of the reply received so far.
    std::uint64_t reply_bytes() const { return parser_.received(); }

    // Does what is ready, without waiting (see above). Memory that cannot be had ends the job at once
    // (take() then gives AW_ERR_MEMORY).
    void step() noexcept;
    // Steps until the job ends.
    void wait() noexcept;
    // Ends the run as cancelled: the worker is killed at once, the job ends at its next step.
    // Safe from any thread while the job exists (Linux: also async-signal-safe).
    void cancel() noexcept;

    // Once ended: AW_OK and the outcome, or the host-side failure that ended it (AW_ERR_SYSTEM with
    // errno, AW_ERR_MEMORY). The outcome can be taken once.
    aw_status take(RunOutcome& out);

private:
    explicit Job(const Request& request, std::uint32_t timeout_ms);
    aw_status launch(const JobOptions& options, std::uint64_t archive_size);

    enum class ReadResult { Progress, WouldBlock, Closed, Ended };

    void step_once();
    ReadResult read_reply();
    void write_request();
    bool fill_chunk(const Segment& s);
    void wait_for_archive(bool waiting);
    void close_request();
    void close_reply();
    void after_exit();
    void stop(Ending ending);
    void fail_host(aw_status status, const char* call);
    void end_out_of_memory() noexcept;
    void end_when_reaped(Ending ending);
    void step_closing();
    void quiet() noexcept;
    void end() noexcept;
    bool over() const { return ended_ || closing_; }
    bool deadline_passed() const;

    const Request& request_;
    Encoded encoded_;
    ReplyParser parser_;
    std::unique_ptr<Run> run_;
    bool request_open_ = false, reply_open_ = false;
    bool waiting_for_archive_ = false;

    // Sending: the next segment, the offset in it; for the archive file, the piece read from it.
    std::size_t segment_ = 0, offset_ = 0;
    Bytes chunk_;
    std::size_t chunk_at_ = 0;
    Sha256 archive_hash_;
    bool archive_sent_ = false;

    Bytes staging_;  // small reads, fed to the parser
    std::uint32_t timeout_ms_;
    std::int64_t deadline_ns_ = 0;

    std::atomic<bool> cancel_requested_{false};
    // Closing: the outcome is settled, the worker killed or ended, and the job waits (in its wait object,
    // never in a step) for the run's end. Ended: over, the outcome can be taken.
    bool closing_ = false;
    bool ended_ = false;
    aw_status host_status_ = AW_OK;
    int host_errno_ = 0;
    std::string host_detail_;
    std::optional<RunOutcome> outcome_;
};

}  // namespace aw::host
