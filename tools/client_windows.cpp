// aw_client's system parts on Windows (tools/client_system.hpp): arguments in UTF-8 through the
// wide-character entry point, files and the program's folder by their wide names, Ctrl-C through a
// console control handler.
#include "tools/client_system.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace client {

namespace {

constexpr int kExitInterrupted = 130;  // Ctrl-C and Ctrl-Break, as SIGINT on Linux
constexpr int kExitHungUp = 129;       // the console closing, as SIGHUP
void (*g_on_cancel)(int) = nullptr;
// The console's handler runs on a thread of its own: restore_cancel() waits, through this lock, for one
// that is running, so that the job it cancels is not freed under it.
std::mutex g_cancel_lock;

std::string utf8(const wchar_t* w, int n = -1) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string s(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), size, nullptr, nullptr);
    if (n < 0) s.resize(static_cast<std::size_t>(size - 1));
    return s;
}

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

BOOL WINAPI on_console(DWORD event) {
    int status;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: status = kExitInterrupted; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: status = kExitHungUp; break;
        default: return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_cancel_lock);
    if (g_on_cancel) g_on_cancel(status);
    return TRUE;
}

}  // namespace

const char* const kWorkerName = "archive_worker.exe";

std::string own_folder(const char*) {
    // The module's own path, however long (GetModuleFileNameW truncates silently to the buffer).
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) {
            std::string self = utf8(path.data(), static_cast<int>(n));
            const auto sep = self.find_last_of("\\/");
            return sep == std::string::npos ? std::string(".") : self.substr(0, sep);
        }
        path.resize(path.size() * 2);
    }
}

aw_native_handle open_for_reading(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? AW_NO_NATIVE_HANDLE : h;
}

void close_file(aw_native_handle h) {
    if (h) CloseHandle(h);
}

std::string environment(const std::string& name) {
    const std::wstring w = wide(name);
    const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::vector<wchar_t> value(n);
    const DWORD got = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    std::string s = utf8(value.data(), static_cast<int>(got));
    SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
    return s;
}

void wipe(void* p, std::size_t n) {
    if (p && n) SecureZeroMemory(p, n);
}

void binary_output() { _setmode(_fileno(stdout), _O_BINARY); }

void install_cancel(void (*on_cancel)(int status)) {
    g_on_cancel = on_cancel;
    SetConsoleCtrlHandler(on_console, TRUE);
}

void restore_cancel() {
    SetConsoleCtrlHandler(on_console, FALSE);
    std::lock_guard<std::mutex> lock(g_cancel_lock);
    g_on_cancel = nullptr;
}

int signaled_status(const aw_result* r) { return static_cast<int>(aw_result_exception(r)); }

}  // namespace client

int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(client::utf8(wargv[i]));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return client_main(argc, argv.data());
}
