// What the fake worker (fake_worker.cpp) asks of the system it runs on, and the modes only one system
// has: fake_posix.cpp and fake_windows.cpp implement it.
#pragma once

#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<char>;

// The path this program was started as (Windows: its module's path), which its files are named after
// (NAME.reply, NAME.pid ...). Its last component, without a ".exe", is the mode.
std::string self_path(char** argv);

// Standard input to its end; all of `data` to standard output (given up when the reader has gone);
// standard output closed.
Bytes read_input();
void write_output(const Bytes& data);
void close_output();

[[noreturn]] void hang();
void sleep_ms(unsigned ms);

// This process as a test finds it again: its pid (Windows: and its creation time, so that a pid used
// again by another process is not taken for it).
std::string identity();

// Written under another name and renamed into place, so that a test that sees the file sees all of it,
// even when this process is killed right after writing it.
void store(const std::string& path, const Bytes& data);
inline void store(const std::string& path, const std::string& text) { store(path, Bytes(text.begin(), text.end())); }

// Shared by every mode (fake_worker.cpp): a file's bytes (none when it is missing), and the exit code
// NAME.code holds (0 when there is none).
Bytes load(const std::string& path);
int exit_code(const std::string& self);

// A mode only this system has: runs it and gives its exit code, or -1 when `mode` is none of them.
int system_mode(const std::string& self, const std::string& mode, int argc, char** argv);

}  // namespace fake
