// The host tests' helpers as Windows gives them (included by host_util.hpp). A process is known by its
// pid and its creation time (a pid can be used again once its process is gone).
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace awtest {

namespace detail {

inline std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

inline std::uint64_t ticks(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// When `process` was created (FILETIME ticks), 0 when the system does not say.
inline std::uint64_t created(HANDLE process) {
    FILETIME c{}, e{}, k{}, u{};
    return GetProcessTimes(process, &c, &e, &k, &u) ? ticks(c) : 0;
}

}  // namespace detail

inline bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A fake worker in `dir` that behaves as `mode` (see tests/host/fake/fake_worker.cpp): a copy of the
// program under that name. The folder gets the low integrity label, so that a worker at low integrity
// may write its files there (wine enforces no label, and refuses to set one: ERROR_ACCESS_DENIED).
inline std::string fake_worker(const TempDir& dir, const std::string& mode) {
    const std::string path = dir.file(mode);
    EXPECT_TRUE(CopyFileW(detail::wide(AW_FAKE_WORKER_PATH).c_str(), detail::wide(path).c_str(), FALSE)) << GetLastError();
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD labelled = ERROR_INVALID_SECURITY_DESCR;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;OICI;NW;;;LW)", SDDL_REVISION_1, &sd, nullptr)) {
        PACL sacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        if (GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) && present) {
            std::wstring folder = detail::wide(dir.path());
            labelled = SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
        }
        LocalFree(sd);
    }
    EXPECT_TRUE(labelled == ERROR_SUCCESS || under_wine()) << "the low integrity label: error " << labelled;
    return path;
}

// A process of this one's (started by it, still running): none left, looked at up to `within`. A worker
// whose end the run could not wait for is left to the library's thread, which sees it end.
inline bool no_children_left(std::chrono::milliseconds within = kEventBound) {
    const DWORD self = GetCurrentProcessId();
    const std::uint64_t self_created = detail::created(GetCurrentProcess());
    const auto any_child = [&] {
        const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap == INVALID_HANDLE_VALUE) return true;
        bool found = false;
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap, &e); ok && !found; ok = Process32NextW(snap, &e)) {
            if (e.th32ParentProcessID != self || e.th32ProcessID == self) continue;
            const HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
            if (!p) continue;  // gone since the snapshot
            // Still running, and started after this process (a parent pid that is ours by reuse is not).
            found = WaitForSingleObject(p, 0) == WAIT_TIMEOUT && detail::created(p) >= self_created;
            CloseHandle(p);
        }
        CloseHandle(snap);
        return found;
    };
    return eventually([&] { return !any_child(); }, within);
}

// The type of the object a handle is open on ("File", "Event", "Job" ...), empty when it cannot be had.
inline std::wstring type_name(HANDLE h) {
    alignas(8) unsigned char buf[4096];
    ULONG got = 0;
    if (NtQueryObject(h, ObjectTypeInformation, buf, sizeof buf, &got) < 0) return L"";
    const auto* t = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buf);
    return std::wstring(t->TypeName.Buffer, t->TypeName.Length / sizeof(wchar_t));
}

// The handles this process holds, each by its value and its object's type. A count would not do: the
// system's thread pool holds a handle or two for a while after its waits are over, and a handle leaked
// while one of those went would leave the count as it was (GetProcessHandleCount gives 0 under wine
// anyway, and the listing of every process's handles, SystemExtendedHandleInformation, crashes wine 8's
// server now and then while processes come and go). Each handle value is asked for: new handles get the
// lowest free values, so the open ones lie close together from the bottom, and the search stops 4096
// values past the highest open one.
using HandleSet = std::set<std::pair<std::uintptr_t, std::wstring>>;
inline HandleSet open_handles() {
    constexpr std::uintptr_t kGapValues = 4096 * 4;  // handle values are multiples of 4
    HandleSet open;
    for (std::uintptr_t v = 4, last = 0; v <= last + kGapValues; v += 4) {
        DWORD flags = 0;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) continue;
        open.emplace(v, type_name(reinterpret_cast<HANDLE>(v)));
        last = v;
    }
    return open;
}

// The handles open now that were not in `before`, as "VALUE:TYPE"; empty when nothing was left behind.
inline std::string handles_not_in(const HandleSet& before) {
    std::string added;
    for (const auto& [value, type] : open_handles())
        if (!before.count({value, type})) added += std::to_string(value) + ":" + std::string(type.begin(), type.end()) + " ";
    return added;
}

// Waits until `path` exists (the fake worker renames its files into place, so a file that exists is
// whole): a change notification on its folder, up to `within`. False when it did not appear in time.
inline bool wait_for_file(const std::string& path, std::chrono::milliseconds within = kEventBound) {
    const std::filesystem::path file = native_path(path);
    const HANDLE change = FindFirstChangeNotificationW(file.parent_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (change == INVALID_HANDLE_VALUE) return false;
    const auto until = std::chrono::steady_clock::now() + within;
    bool found = false;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {  // looked at once the watch is in place: nothing is missed
            found = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (WaitForSingleObject(change, static_cast<DWORD>(left.count())) == WAIT_OBJECT_0) FindNextChangeNotification(change);
    }
    FindCloseChangeNotification(change);
    return found;
}

// A process a fake worker named in a file: "PID CREATED", or "refused ERROR" for one the system would not
// start.
struct NamedProcess {
    bool named = false;    // the file appeared and names a process
    bool refused = false;  // the file says the process could not be started
    DWORD pid = 0;
    std::uint64_t created = 0;
};

inline NamedProcess process_in(const std::string& pid_file) {
    NamedProcess p;
    if (!wait_for_file(pid_file)) return p;
    const std::string text = to_string(read_file(pid_file));
    if (text.rfind("refused", 0) == 0) {
        p.refused = true;
        return p;
    }
    char* end = nullptr;
    p.pid = static_cast<DWORD>(std::strtoul(text.c_str(), &end, 10));
    p.created = std::strtoull(end, nullptr, 10);
    p.named = p.pid != 0;
    return p;
}

// Waits up to `within` until the process has ended, through a handle of it (a pid that names another
// process now, or none, is one that has ended).
inline bool wait_gone(const NamedProcess& p, std::chrono::milliseconds within = kEventBound) {
    if (!p.named) return p.refused;
    const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process any more
    const bool ended = detail::created(h) != p.created || WaitForSingleObject(h, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

// A process that was started by a run and must be gone (or was never allowed to start): its pid file,
// written by the fake worker.
inline bool gone(const std::string& pid_file) { return wait_gone(process_in(pid_file)); }

// How many bytes of [p, p + size) are in memory (the working set); `size` when the system cannot tell.
inline std::size_t resident_bytes(const void* p, std::size_t size) {
    constexpr std::size_t kPage = 4096;
    const auto* base = static_cast<const unsigned char*>(p);
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info((size + kPage - 1) / kPage);
    for (std::size_t i = 0; i < info.size(); ++i) info[i].VirtualAddress = const_cast<unsigned char*>(base + i * kPage);
    if (!K32QueryWorkingSetEx(GetCurrentProcess(), info.data(), static_cast<DWORD>(info.size() * sizeof info[0]))) return size;
    std::size_t n = 0;
    for (const auto& i : info) n += i.VirtualAttributes.Valid;
    return n * kPage;
}

// A file of the test's own, open as `mode` says (through the C runtime, not inherited), closed when it
// goes.
class TestFile {
public:
    enum Mode { Read, Write, ReadWrite };
    TestFile(const std::string& path, Mode mode)
        : fd_(_wopen(detail::wide(path).c_str(), (mode == Read ? _O_RDONLY : mode == Write ? _O_WRONLY : _O_RDWR) | _O_BINARY | _O_NOINHERIT)) {
        if (fd_ >= 0) handle_ = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    }
    ~TestFile() { close(); }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;
    bool is_open() const { return fd_ >= 0 && open_; }
    // The C runtime's descriptor, and the file's handle.
    int fd() const { return fd_; }
    aw_native_handle handle() const { return handle_; }
    bool seek(long offset) { return _lseeki64(fd_, offset, SEEK_SET) == offset; }
    // Closes it now: fd() and handle() keep their value, which no longer names an open file.
    void close() {
        if (fd_ >= 0 && open_) _close(fd_);
        open_ = false;
    }

private:
    int fd_;
    HANDLE handle_ = nullptr;
    bool open_ = true;
};

// A pipe of the test's own; its ends' handles.
class TestPipe {
public:
    TestPipe() { EXPECT_TRUE(CreatePipe(&read_, &write_, nullptr, 0)); }
    ~TestPipe() {
        for (HANDLE h : {read_, write_})
            if (h) CloseHandle(h);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    aw_native_handle read_end() const { return read_; }

private:
    HANDLE read_ = nullptr, write_ = nullptr;
};

// What the system says of an open file, as a capture's stamp gives it: the file index, the size, the
// last write in seconds and nanoseconds since 1970.
inline aw_stamp stamp_of(const TestFile& f) {
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(f.handle(), &info));
    aw_stamp s{};
    s.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in ticks since 1601
    const std::int64_t since_1970 = static_cast<std::int64_t>(detail::ticks(info.ftLastWriteTime)) - kUnixEpoch;
    s.mtime_sec = since_1970 / 10'000'000;
    s.mtime_nsec = since_1970 % 10'000'000 * 100;
    return s;
}

// A worker that ended with an exception.
inline std::vector<AbnormalEnd> abnormal_ends() {
    return {
        {"access violation", static_cast<int>(0xC0000005u),
         "(an access violation): a worker bug: report it, never retry the same archive in a loop"},
        {"fail-fast", static_cast<int>(0xC0000409u), "(a fail-fast)"},
        {"out of memory", static_cast<int>(0xC0000017u), "ran out of memory"},
    };
}

// The reason a run gave AW_ERR_SPAWN (GetLastError), and those of a program that is not there and of a
// file that is not a program.
inline int last_spawn_error() { return static_cast<int>(GetLastError()); }
inline void clear_spawn_error() { SetLastError(0); }
constexpr int kMissingProgramError = ERROR_FILE_NOT_FOUND;
constexpr int kNotAProgramError = ERROR_BAD_EXE_FORMAT;

}  // namespace awtest
