// The host library's system facilities on Windows (host/system.hpp).
#include "host/system.hpp"

#include <windows.h>

#include <io.h>

#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "host/aw_host.h"
#include "host/detail.hpp"

namespace aw::host {

namespace {

constexpr std::size_t kPageBytes = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

// The access a handle was opened with (NtQueryObject's basic information); 0 when it cannot be had.
ACCESS_MASK granted_access(HANDLE h) {
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    ULONG returned = 0;
    if (NtQueryObject(h, ObjectBasicInformation, &info, sizeof info, &returned) < 0) return 0;
    return info.GrantedAccess;
}

// Whether a handle was opened for overlapped I/O (no FILE_SYNCHRONOUS_IO_* in its file object's mode).
bool overlapped_io(HANDLE h) {
    IO_STATUS_BLOCK io{};
    FILE_MODE_INFORMATION mode{};
    if (NtQueryInformationFile(h, &io, &mode, sizeof mode, FileModeInformation) < 0) return false;
    return (mode.Mode & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0;
}

// The system's text for an error code, without its line break; the number where there is none.
std::string error_text(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    if (n == 0) return "error " + std::to_string(code);
    return std::string(buf, n) + " (error " + std::to_string(code) + ")";
}

}  // namespace

NativeFile no_file() { return nullptr; }
bool is_file(NativeFile f) { return f != nullptr && f != INVALID_HANDLE_VALUE; }

void FileHandle::reset(NativeFile f) {
    if (is_file(f_)) {
        const DWORD saved = GetLastError();
        CloseHandle(f_);
        SetLastError(saved);
    }
    f_ = is_file(f) ? f : nullptr;
}

void wipe(void* p, std::size_t bytes) noexcept {
    if (p && bytes) SecureZeroMemory(p, bytes);
}

void* map_bytes(std::size_t bytes) {
    // Committed pages are demand-zero: they take memory only once written.
    void* p = VirtualAlloc(nullptr, mapped_length(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
}

void wipe_resident(void* p, std::size_t bytes) noexcept {
    // A page outside the working set that was never written holds nothing; the working set tells which
    // pages are there (QueryWorkingSetEx). Where it cannot tell, every page is wiped.
    auto* base = static_cast<unsigned char*>(p);
    const std::size_t pages = mapped_length(bytes) / kPageBytes;
    constexpr std::size_t kPagesAtOnce = 1024;
    PSAPI_WORKING_SET_EX_INFORMATION info[kPagesAtOnce];
    for (std::size_t first = 0; first < pages; first += kPagesAtOnce) {
        const std::size_t count = std::min(kPagesAtOnce, pages - first);
        for (std::size_t i = 0; i < count; ++i) info[i].VirtualAddress = base + (first + i) * kPageBytes;
        if (!K32QueryWorkingSetEx(GetCurrentProcess(), info, static_cast<DWORD>(count * sizeof info[0]))) {
            SecureZeroMemory(base + first * kPageBytes, count * kPageBytes);
            continue;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (info[i].VirtualAttributes.Valid) SecureZeroMemory(base + (first + i) * kPageBytes, kPageBytes);
    }
}

void unmap_bytes(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

bool start_quiet_thread(std::function<void()> work) noexcept {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

const char* readable_file_fault(NativeFile f, std::uint64_t& size) {
    if (!is_file(f)) return "not an open handle";
    const DWORD type = GetFileType(f);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return "not an open handle";
    if (type != FILE_TYPE_DISK) return "not a regular file";
    if (!(granted_access(f) & FILE_READ_DATA)) return "not open for reading";
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(f, FileStandardInfo, &standard, sizeof standard)) return "cannot be examined";
    if (standard.Directory) return "not a regular file";
    if (standard.EndOfFile.QuadPart < 0 || static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) > AW_MAX_ARCHIVE_BYTES)
        return "a file larger than 128 MiB";
    size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    return nullptr;
}

NativeFile duplicate_file(NativeFile f, std::string_view& fault) {
    // A handle of the library's own with a file position of its own, so that reading the archive moves
    // nothing of the host's.
    HANDLE own = ReOpenFile(f, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (is_file(own)) return own;
    // Where the file cannot be opened again, a duplicate shares the host's file object, and with it, for
    // a handle of synchronous I/O, the file position that every read moves, even one at an explicit
    // offset: only a handle of overlapped I/O, whose position nothing uses, is duplicated.
    const DWORD error = GetLastError();
    if (!overlapped_io(f)) {
        if (error == ERROR_SHARING_VIOLATION) fault = "its file cannot be opened a second time (sharing)";
        SetLastError(error);
        return nullptr;
    }
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), f, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

long read_file_at(NativeFile f, void* into, std::size_t size, std::uint64_t offset) {
    // An event of its own for each read: the handle may have been opened for overlapped I/O.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    at.hEvent = done;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    BOOL ok = ReadFile(f, into, want, &got, &at);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(f, &at, &got, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(done);
    if (!ok) {
        if (error == ERROR_HANDLE_EOF) return 0;
        SetLastError(error);
        return -1;
    }
    return static_cast<long>(got);
}

NativeFile reopen_read_only(NativeFile f, std::string_view& fault) {
    // A new handle on the same file (never through a path), for reading only, at offset 0.
    HANDLE reopened = ReOpenFile(f, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (is_file(reopened)) return reopened;
    if (GetLastError() == ERROR_SHARING_VIOLATION) fault = "its file cannot be opened a second time (sharing)";
    return nullptr;
}

std::string signal_message(int value) {
    const auto code = static_cast<std::uint32_t>(value);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    const std::string m = std::string("ended with exception ") + hex;
    switch (code) {
        case 0xC0000409u:
            return m + " (a fail-fast): the worker gave up on an internal check, or could not confine itself";
        case 0xC0000005u: return m + " (an access violation): a worker bug: report it, never retry the same archive in a loop";
        case 0xC00000FDu: return m + " (a stack overflow): a worker bug: report it";
        case 0xC0000017u: return m + " (no memory): the worker's job ran out of memory";
        case 0xC000001Du: return m + " (an illegal instruction)";
        case 0xC0000094u: return m + " (an integer division by zero)";
        case 0xC0000008u: return m + " (an invalid handle)";
        default: return m;
    }
}

NativeFile file_of_descriptor(int fd) {
    const intptr_t h = _get_osfhandle(fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}
bool ends_by_signal() { return false; }

int system_error() { return static_cast<int>(GetLastError()); }
void set_system_error(int error) { SetLastError(static_cast<DWORD>(error)); }

void set_system_detail(std::string_view call) {
    const DWORD saved = GetLastError();
    set_detail(std::string(call) + ": " + error_text(saved));
    SetLastError(saved);
}

}  // namespace aw::host
