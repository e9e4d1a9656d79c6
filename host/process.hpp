// The worker as a process: started so that nothing else in the host can take its exit status, signalled
// only through a process descriptor, and ended together with everything it started.
//
// A host may ignore SIGCHLD (the kernel then reaps its children by itself), set SA_NOCLDWAIT, or reap
// with waitpid(-1) or wait() from a SIGCHLD handler: each takes the status of any child that announces its
// end with SIGCHLD, and every program does after execve, whatever it was started with. So the worker is
// not the host's child. start() clones a keeper (keeper.hpp): a process that shares the host's memory,
// runs on a stack of its own with every signal blocked, never loads another program, announces its own
// end with no signal (which none of the above touches; only a wait with __WALL or __WCLONE would) and
// lives exactly as long as the worker. The keeper
// - starts the worker as its own child, the way posix_spawn does (sharing memory until the program is
//   loaded), in a process group of its own, with SIGKILL set to reach it should the keeper die;
// - keeps nothing of the host's descriptors but its two channels to the host (a status pipe, a control
//   socket) and the worker's process descriptor;
// - on a byte from the host's control socket (or its end: the host is gone), kills the worker through its
//   process descriptor and its process group;
// - when the worker ends, kills what is left in its group (while the worker is not reaped, the group id
//   is still its own and cannot name anyone else), reaps it, writes its status to the host's status pipe
//   and exits.
// The host holds the keeper's process descriptor and reaps it; it never holds a pid.
#pragma once

#include <memory>
#include <sys/types.h>

#include "host/fd.hpp"
#include "host/run.hpp"

namespace aw::host {

struct WorkerPlan {
    const char* path = nullptr;     // as given: no PATH search
    const char* command = nullptr;  // the one argument
    int stdin_fd = -1;              // above the standard three
    int stdout_fd = -1;             // above the standard three
    int stderr_fd = -1;             // above the standard three, or -1 to keep the host's standard error
};

namespace keeper {
class Region;
}

// What start() reports when the worker does not run: the error number and whose it is.
struct StartError {
    int error = 0;        // 0: the worker runs
    bool spawn = false;   // true: the worker itself could not be started (ENOENT, EACCES, ENOEXEC ...);
                          // false: the host's side failed (pipes, memory, the clone: EMFILE, EAGAIN ...)
};

// A started worker and its keeper: the one part of a run that is about processes. (A job drives it
// through start, kill, the status descriptor and collect; another system would give the same five.)
class WorkerProcess {
public:
    WorkerProcess();
    // A worker still running is killed with its group, and the keeper reaped (blocking until both have
    // ended: see abandon() for the form that does not block).
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts the worker; everything has been reaped when it fails.
    StartError start(const WorkerPlan& plan);

    // Readable once the worker has ended and its status is there to take (or the keeper is gone).
    int status_fd() const { return status_fd_.get(); }
    // Readable once the keeper has ended (it ends once the worker and what the worker left have): then
    // collect(0) reaps it without waiting.
    int exit_fd() const { return keeper_pidfd_.get(); }
    // The control socket kill() writes to; a job keeps a duplicate of it so that it can cancel after this
    // object was handed to abandon().
    int control_fd() const { return control_fd_.get(); }

    // Has the keeper kill the worker and its group. Async-signal-safe, and safe from any thread while the
    // object lives; harmless once the worker has ended.
    void kill() const noexcept;
    // The same through a duplicate of control_fd() (async-signal-safe).
    static void kill_through(int control_fd) noexcept;

    // Takes the worker's status and reaps the keeper, waiting at most `wait_ms` milliseconds for each
    // (0: only what is there). True once the keeper is reaped; false when it still runs (a worker that
    // cannot die yet: stuck in the kernel on a file system that does not answer), in which case status()
    // may already hold the worker's end (the keeper reports it before it ends what the worker left).
    bool collect(int wait_ms) noexcept;
    const WorkerStatus& status() const { return status_; }
    bool reaped() const { return reaped_; }

    // Leaves a worker and keeper that have not ended to a thread of the library's, which waits for their
    // end, reaps the keeper and releases everything: nothing of the run is left behind once the worker
    // could die. The caller's thread never waits. (Where no thread can be started, this waits in place.)
    static void abandon(std::unique_ptr<WorkerProcess> process) noexcept;

private:
    bool take_status(int wait_ms) noexcept;

    Fd keeper_pidfd_;
    Fd status_fd_;   // keeper -> host: the worker's start, then its end
    Fd control_fd_;  // host -> keeper: kill
    std::unique_ptr<keeper::Region> region_;  // the keeper's stacks and plan, kept until it is reaped
    WorkerStatus status_;
    bool status_read_ = false;
    bool reaped_ = false;
};

}  // namespace aw::host
