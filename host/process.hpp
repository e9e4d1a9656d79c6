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

class WorkerProcess {
public:
    WorkerProcess();
    // A worker still running is killed with its group, and the keeper reaped.
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // 0 once the worker runs, or an error number: of the host's side (pipes, the clone), or of starting
    // the worker (ENOENT, EACCES, ENOEXEC ...; everything has been reaped then).
    int start(const WorkerPlan& plan);

    // Readable once the worker has ended and its status is there to take (or the keeper is gone).
    int status_fd() const { return status_fd_.get(); }
    bool reaped() const { return reaped_; }

    // Has the keeper kill the worker and its group. Async-signal-safe, and safe from any thread while the
    // object lives; harmless once the worker has ended.
    void kill() const noexcept;

    // Takes the worker's status (blocking until the keeper reports it) and reaps the keeper: true with
    // the exit code, or the signal that ended it (`signaled`), in `value`; false when the status was lost
    // (the keeper was killed from outside; the worker died with it).
    bool reap(bool& signaled, int& value);

private:
    Fd keeper_pidfd_;
    Fd status_fd_;   // keeper -> host: the worker's start, then its end
    Fd control_fd_;  // host -> keeper: kill
    std::unique_ptr<keeper::Region> region_;  // the keeper's stacks and plan, kept until it is reaped
    bool reaped_ = false;
};

}  // namespace aw::host
