// The parts of the test support that start processes and make folders, on Windows.
//
// The Windows tests run here under wine (scripts/wine-run, which sets AW_TEST_UNIX_SHELL). Commands that
// make fixtures (7zz, zip, python3) then run in the Unix shell through wine, which starts Unix programs
// but hands back neither their end nor their exit status: each command runs from a script that writes
// its status to a file it renames into place, and run_shell waits for that file. Temporary folders then
// live under Z:\tmp, wine's name for the Unix /tmp, so that both sides know them under one name. Without
// AW_TEST_UNIX_SHELL there is no shell: have_program is false and every command fails.
#include "support/test_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace awtest {

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

const char* unix_shell() {
    const char* s = std::getenv("AW_TEST_UNIX_SHELL");
    return s && *s ? s : nullptr;
}

// Wine's Z: drive is the Unix root.
std::string to_unix_path(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') return path.substr(2);
    if (!path.empty() && path[0] == '/') return path;
    throw std::runtime_error("no Unix name for " + path);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string temp_base() {
    if (unix_shell()) return "Z:/tmp";
    return std::filesystem::temp_directory_path().generic_string();
}

std::string unique_suffix() {
    std::uint8_t r[6];
    if (!aw::platform::random_bytes(r)) throw std::runtime_error("random_bytes");
    return hex(Bytes(r, r + sizeof r));
}

struct HandleCloser {
    HANDLE h = nullptr;
    ~HandleCloser() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// One argument as CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') q.append(backslashes * 2 + 1, L'\\');
        else q.append(backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, L'\\');
    q += L'"';
    return q;
}

void read_all(HANDLE from, Bytes& into) {
    std::uint8_t buf[65536];
    DWORD n = 0;
    while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.insert(into.end(), buf, buf + n);
}

// Runs `line` in the Unix shell through wine and returns its exit status, -1 when it could not be run
// or did not end within the bound. The script and its status file live in a folder of their own (only
// regular files: std::filesystem can remove it).
int run_unix(const std::string& line) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = temp_base() + "/awtest-run-" + unique_suffix() + "-" + std::to_string(counter++);
    std::error_code ec;
    if (!std::filesystem::create_directory(native_path(folder), ec)) return -1;
    const std::string unix_folder = to_unix_path(folder);
    const std::string status = unix_folder + "/status";
    write_file(folder + "/run.sh",
               line + "\necho $? > '" + status + ".tmp' && mv '" + status + ".tmp' '" + status + "'\n");
    std::wstring command_line =
        quote_argument(wide(unix_shell())) + L" " + quote_argument(wide(unix_folder + "/run.sh"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    int result = -1;
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // The status file appears whole (renamed into place) once the command has ended. Generous:
        // fixtures of tens of MiB on a loaded machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        const std::filesystem::path status_file = native_path(folder + "/status");
        while (!std::filesystem::exists(status_file) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::filesystem::exists(status_file)) result = std::atoi(to_string(read_file(folder + "/status")).c_str());
    }
    std::filesystem::remove_all(native_path(folder), ec);
    return result;
}

// `input` on a pipe, else `stdin_file` as standard input; with `reader_gone` the reader of standard
// output is closed before the program starts.
ProcessResult run_impl(const std::vector<std::string>& argv, const Bytes* input, HANDLE stdin_file,
                       bool reader_gone = false) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HandleCloser in_read, in_write, out_read, out_write, err_read, err_write;
    if (input && !CreatePipe(&in_read.h, &in_write.h, &inherit, 0)) throw std::runtime_error("CreatePipe");
    if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
        throw std::runtime_error("CreatePipe");
    // The test's own ends are not inherited.
    for (HANDLE h : {in_write.h, out_read.h, err_read.h})
        if (h) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (reader_gone) {
        CloseHandle(out_read.h);
        out_read.h = nullptr;
    }

    HANDLE child_in = input ? in_read.h : stdin_file;
    HANDLE list[3] = {child_in, out_write.h, err_write.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> attributes(size);
    auto* attr = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(attr, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attr, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr, nullptr))
        throw std::runtime_error("proc thread attributes");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    si.lpAttributeList = attr;
    std::wstring command_line;
    for (const auto& a : argv) {
        if (!command_line.empty()) command_line += L' ';
        command_line += quote_argument(wide(a));
    }
    const std::wstring program = wide(argv.at(0));
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attr);
    ProcessResult res;
    if (!started) {
        res.exit_code = 127;
        return res;
    }
    HandleCloser process{pi.hProcess}, thread{pi.hThread};
    // The child's ends belong to the child now.
    CloseHandle(in_read.h);
    in_read.h = nullptr;
    CloseHandle(out_write.h);
    out_write.h = nullptr;
    CloseHandle(err_write.h);
    err_write.h = nullptr;

    std::thread feeder;
    if (input) {
        HANDLE to = in_write.h;
        in_write.h = nullptr;
        feeder = std::thread([to, input] {
            std::size_t done = 0;
            while (done < input->size()) {
                DWORD n = 0;
                const DWORD want = static_cast<DWORD>(std::min<std::size_t>(input->size() - done, 1 << 20));
                if (!WriteFile(to, input->data() + done, want, &n, nullptr)) break;  // a worker that stopped reading
                done += n;
            }
            CloseHandle(to);
        });
    }
    std::thread errors([&] { read_all(err_read.h, res.err); });
    if (out_read.h) read_all(out_read.h, res.out);
    errors.join();
    if (feeder.joinable()) feeder.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    res.exit_code = static_cast<int>(code);
    return res;
}

}  // namespace

TempDir::TempDir() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = temp_base() + "/awtest-" + unique_suffix();
        std::error_code ec;
        if (std::filesystem::create_directory(native_path(candidate), ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    // A test's folder may hold Unix symbolic links, which wine's view of the file system cannot remove
    // (std::filesystem::remove_all then never ends): the Unix shell removes such a folder.
    if (unix_shell() && run_unix("rm -rf '" + to_unix_path(path_) + "'") == 0) return;
    std::error_code ec;
    std::filesystem::remove_all(native_path(path_), ec);
}

int run_shell(const std::string& command, const std::string& cwd) {
    if (!unix_shell()) return -1;
    std::string where = cwd;
    if (where == ".") where = std::filesystem::current_path().generic_string();
    return run_unix("cd '" + to_unix_path(where) + "' && (" + replace_all(command, "Z:/", "/") + ") >/dev/null 2>&1");
}

bool have_program(const std::string& name) { return run_shell("command -v " + name) == 0; }

ProcessResult run_process(const std::vector<std::string>& argv, const Bytes& input) {
    return run_impl(argv, &input, nullptr);
}

ProcessResult run_process_with_file(const std::vector<std::string>& argv, const std::string& stdin_path, long offset) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HandleCloser file{CreateFileW(wide(stdin_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + stdin_path);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    SetFilePointerEx(file.h, at, nullptr, FILE_BEGIN);
    return run_impl(argv, nullptr, file.h);
}

ProcessResult run_process_without_reader(const std::vector<std::string>& argv, const Bytes& input) {
    return run_impl(argv, &input, nullptr, true);
}

aw::platform::Handle open_for_reading(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + path);
    return aw::platform::Handle{reinterpret_cast<std::intptr_t>(h)};
}

bool handle_is_open(aw::platform::Handle h) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(h.raw), &flags) != 0;
}

void set_file_times(const std::string& path, std::int64_t sec, std::int64_t nsec) {
    HandleCloser h{CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + path);
    // 100-nanosecond intervals since 1601-01-01.
    const std::int64_t ticks = sec * 10'000'000 + nsec / 100 + 116'444'736'000'000'000;
    FILETIME t{static_cast<DWORD>(static_cast<std::uint64_t>(ticks)), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    if (!SetFileTime(h.h, nullptr, &t, &t)) throw std::runtime_error("SetFileTime " + path);
}

}  // namespace awtest
