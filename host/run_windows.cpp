// One run on Windows (host/run.hpp).
//
// The worker is started suspended with CreateProcessAsUserW (a restricted token at low integrity) or,
// where the system offers AppContainers, CreateProcessW into an AppContainer without capabilities; its
// start-up list names exactly its three standard handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), the
// mitigation policies it applies to itself later are applied at creation too, and it may create no child
// process. Before it runs it is put in a job object of its own: killed when the job's last handle closes,
// one active process, a memory limit above any request's needs, a CPU-time limit, the end on an
// unhandled exception, every user-interface restriction. Time-out and cancel end it with
// TerminateJobObject. A process handle names one process for as long as it is open, and Windows tells
// nobody else of a child's end, so no keeper process is needed.
//
// Anonymous pipes cannot do overlapped I/O: the host's ends are uniquely named, local-only, overlapped
// pipes (one instance each, remote clients refused), the worker's ends synchronous handles the host opens
// and the worker inherits. One write and one read are outstanding at a time, each into a buffer of the
// run's own. The archive file is read by a thread of the run's into a short queue.
//
// The wait object is one manual-reset event: thread-pool waits on the write's and the read's events, on
// the process and on the archive queue's event, and thread-pool timers for the deadline and the closing
// grace, set it when their object is signalled; wake() sets it. poll() resets it, looks at every source
// without waiting, and arms the waits again for the sources still pending. Bytes left in the run's read
// buffer or archive queue after the job took some set it again, so that nothing waits unseen.
#include "host/run.hpp"

#include <windows.h>

#include <sddl.h>
#include <bcrypt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/detail.hpp"
#include "host/secure_bytes.hpp"

namespace aw::host {

namespace {

// The run's own buffer for one write of the request and one read of the reply (the most one step moves).
constexpr std::size_t kChannelBytes = 1024 * 1024;
// The archive file is read in pieces of this size, at most kFeedQueue of them ahead of the sender.
constexpr std::size_t kFeedChunkBytes = 256 * 1024;
constexpr std::size_t kFeedQueue = 4;
// The job's limits. No request needs more than the archive, the decoded work and the produced archive
// at once (128 MiB + 512 MiB + 128 MiB, then read back): 2 GiB is far above, and far below what a
// runaway worker could take from the machine.
constexpr SIZE_T kWorkerMemoryBytes = SIZE_T{2} << 30;
// CPU time, as the worker's own limit on itself: far above the slowest request.
constexpr std::int64_t kWorkerCpuSeconds = 60;
constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns
// The exit code of a worker the host ended (time-out, cancel, a run closed early): the run's outcome is
// settled by then, so the code is never read as the worker's own.
constexpr UINT kKilledExitCode = 0xC000013Au;  // STATUS_CONTROL_C_EXIT
// The AppContainer profile the workers run in, made once per user.
constexpr const wchar_t* kAppContainerName = L"archive_worker.sandbox";
// The most a read of the reply waits once the worker has exited (its completion is then a matter of
// microseconds).
constexpr DWORD kReadAfterExitMs = 100;
// Reads of nothing (writes of zero bytes by the worker) taken in one step at most.
constexpr int kEmptyReadsPerStep = 64;

// The mitigation policies at creation: those the worker applies to itself (common/platform/sandbox.hpp),
// but the signature policy, which at creation would also judge the worker's own, unsigned image, and the
// address-space ones a program can only get at creation.
constexpr DWORD64 kCreationMitigations =
    PROCESS_CREATION_MITIGATION_POLICY_FORCE_RELOCATE_IMAGES_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_HEAP_TERMINATE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_BOTTOM_UP_ASLR_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_HIGH_ENTROPY_ASLR_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_STRICT_HANDLE_CHECKS_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_WIN32K_SYSTEM_CALL_DISABLE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_EXTENSION_POINT_DISABLE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_PROHIBIT_DYNAMIC_CODE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset(o.h);
            o.h = nullptr;
        }
        return *this;
    }
    void reset(HANDLE v = nullptr) {
        if (h) {
            const DWORD saved = GetLastError();
            CloseHandle(h);
            SetLastError(saved);
        }
        h = v == INVALID_HANDLE_VALUE ? nullptr : v;
    }
    HANDLE release() {
        HANDLE v = h;
        h = nullptr;
        return v;
    }
    explicit operator bool() const { return h != nullptr; }
};

std::wstring wide(const char* utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& arg) {
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, L'\\');
    return q + L"\"";
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Windows 8 and later run AppContainers; wine has none.
bool appcontainers_offered() {
    if (under_wine()) return false;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto get = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!get || get(&v) != 0) return false;
    return v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
}

// The shared state of the run's waits and timers: what their callbacks touch.
struct Signal {
    Handle ready;  // the wait object
    std::atomic<bool> grace_over{false};
    std::atomic<bool> quiet{false};  // the job has ended: nothing may make `ready` ready again
};

void CALLBACK on_wait(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
    SetEvent(static_cast<Signal*>(context)->ready.h);
}
void CALLBACK on_deadline(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    SetEvent(static_cast<Signal*>(context)->ready.h);
}
void CALLBACK on_grace(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* s = static_cast<Signal*>(context);
    s->grace_over.store(true);
    SetEvent(s->ready.h);
}

// A thread-pool wait on one object, armed again at every poll while the object is pending.
class Waiter {
public:
    bool make(Signal* signal) {
        wait_ = CreateThreadpoolWait(on_wait, signal, nullptr);
        return wait_ != nullptr;
    }
    void arm(HANDLE object) {
        if (wait_) SetThreadpoolWait(wait_, object, nullptr);
    }
    // No callback runs after this returns.
    void close() noexcept {
        if (!wait_) return;
        SetThreadpoolWait(wait_, nullptr, nullptr);
        WaitForThreadpoolWaitCallbacks(wait_, TRUE);
        CloseThreadpoolWait(wait_);
        wait_ = nullptr;
    }
    ~Waiter() { close(); }

private:
    PTP_WAIT wait_ = nullptr;
};

class Timer {
public:
    bool make(PTP_TIMER_CALLBACK callback, Signal* signal) {
        timer_ = CreateThreadpoolTimer(callback, signal, nullptr);
        return timer_ != nullptr;
    }
    // Fires once, `delay_ns` from now.
    void set_in(std::int64_t delay_ns) {
        if (!timer_) return;
        ULARGE_INTEGER due;
        due.QuadPart = static_cast<ULONGLONG>(-std::max<std::int64_t>(delay_ns / 100, 1));  // relative: negative
        FILETIME ft{due.LowPart, due.HighPart};
        SetThreadpoolTimer(timer_, &ft, 0, 0);
    }
    void close() noexcept {
        if (!timer_) return;
        SetThreadpoolTimer(timer_, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer_, TRUE);
        CloseThreadpoolTimer(timer_);
        timer_ = nullptr;
    }
    ~Timer() { close(); }

private:
    PTP_TIMER timer_ = nullptr;
};

// Ends an overlapped read or write still under way on `h` (the run ends early): cancelled, and its end
// awaited, so that nothing writes into the OVERLAPPED or its buffer later.
void cancel_pending(HANDLE h, OVERLAPPED& io, bool& pending) noexcept {
    if (!pending) return;
    CancelIoEx(h, &io);
    DWORD moved = 0;
    (void)GetOverlappedResult(h, &io, &moved, TRUE);
    pending = false;
}

// The archive file's pieces, read by a thread of their own (a file system that stops answering then
// stalls that thread, never a step), handed to the run through a short queue.
struct Feed {
    std::mutex mu;
    std::condition_variable room;
    std::deque<Bytes> pieces;
    std::size_t taken = 0;  // bytes of pieces.front() the run has taken
    bool done = false;      // nothing more will come
    bool stopped = false;   // the run wants nothing more
    int error = 0;          // GetLastError of a failed read; 0 for a file that ended early or all read
    Handle arrived;         // auto-reset: set when a piece or the end arrives
    FileHandle file;
};

void feed_archive(const std::shared_ptr<Feed>& feed, std::uint64_t size) {
    for (std::uint64_t at = 0; at < size;) {
        Bytes piece;
        long k = -1;
        try {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFeedChunkBytes, size - at)));
            k = read_file_at(feed->file.get(), piece.data(), piece.size(), at);
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        std::unique_lock<std::mutex> lock(feed->mu);
        if (k <= 0) {
            if (k < 0) feed->error = static_cast<int>(GetLastError() ? GetLastError() : ERROR_READ_FAULT);
            break;
        }
        at += static_cast<std::uint64_t>(k);
        piece.resize(static_cast<std::size_t>(k));
        feed->room.wait(lock, [&] { return feed->stopped || feed->pieces.size() < kFeedQueue; });
        if (feed->stopped) return;
        feed->pieces.push_back(std::move(piece));
        SetEvent(feed->arrived.h);
    }
    std::lock_guard<std::mutex> lock(feed->mu);
    feed->done = true;
    SetEvent(feed->arrived.h);
}

// The pipe between the host and the worker: the host's end overlapped (`server`), the worker's end a
// synchronous handle the worker inherits (`client`).
bool make_channel(bool host_writes, Handle& server, Handle& client) {
    // A name nobody can guess: the process, a counter and 64 random bits.
    static std::atomic<unsigned> counter{0};
    std::uint8_t random[8] = {};
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    std::wstring name = L"\\\\.\\pipe\\archive_worker-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1)) + L"-";
    static const wchar_t* kHex = L"0123456789abcdef";
    for (std::uint8_t b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    const DWORD direction = host_writes ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    server.reset(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  host_writes ? static_cast<DWORD>(kChannelBytes) : 0,
                                  host_writes ? 0 : static_cast<DWORD>(kChannelBytes), 0, nullptr));
    if (!server) return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    client.reset(CreateFileW(name.c_str(), host_writes ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(client);
}

// The restricted token the worker runs with where there is no AppContainer: every privilege removed but
// the one to traverse folders, Administrators for deny only, at low integrity (it cannot write to what
// the user's own processes can, the user's files among them).
bool make_restricted_token(Handle& token) {
    Handle own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT,
                          &own.h))
        return false;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) return false;
    SID_AND_ATTRIBUTES deny{admins, 0};
    HANDLE restricted = nullptr;
    if (!CreateRestrictedToken(own.h, DISABLE_MAX_PRIVILEGE, 1, &deny, 0, nullptr, 0, nullptr, &restricted)) return false;
    token.reset(restricted);
    BYTE low[SECURITY_MAX_SID_SIZE];
    DWORD low_size = sizeof low;
    if (!CreateWellKnownSid(WinLowLabelSid, nullptr, low, &low_size)) return false;
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = low;
    return SetTokenInformation(token.h, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(low)) != 0;
}

// The AppContainer's SID, or null where it cannot be had: the profile is made once per user (later runs
// find it again), and the SID is kept for the life of the process.
PSID appcontainer_sid() {
    static const PSID sid = [] {
        HMODULE userenv = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!userenv) return static_cast<PSID>(nullptr);
        using CreateFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
        using DeriveFn = HRESULT(WINAPI*)(PCWSTR, PSID*);
        auto create =
            reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(userenv, "CreateAppContainerProfile")));
        auto derive = reinterpret_cast<DeriveFn>(
            reinterpret_cast<void*>(GetProcAddress(userenv, "DeriveAppContainerSidFromAppContainerName")));
        if (!create || !derive) return static_cast<PSID>(nullptr);
        PSID found = nullptr;
        HRESULT hr = create(kAppContainerName, L"archive_worker",
                            L"archive_worker: the document archive worker's sandbox", nullptr, 0, &found);
        if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) hr = derive(kAppContainerName, &found);
        return SUCCEEDED(hr) ? found : static_cast<PSID>(nullptr);
    }();
    return sid;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

aw_status system_failure(const char* call) {
    set_system_detail(call);
    return AW_ERR_SYSTEM;
}

// An error code of our own (the customer bit set): a confinement step failed and the detail says which.
constexpr DWORD kConfinementFailed = 0x20000001u;

// Starts the worker suspended: its start-up list names exactly its three standard handles, the creation
// policies, no child processes and (with `container`) the AppContainer without capabilities; without one
// it runs with the restricted token. FALSE with the system's error, or kConfinementFailed.
BOOL create_process(const wchar_t* path, std::wstring& command_line, HANDLE in, HANDLE out, HANDLE err, PSID container,
                    PROCESS_INFORMATION& pi) {
    const auto confinement_failed = [](const char* step) {
        set_system_detail(std::string("confinement: ") + step);
        SetLastError(kConfinementFailed);
        return FALSE;
    };
    SECURITY_CAPABILITIES capabilities{};
    capabilities.AppContainerSid = container;
    HANDLE handles[3] = {in, out, err};
    DWORD64 mitigations = kCreationMitigations;
    DWORD child_policy = PROCESS_CREATION_CHILD_PROCESS_RESTRICTED;
    const DWORD attribute_count = container ? 4 : 3;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
    std::vector<std::uint8_t> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, attribute_count, 0, &size))
        return confinement_failed("InitializeProcThreadAttributeList");
    struct ListFree {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListFree() { DeleteProcThreadAttributeList(list); }
    } list_owner{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &mitigations, sizeof mitigations,
                                   nullptr, nullptr) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY, &child_policy,
                                   sizeof child_policy, nullptr, nullptr) ||
        (container && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &capabilities,
                                                 sizeof capabilities, nullptr, nullptr)))
        return confinement_failed("the start-up list");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes;
    // No environment at all (two terminating zeros), no search: the worker needs neither. No console
    // either (DETACHED_PROCESS): its standard handles are the ones given, and a console would be one more
    // process (conhost.exe) in the worker's job, where it counts against the one active process.
    wchar_t empty_environment[2] = {L'\0', L'\0'};
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS;
    if (container)
        return CreateProcessW(path, command_line.data(), nullptr, nullptr, TRUE, flags, empty_environment, nullptr,
                              &si.StartupInfo, &pi);
    Handle token;
    if (!make_restricted_token(token)) return confinement_failed("the restricted token");
    return CreateProcessAsUserW(token.h, path, command_line.data(), nullptr, nullptr, TRUE, flags, empty_environment,
                                nullptr, &si.StartupInfo, &pi);
}

class WindowsRun final : public Run {
public:
    WindowsRun() : signal_(std::make_unique<Signal>()) {}
    aw_status launch(const RunPlan& plan);
    ~WindowsRun() override;

    NativeWait wait_object() const override { return signal_->ready.h; }
    bool wait_until_ready() override { return WaitForSingleObject(signal_->ready.h, INFINITE) == WAIT_OBJECT_0; }
    unsigned poll() override;
    void want_archive(bool archive) override;
    Moved send(const SendPiece* pieces, std::size_t count) override;
    void end_request() noexcept override;
    Moved receive(std::uint8_t* into, std::size_t size) override;
    void end_reply() noexcept override;
    Moved read_archive(std::uint8_t* into, std::size_t size) override;
    int archive_fault() const override { return feed_error_; }
    void kill() noexcept override;
    void wake() noexcept override;
    WorkerStatus take_status() override;
    bool begin_closing(int grace_ms) override;
    bool finished() override { return !process_ || WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0; }
    void quiet() noexcept override;
    void let_go() noexcept override;

private:
    aw_status start_worker(const RunPlan& plan, HANDLE in, HANDLE out, HANDLE err);
    void finish_write();
    void close_request_now() noexcept;
    void post_read();
    void finish_read(BOOL ok, DWORD got);
    void stop_feed() noexcept;

    std::unique_ptr<Signal> signal_;
    Waiter write_wait_, read_wait_, process_wait_, feed_wait_;
    Timer deadline_, grace_;
    std::int64_t deadline_ns_ = 0;

    Handle job_, process_;
    bool exited_ = false;

    // The request: the host's end, one write at a time from `out_`.
    Handle request_;
    Handle write_done_;
    OVERLAPPED write_{};
    Bytes out_;
    bool writing_ = false, write_failed_ = false, end_after_write_ = false;

    // The reply: the host's end, one read at a time into `in_`, of which [in_at_, in_have_) is untaken.
    Handle reply_;
    Handle read_done_;
    OVERLAPPED read_{};
    Bytes in_;
    std::size_t in_at_ = 0, in_have_ = 0;
    bool reading_ = false, reply_ended_ = false, read_failed_ = false;

    std::shared_ptr<Feed> feed_;
    int feed_error_ = 0;
    bool wants_archive_ = false;
};

aw_status WindowsRun::launch(const RunPlan& plan) {
    signal_->ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!signal_->ready) return system_failure("CreateEvent");
    if (!write_wait_.make(signal_.get()) || !read_wait_.make(signal_.get()) || !process_wait_.make(signal_.get()) ||
        !feed_wait_.make(signal_.get()) || !deadline_.make(on_deadline, signal_.get()) || !grace_.make(on_grace, signal_.get()))
        return system_failure("CreateThreadpoolWait");
    deadline_ns_ = plan.deadline_ns;

    // The worker's three standard handles.
    Handle stdin_source, reply_client, stderr_target;
    if (is_file(plan.capture)) {
        std::string_view fault;
        stdin_source.reset(reopen_read_only(plan.capture, fault));
        if (!stdin_source) {
            if (!fault.empty()) return refuse(AW_ERR_LIMIT, "capture handle: " + std::string(fault));
            return system_failure("capture handle: reopening it read-only");
        }
        if (!SetHandleInformation(stdin_source.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return system_failure("SetHandleInformation (capture)");
    } else {
        if (!make_channel(true, request_, stdin_source)) return system_failure("named pipe (request)");
        write_done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!write_done_) return system_failure("CreateEvent");
        write_.hEvent = write_done_.h;
    }
    if (!make_channel(false, reply_, reply_client)) return system_failure("named pipe (reply)");
    read_done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read_done_) return system_failure("CreateEvent");
    read_.hEvent = read_done_.h;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE host_err = GetStdHandle(STD_ERROR_HANDLE);
    if (plan.inherit_stderr && is_file(host_err)) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), host_err, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            stderr_target.reset(copy);
    }
    if (!stderr_target) {
        stderr_target.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                        nullptr));
        if (!stderr_target) return system_failure("CreateFile NUL");
    }

    if (const aw_status st = start_worker(plan, stdin_source.h, reply_client.h, stderr_target.h); st != AW_OK) return st;
    stdin_source.reset();
    reply_client.reset();
    stderr_target.reset();

    try {
        out_.resize(kChannelBytes);
        in_.resize(kChannelBytes);
    } catch (...) {
        return refuse(AW_ERR_MEMORY, "out of memory");
    }
    if (request_ && !plan.request) close_request_now();
    if (request_ && is_file(plan.archive_file)) {
        feed_ = std::make_shared<Feed>();
        feed_->arrived.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        std::string_view refused;  // the request's own handle, which admits a second one
        feed_->file.reset(duplicate_file(plan.archive_file, refused));
        if (!feed_->arrived || !feed_->file.is_open()) return system_failure("archive file reader");
        std::shared_ptr<Feed> feed = feed_;
        const std::uint64_t size = plan.archive_size;
        if (!start_quiet_thread([feed, size] { feed_archive(feed, size); })) return system_failure("archive file reader");
    }
    if (deadline_ns_ != 0) deadline_.set_in(deadline_ns_ - now_ns());
    process_wait_.arm(process_.h);
    post_read();
    SetEvent(signal_->ready.h);  // the first step starts sending
    return AW_OK;
}

aw_status WindowsRun::start_worker(const RunPlan& plan, HANDLE in, HANDLE out, HANDLE err) {
    const std::wstring given = wide(plan.worker_path);
    if (given.empty()) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        set_system_detail(std::string("cannot start ") + plan.worker_path);
        return AW_ERR_SPAWN;
    }
    // The path as given, relative ones against the current folder: no search.
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(given.c_str(), sizeof full / sizeof full[0], full, nullptr);
    if (n == 0 || n >= sizeof full / sizeof full[0]) {
        set_system_detail(std::string("cannot start ") + plan.worker_path);
        return AW_ERR_SPAWN;
    }
    std::wstring command_line = quoted(full) + L" " + wide(plan.command);

    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) return system_failure("confinement: CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS |
                                              JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_TIME |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    limits.BasicLimitInformation.PerJobUserTimeLimit.QuadPart = kWorkerCpuSeconds * kTicksPerSecond;
    limits.ProcessMemoryLimit = kWorkerMemoryBytes;
    if (!SetInformationJobObject(job_.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return system_failure("confinement: the job's limits");
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_ALL;
    if (!SetInformationJobObject(job_.h, JobObjectBasicUIRestrictions, &ui, sizeof ui))
        return system_failure("confinement: the job's user-interface restrictions");

    PSID container = appcontainers_offered() ? appcontainer_sid() : nullptr;
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    if (container) {
        started = create_process(full, command_line, in, out, err, container, pi);
        // A worker whose folder the AppContainer may not read (ALL APPLICATION PACKAGES lack read and
        // execute there, as in a folder of the user's own) runs with the restricted token instead.
        if (!started && GetLastError() == ERROR_ACCESS_DENIED) container = nullptr;
    }
    if (!container && !started) started = create_process(full, command_line, in, out, err, nullptr, pi);
    if (!started) {
        const DWORD error = GetLastError();
        if (error == kConfinementFailed) return AW_ERR_SYSTEM;  // the detail says which step
        // Not found, not a program, no access: the worker's own start. Otherwise the host's side.
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_BAD_EXE_FORMAT:
            case ERROR_ACCESS_DENIED:
            case ERROR_DIRECTORY:
            case ERROR_INVALID_NAME:
            case ERROR_EXE_MACHINE_TYPE_MISMATCH:
                set_system_detail(std::string("cannot start ") + plan.worker_path);
                return AW_ERR_SPAWN;
            default: return system_failure("starting the worker (the host's side)");
        }
    }
    process_.reset(pi.hProcess);
    Handle thread(pi.hThread);
    if (!AssignProcessToJobObject(job_.h, process_.h)) {
        const DWORD error = GetLastError();
        TerminateProcess(process_.h, kKilledExitCode);
        SetLastError(error);
        return system_failure("confinement: AssignProcessToJobObject");
    }
    if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
        kill();
        return system_failure("ResumeThread");
    }
    return AW_OK;
}

WindowsRun::~WindowsRun() {
    kill();
    quiet();
    let_go();
    stop_feed();
    // What is still outstanding ends with its handle: cancelled, then waited for, so that the buffers and
    // the OVERLAPPED it writes into outlive it.
    close_request_now();
    end_reply();
    deadline_.close();
    grace_.close();
    write_wait_.close();
    read_wait_.close();
    process_wait_.close();
    feed_wait_.close();
    job_.reset();  // kill-on-close: nothing of the run outlives its last handle
}

void WindowsRun::finish_write() {
    if (!writing_) return;
    DWORD put = 0;
    if (!GetOverlappedResult(request_.h, &write_, &put, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return;
        write_failed_ = true;  // the worker stopped reading
    }
    writing_ = false;
    ResetEvent(write_done_.h);
    // A failed write is reported by the next send (kCanSend), after which the job ends the request.
    if (end_after_write_) close_request_now();
}

unsigned WindowsRun::poll() {
    ResetEvent(signal_->ready.h);
    unsigned ready = 0;
    if (request_) {
        finish_write();
        if (request_ && !writing_ && (!wants_archive_ || write_failed_) && !end_after_write_) ready |= kCanSend;
        if (writing_) write_wait_.arm(write_done_.h);
    }
    if (feed_ && wants_archive_) {
        std::lock_guard<std::mutex> lock(feed_->mu);
        if (!feed_->pieces.empty() || feed_->done) ready |= kArchiveReady;
        else feed_wait_.arm(feed_->arrived.h);
    }
    if (reply_) {
        if (reading_) {
            DWORD got = 0;
            const BOOL ok = GetOverlappedResult(reply_.h, &read_, &got, FALSE);
            if (ok || GetLastError() != ERROR_IO_INCOMPLETE) finish_read(ok, got);
        }
        if (!reading_ && in_at_ == in_have_) post_read();  // after a read of nothing
        if (in_at_ < in_have_ || reply_ended_ || read_failed_) ready |= kCanReceive;
        else if (reading_) read_wait_.arm(read_done_.h);
    }
    if (process_ && !exited_) {
        if (WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) ready |= kExited | kGone;
        else process_wait_.arm(process_.h);
    } else if (process_ && exited_) {
        ready |= kGone;
    }
    if (signal_->grace_over.load()) ready |= kGraceOver;
    // A timer may fire a little before the job's clock says the deadline has come: armed again for the
    // rest, the wait object turns ready when it has.
    if (deadline_ns_ != 0) {
        const std::int64_t left = deadline_ns_ - now_ns();
        if (left > 0) deadline_.set_in(left);
    }
    return ready;
}

Moved WindowsRun::send(const SendPiece* pieces, std::size_t count) {
    if (!request_ || write_failed_) return Moved{Moved::Closed, 0};
    finish_write();
    if (!request_) return Moved{Moved::Closed, 0};
    if (writing_) {
        write_wait_.arm(write_done_.h);
        return Moved{Moved::WouldBlock, 0};
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < out_.size(); ++i) {
        const std::size_t take = std::min(pieces[i].size, out_.size() - n);
        std::memcpy(out_.data() + n, pieces[i].data, take);
        n += take;
    }
    if (n == 0) return Moved{Moved::Bytes, 0};
    std::memset(&write_, 0, sizeof write_);
    write_.hEvent = write_done_.h;
    ResetEvent(write_done_.h);
    if (!WriteFile(request_.h, out_.data(), static_cast<DWORD>(n), nullptr, &write_) && GetLastError() != ERROR_IO_PENDING)
        return Moved{Moved::Closed, 0};  // the worker has gone, or stopped reading
    writing_ = true;
    write_wait_.arm(write_done_.h);
    return Moved{Moved::Bytes, n};
}

void WindowsRun::close_request_now() noexcept {
    if (!request_) return;
    cancel_pending(request_.h, write_, writing_);
    // Closing the host's end is the end of the worker's input, once it has read what was written.
    request_.reset();
    write_wait_.arm(nullptr);
}

void WindowsRun::end_request() noexcept {
    stop_feed();
    if (!request_) return;
    finish_write();
    if (!request_) return;
    if (writing_ && !write_failed_) {
        end_after_write_ = true;  // closed when the last write is done (poll)
        return;
    }
    close_request_now();
}

void WindowsRun::post_read() {
    // A read that completes at once with nothing (the worker wrote zero bytes) is followed by the next
    // one here, a bounded number of times; then the wait object is made ready and the next step goes on.
    // A worker that writes nothing for ever costs steps, never the stack or the time of one step.
    for (int empty = 0; empty < kEmptyReadsPerStep; ++empty) {
        if (!reply_ || reading_ || reply_ended_ || read_failed_) return;
        std::memset(&read_, 0, sizeof read_);
        read_.hEvent = read_done_.h;
        ResetEvent(read_done_.h);
        in_at_ = in_have_ = 0;
        DWORD got = 0;
        const BOOL ok = ReadFile(reply_.h, in_.data(), static_cast<DWORD>(in_.size()), &got, &read_);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            reading_ = true;
            read_wait_.arm(read_done_.h);
            return;
        }
        // Done at once (or failed): its result is taken as any other's, and as no wait will see it, the
        // wait object is made ready for it.
        reading_ = true;
        if (ok) {
            (void)GetOverlappedResult(reply_.h, &read_, &got, FALSE);
        }
        finish_read(ok, got);
        if (in_at_ < in_have_ || reply_ended_ || read_failed_) break;
    }
    SetEvent(signal_->ready.h);
}

void WindowsRun::finish_read(BOOL ok, DWORD got) {
    reading_ = false;
    ResetEvent(read_done_.h);
    if (!ok) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_HANDLE_EOF) reply_ended_ = true;
        else read_failed_ = true;
        SetLastError(error);
        return;
    }
    in_at_ = 0;
    in_have_ = got;  // 0 for a write of nothing: the caller reads on
}

Moved WindowsRun::receive(std::uint8_t* into, std::size_t size) {
    if (!reply_) return Moved{Moved::Closed, 0};
    // At most two reads: the one outstanding, then (its bytes all taken) the next.
    for (int round = 0; round < 2; ++round) {
        if (reading_) {
            // Once the worker has exited its end of the pipe is closed and a read completes at once; the
            // bounded wait covers the moment between the two.
            if (process_ && WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0)
                (void)WaitForSingleObject(read_done_.h, kReadAfterExitMs);
            DWORD got = 0;
            const BOOL ok = GetOverlappedResult(reply_.h, &read_, &got, FALSE);
            if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
                read_wait_.arm(read_done_.h);
                return Moved{Moved::WouldBlock, 0};
            }
            finish_read(ok, got);
        }
        if (in_at_ < in_have_) {
            const std::size_t take = std::min(size, in_have_ - in_at_);
            std::memcpy(into, in_.data() + in_at_, take);
            in_at_ += take;
            if (in_at_ < in_have_) SetEvent(signal_->ready.h);  // more is here: the next step takes it
            else post_read();
            return Moved{Moved::Bytes, take};
        }
        if (reply_ended_) return Moved{Moved::Closed, 0};
        if (read_failed_) return Moved{Moved::Failed, 0};
        post_read();
    }
    return Moved{Moved::WouldBlock, 0};
}

void WindowsRun::end_reply() noexcept {
    if (!reply_) return;
    cancel_pending(reply_.h, read_, reading_);
    reply_.reset();
    read_wait_.arm(nullptr);
}

Moved WindowsRun::read_archive(std::uint8_t* into, std::size_t size) {
    if (!feed_) return Moved{Moved::Closed, 0};
    std::lock_guard<std::mutex> lock(feed_->mu);
    if (feed_->pieces.empty()) {
        if (!feed_->done) return Moved{Moved::WouldBlock, 0};
        feed_error_ = feed_->error;
        return Moved{Moved::Closed, 0};
    }
    Bytes& front = feed_->pieces.front();
    const std::size_t take = std::min(size, front.size() - feed_->taken);
    std::memcpy(into, front.data() + feed_->taken, take);
    feed_->taken += take;
    if (feed_->taken == front.size()) {
        feed_->pieces.pop_front();
        feed_->taken = 0;
        feed_->room.notify_one();
    }
    if (!feed_->pieces.empty() || feed_->done) SetEvent(signal_->ready.h);
    return Moved{Moved::Bytes, take};
}

void WindowsRun::want_archive(bool archive) {
    wants_archive_ = archive;
    // The step that changed its mind has polled already: what it now waits for is looked at here, so that
    // it cannot arrive unseen.
    if (!archive) {
        SetEvent(signal_->ready.h);  // the channel's room is of interest again
        return;
    }
    if (!feed_) return;
    std::lock_guard<std::mutex> lock(feed_->mu);
    if (!feed_->pieces.empty() || feed_->done) SetEvent(signal_->ready.h);
    else feed_wait_.arm(feed_->arrived.h);
}

void WindowsRun::stop_feed() noexcept {
    if (!feed_) return;
    {
        std::lock_guard<std::mutex> lock(feed_->mu);
        feed_->stopped = true;
        feed_->pieces.clear();  // wiped as they go
    }
    feed_->room.notify_all();
    feed_wait_.arm(nullptr);
    feed_.reset();  // the reader ends once its file answers, and releases the rest with the last reference
}

void WindowsRun::kill() noexcept {
    if (job_) TerminateJobObject(job_.h, kKilledExitCode);
}

WorkerStatus WindowsRun::take_status() {
    WorkerStatus s;
    DWORD code = 0;
    if (!process_ || !GetExitCodeProcess(process_.h, &code) || code == STILL_ACTIVE) return s;
    exited_ = true;
    s.known = true;
    // An NTSTATUS error (a crash, a fail-fast) is what Linux reports as a signal.
    s.signaled = code >= 0xC0000000u;
    s.value = static_cast<int>(code);
    return s;
}

bool WindowsRun::begin_closing(int grace_ms) {
    deadline_.close();
    if (!process_) return false;
    grace_.set_in(std::int64_t{grace_ms} * 1000000);
    process_wait_.arm(process_.h);
    return true;
}

void WindowsRun::quiet() noexcept {
    stop_feed();
    close_request_now();
    end_reply();
    deadline_.close();
    grace_.close();
    write_wait_.close();
    read_wait_.close();
    process_wait_.close();
    feed_wait_.close();
    signal_->grace_over.store(false);
    signal_->quiet.store(true);
    ResetEvent(signal_->ready.h);
}

void WindowsRun::wake() noexcept {
    if (signal_->quiet.load()) return;
    SetEvent(signal_->ready.h);
    // A wake that raced with quiet() must not leave the event set after the end.
    if (signal_->quiet.load()) ResetEvent(signal_->ready.h);
}

void WindowsRun::let_go() noexcept {
    if (!process_) return;
    process_wait_.arm(nullptr);
    if (WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) {
        process_.reset();
        return;
    }
    // The reaping thread holds the process and a handle of the job (whose closing, kill-on-close, ends
    // whatever is left) until the worker has ended.
    HANDLE job_copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), job_.h, GetCurrentProcess(), &job_copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    HANDLE process = process_.release();
    if (!start_quiet_thread([process, job_copy] {
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
            if (job_copy) CloseHandle(job_copy);
        })) {
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
        if (job_copy) CloseHandle(job_copy);
    }
}

}  // namespace

int wait_descriptor(NativeWait) { return -1; }

aw_status Run::start(const RunPlan& plan, std::unique_ptr<Run>& out) {
    auto run = std::make_unique<WindowsRun>();
    if (const aw_status st = run->launch(plan); st != AW_OK) return st;  // `run` kills a started worker
    out = std::move(run);
    return AW_OK;
}

}  // namespace aw::host
