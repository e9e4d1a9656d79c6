// The worker's confinement: entered once, after the arguments are checked and before the first byte of
// the request is read, and kept until the process ends. One implementation per system (linux/sandbox.cpp,
// windows/sandbox.cpp); both take the input handle the worker will read (standard input, or for capture
// the duplicate of it made before).
//
// Linux. enter_sandbox(input) first makes the process non-dumpable and sets its limits: no core file, CPU
// time (see kSandboxCpuSeconds), and no descriptor beyond those already open (descriptors open now keep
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
// Windows has no system-call filter a process can put on itself; enter_sandbox applies what a process
// can set on itself, each for the rest of its life:
//   - a job object of its own (nested in whatever job the host started it in) that admits no second
//     process (no child can be started), limits the process's CPU time (kSandboxCpuSeconds), ends it on
//     an unhandled exception instead of reporting, and holds every user-interface restriction (no
//     desktop, clipboard, global atoms, display settings, system parameters, exit-windows or handles of
//     other processes' windows);
//   - the mitigation policies: no dynamic code (no memory can be made executable, no executable memory
//     mapped), Win32k system calls off (no windowing or graphics call: the worker loads neither user32
//     nor gdi32), extension points off (no AppInit DLLs, window hooks, IMEs or shims loaded into it),
//     images only from the local disk, never of low integrity, and system32 first, only DLLs that
//     Microsoft signed from then on, and strict handle checks (use of an invalid handle raises an
//     exception, which ends the process).
// The random source is used once before (it loads its provider DLL on first use). What only the
// starting process can add (a job with memory limits for the whole tree, a restricted token or an
// AppContainer, creation-time policies) is the host library's part.
//
// On failure the error names the step and its errno value (Linux) or GetLastError code (Windows). The
// process is then partly confined (any of the steps before the failed one are in force) and the rest is
// not: it must not go on to read a request; the caller ends it without a reply (abort_process).
#pragma once

#include "common/platform/platform.hpp"
#include "common/result.hpp"

namespace aw::platform {

// CPU time after which the system ends the worker (Linux: SIGXCPU; Windows: its job ends it): far above
// the slowest request the budgets admit (the whole key-derivation allowance of a process plus the largest
// decoding work take seconds), so only a worker stuck in a loop reaches it.
inline constexpr unsigned kSandboxCpuSeconds = 60;
// Linux: one second later SIGKILL follows, for a worker started with SIGXCPU ignored (an ignored signal
// stays ignored across exec, and the sandbox leaves no way to change it).
inline constexpr unsigned kSandboxCpuKillSeconds = kSandboxCpuSeconds + 1;

struct SandboxError {
    const char* step = "";    // what failed, e.g. "setrlimit(RLIMIT_CORE)"
    unsigned long error = 0;  // errno value (Linux), GetLastError code (Windows)
};

Result<void, SandboxError> enter_sandbox(Handle input);

}  // namespace aw::platform
