#include "src/shell/dispatch.hpp"

#include <optional>

#include "wire/archive_export_ipc.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/export.hpp"
#include "src/ops/rewrite.hpp"

namespace aw {

namespace {

// Our output buffer is part of writing the reply: an error standard output reports for any of the
// reply's bytes (a broken pipe included) is a failed write.
int reply_code(Writer& out, const Result<void, IoError>& written) {
    if (!written.ok()) return kExitFailure;
    return out.flush().ok() ? kExitOk : kExitFailure;
}

int run_index(Reader& in, Writer& out) {
    auto request = ipc::Request::read(in);
    if (!request.ok()) return reply_code(out, ipc::IndexReply::rejected().write(out));
    auto result = index_decode(request.value());
    if (!result.ok()) {
        if (request->password.empty() && password_required(result.error())) return kExitPasswordRequired;
        return reply_code(out, ipc::IndexReply::rejected().write(out));
    }
    return reply_code(out, result->write(out));
}

int run_batch(Reader& in, Writer& out) {
    auto request = ipc::Request::read(in);
    if (!request.ok()) return reply_code(out, ipc::BatchReply::reject(out));
    auto result = batch_decode(request.value(), ArchiveUse::Dropped);
    if (!result.ok()) {
        if (request->password.empty() && password_required(result.error())) {
            if (!ipc::BatchReply::reject(out).ok() || !out.flush().ok()) return kExitFailure;
            return kExitPasswordRequired;
        }
        return reply_code(out, ipc::BatchReply::reject(out));
    }
    return reply_code(out, std::move(result.value()).write(out));
}

int run_resource(Reader& in, Writer& out) {
    auto request = ipc::ResourceRequest::read(in);
    if (!request.ok()) return reply_code(out, ipc::ResourceReply::not_found().write(out));
    auto result = resource_decode(request.value(), ArchiveUse::Dropped);
    if (!result.ok()) return reply_code(out, ipc::ResourceReply::not_found().write(out));
    return reply_code(out, result->write(out));
}

// rewrite and export release their request (wiping its secrets) before the reply is written; the
// reply's archive is wiped when it is released after the write.
// A rejected request ends the process with 1 and no reply, as a failed operation does.
int run_rewrite(Reader& in, Writer& out) {
    std::optional<ipc::RewriteReply> reply;
    {
        auto request = ipc::RewriteRequest::read(in);
        if (!request.ok()) return kExitFailure;
        auto done = rewrite(request.value());
        if (!done.ok()) return kExitFailure;
        reply = std::move(done).value();
    }  // the request and its secrets are released here
    return reply_code(out, reply->write(out));
}

int run_export(Reader& in, Writer& out) {
    std::optional<ipc::RewriteReply> reply;
    {
        auto request = ipc::ExportRequest::read(in);
        if (!request.ok()) return kExitFailure;
        auto done = export_archive(request.value());
        if (!done.ok()) return kExitFailure;
        reply = std::move(done).value();
    }  // the request, its password and document name are released here
    return reply_code(out, reply->write(out));
}

}  // namespace

bool is_subcommand(std::string_view c) {
    return c == "index" || c == "batch" || c == "resource" || c == "rewrite" || c == "export" || c == "capture";
}

int run_subcommand(std::string_view command, Reader& in, Writer& out) {
    if (command == "index") return run_index(in, out);
    if (command == "batch") return run_batch(in, out);
    if (command == "resource") return run_resource(in, out);
    if (command == "rewrite") return run_rewrite(in, out);
    if (command == "export") return run_export(in, out);
    return kExitUsage;
}

}  // namespace aw
