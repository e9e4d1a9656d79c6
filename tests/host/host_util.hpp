// Shared helpers of the host library's tests: owning handles for the C objects, runs, fake workers.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "host/aw_host.h"
#include "support/test_support.hpp"

namespace awtest {

struct RequestFree {
    void operator()(aw_request* r) const { aw_request_free(r); }
};
struct ResultFree {
    void operator()(aw_result* r) const { aw_result_free(r); }
};
using RequestPtr = std::unique_ptr<aw_request, RequestFree>;
using ResultPtr = std::unique_ptr<aw_result, ResultFree>;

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
    EXPECT_EQ(st, AW_OK) << aw_status_text(st);
    return ResultPtr(out);
}

// A fake worker in `dir` that behaves as `mode` (see tests/host/fake/fake_worker.cpp).
inline std::string fake_worker(const TempDir& dir, const std::string& mode) {
    const std::string path = dir.file(mode);
    EXPECT_EQ(::symlink(AW_FAKE_WORKER_PATH, path.c_str()), 0);
    return path;
}

// True when this process has no child left to reap, of any kind (the library's keepers announce their end
// with no signal, so only a wait with __WALL sees them): every run was waited for.
inline bool no_children_left() {
    siginfo_t info{};
    errno = 0;
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL) == -1 && errno == ECHILD;
}

inline std::string sample_path() { return std::string(AW_SOURCE_DIR) + "/samples/sample-doc.zip"; }

inline std::string entry_name(const aw_entry& e) { return std::string(e.name, e.name_length); }

}  // namespace awtest
