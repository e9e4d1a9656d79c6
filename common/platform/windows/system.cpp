// The platform layer on Windows: kernel32 and bcrypt only (the worker must not load user32 or gdi32:
// its sandbox turns Win32k calls off).
#include "common/platform/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <bcrypt.h>
#include <csignal>
#include <cstring>
#include <string>

#include "common/file_mode.hpp"

namespace aw::platform {

namespace {

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h.raw); }
Handle wrap(HANDLE h) { return Handle{reinterpret_cast<std::intptr_t>(h)}; }

// The system's text for an error code, without the line break it ends with; the number where there is
// no text.
std::string error_text(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
    if (n == 0) return "Windows error " + std::to_string(code);
    return std::string(buf, n);
}

IoError last_error() {
    const DWORD code = GetLastError();
    switch (code) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return IoError(IoKind::BrokenPipe, error_text(code));
        case ERROR_OPERATION_ABORTED: return IoError(IoKind::Interrupted, error_text(code));
        case ERROR_FILE_NOT_FOUND: return IoError(IoKind::NotFound, error_text(code));
        case ERROR_INVALID_PARAMETER: return IoError(IoKind::InvalidInput, error_text(code));
        default: return IoError(IoKind::Other, error_text(code));
    }
}

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxTransfer = 1u << 30;

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 in those intervals

void split_time(LARGE_INTEGER t, std::int64_t& sec, std::int64_t& nsec) {
    const std::int64_t since_1970 = t.QuadPart - kUnixEpochTicks;
    // Floor division, so that times before 1970 keep their nanoseconds in [0, 1e9) as on Unix.
    std::int64_t s = since_1970 / kTicksPerSecond;
    std::int64_t rest = since_1970 % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --s;
    }
    sec = s;
    nsec = rest * 100;
}

std::uint32_t type_of(HANDLE h, const FILE_STANDARD_INFO& standard) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: return standard.Directory ? file_mode::kDirectory : file_mode::kRegular;
        case FILE_TYPE_PIPE: return 0010000;  // a pipe or socket: the type of a FIFO
        case FILE_TYPE_CHAR: return 0020000;  // a console or device: the type of a character device
        default: return 0;
    }
}

// An abort (a check that gave up, std::terminate) ends the process at once with kAbortExitCode: the C
// runtime's own abort would print to standard error and exit with 3, which is "password required".
extern "C" void on_abort(int) { TerminateProcess(GetCurrentProcess(), kAbortExitCode); }

// An exception nothing handled ends the process with its code at once: no Windows Error Reporting, whose
// report or dump would carry the process's memory (decoded content, passwords) out of it.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode
                                                                         : kAbortExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void secure_zero(void* data, std::size_t bytes) noexcept {
    if (data && bytes) SecureZeroMemory(data, bytes);
}

bool random_bytes(std::span<std::uint8_t> buf) noexcept {
    std::size_t done = 0;
    while (done < buf.size()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(buf.size() - done, kMaxTransfer));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += n;
    }
    return true;
}

// Large blocks come from the heap: the block allocator's regions rely on pages that can be given back
// while their addresses stay reserved and on residency queries, which would need a reserve-and-commit
// scheme of their own here.
bool regions_available() noexcept { return false; }
void* region_reserve(std::size_t) noexcept { return nullptr; }
void region_unreserve(void*, std::size_t) noexcept {}
void region_give_back(void*, std::size_t) noexcept {}
void region_prefer(void*, std::size_t, PageSize) noexcept {}
bool region_resident(const void*, std::size_t, unsigned char*) noexcept { return false; }

Handle standard_input() noexcept { return wrap(GetStdHandle(STD_INPUT_HANDLE)); }
Handle standard_output() noexcept { return wrap(GetStdHandle(STD_OUTPUT_HANDLE)); }

Result<std::size_t, IoError> read(Handle h, std::span<std::uint8_t> buf) noexcept {
    if (buf.empty()) return std::size_t{0};
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
    if (!ReadFile(native(h), buf.data(), want, &got, nullptr)) {
        // The writer closed its end of the pipe: the end of the input.
        if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return err(last_error());
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t, IoError> write(Handle h, std::span<const std::uint8_t> buf) noexcept {
    if (buf.empty()) return std::size_t{0};
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
    if (!WriteFile(native(h), buf.data(), want, &put, nullptr)) return err(last_error());
    return static_cast<std::size_t>(put);
}

Result<InputFile, IoError> InputFile::duplicate_standard_input() noexcept {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return err(last_error());
    return InputFile(wrap(copy));
}

InputFile::~InputFile() {
    if (handle_.raw != -1 && handle_.raw != 0) CloseHandle(native(handle_));
}

Result<FileStatus, IoError> InputFile::status() const noexcept {
    const HANDLE h = native(handle_);
    FILE_STANDARD_INFO standard{};
    FileStatus s;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        // A pipe or a console has no file information: its type is all the capture needs.
        s.type = type_of(h, standard);
        return s;
    }
    FILE_BASIC_INFO basic{};
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id))
        return err(last_error());
    s.type = type_of(h, standard);
    // The volume serial number's low 32 bits, sign-extended, as a Unix device number is kept.
    s.device = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(id.VolumeSerialNumber)));
    // The 128-bit file id, folded: its two halves combined by exclusive or. NTFS ids fit in the lower half
    // (the upper is zero) and come through unchanged; ReFS ids use all 128 bits.
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof id.FileId.Identifier);
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    s.inode = halves[0] ^ halves[1];
    s.size = standard.EndOfFile.QuadPart;
    split_time(basic.LastWriteTime, s.mtime_sec, s.mtime_nsec);
    split_time(basic.ChangeTime, s.ctime_sec, s.ctime_nsec);
    return s;
}

Result<void, IoError> InputFile::rewind() noexcept {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(native(handle_), zero, nullptr, FILE_BEGIN)) return err(last_error());
    return {};
}

void prepare_process() noexcept {
    // No dialog for a missing file or drive, a crash or a failed DLL load: a worker has no user to ask.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Heap corruption ends the process rather than letting it go on.
    HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
    // Writes to a pipe whose reader is gone fail with ERROR_NO_DATA; Windows has no SIGPIPE to ignore.
}

[[noreturn]] void abort_process() noexcept {
    TerminateProcess(GetCurrentProcess(), kAbortExitCode);
    // TerminateProcess of the own process does not return; should it, end anyway.
    ExitProcess(kAbortExitCode);
}

// An anonymous pipe's buffer is fixed by its creator (the host).
void widen_input_pipe() noexcept {}

}  // namespace aw::platform
