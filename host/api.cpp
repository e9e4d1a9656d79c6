// The C interface over the request, the runner and the reply reader. No exception leaves it: memory
// that cannot be allocated becomes AW_ERR_MEMORY.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "host/aw_host.h"
#include "host/reply.hpp"
#include "host/request.hpp"
#include "host/spawn.hpp"

struct aw_request {
    aw::host::Request r;
};

struct aw_result {
    aw_command command = AW_CMD_INDEX;
    aw::host::Ending ending;
    aw::host::Bytes reply;
    aw::host::Parsed parsed;
};

namespace {

using aw::host::Request;

// Every flag aw_run knows.
constexpr unsigned kKnownRunFlags = AW_RUN_INHERIT_STDERR;

bool known_command(aw_command c) { return c >= AW_CMD_INDEX && c <= AW_CMD_CAPTURE; }

const char* command_argument(aw_command c) {
    switch (c) {
        case AW_CMD_INDEX: return "index";
        case AW_CMD_BATCH: return "batch";
        case AW_CMD_RESOURCE: return "resource";
        case AW_CMD_REWRITE: return "rewrite";
        case AW_CMD_EXPORT: return "export";
        case AW_CMD_CAPTURE: return "capture";
    }
    return "";
}

// Runs `f` (returning aw_status) with allocation failures turned into AW_ERR_MEMORY.
template <class F>
aw_status guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return AW_ERR_MEMORY;
    } catch (...) {
        return AW_ERR_MEMORY;  // the standard containers throw nothing else here
    }
}

template <class F>
aw_status with_request(aw_request* request, F&& f) noexcept {
    if (!request) return AW_ERR_ARGUMENT;
    return guarded([&] { return f(request->r); });
}

bool done(const aw_result* r) { return r && r->parsed.outcome == AW_DONE; }

}  // namespace

extern "C" {

const char* aw_status_text(aw_status status) {
    switch (status) {
        case AW_OK: return "ok";
        case AW_ERR_ARGUMENT: return "invalid argument";
        case AW_ERR_LIMIT: return "value breaks a protocol rule";
        case AW_ERR_INCOMPLETE: return "request incomplete";
        case AW_ERR_MEMORY: return "out of memory";
        case AW_ERR_SPAWN: return "worker could not be started";
        case AW_ERR_SYSTEM: return "system call failed";
    }
    return "unknown status";
}

const char* aw_outcome_name(aw_outcome outcome) {
    switch (outcome) {
        case AW_DONE: return "done";
        case AW_REJECTED: return "rejected";
        case AW_PASSWORD_REQUIRED: return "password required";
        case AW_FAILED: return "failed";
        case AW_SIGNALED: return "signaled";
        case AW_TIMED_OUT: return "timed out";
    }
    return "unknown outcome";
}

void aw_sha256(const void* data, size_t length, uint8_t digest[32]) {
    if (!digest) return;
    const aw::host::Digest d = aw::host::sha256(static_cast<const std::uint8_t*>(data), length);
    std::memcpy(digest, d.data(), d.size());
}

aw_status aw_request_new(aw_command command, aw_request** out) {
    if (!out || !known_command(command)) return AW_ERR_ARGUMENT;
    return guarded([&] {
        auto* r = new aw_request;
        r->r.command = command;
        *out = r;
        return AW_OK;
    });
}

void aw_request_free(aw_request* request) { delete request; }

aw_status aw_request_set_archive(aw_request* request, const void* bytes, size_t length) {
    return with_request(request, [&](Request& r) {
        return aw::host::set_archive(r, static_cast<const std::uint8_t*>(bytes), length);
    });
}

aw_status aw_request_set_password(aw_request* request, const char* password, size_t length) {
    return with_request(request, [&](Request& r) { return aw::host::set_password(r, password, length); });
}

aw_status aw_request_set_work_limit(aw_request* request, uint64_t bytes) {
    return with_request(request, [&](Request& r) { return aw::host::set_work_limit(r, bytes); });
}

aw_status aw_request_set_resource(aw_request* request, const char* name, size_t name_length, int verified_zip) {
    return with_request(request, [&](Request& r) { return aw::host::set_resource(r, name, name_length, verified_zip != 0); });
}

aw_status aw_request_set_primary(aw_request* request, const char* name, size_t name_length, const char* text,
                                 size_t text_length) {
    return with_request(request, [&](Request& r) { return aw::host::set_primary(r, name, name_length, text, text_length); });
}

aw_status aw_request_add_rename(aw_request* request, const char* from, size_t from_length, const char* to, size_t to_length) {
    return with_request(request, [&](Request& r) { return aw::host::add_rename(r, from, from_length, to, to_length); });
}

aw_status aw_request_add_resource(aw_request* request, const char* name, size_t name_length, const void* data,
                                  size_t length) {
    return with_request(request, [&](Request& r) {
        return aw::host::add_resource(r, name, name_length, static_cast<const std::uint8_t*>(data), length);
    });
}

aw_status aw_request_set_export(aw_request* request, int ame, const char* document_name, size_t name_length) {
    return with_request(request, [&](Request& r) { return aw::host::set_export(r, ame != 0, document_name, name_length); });
}

aw_status aw_request_set_capture_fd(aw_request* request, int fd) {
    return with_request(request, [&](Request& r) { return aw::host::set_capture_fd(r, fd); });
}

aw_status aw_run(const aw_request* request, const char* worker_path, uint32_t timeout_ms, unsigned flags, aw_result** out) {
    if (!request || !worker_path || !out || (flags & ~kKnownRunFlags) != 0) return AW_ERR_ARGUMENT;
    return guarded([&] {
        const Request& r = request->r;
        if (const aw_status ready = aw::host::check_ready(r); ready != AW_OK) return ready;
        const aw::host::Encoded encoded = aw::host::encode(r);
        auto result = std::make_unique<aw_result>();
        result->command = r.command;
        aw::host::RunInput in;
        in.worker_path = worker_path;
        in.command = command_argument(r.command);
        in.stdin_fd = r.command == AW_CMD_CAPTURE ? r.capture_fd : -1;
        in.request = &encoded;
        in.reply_limit = aw::host::reply_limit(r.command);
        in.timeout_ms = timeout_ms;
        in.inherit_stderr = (flags & AW_RUN_INHERIT_STDERR) != 0;
        aw::host::RunOutput ran;
        if (const aw_status st = aw::host::run_worker(in, ran); st != AW_OK) return st;
        result->ending = ran.ending;
        result->reply = std::move(ran.reply);
        result->parsed = aw::host::classify(r.command, ran.ending, result->reply, ran.archive_digest);
        *out = result.release();
        return AW_OK;
    });
}

void aw_result_free(aw_result* result) { delete result; }

aw_command aw_result_command(const aw_result* result) { return result ? result->command : AW_CMD_INDEX; }

aw_outcome aw_result_outcome(const aw_result* result) { return result ? result->parsed.outcome : AW_FAILED; }

const char* aw_result_message(const aw_result* result) { return result ? result->parsed.message.c_str() : "no result"; }

int aw_result_exit_code(const aw_result* result) {
    return result && result->ending.kind == aw::host::Ending::Exited ? result->ending.code : -1;
}

int aw_result_signal(const aw_result* result) {
    return result && result->ending.kind == aw::host::Ending::Signaled ? result->ending.signal : 0;
}

uint64_t aw_result_decoded_work(const aw_result* result) { return done(result) ? result->parsed.decoded_work : 0; }

const uint8_t* aw_result_sha256(const aw_result* result) {
    return done(result) && result->parsed.digest ? result->parsed.digest->data() : nullptr;
}

size_t aw_result_entry_count(const aw_result* result) { return done(result) ? result->parsed.entries.size() : 0; }

int aw_result_entry(const aw_result* result, size_t index, aw_entry* out) {
    if (!out || index >= aw_result_entry_count(result)) return 0;
    const aw::host::EntryRef& e = result->parsed.entries[index];
    out->name = reinterpret_cast<const char*>(result->parsed.names.data() + e.name_at);
    out->name_length = e.name_size;
    out->kind = e.kind;
    const bool batch = result->command == AW_CMD_BATCH;
    out->data = batch ? result->reply.data() + e.data_at : nullptr;
    out->size = batch ? e.data_size : 0;
    return 1;
}

const uint8_t* aw_result_data(const aw_result* result, size_t* length) {
    const bool has = done(result) && result->parsed.has_data;
    if (length) *length = has ? result->parsed.data_size : 0;
    return has ? result->reply.data() + result->parsed.data_at : nullptr;
}

int aw_result_stamp(const aw_result* result, aw_stamp* out) {
    if (!out || !done(result) || !result->parsed.stamp) return 0;
    *out = *result->parsed.stamp;
    return 1;
}

}  // extern "C"
