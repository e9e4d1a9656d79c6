// archive_worker: one process, one request on standard input, one reply on standard output.
//
// Exit codes: 0 done (for index, batch and resource also when the request or archive was rejected and
// the rejected reply was written); 1 failure (rewrite, export, capture, or any reply write); 2 wrong
// usage (nothing read or written); 3 password required (index and batch only, empty password).
// Nothing is ever written to standard error.
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.hpp"
#include "src/shell/capture.hpp"
#include "src/shell/dispatch.hpp"

namespace {

// capture reads the file through a duplicate of the standard-input descriptor, never through the
// buffered reader, from offset 0.
int run_capture(aw::Writer& out) {
    int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return aw::kExitFailure;
    if (!aw::capture_checked(fd, out).ok()) return aw::kExitFailure;
    return out.flush().ok() ? aw::kExitOk : aw::kExitFailure;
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
    if (command == "capture") {
        code = run_capture(out);
    } else {
        // A request arriving through a pipe comes in pieces of the pipe's capacity (64 KiB by default),
        // each a wake-up of this process and of the writer: ask for a larger pipe. Refusal is harmless.
        struct stat st;
        if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
        aw::FdReader in(STDIN_FILENO);
        code = aw::run_subcommand(command, in, out);
    }
    // Whatever is still buffered goes out at the end; a failure of this last flush does not change the code.
    (void)out.flush();
    return code;
}
