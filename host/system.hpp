// What the host library's shared code (requests, replies, the job) asks of the operating system besides
// the run itself (host/run.hpp): wiping memory, large buffers that cost memory only where written, a
// thread of the library's own, the archive and capture files the host hands over, and the text of a
// failed system call. One implementation per system: system_linux.cpp, system_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace aw::host {

// A system handle of a file: a descriptor on Linux, a HANDLE on Windows.
#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif
// No file (-1 on Linux; on Windows NULL, and INVALID_HANDLE_VALUE is never kept).
NativeFile no_file();
bool is_file(NativeFile f);

// A file handle owned by one object: closed when the object goes or takes another. Closing keeps the
// thread's error number (errno, GetLastError), so that cleanup on an error path does not change the
// error a caller reports.
class FileHandle {
public:
    FileHandle() : f_(no_file()) {}
    explicit FileHandle(NativeFile f) : f_(f) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& o) noexcept : f_(o.f_) { o.f_ = no_file(); }
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset(o.f_);
            o.f_ = no_file();
        }
        return *this;
    }
    NativeFile get() const { return f_; }
    bool is_open() const { return is_file(f_); }
    void reset(NativeFile f = no_file());

private:
    NativeFile f_;
};

// ---- memory

// Overwrites with zeros in a way the compiler keeps (explicit_bzero, SecureZeroMemory).
void wipe(void* p, std::size_t bytes) noexcept;

// Large buffers: reserved whole, costing memory only for the pages written. map_bytes throws
// std::bad_alloc when the address space cannot be had; wipe_resident wipes the pages that can hold
// written bytes (those resident, or every page where the system cannot tell) and unmap_bytes gives the
// buffer back.
void* map_bytes(std::size_t bytes);
void wipe_resident(void* p, std::size_t bytes) noexcept;
void unmap_bytes(void* p, std::size_t bytes) noexcept;

// ---- threads

// Runs `work` on a detached thread of the library's, which takes none of the host's signals (Linux: all
// are blocked in it from its start). False when no thread could be started (`work` did not run).
bool start_quiet_thread(std::function<void()> work) noexcept;

// ---- the files a host hands over

// A handle the worker can read a whole archive through: open for reading on a regular file of at most
// 128 MiB. Null when it is, else the rule it breaks; `size` receives the file's length.
const char* readable_file_fault(NativeFile f, std::uint64_t& size);
// The library's own handle of the same open file (not inherited by children), through which it reads
// without moving the host's file position. Invalid when it cannot be had: `fault` then holds the rule the
// host's handle breaks (Windows: a synchronous handle whose file's sharing admits no second open), or
// stays empty for a failed system call, whose error number is kept.
NativeFile duplicate_file(NativeFile f, std::string_view& fault);
// Reads up to `size` bytes at `offset` without moving any file position the host relies on: the byte
// count, 0 at the end, -1 on failure (its error in system_error()); an interrupted read is repeated.
long read_file_at(NativeFile f, void* into, std::size_t size, std::uint64_t offset);
// The capture file as the worker gets it: opened anew for reading only, whatever the access of the
// host's handle, at its own offset 0. Invalid when it cannot be: `fault` then holds the rule the host's
// handle breaks, or stays empty for a failed system call.
NativeFile reopen_read_only(NativeFile f, std::string_view& fault);

// The system handle of a C-runtime descriptor (Linux: the descriptor itself; Windows: _get_osfhandle),
// or no_file() for one that is not open.
NativeFile file_of_descriptor(int fd);

// ---- the worker's end

// True where a worker that did not exit by itself was ended by a signal (Linux); false where it ended
// with an exception code (Windows).
bool ends_by_signal();

// The message of a result whose worker was ended by `value`: a signal on Linux, an exception code on
// Windows.
std::string signal_message(int value);

// ---- errors

// The calling thread's last system error (errno, GetLastError), and setting it. (The detail text of a
// failed call, set_system_detail in detail.hpp, is made from it.)
int system_error();
void set_system_error(int error);

}  // namespace aw::host
