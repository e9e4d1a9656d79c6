// Running the worker once: start it with posix_spawn, write the request while reading the reply, and
// reap it, within a wall-clock time-out.
//
// The child gets: argv = {path, command}, an empty environment, default signal dispositions and an empty
// signal mask, standard input from the request pipe (or the capture descriptor), standard output to the
// reply pipe, standard error to /dev/null (or the host's), and no other descriptor (every descriptor from
// 3 up is closed in the child before the program is loaded). Both pipe ends of the host are
// non-blocking and polled together; the request is written with writev from its segments.
//
// Ends (Ending::Kind): the worker exited or was signaled after closing its output; the time-out passed
// (SIGKILL, reaped); the reply grew past `reply_limit` (SIGKILL, reaped); the exit status was taken by
// someone else (Lost). The worker is reaped on every path that started it.
#pragma once

#include <cstdint>
#include <optional>

#include "host/aw_host.h"
#include "host/reply.hpp"
#include "host/request.hpp"
#include "host/secure_bytes.hpp"
#include "host/sha256.hpp"

namespace aw::host {

struct RunInput {
    const char* worker_path = nullptr;
    const char* command = nullptr;  // the worker's one argument
    int stdin_fd = -1;              // a descriptor for standard input; -1 for the request pipe
    const Encoded* request = nullptr;
    std::size_t reply_limit = 0;
    std::uint32_t timeout_ms = 0;   // 0: none
    bool inherit_stderr = false;
};

struct RunOutput {
    Ending ending;
    Bytes reply;
    // SHA-256 of the archive segment, present when all of it was written.
    std::optional<Digest> archive_digest;
};

// AW_OK with `out` filled, or AW_ERR_SPAWN / AW_ERR_SYSTEM / AW_ERR_MEMORY with errno set (a started
// worker killed and reaped).
aw_status run_worker(const RunInput& in, RunOutput& out);

}  // namespace aw::host
