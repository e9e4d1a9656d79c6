// archive_worker: one process, one request on standard input, one reply on standard output.
//
// Exit codes: 0 done (for index, batch and resource also when the request or archive was rejected and
// the rejected reply was written); 1 failure (rewrite, export, capture, or any reply write); 2 wrong
// usage (nothing read or written); 3 password required (index and batch only, empty password).
// Nothing is ever written to standard error.
#include <csignal>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "common/fd_io.hpp"
#include "shared/archive_ipc.hpp"
#include "src/capture.hpp"
#include "src/decode.hpp"
#include "src/rewrite.hpp"

namespace {

using namespace aw;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPasswordRequired = 3;

// Every path ends here: buffered output is flushed; a failed final flush does not change the code.
int finish(FdWriter& out, int code) {
    (void)out.flush();
    return code;
}

// Our output buffer is part of writing the reply: an error standard output reports for any of the
// reply's bytes (a broken pipe included) is a failed write.
FdWriter* g_out = nullptr;
int reply_code(const Result<void, IoError>& written) {
    if (!written.ok()) return kExitFailure;
    return g_out->flush().ok() ? kExitOk : kExitFailure;
}

int run_index(FdReader& in, FdWriter& out) {
    auto request = ipc::Request::read(in);
    if (!request.ok()) return reply_code(ipc::IndexReply::rejected().write(out));
    auto result = index_decode(request.value());
    if (!result.ok()) {
        if (request->password.empty() && password_required(result.error())) return kExitPasswordRequired;
        return reply_code(ipc::IndexReply::rejected().write(out));
    }
    return reply_code(result->write(out));
}

int run_batch(FdReader& in, FdWriter& out) {
    auto request = ipc::Request::read(in);
    if (!request.ok()) return reply_code(ipc::BatchReply::reject(out));
    auto result = batch_decode(request.value());
    if (!result.ok()) {
        if (request->password.empty() && password_required(result.error())) {
            if (!ipc::BatchReply::reject(out).ok() || !out.flush().ok()) return kExitFailure;
            return kExitPasswordRequired;
        }
        return reply_code(ipc::BatchReply::reject(out));
    }
    return reply_code(std::move(result.value()).write(out));
}

int run_resource(FdReader& in, FdWriter& out) {
    auto request = ipc::ResourceRequest::read(in);
    if (!request.ok()) return reply_code(ipc::ResourceReply::not_found().write(out));
    auto result = resource_decode(request.value());
    if (!result.ok()) return reply_code(ipc::ResourceReply::not_found().write(out));
    return reply_code(result->write(out));
}

int run_rewrite(FdReader& in, FdWriter& out) {
    auto reply = rewrite_from_input(in);
    if (!reply.ok()) return kExitFailure;
    return reply_code(reply->write(out));
}

int run_export(FdReader& in, FdWriter& out) {
    auto reply = export_from_input(in);
    if (!reply.ok()) return kExitFailure;
    return reply_code(reply->write(out));
}

int run_capture(FdWriter& out) {
    // Standard input is not read through the buffered reader: the file is read through a duplicate
    // of its descriptor, from offset 0.
    int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return kExitFailure;
    return reply_code(capture_checked(fd, out));
}

}  // namespace

int main(int argc, char** argv) {
    // A host that stops reading must see exit code 1, not a process killed by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) return kExitUsage;
    const std::string_view command(argv[1]);
    FdReader in(STDIN_FILENO);
    FdWriter out(STDOUT_FILENO);
    g_out = &out;
    if (command == "index") return finish(out, run_index(in, out));
    if (command == "batch") return finish(out, run_batch(in, out));
    if (command == "resource") return finish(out, run_resource(in, out));
    if (command == "rewrite") return finish(out, run_rewrite(in, out));
    if (command == "export") return finish(out, run_export(in, out));
    if (command == "capture") return finish(out, run_capture(out));
    return kExitUsage;
}
