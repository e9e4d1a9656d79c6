// What aw_client needs of the system, apart from the host library: its own folder, files opened for the
// request, the password's environment variable, the cancelling of a run from the terminal (Ctrl-C), and
// how its exit status tells of a worker that did not exit by itself. client_linux.cpp, client_windows.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "host/aw_host.h"

namespace client {

// The program's own folder (Linux: from /proc/self/exe; Windows: GetModuleFileNameW), or "." where it
// cannot be had; and the worker's file name beside it.
std::string own_folder(const char* argv0);
extern const char* const kWorkerName;

// Opens a file for reading (not inherited by children): the system's handle, or AW_NO_NATIVE_HANDLE.
aw_native_handle open_for_reading(const std::string& path);
void close_file(aw_native_handle h);

// The value of an environment variable (UTF-8), empty when unset.
std::string environment(const std::string& name);

// Overwrites with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// Standard output as bytes (Windows: no newline translation).
void binary_output();

// From now on the terminal's interrupt (Linux: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C, Ctrl-Break,
// the console closing) calls `on_cancel` with the exit status the client then ends with (128 + the
// signal's number; on Windows Ctrl-C and Ctrl-Break as SIGINT, 130, the console closing as SIGHUP, 129).
// `on_cancel` runs in a signal handler (Linux) or a thread of the system's (Windows): it may only call
// aw_job_cancel and store to atomics. restore_cancel() puts back what was there.
void install_cancel(void (*on_cancel)(int status));
void restore_cancel();

// The exit status for a worker that was ended (AW_SIGNALED): 128 + the signal (Linux), the exception
// code itself (Windows).
int signaled_status(const aw_result* r);

}  // namespace client

// The client's own main, called by the system's entry point with the arguments in UTF-8.
int client_main(int argc, char** argv);
