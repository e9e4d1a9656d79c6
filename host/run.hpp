// The system's side of one run of the worker: its process, the channels to it, the archive file read
// beside the run, and one object the host waits on for all of them. One implementation per system:
// run_linux.cpp (a keeper process, a socket and a pipe, a thread reading the archive file, epoll,
// timerfd) and run_windows.cpp (a job object, overlapped named pipes, a thread reading the archive
// file, thread-pool waits on one event). Everything above it, the job (job.cpp), is the same everywhere:
// what to send and when, how the reply is read, when the run is over and with which outcome.
//
// The job drives a run from one thread at a time: poll() says what is ready, and the job sends, receives,
// reads the archive, ends the channels and asks for the worker's end. kill() and wake() alone may come
// from another thread (Linux: also from a signal handler). No call waits, but for wait_until_ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/aw_host.h"
#include "host/system.hpp"

namespace aw::host {

// What the job waits on: a descriptor on Linux (an epoll instance), an event HANDLE on Windows.
#if defined(_WIN32)
using NativeWait = void*;
#else
using NativeWait = int;
#endif

// The descriptor aw_job_fd gives for a wait object: Linux the object itself; Windows -1 (it is an event).
int wait_descriptor(NativeWait w);

// What a run is started with.
struct RunPlan {
    const char* worker_path = nullptr;  // as given: no search path
    const char* command = nullptr;      // the worker's one argument
    bool inherit_stderr = false;        // the worker's standard error is the host's (else discarded)
    // The deadline, in nanoseconds of std::chrono::steady_clock (whose epoch is the system's monotonic
    // clock's); 0: none. The wait object is ready from then on.
    std::int64_t deadline_ns = 0;
    // The worker's standard input: the capture file (opened anew, read-only), or else the request
    // channel, which a run without a request (`request` false) closes at once.
    NativeFile capture = no_file();
    bool request = true;
    // The archive file the request carries (read by a thread of the run's while it is sent), and how many
    // of its bytes to send.
    NativeFile archive_file = no_file();
    std::uint64_t archive_size = 0;
};

// The worker's end as the system reported it.
struct WorkerStatus {
    bool known = false;  // false: lost (Linux: the keeper was killed from outside; the worker died with it)
    // Linux: `value` is the signal that ended it. Windows: `value` is the exception (an NTSTATUS error
    // code, 0xC0000000 and above) it ended with.
    bool signaled = false;
    int value = 0;  // the exit code, unless signaled
};

// One piece of memory to send.
struct SendPiece {
    const std::uint8_t* data;
    std::size_t size;
};

// What a send, receive or archive read did: bytes moved, or that nothing could be moved now, that the
// other side is gone (for receive and the archive: the end), or that the system failed (its error in
// system_error()).
struct Moved {
    enum Kind { Bytes, WouldBlock, Closed, Failed } kind = Bytes;
    std::size_t bytes = 0;
};

class Run {
public:
    // What poll() reports, as a set of bits.
    enum Ready : unsigned {
        kCanSend = 1u << 0,       // send() can take bytes
        kCanReceive = 1u << 1,    // receive() has bytes or the end
        kArchiveReady = 1u << 2,  // read_archive() has bytes or the end
        kExited = 1u << 3,        // the worker has ended: its status can be taken (take_status)
        kGone = 1u << 4,          // everything of the run has ended (Linux: the keeper): finish() succeeds
        kGraceOver = 1u << 5,     // the grace the job gave a worker that had to die has passed
        kPollFailed = 1u << 6,    // the system failed to tell (its error in system_error())
    };

    // Starts the worker. AW_OK, or AW_ERR_SPAWN (the worker's program could not be started),
    // AW_ERR_LIMIT (the capture file breaks a rule), AW_ERR_SYSTEM / AW_ERR_MEMORY (the host's side),
    // each with the detail text set; nothing is left running on failure (what could not end yet is left
    // to the reaping thread).
    static aw_status start(const RunPlan& plan, std::unique_ptr<Run>& out);

    // A worker still running is killed and let go (let_go); the run never waits here.
    virtual ~Run() = default;

    // The one object to wait on: ready (readable, signalled) whenever poll() has something to report,
    // at the deadline and at a wake(). Never ready once quiet().
    virtual NativeWait wait_object() const = 0;
    // Blocks until the wait object is ready (or a signal interrupts the wait). False when the wait failed.
    virtual bool wait_until_ready() = 0;

    // What is ready now, without waiting.
    virtual unsigned poll() = 0;
    // Which of send() and read_archive() the job wants to hear of: while it waits for archive bytes the
    // channel's room is of no interest, and the other way round.
    virtual void want_archive(bool archive) = 0;

    // Takes a prefix of the pieces (in order) into the request channel.
    virtual Moved send(const SendPiece* pieces, std::size_t count) = 0;
    // The end of the request: the worker sees the end of its input once what was sent has reached it.
    virtual void end_request() noexcept = 0;
    // Reads reply bytes into `into`.
    virtual Moved receive(std::uint8_t* into, std::size_t size) = 0;
    // No more reply is wanted.
    virtual void end_reply() noexcept = 0;
    // The archive file's next bytes, from the reading thread (Closed: all read, or the file failed or
    // ended early: archive_fault() says which).
    virtual Moved read_archive(std::uint8_t* into, std::size_t size) = 0;
    // After read_archive said Closed: the file's error number, or 0 when it ended early.
    virtual int archive_fault() const = 0;

    // Kills the worker (and whatever it started). Safe from any thread while the run lives; harmless once
    // the worker has ended.
    virtual void kill() noexcept = 0;
    // Makes the wait object ready (a cancel, from any thread).
    virtual void wake() noexcept = 0;

    // Once kExited: the worker's end.
    virtual WorkerStatus take_status() = 0;
    // The job closes the run: the wait object is to be ready once everything of the run has ended
    // (kGone) or after `grace_ms` (kGraceOver), whichever comes first. False when that cannot be
    // arranged (the job then ends at once).
    virtual bool begin_closing(int grace_ms) = 0;
    // True once everything of the run has ended (the worker reaped, and on Linux its keeper).
    virtual bool finished() = 0;
    // Nothing of the run is watched any more: the wait object is never ready again.
    virtual void quiet() noexcept = 0;
    // Hands what has not ended (the worker; on Linux its keeper) to a thread of the library's, which
    // waits for its end and releases it then; nothing of the run is left behind once the worker could
    // die. The caller never waits (where no thread can be had, this waits in place). kill() and wake()
    // still work afterwards; poll() reports nothing of the process any more.
    virtual void let_go() noexcept = 0;
};

}  // namespace aw::host
