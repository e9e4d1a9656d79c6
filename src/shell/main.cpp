// archive_worker: one process, one request on standard input, one reply on standard output.
//
// Exit codes: 0 done (for index, batch and resource also when the request or archive was rejected and
// the rejected reply was written); 1 failure (rewrite, export, capture, or any reply write); 2 wrong
// usage (nothing read or written); 3 password required (index and batch only, empty password).
// Nothing is ever written to standard error.
//
// Before the first byte of the request is read the worker enters its sandbox (common/platform/sandbox.hpp);
// should that fail, it ends abnormally without a reply (platform::abort_process: SIGABRT on Linux). On
// Linux a call the sandbox refuses ends it with SIGSYS.
#include <string_view>

#include "common/handle_io.hpp"
#include "common/platform/platform.hpp"
#include "common/platform/sandbox.hpp"
#include "src/shell/capture.hpp"
#include "src/shell/dispatch.hpp"

namespace {

// False only in builds configured with AW_SANDBOX=OFF: by default those with sanitizers, whose runtimes
// make calls the sandbox refuses.
constexpr bool kSandboxed = AW_SANDBOX;

void enter_sandbox_or_abort(aw::platform::Handle input) {
    if (kSandboxed && !aw::platform::enter_sandbox(input).ok()) aw::platform::abort_process();
}

}  // namespace

int main(int argc, char** argv) {
    // A host that stops reading must see exit code 1, not a process ended by a signal; a check that gives
    // up must never look like one of the exit codes.
    aw::platform::prepare_process();
    if (argc != 2) return aw::kExitUsage;
    const std::string_view command(argv[1]);
    if (!aw::is_subcommand(command)) return aw::kExitUsage;
    aw::HandleWriter out(aw::platform::standard_output());
    int code;
    // What needs a call the sandbox refuses (a new handle, a change to the pipe) is done before it is
    // entered.
    if (command == "capture") {
        // capture reads the file through a duplicate of the standard-input handle, never through the
        // buffered reader, from offset 0; capture_checked closes it.
        auto file = aw::platform::InputFile::duplicate_standard_input();
        if (!file.ok()) return aw::kExitFailure;
        enter_sandbox_or_abort(file.value().handle());
        code = aw::capture_checked(std::move(file).value(), out).ok() && out.flush().ok() ? aw::kExitOk
                                                                                          : aw::kExitFailure;
    } else {
        aw::platform::widen_input_pipe();
        enter_sandbox_or_abort(aw::platform::standard_input());
        aw::HandleReader in(aw::platform::standard_input());
        code = aw::run_subcommand(command, in, out);
    }
    // Whatever is still buffered goes out at the end; a failure of this last flush does not change the code.
    (void)out.flush();
    return code;
}
