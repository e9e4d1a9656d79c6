// The fake worker on Windows (fake_system.hpp), and its modes of this system's own:
//
//   orphans            reads the request, starts a child that holds standard output and sleeps (its pid
//                      and creation time in NAME.pid, or "refused ERROR" when the system would not start
//                      it), then as `replies`
//   crashes            reads the request, then writes through a null pointer (an access violation)
//   fails-fast         reads the request, then ends as the worker's own checks that give up do
//                      (0xC0000409)
//   inspects           writes to NAME.report itself ("self PID CREATED") and what it was started with:
//                      "argc N", "arg A" per argument,
//                      "env V" per variable, how standard input is open ("stdin read-only",
//                      "stdin read-write" or "stdin other") and what it is ("stdin-type pipe|disk|other"),
//                      the object standard error is ("stderr \Device\Null"), whether it runs in a job
//                      ("job yes|no"), and with NAME.leak (a handle value of the host's, opened on a file
//                      named "secret") whether that handle reached it ("leak inherited|none")
//   inspects-then-hangs  as `inspects`, then sleeps without exiting
//   writes-nothing     reads the request, writes zero bytes to standard output 100,000 times (each a
//                      read of nothing on the host's side of a pipe), then as `replies`
#include <windows.h>

#include <winternl.h>

#include <cstdlib>
#include <string>

#include "fake_system.hpp"

namespace fake {

namespace {

constexpr DWORD kFailFastCode = 0xC0000409u;  // what the worker's checks that give up end with
constexpr int kEmptyWrites = 100'000;

std::string utf8(const wchar_t* w, int length = -1) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
    if (length < 0) s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

std::wstring module_path() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::string identity_of(HANDLE process, DWORD pid) {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    const std::uint64_t ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    return std::to_string(pid) + " " + std::to_string(ticks);
}

// The name of the object a handle is open on, as the system's object manager gives it.
std::string object_name(HANDLE h) {
    alignas(8) unsigned char buf[4096];
    ULONG got = 0;
    if (NtQueryObject(h, static_cast<OBJECT_INFORMATION_CLASS>(1) /* ObjectNameInformation */, buf, sizeof buf, &got) < 0)
        return "unknown";
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf);
    return name->Buffer ? utf8(name->Buffer, name->Length / 2) : "";
}

std::string access_of(HANDLE h) {
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    ULONG got = 0;
    if (NtQueryObject(h, ObjectBasicInformation, &info, sizeof info, &got) < 0) return "other";
    if (info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) return "read-write";
    return info.GrantedAccess & FILE_READ_DATA ? "read-only" : "other";
}

std::string type_of(HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_PIPE: return "pipe";
        case FILE_TYPE_DISK: return "disk";
        default: return "other";
    }
}

// Whether the handle value the host wrote to NAME.leak is open here on the host's file.
std::string leak_of(const std::string& self) {
    const Bytes text = load(self + ".leak");
    if (text.empty()) return "";
    const auto value = static_cast<std::uintptr_t>(std::strtoull(std::string(text.begin(), text.end()).c_str(), nullptr, 10));
    wchar_t path[4096];
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, 4096, FILE_NAME_NORMALIZED);
    const std::wstring name(path, n > 0 && n < 4096 ? n : 0);
    const bool inherited = name.size() >= 6 && _wcsicmp(name.c_str() + name.size() - 6, L"secret") == 0;
    return std::string("leak ") + (inherited ? "inherited" : "none") + "\n";
}

void inspect(const std::string& self, int argc, char** argv) {
    std::string report = "self " + identity() + "\n";
    report += "argc " + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) report += "arg " + std::string(argv[i]) + "\n";
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) report += "env " + utf8(e) + "\n";
        FreeEnvironmentStringsW(block);
    }
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    report += "stdin " + access_of(in) + "\n";
    report += "stdin-type " + type_of(in) + "\n";
    report += "stderr " + object_name(GetStdHandle(STD_ERROR_HANDLE)) + "\n";
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    report += std::string("job ") + (in_job ? "yes" : "no") + "\n";
    report += leak_of(self);
    store(self + ".report", report);
}

}  // namespace

std::string self_path(char**) { return utf8(module_path().c_str()); }

Bytes read_input() {
    Bytes out;
    char buf[65536];
    DWORD k = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &k, nullptr) && k > 0) out.insert(out.end(), buf, buf + k);
    return out;  // the end, or the pipe broken: the host closed it
}

void write_output(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD k = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data.data() + done, want, &k, nullptr) || k == 0) return;
        done += k;
    }
}

void close_output() {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
}

void hang() {
    for (;;) Sleep(INFINITE);
}

void sleep_ms(unsigned ms) { Sleep(ms); }

std::string identity() { return identity_of(GetCurrentProcess(), GetCurrentProcessId()); }

void store(const std::string& path, const Bytes& data) {
    const std::wstring partial = wide(path + ".partial");
    const HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    CloseHandle(f);
    MoveFileExW(partial.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

int system_mode(const std::string& self, const std::string& mode, int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "held-child") hang();  // the child of `orphans`
    if (mode == "inspects" || mode == "inspects-then-hangs") {
        inspect(self, argc, argv);
        if (mode == "inspects-then-hangs") hang();
        return 0;
    }
    if (mode == "orphans") {
        read_input();
        const std::wstring path = module_path();
        std::wstring command_line = L"\"" + path + L"\" held-child";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);  // inherited: the child holds the reply open
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi)) {
            store(self + ".pid", identity_of(pi.hProcess, pi.dwProcessId));
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        } else {
            store(self + ".pid", "refused " + std::to_string(GetLastError()));
        }
        write_output(load(self + ".reply"));
        return exit_code(self);
    }
    if (mode == "writes-nothing") {
        read_input();
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD put = 0;
        for (int i = 0; i < kEmptyWrites; ++i) WriteFile(out, "", 0, &put, nullptr);
        write_output(load(self + ".reply"));
        return exit_code(self);
    }
    if (mode == "crashes") {
        read_input();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        return 99;
    }
    if (mode == "fails-fast") {
        read_input();
        TerminateProcess(GetCurrentProcess(), kFailFastCode);
        return 99;
    }
    return -1;
}

}  // namespace fake
