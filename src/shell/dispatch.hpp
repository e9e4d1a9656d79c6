// The dispatch of one request: sub-command name, request reader, operation, reply writer and exit code.
// `main` is a thin shell around it; fuzzers and tests drive it in-process with in-memory streams.
#pragma once

#include <string_view>

#include "common/io.hpp"

namespace aw {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPasswordRequired = 3;

bool is_subcommand(std::string_view command);

// Runs `command` (index, batch, resource, rewrite, export) reading the request from `in` and writing the
// reply to `out`; the reply is flushed as part of writing it. Returns the exit code. `capture` needs a
// descriptor and is handled by main.
int run_subcommand(std::string_view command, Reader& in, Writer& out);

}  // namespace aw
