// The worker's confinement: entered once, after the arguments are checked and before the first byte of
// the request is read, and kept until the process ends.
//
// enter_sandbox(input) first makes the process non-dumpable and sets its limits: no core file, CPU time
// (see kSandboxCpuSeconds), and no descriptor beyond those already open (descriptors open now keep
// working; none can be added). It clears a personality that would make readable memory executable, sets
// no-new-privileges, and installs a system-call filter. From then on the process may only:
//   - read, fstat, seek to an absolute offset and close `input` (standard input, or for capture the
//     duplicate of it that was made before),
//   - write standard output,
//   - grow and shrink its heap (brk), map anonymous memory that is not executable, unmap memory, ask
//     which pages are resident (mincore) and advise on memory with MADV_DONTNEED, MADV_HUGEPAGE or
//     MADV_NOHUGEPAGE,
//   - take random bytes (getrandom),
//   - exit (exit_group).
// Any other system call, any of these with other arguments, and any system call made through another
// architecture's interface (the 32-bit and x32 ones on x86-64) ends the whole process at once with
// SIGSYS, before the call does anything: no file or socket can be opened, no program executed, no
// memory made executable, no signal sent. A second call of enter_sandbox ends the process the same way.
//
// A few things stay beyond what the filter can see: it compares argument values, never the memory they
// point to, so fstat's path argument (glibc implements fstat as newfstatat(fd, "", AT_EMPTY_PATH)) is not
// checked: an absolute path there is looked up and its metadata returned; no descriptor comes of it.
//
// On failure the error names the step and its errno value. The process is then partly confined (any of
// the steps before the failed one are in force) and the filter is not installed: it must not go on to
// read a request; the caller ends it without a reply.
#pragma once

#include "common/result.hpp"

namespace aw {

// CPU time after which the kernel ends the worker with SIGXCPU: far above the slowest request the budgets
// admit (the whole key-derivation allowance of a process plus the largest decoding work take seconds), so
// only a worker stuck in a loop reaches it.
inline constexpr unsigned kSandboxCpuSeconds = 60;
// One second later SIGKILL follows, for a worker started with SIGXCPU ignored (an ignored signal stays
// ignored across exec, and the sandbox leaves no way to change it).
inline constexpr unsigned kSandboxCpuKillSeconds = kSandboxCpuSeconds + 1;

struct SandboxError {
    const char* step = "";  // what failed, e.g. "setrlimit(RLIMIT_CORE)"
    int error = 0;          // errno value
};

Result<void, SandboxError> enter_sandbox(int input);

}  // namespace aw
