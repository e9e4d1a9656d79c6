// The C interface over the request, the job and the reply reader. No exception leaves it: memory that
// cannot be allocated becomes AW_ERR_MEMORY.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/limits.hpp"
#include "host/aw_host.h"
#include "host/detail.hpp"
#include "host/job.hpp"
#include "host/reply.hpp"
#include "host/request.hpp"

// The header's version is the project's (CMake passes the project version when the library is built).
static_assert(AW_HOST_VERSION_MAJOR == AW_PROJECT_VERSION_MAJOR && AW_HOST_VERSION_MINOR == AW_PROJECT_VERSION_MINOR &&
                  AW_HOST_VERSION_PATCH == AW_PROJECT_VERSION_PATCH,
              "aw_host.h's AW_HOST_VERSION_* must match the project version in CMakeLists.txt");

// The header's limits are the worker's own budgets (common/limits.hpp holds them; the library includes
// only that file of the worker's, for this check).
static_assert(AW_MAX_ARCHIVE_BYTES == aw::limits::kMaxArchiveBytes && AW_MAX_PASSWORD_BYTES == aw::limits::kMaxPasswordBytes &&
              AW_MAX_WORK_LIMIT == aw::limits::kMaxWorkLimit && AW_MAX_NAME_BYTES == aw::limits::kMaxNameBytes &&
              AW_MAX_TEXT_BYTES == aw::limits::kMarkdownCap && AW_MAX_RENAMES == aw::limits::kMaxEntries &&
              AW_MAX_RENAME_TABLE_BYTES == aw::limits::kMaxRenameTableBytes &&
              AW_MAX_RESOURCES == aw::limits::kMaxAddedResources &&
              AW_MAX_RESOURCE_DATA_BYTES == aw::limits::kMaxAddedResourceBytes &&
              AW_MAX_DOCUMENT_NAME_BYTES == aw::limits::kMaxDocumentNameBytes && AW_MAX_ENTRIES == aw::limits::kMaxEntries &&
              AW_MAX_TOTAL_NAME_BYTES == aw::limits::kMaxTotalNameBytes && AW_MAX_ENTRY_BYTES == aw::limits::kResourceCap,
              "aw_host.h's AW_MAX_* must be the worker's limits (common/limits.hpp)");

// The header only declares this type, so a C caller can hold a pointer to it but not look inside;
// the body wraps the C++ request that the setters below change in place.
struct aw_request {
    aw::host::Request r;
};

// Job::start fills the pointer. The functions below check the aw_job itself for NULL but follow
// this inner pointer unchecked, so an aw_job may be handed out only after Job::start returned
// AW_OK.
struct aw_job {
    std::unique_ptr<aw::host::Job> job;
};

struct aw_result {
    aw::host::RunOutcome run;
};

namespace {

using aw::host::refuse;
using aw::host::Request;

// Every flag aw_run knows.
constexpr unsigned kKnownRunFlags = AW_RUN_INHERIT_STDERR;

// A C caller can pass any integer as the enum, hence the range test: 0 and 7 are refused, 1 to 6
// pass. It relies on the enumerators having no gaps, and a command added after AW_CMD_CAPTURE must
// move the upper bound.
bool known_command(aw_command c) { return c >= AW_CMD_INDEX && c <= AW_CMD_CAPTURE; }

// Runs `f` (returning aw_status) with allocation failures turned into AW_ERR_MEMORY.
template <class F>
aw_status guarded(F&& f) noexcept {
    // Everything that may allocate has to run inside `f`. Because the function is noexcept, an
    // exception out of the handler itself would end the process instead of unwinding into C
    // frames.
    try {
        return f();
    } catch (...) {
        // The standard containers throw nothing but std::bad_alloc here.
        errno = ENOMEM;
        return refuse(AW_ERR_MEMORY, "out of memory");
    }
}

// Common path of the setters: the NULL test comes first because `request->r` is bound to a
// reference for `f`. The status of `f` is returned unchanged, so the rule a value broke is decided
// in the request code, not here.
template <class F>
aw_status with_request(aw_request* request, F&& f) noexcept {
    if (!request) return refuse(AW_ERR_ARGUMENT, "request: NULL");
    return guarded([&] { return f(request->r); });
}

// Gate for the getters that hold data only after success: a NULL result and an outcome other than
// AW_DONE both give nullptr, so what a failed run left in `parsed` does not reach the host through
// them.
const aw::host::Parsed* done(const aw_result* r) { return r && r->run.parsed.outcome == AW_DONE ? &r->run.parsed : nullptr; }

}  // namespace

extern "C" {

const char* aw_version(void) { return AW_HOST_VERSION_STRING; }

const char* aw_error_detail(void) { return aw::host::detail(); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new status. A number outside the enum, which C lets a caller pass, falls through to the last
// return.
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
        case AW_CANCELLED: return "cancelled";
    }
    return "unknown outcome";
}

// The 32 in the parameter is not enforced, since an array parameter is just a pointer; the caller
// must provide the room. With a NULL digest nothing is computed.
void aw_sha256(const void* data, size_t length, uint8_t digest[32]) {
    if (!digest) return;
    const aw::host::Digest d = aw::host::sha256(static_cast<const std::uint8_t*>(data), length);
    std::memcpy(digest, d.data(), d.size());
}

aw_status aw_request_new(aw_command command, aw_request** out) {
    if (!out) return refuse(AW_ERR_ARGUMENT, "out: NULL");
    if (!known_command(command)) return refuse(AW_ERR_ARGUMENT, "unknown command");
    return guarded([&] {
        // A bare pointer is enough because nothing between `new` and the return can throw. A step
        // added here that can throw would need an owner such as the unique_ptr in aw_job_start.
        // `out` is written last, so a failure leaves it untouched.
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

aw_status aw_request_set_archive_fd(aw_request* request, int fd) {
    // A negative number is not converted to a handle; no_file() stands in for it, so
    // set_archive_file gives the verdict and a NULL request is still reported first.
    if (fd < 0) return with_request(request, [&](Request& r) { return aw::host::set_archive_file(r, aw::host::no_file()); });
    return aw_request_set_archive_handle(request, aw::host::file_of_descriptor(fd));
}

aw_status aw_request_set_archive_handle(aw_request* request, aw_native_handle file) {
    return with_request(request, [&](Request& r) { return aw::host::set_archive_file(r, file); });
}

aw_status aw_request_set_password(aw_request* request, const char* password, size_t length) {
    return with_request(request, [&](Request& r) { return aw::host::set_password(r, password, length); });
}

aw_status aw_request_set_work_limit(aw_request* request, uint64_t bytes) {
    return with_request(request, [&](Request& r) { return aw::host::set_work_limit(r, bytes); });
}

aw_status aw_request_set_resource(aw_request* request, const char* name, size_t name_length, int verified_zip) {
    // C has no bool in this interface, so every non-zero value, 2 or -1 as much as 1, selects the
    // verified form.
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
    if (fd < 0) return with_request(request, [&](Request& r) { return aw::host::set_capture_file(r, aw::host::no_file()); });
    return aw_request_set_capture_handle(request, aw::host::file_of_descriptor(fd));
}

aw_status aw_request_set_capture_handle(aw_request* request, aw_native_handle file) {
    return with_request(request, [&](Request& r) { return aw::host::set_capture_file(r, file); });
}

aw_status aw_request_set_entry_callback(aw_request* request, aw_entry_callback callback, void* context) {
    return with_request(request, [&](Request& r) { return aw::host::set_entry_callback(r, callback, context); });
}

aw_status aw_job_start(const aw_request* request, const char* worker_path, uint32_t timeout_ms, unsigned flags, aw_job** out) {
    if (!request || !worker_path || !out) return refuse(AW_ERR_ARGUMENT, "request, worker path or out: NULL");
    // Masks out the known bits and refuses whatever remains: flags 3 leaves 2 and fails, flags 1
    // leaves 0 and passes. A new flag must be added to kKnownRunFlags, or it is refused here.
    if ((flags & ~kKnownRunFlags) != 0) return refuse(AW_ERR_ARGUMENT, "unknown flag");
    return guarded([&] {
        auto job = std::make_unique<aw_job>();
        aw::host::JobOptions options;
        options.worker_path = worker_path;
        options.timeout_ms = timeout_ms;
        options.inherit_stderr = (flags & AW_RUN_INHERIT_STDERR) != 0;
        // Until release() the unique_ptr owns the wrapper, so an early return or an exception
        // frees it and the caller's `out` keeps its old value.
        if (const aw_status st = aw::host::Job::start(request->r, options, job->job); st != AW_OK) return st;
        *out = job.release();
        return AW_OK;
    });
}

int aw_job_fd(const aw_job* job) { return job ? aw::host::wait_descriptor(job->job->wait_object()) : -1; }

aw_native_handle aw_job_handle(const aw_job* job) { return job ? job->job->wait_object() : AW_NO_NATIVE_HANDLE; }

// The status covers only the arguments. A failure of the run itself shows up as the job having
// ended, and its status comes from aw_job_result.
aw_status aw_job_step(aw_job* job, int* ended) {
    if (!job || !ended) return refuse(AW_ERR_ARGUMENT, "job or ended: NULL");
    job->job->step();
    *ended = job->job->ended() ? 1 : 0;
    return AW_OK;
}

aw_status aw_job_wait(aw_job* job) {
    if (!job) return refuse(AW_ERR_ARGUMENT, "job: NULL");
    job->job->wait();
    return AW_OK;
}

// Unlike the other calls, a NULL job records no error detail: there is no status to return, and
// refuse is not called.
void aw_job_cancel(aw_job* job) {
    if (job) job->job->cancel();
}

uint64_t aw_job_reply_bytes(const aw_job* job) { return job ? job->job->reply_bytes() : 0; }

aw_status aw_job_result(aw_job* job, aw_result** out) {
    if (!job || !out) return refuse(AW_ERR_ARGUMENT, "job or out: NULL");
    return guarded([&] {
        // The result is allocated before take(), since an outcome can be taken only once: if
        // memory ran out after it, the outcome would be lost, whereas in this order the job still
        // holds it.
        auto result = std::make_unique<aw_result>();
        if (const aw_status st = job->job->take(result->run); st != AW_OK) return st;
        *out = result.release();
        return AW_OK;
    });
}

void aw_job_free(aw_job* job) { delete job; }

aw_status aw_run(const aw_request* request, const char* worker_path, uint32_t timeout_ms, unsigned flags, aw_result** out) {
    // Tested here because aw_job_start is given the address of the local `job` and never sees this
    // `out`; without the test a NULL would be noticed only after the worker had run. The request,
    // the path and the flags are left to aw_job_start.
    if (!out) return refuse(AW_ERR_ARGUMENT, "out: NULL");
    aw_job* job = nullptr;
    if (const aw_status st = aw_job_start(request, worker_path, timeout_ms, flags, &job); st != AW_OK) return st;
    // Takes ownership once the start has succeeded, so the job is freed on return whether or not a
    // result could be taken. The status of aw_job_wait can be ignored, as it fails only for a NULL
    // job.
    std::unique_ptr<aw_job> owned(job);
    aw_job_wait(job);
    return aw_job_result(job, out);
}

void aw_result_free(aw_result* result) { delete result; }

aw_command aw_result_command(const aw_result* result) { return result ? result->run.command : AW_CMD_INDEX; }

// A NULL result reads as AW_FAILED, so a host that tests for AW_DONE needs no separate NULL check.
// aw_result_command has no such neutral value and answers AW_CMD_INDEX.
aw_outcome aw_result_outcome(const aw_result* result) { return result ? result->run.parsed.outcome : AW_FAILED; }

const char* aw_result_message(const aw_result* result) { return result ? result->run.parsed.message.c_str() : "no result"; }

int aw_result_exit_code(const aw_result* result) {
    return result && result->run.ending.kind == aw::host::Ending::Exited ? result->run.ending.code : -1;
}

int aw_result_signal(const aw_result* result) {
    // This function and aw_result_exception read the same field, and ends_by_signal() decides
    // which of them may report it; the other answers 0, so a number is never presented as the
    // wrong kind.
    if (!aw::host::ends_by_signal()) return 0;
    return result && result->run.ending.kind == aw::host::Ending::Signaled ? result->run.ending.signal : 0;
}

uint32_t aw_result_exception(const aw_result* result) {
    if (aw::host::ends_by_signal()) return 0;
    // The cast gives back the unsigned form of the code: a stored -1073741819 comes out as
    // 0xC0000005.
    return result && result->run.ending.kind == aw::host::Ending::Signaled ? static_cast<uint32_t>(result->run.ending.signal)
                                                                           : 0;
}

uint64_t aw_result_decoded_work(const aw_result* result) {
    const aw::host::Parsed* p = done(result);
    return p ? p->decoded_work : 0;
}

const uint8_t* aw_result_sha256(const aw_result* result) {
    const aw::host::Parsed* p = done(result);
    // Both tests are needed, because a finished run may carry no digest. The pointer leads into
    // the result and lasts as long as it does.
    return p && p->digest ? p->digest->data() : nullptr;
}

size_t aw_result_entry_count(const aw_result* result) {
    const aw::host::Parsed* p = done(result);
    return p ? p->entries.size() : 0;
}

int aw_result_entry(const aw_result* result, size_t index, aw_entry* out) {
    // The count is 0 for a NULL result and for one that is not AW_DONE, so this one comparison
    // also protects the dereference of `result` below: index 0 against a count of 0 already
    // returns.
    if (!out || index >= aw_result_entry_count(result)) return 0;
    const aw::host::Parsed& p = result->run.parsed;
    const aw::host::EntryRef& e = p.entries[index];
    // Names share one buffer and an entry stores only its offset and size, so this pointer is
    // computed on request and no string is copied.
    out->name = reinterpret_cast<const char*>(p.names.data() + e.name_at);
    out->name_length = e.name_size;
    out->kind = e.kind;
    const bool batch = result->run.command == AW_CMD_BATCH;
    // `data_index` is used for a batch only; an index reply lists names and kinds without
    // contents, so entry_data must not be indexed for it.
    out->data = batch ? p.entry_data[e.data_index].data() : nullptr;
    out->size = batch ? p.entry_data[e.data_index].size() : 0;
    return 1;
}

const uint8_t* aw_result_data(const aw_result* result, size_t* length) {
    const aw::host::Parsed* p = done(result);
    const bool has = p && p->has_data;
    // The length is written even when there is no payload, so the caller never reads a stale
    // value. An empty payload also gives NULL and 0, which makes the outcome, not the pointer, the
    // test for success.
    if (length) *length = has ? p->payload.size() : 0;
    return has && !p->payload.empty() ? p->payload.data() : nullptr;
}

// The stamp is copied out by value, so unlike the pointers of the other getters it stays usable
// after aw_result_free.
int aw_result_stamp(const aw_result* result, aw_stamp* out) {
    const aw::host::Parsed* p = done(result);
    if (!out || !p || !p->stamp) return 0;
    *out = *p->stamp;
    return 1;
}

}  // extern "C"
