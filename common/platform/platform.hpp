// What the worker asks of the operating system, and nothing more: the containers, codecs, policies, wire
// messages and operations call these and no system interface of their own. One implementation per
// system, chosen by the build: linux/ (Linux) and windows/ (Windows x86-64). A new system is a new folder
// that implements this header; nothing above it changes.
//
// Every call here is made from the worker's one thread. Calls that can fail say how; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace aw::platform {

// ---- memory ------------------------------------------------------------------------------------------

// Overwrites `bytes` bytes at `data` with zeros in a way the compiler keeps even when the memory is never
// read again (explicit_bzero, SecureZeroMemory). Null or empty: nothing.
void secure_zero(void* data, std::size_t bytes) noexcept;

// Fills `buf` with bytes from the system's cryptographic random source (getrandom, BCryptGenRandom with
// the system-preferred generator). False when the source failed; `buf` is then not to be used.
bool random_bytes(std::span<std::uint8_t> buf) noexcept;

// Large regions for the block allocator (common/blocks.cpp): address space reserved without commit
// charge, whose pages cost memory only once written, can be given back while the region stays, and can
// be asked whether they are resident. Where the system offers no such thing (regions_available() is
// false) the allocator takes every block from the heap and never calls the region functions.
inline constexpr std::size_t kPageBytes = 4096;
bool regions_available() noexcept;
// A readable and writable, never executable region of `bytes` bytes (a multiple of kPageBytes) whose
// pages read as zeros until written; nullptr when there is no address space for it.
void* region_reserve(std::size_t bytes) noexcept;
// Unreserves [data, data + bytes), which must lie within one reserved region (its edges may be cut off).
void region_unreserve(void* data, std::size_t bytes) noexcept;
// Gives the pages of [data, data + bytes) back to the system; they read as zeros afterwards.
void region_give_back(void* data, std::size_t bytes) noexcept;
// Advice on the page size to back [data, data + bytes) with: large pages (fewer faults for memory that is
// written whole) or small ones (memory that is touched sparsely). Advice only; a no-op where unsupported.
enum class PageSize : std::uint8_t { Large, Small };
void region_prefer(void* data, std::size_t bytes, PageSize size) noexcept;
// For `pages` pages from `first_page` (page-aligned): resident[i] & 1 set when page i is resident.
// False when the system cannot tell (the caller then treats every page as resident).
bool region_resident(const void* first_page, std::size_t pages, unsigned char* resident) noexcept;

// ---- standard input and output, and the capture's file ----------------------------------------------

// A system handle: a file descriptor on Linux, a HANDLE on Windows. Never owned by the value itself.
struct Handle {
    std::intptr_t raw = -1;
};

Handle standard_input() noexcept;
Handle standard_output() noexcept;

// One read from `h` into `buf`: the byte count, 0 at the end of the input. The writer's end of a pipe
// closing is the end of the input (Windows reports it as a broken pipe, Linux as a read of 0). An
// interrupted read is an Interrupted error (the caller retries); any other failure an error of kind Other
// with the system's text.
Result<std::size_t, IoError> read(Handle h, std::span<std::uint8_t> buf) noexcept;
// One write of a prefix of `buf` to `h`: the byte count. A reader that has gone away is a BrokenPipe
// error (never a signal: see prepare_process); interrupted is Interrupted; anything else Other.
Result<std::size_t, IoError> write(Handle h, std::span<const std::uint8_t> buf) noexcept;

// What the capture needs to know of its file, from the open handle (never from a path).
struct FileStatus {
    // The file type as Unix mode bits (common/file_mode.hpp): kRegular for a regular file, kDirectory for
    // a folder, another value of the type mask for anything else (a pipe, a terminal, a device).
    std::uint32_t type = 0;
    // The device the file lives on, as a signed 32-bit value sign-extended (Linux: st_dev; Windows: the
    // volume serial number's low 32 bits).
    std::int64_t device = 0;
    // The file's number on its device (Linux: st_ino; Windows: the 128-bit file id folded to 64 bits,
    // the exclusive or of its halves, so an NTFS id, whose upper half is zero, stays as it is).
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // Last data modification and last status change, in seconds and nanoseconds since 1970-01-01 UTC
    // (Windows: the last write and change times, kept to 100 ns).
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
};

// The capture's own handle on the file open on standard input: a duplicate of standard input (the same
// open file; its position is shared with standard input's). Closed on destruction. Made before the
// sandbox is entered (which admits no new handle); status, rewind, read and close are allowed after.
class InputFile {
public:
    // Duplicates standard input; the system's error when it refuses.
    static Result<InputFile, IoError> duplicate_standard_input() noexcept;
    // Takes ownership of a handle opened elsewhere (tests, which open files by path).
    static InputFile adopt(Handle h) noexcept { return InputFile(h); }

    InputFile(InputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = Handle{}; }
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    ~InputFile();

    Handle handle() const { return handle_; }
    // The file's status; the system's error (kind Other) when it cannot be had.
    Result<FileStatus, IoError> status() const noexcept;
    // Moves to offset 0; the system's error when the handle cannot seek (a pipe).
    Result<void, IoError> rewind() noexcept;

private:
    explicit InputFile(Handle h) : handle_(h) {}
    Handle handle_;
};

// ---- the process ------------------------------------------------------------------------------------

// The first thing the worker does. Afterwards a reader of standard output that goes away gives write
// failures (exit code 1), never the end of the process by a signal; an internal check that gives up
// (abort) or a crash ends the process abnormally, never with one of the exit codes 0 to 3 and never
// with a dialog, a core file or a crash dump that holds its memory. Linux: SIGPIPE ignored (the core
// file is forbidden by the sandbox). Windows: no error dialogs, heap corruption ends the process, abort
// and unhandled exceptions end it at once with kAbortExitCode or the exception's code, past Windows
// Error Reporting.
void prepare_process() noexcept;

// The exit status of a worker that gave up (Windows: the status of a fail-fast, as abort gives with
// Microsoft's current C runtime; Linux ends by SIGABRT instead and has no such code).
inline constexpr std::uint32_t kAbortExitCode = 0xC0000409u;

// Ends the process abnormally at once (SIGABRT on Linux, kAbortExitCode on Windows). For a worker that
// must not go on (its confinement could not be set up).
[[noreturn]] void abort_process() noexcept;

// Before a request is read through a pipe: asks for a larger pipe buffer where the system lets a reader
// do so (a request arrives in pieces of the pipe's capacity, each a wake-up of both sides). Refusal is
// harmless.
void widen_input_pipe() noexcept;

}  // namespace aw::platform
