// archive_worker: one process, one request on standard input, one reply on standard output.
//
// Exit codes: 0 done (for index, batch and resource also when the request or archive was rejected and
// the rejected reply was written); 1 failure (rewrite, export, capture, or any reply write); 2 wrong
// usage (nothing read or written); 3 password required (index and batch only, empty password).
// Nothing is ever written to standard error.
//
// Before the first byte of the request is read the worker enters its sandbox (src/shell/sandbox.hpp); should
// that fail, it ends with SIGABRT, without a reply. A call the sandbox refuses ends it with SIGSYS.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.hpp"
#include "src/shell/capture.hpp"
#include "src/shell/dispatch.hpp"
#include "src/shell/sandbox.hpp"

namespace {

// False only in builds configured with AW_SANDBOX=OFF: by default those with sanitizers, whose runtimes
// make calls the sandbox refuses.
constexpr bool kSandboxed = AW_SANDBOX;

// A request arriving through a pipe comes in pieces of the pipe's capacity (64 KiB by default), each a
// wake-up of this process and of the writer: ask for a larger pipe. Refusal is harmless.
constexpr int kPipeBytes = 1 << 20;

void widen_input_pipe() {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);
}

void enter_sandbox_or_abort(int input) {
    if (kSandboxed && !aw::enter_sandbox(input).ok()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // A host that stops reading must see exit code 1, not a process killed by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) return aw::kExitUsage;
    const std::string_view command(argv[1]);
    if (!aw::is_subcommand(command)) return aw::kExitUsage;
    aw::FdWriter out(STDOUT_FILENO);
    int code;
    // What needs a call the sandbox refuses (a new descriptor, fcntl) is done before it is entered.
    if (command == "capture") {
        // capture reads the file through a duplicate of the standard-input descriptor, never through the
        // buffered reader, from offset 0; capture_checked closes it.
        int fd = ::dup(STDIN_FILENO);
        if (fd < 0) return aw::kExitFailure;
        enter_sandbox_or_abort(fd);
        code = aw::capture_checked(fd, out).ok() && out.flush().ok() ? aw::kExitOk : aw::kExitFailure;
    } else {
        widen_input_pipe();
        enter_sandbox_or_abort(STDIN_FILENO);
        aw::FdReader in(STDIN_FILENO);
        code = aw::run_subcommand(command, in, out);
    }
    // Whatever is still buffered goes out at the end; a failure of this last flush does not change the code.
    (void)out.flush();
    return code;
}
