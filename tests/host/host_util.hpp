// Shared helpers of the host library's tests: owning handles for the C objects, runs, jobs, and what
// differs between systems behind one set of names (host_util_linux.hpp, host_util_windows.hpp): fake
// workers, files and pipes of the test's own, what a run may leave behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "host/aw_host.h"
#include "support/test_support.hpp"

namespace awtest {

struct RequestFree {
    void operator()(aw_request* r) const { aw_request_free(r); }
};
struct ResultFree {
    void operator()(aw_result* r) const { aw_result_free(r); }
};
struct JobFree {
    void operator()(aw_job* j) const { aw_job_free(j); }
};
using RequestPtr = std::unique_ptr<aw_request, RequestFree>;
using ResultPtr = std::unique_ptr<aw_result, ResultFree>;
using JobPtr = std::unique_ptr<aw_job, JobFree>;

inline RequestPtr new_request(aw_command command) {
    aw_request* r = nullptr;
    EXPECT_EQ(aw_request_new(command, &r), AW_OK);
    return RequestPtr(r);
}

// A request of `command` carrying `archive` (and `password`), the other fields unset.
inline RequestPtr archive_request(aw_command command, const Bytes& archive, const std::string& password = "") {
    RequestPtr r = new_request(command);
    EXPECT_EQ(aw_request_set_archive(r.get(), archive.data(), archive.size()), AW_OK);
    EXPECT_EQ(aw_request_set_password(r.get(), password.data(), password.size()), AW_OK);
    return r;
}

// Runs `worker` on the request; a run that does not start fails the test and gives a null result.
inline ResultPtr run(const aw_request* r, const std::string& worker, std::uint32_t timeout_ms = 0, unsigned flags = 0) {
    aw_result* out = nullptr;
    const aw_status st = aw_run(r, worker.c_str(), timeout_ms, flags, &out);
    EXPECT_EQ(st, AW_OK) << aw_status_text(st) << ": " << aw_error_detail();
    return ResultPtr(out);
}

// A guard for jobs that must finish by themselves: they fail the test as timed out instead of hanging it.
constexpr std::uint32_t kGuardTimeoutMs = 120000;

// Starts `worker` on the request as a job; a job that does not start fails the test and gives null.
inline JobPtr start(const aw_request* r, const std::string& worker, std::uint32_t timeout_ms = kGuardTimeoutMs) {
    aw_job* j = nullptr;
    const aw_status st = aw_job_start(r, worker.c_str(), timeout_ms, 0, &j);
    EXPECT_EQ(st, AW_OK) << aw_status_text(st) << ": " << aw_error_detail();
    return JobPtr(j);
}

inline ResultPtr result_of(aw_job* j) {
    aw_result* r = nullptr;
    EXPECT_EQ(aw_job_result(j, &r), AW_OK) << aw_error_detail();
    return ResultPtr(r);
}

inline std::string outcome_text(const aw_result* r) {
    return r ? std::string(aw_outcome_name(aw_result_outcome(r))) + ": " + aw_result_message(r) : "no result";
}

// What a test waits for another process to do: generous, since the machine may be loaded; a wait ends as
// soon as the event happens.
constexpr std::chrono::seconds kEventBound{60};

// Looks at `condition` until it holds, up to `within`: for what the library finishes in threads of its
// own after a run has ended (the reaping of a worker that could not die within the run's grace, the end
// of the reader of an archive file whose read was held), whose end nothing of ours announces.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = kEventBound) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string sample_path() { return std::string(AW_SOURCE_DIR) + "/samples/sample-doc.zip"; }

inline std::string entry_name(const aw_entry& e) { return std::string(e.name, e.name_length); }

// A batch reply about `archive` whose head announces `count` entries (the records follow elsewhere).
inline Bytes batch_head(const Bytes& archive, std::uint64_t work, std::uint32_t count) {
    Bytes b = to_bytes("QNARBSP1");
    b.push_back(1);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(work >> (8 * i)));
    const auto d = aw::sha256(archive);
    b.insert(b.end(), d.begin(), d.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    return b;
}

// One record of a batch reply: the name, then `size` data bytes.
inline Bytes batch_record(const std::string& name, std::size_t size) {
    Bytes b(2 + name.size() + 8 + size, 'd');
    for (std::size_t i = 0; i < 2; ++i) b[i] = static_cast<std::uint8_t>(name.size() >> (8 * i));
    std::memcpy(b.data() + 2, name.data(), name.size());
    for (std::size_t i = 0; i < 8; ++i) b[2 + name.size() + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
    return b;
}

// The lines of a fake worker's report that start with `prefix`, without it.
inline std::vector<std::string> report_lines(const std::string& path, const std::string& prefix) {
    std::istringstream in(to_string(read_file(path)));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// An abnormal end of the worker as this system reports it (a signal, an exception code), for the reply
// tables: the value, and a part of the message the result must give for it.
struct AbnormalEnd {
    const char* what;
    int value;
    const char* in_message;
};

}  // namespace awtest

// Per system: fake_worker, no_children_left, open_descriptors (Linux), open_handles (Windows),
// wait_for_file, gone, resident_bytes,
// TestFile, TestPipe, stamp_of, abnormal_ends, last_spawn_error and the errors of a refused start.
#if defined(_WIN32)
#include "host_util_windows.hpp"
#else
#include "host_util_linux.hpp"
#endif
