// The keeper process and the worker's first steps, written against raw system calls only.
//
// Where the architecture allows (x86-64), the keeper is cloned with CLONE_VM: it shares the host's
// memory, so starting it costs what starting a thread costs, whatever the host's size (a copy of a
// large host's page tables costs tens of milliseconds). A process that shares the host's memory and runs
// beside the host's threads must touch nothing of theirs: no C library call (errno and the stack guard
// live in the host thread's thread-local storage, locks in shared memory), so everything here goes
// through `raw_syscall`, which returns -errno instead of setting errno, and the keeper runs on a stack
// and with arguments of its own. Elsewhere the keeper is a copy of the host (clone without CLONE_VM):
// slower for a large host, the same in every other respect.
//
// The file is compiled without the stack protector and without sanitizer instrumentation (both would
// reach into the host thread's thread-local storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace aw::host::keeper {

// What the keeper reports on the status pipe: records of two 32-bit numbers, each written whole by one
// write (far below PIPE_BUF).
// kStartFailed: the worker's program could not be started (its error number); kCloneFailed: the worker's
// process could not be made (EAGAIN, ENOMEM: the host's system).
enum Report : std::int32_t { kStarted = 1, kStartFailed, kExited, kSignaled, kCloneFailed };
struct Record {
    std::int32_t kind;
    std::int32_t value;
};

// Everything the keeper and the worker's first steps use, in memory the host keeps until the keeper is
// reaped (Region).
struct Plan {
    // The worker: its program, its one argument, and the descriptors that become its 0, 1 and 2 (above
    // the standard three; stderr_fd -1 keeps the host's standard error).
    const char* path = nullptr;
    char* argv[3] = {};
    char* envp[1] = {};
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    // The keeper's ends of its channels to the host.
    int status_fd = -1;   // keeper -> host: records
    int control_fd = -1;  // host -> keeper: a byte (or the end) means kill
    // Without close_range, descriptors are closed one by one up to this one.
    int last_fd = 0;
    // The stack the worker's side starts on.
    void* worker_stack_top = nullptr;
    // Written by the keeper for the worker's side.
    long keeper_pid = 0;
    volatile int exec_error = 0;  // written by the worker's side when it cannot load the program
};

// The keeper's memory: its stack, the worker's first stack and the plan, in one mapping.
class Region {
public:
    Region() = default;
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    // 0 or an error number.
    int allocate();
    Plan* plan() const { return plan_; }
    void* keeper_stack_top() const;
    void* worker_stack_top() const;
    // The keeper is gone: the mapping may go with the object. Until then it is left in place.
    void keeper_gone() { keeper_gone_ = true; }

    // Set by start(): the keeper runs on this memory in the host's own address space.
    bool shared_ = false;

private:
    void* base_ = nullptr;
    Plan* plan_ = nullptr;
    bool keeper_gone_ = false;
};

// Starts the keeper on `region`'s plan: the process descriptor of the keeper in `pidfd`; 0, or an error
// number when the clone failed. The caller blocks every signal around the call.
int start(Region& region, int& pidfd);

// True when the keeper is built to share the host's memory (see above). A host in which such a clone is
// refused (EINVAL, as under valgrind) gets the copying keeper from the first refusal on.
bool shares_memory();

}  // namespace aw::host::keeper
