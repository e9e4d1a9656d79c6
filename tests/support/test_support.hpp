// Helpers shared by the test programs: temporary folders, files, running commands that make fixtures,
// and running the built worker as a subprocess.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/platform.hpp"

namespace awtest {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A path given in UTF-8 (as the tests write them) as the system's file functions take it (on Windows
// the narrow forms would read it in the ANSI code page).
std::filesystem::path native_path(const std::string& utf8);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, const std::string& text);

// Runs a shell command in `cwd` with standard output and error discarded; returns its exit status
// (or -1 when it did not exit normally). The Windows tests run under wine reach the Unix shell through
// wine (see process_windows.cpp); elsewhere on Windows there is no shell, and every command fails.
int run_shell(const std::string& command, const std::string& cwd = ".");

// True when a program is on PATH.
bool have_program(const std::string& name);

struct ProcessResult {
    int exit_code = -1;   // -1 when killed by a signal
    int signal = 0;
    Bytes out;
    Bytes err;
};

// Runs argv[0] with the given arguments, feeding `input` on standard input (then closing it), and
// collects standard output and standard error.
ProcessResult run_process(const std::vector<std::string>& argv, const Bytes& input);

// Runs argv with standard input connected to the open file at `stdin_path` (opened read-only and
// positioned at `offset`).
ProcessResult run_process_with_file(const std::vector<std::string>& argv, const std::string& stdin_path,
                                    long offset = 0);

// Runs argv with `input` on standard input and a standard output whose reader has gone away before the
// program starts (standard error discarded).
ProcessResult run_process_without_reader(const std::vector<std::string>& argv, const Bytes& input);

// The worker binary under test.
std::string worker_path();

// A handle of the file at `path` opened for reading (the caller owns it: platform::InputFile::adopt).
aw::platform::Handle open_for_reading(const std::string& path);
// Whether `h` is an open handle of this process.
bool handle_is_open(aw::platform::Handle h);
// Sets the file's modification (and access) time; its status-change time becomes now.
void set_file_times(const std::string& path, std::int64_t sec, std::int64_t nsec);

// Little-endian appenders for building wire messages by hand.
void put_u8(Bytes& b, std::uint8_t v);
void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
void put_u64(Bytes& b, std::uint64_t v);
void put_bytes(Bytes& b, const Bytes& v);
void put_str(Bytes& b, const std::string& s);
std::uint64_t get_u64(const Bytes& b, std::size_t at);
std::uint32_t get_u32(const Bytes& b, std::size_t at);
std::uint16_t get_u16(const Bytes& b, std::size_t at);

Bytes to_bytes(const std::string& s);
std::string to_string(const Bytes& b);
std::string hex(const Bytes& b);

// A base archive request (QNARIPC1).
Bytes make_request(const Bytes& archive, const std::string& password = "", std::uint64_t work_limit = 536870912);

}  // namespace awtest
