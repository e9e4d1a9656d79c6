// Runs on Windows as misbehaving workers and hosts push them: one table, each row a worker or a host
// action, the outcome it must give and a bound on the time the run takes to return (generous: it catches
// a hang, it measures no speed). After each row nothing of the run is left: the job's event is never
// signalled after the end (a cancel and a step after it included), no process the test started is alive
// (the system's process list) nor one the fake worker named (by pid and creation time: a child, or the
// worker itself), and the test holds no handle it did not hold before (by value and object type: see
// open_handles).
//
// The confined row looks at a worker while it runs, from inside (what it was started with, the fake
// worker's report) and from outside (its job, found among the test's own handles; its token; its
// mitigation policies). Wine 8 creates the job, the restricted token and the mitigation policies without
// their effect and reports none of them back: there the job's limits read as zeros, the token is the
// host's own at high integrity with all its privileges, and the policies cannot be read. What is checked
// everywhere: the calls succeeded (the run started: a confinement that cannot be set up fails it), the
// worker runs in a job that holds it alone, gets one argument, nothing of the host's environment, its
// three standard handles and no other handle of the host's (wine enforces the handle list). The limits,
// the integrity level, the privileges and the policies are checked on Windows itself only; under wine the
// row prints what wine reports for them.
#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_util.hpp"

using namespace awtest;

namespace {

// Short, for a worker that is to be timed out.
constexpr std::uint32_t kHangTimeoutMs = 500;
// A run must return within this: far below the guard time-out (which a run that is not ended would run
// into) and far above what a loaded machine needs.
constexpr auto kReturnBound = std::chrono::seconds(30);
// The job's limits as the library sets them (run_windows.cpp).
constexpr SIZE_T kWorkerMemoryBytes = SIZE_T{2} << 30;
constexpr LONGLONG kWorkerCpuTicks = 60LL * 10'000'000;

Bytes sample() { return read_file(sample_path()); }

// How the host drives the row's job.
enum class Host {
    Waits,                     // aw_job_wait
    CancelsFromAnotherThread,  // aw_job_wait; another thread cancels once the worker wrote NAME.half
    LoopsWithAnotherJob,       // one loop over both jobs' events (WaitForMultipleObjects), this one cancelled
                               // from the loop once part of its reply arrived; the other the built worker
    InspectsThenCancels,       // aw_job_wait; another thread looks at the running worker, then cancels
};

struct Row {
    const char* what;
    const char* mode;
    aw_command command;
    Bytes archive;
    Bytes reply;       // NAME.reply
    std::string size;  // NAME.size
    std::uint64_t work_limit;
    std::uint32_t timeout_ms;
    Host host;
    aw_outcome outcome;
    const char* message;     // a part of the result's message
    int exit_code;            // aw_result_exit_code (-1: the worker did not exit by itself)
    std::uint32_t exception;  // aw_result_exception
    const char* must_end;     // the fake worker's file that names a process which must be gone ("": none)
};

// ---- the confined worker seen from outside

// The job objects among this process's handles that hold `process`.
std::vector<HANDLE> jobs_holding(HANDLE process) {
    std::vector<HANDLE> found;
    // Handle values are multiples of 4; the library's are among the first few thousand.
    for (std::uintptr_t v = 4; v < (1u << 16); v += 4) {
        const HANDLE h = reinterpret_cast<HANDLE>(v);
        DWORD flags = 0;
        if (!GetHandleInformation(h, &flags) || type_name(h) != L"Job") continue;
        BOOL in = FALSE;
        if (IsProcessInJob(process, h, &in) && in) found.push_back(h);
    }
    return found;
}

struct Seen {
    bool opened = false;           // the worker's process could be opened
    bool in_a_job = false;         // IsProcessInJob(worker, any job)
    std::size_t holding_jobs = 0;  // this process's job handles that hold the worker
    DWORD active = 0, total = 0;   // the job's processes: running, ever
    bool limits_read = false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    bool ui_read = false;
    DWORD ui = 0;
    bool token_read = false;
    DWORD integrity = 0;
    bool app_container = false;
    std::vector<std::string> privileges;
    bool admins_enabled = false;  // Administrators in the token, not for deny only
    bool policies_read = false;
    PROCESS_MITIGATION_ASLR_POLICY aslr{};
    PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles{};
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY win32k{};
    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extensions{};
    PROCESS_MITIGATION_DYNAMIC_CODE_POLICY dynamic_code{};
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY image_load{};
    PROCESS_MITIGATION_CHILD_PROCESS_POLICY children{};
};

void read_token(HANDLE process, Seen& s) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return;
    alignas(8) unsigned char buf[8192];
    DWORD n = 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, buf, sizeof buf, &n)) {
        const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buf)->Label.Sid;
        s.integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
        s.token_read = true;
    }
    DWORD is_container = 0;
    if (GetTokenInformation(token, TokenIsAppContainer, &is_container, sizeof is_container, &n)) s.app_container = is_container != 0;
    if (GetTokenInformation(token, TokenPrivileges, buf, sizeof buf, &n)) {
        const auto* p = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf);
        for (DWORD i = 0; i < p->PrivilegeCount; ++i) {
            wchar_t name[256];
            DWORD len = 256;
            LUID luid = p->Privileges[i].Luid;
            if (LookupPrivilegeNameW(nullptr, &luid, name, &len)) {
                const int m = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
                std::string u(static_cast<std::size_t>(m), '\0');
                WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), u.data(), m, nullptr, nullptr);
                s.privileges.push_back(u);
            }
        }
    }
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) &&
        GetTokenInformation(token, TokenGroups, buf, sizeof buf, &n)) {
        const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(buf);
        for (DWORD i = 0; i < g->GroupCount; ++i)
            if (EqualSid(g->Groups[i].Sid, admins) && !(g->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) s.admins_enabled = true;
    }
    CloseHandle(token);
}

Seen look_at(const NamedProcess& worker) {
    Seen s;
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, worker.pid);
    if (!process) return s;
    s.opened = true;
    BOOL in = FALSE;
    s.in_a_job = IsProcessInJob(process, nullptr, &in) && in;
    const std::vector<HANDLE> jobs = jobs_holding(process);
    s.holding_jobs = jobs.size();
    if (jobs.size() == 1) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (QueryInformationJobObject(jobs[0], JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
            s.active = accounting.ActiveProcesses;
            s.total = accounting.TotalProcesses;
        }
        s.limits_read = QueryInformationJobObject(jobs[0], JobObjectExtendedLimitInformation, &s.limits, sizeof s.limits, nullptr);
        JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
        s.ui_read = QueryInformationJobObject(jobs[0], JobObjectBasicUIRestrictions, &ui, sizeof ui, nullptr);
        s.ui = ui.UIRestrictionsClass;
    }
    read_token(process, s);
    s.policies_read = GetProcessMitigationPolicy(process, ProcessASLRPolicy, &s.aslr, sizeof s.aslr) &&
                      GetProcessMitigationPolicy(process, ProcessStrictHandleCheckPolicy, &s.handles, sizeof s.handles) &&
                      GetProcessMitigationPolicy(process, ProcessSystemCallDisablePolicy, &s.win32k, sizeof s.win32k) &&
                      GetProcessMitigationPolicy(process, ProcessExtensionPointDisablePolicy, &s.extensions, sizeof s.extensions) &&
                      GetProcessMitigationPolicy(process, ProcessDynamicCodePolicy, &s.dynamic_code, sizeof s.dynamic_code) &&
                      GetProcessMitigationPolicy(process, ProcessImageLoadPolicy, &s.image_load, sizeof s.image_load) &&
                      GetProcessMitigationPolicy(process, ProcessChildProcessPolicy, &s.children, sizeof s.children);
    CloseHandle(process);
    return s;
}

// What the confined row requires of the worker, from its report and from outside.
void expect_confined(const std::string& report, const Seen& s, const std::string& marker) {
    EXPECT_EQ(report_lines(report, "argc "), std::vector<std::string>{"2"});
    EXPECT_EQ(report_lines(report, "arg "), std::vector<std::string>{"index"});
    const std::vector<std::string> env = report_lines(report, "env ");
    for (const std::string& e : env) EXPECT_NE(e.rfind(marker + "=", 0), 0u) << "the host's environment reached the worker";
    EXPECT_EQ(report_lines(report, "stdin "), std::vector<std::string>{"read-only"});
    EXPECT_EQ(report_lines(report, "stdin-type "), std::vector<std::string>{"pipe"});
    // NUL is the null device; wine's is the Unix /dev/null.
    EXPECT_EQ(report_lines(report, "stderr "), std::vector<std::string>{under_wine() ? "\\??\\Z:\\dev\\null" : "\\Device\\Null"});
    EXPECT_EQ(report_lines(report, "job "), std::vector<std::string>{"yes"});
    EXPECT_EQ(report_lines(report, "leak "), std::vector<std::string>{"none"}) << "an inheritable handle of the host's reached the worker";

    ASSERT_TRUE(s.opened);
    EXPECT_TRUE(s.in_a_job);
    EXPECT_EQ(s.holding_jobs, 1u) << "the worker is in one job of the host's";
    EXPECT_EQ(s.active, 1u) << "the job holds the worker alone";
    EXPECT_EQ(s.total, 1u);

    if (!under_wine()) {
        EXPECT_TRUE(env.empty()) << env.size() << " variables";
        ASSERT_TRUE(s.limits_read);
        const DWORD flags = s.limits.BasicLimitInformation.LimitFlags;
        EXPECT_TRUE(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
        EXPECT_TRUE(flags & JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION);
        EXPECT_TRUE(flags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS);
        EXPECT_EQ(s.limits.BasicLimitInformation.ActiveProcessLimit, 1u);
        EXPECT_TRUE(flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY);
        EXPECT_EQ(s.limits.ProcessMemoryLimit, kWorkerMemoryBytes);
        EXPECT_TRUE(flags & JOB_OBJECT_LIMIT_JOB_TIME);
        EXPECT_EQ(s.limits.BasicLimitInformation.PerJobUserTimeLimit.QuadPart, kWorkerCpuTicks);
        EXPECT_TRUE(s.ui_read);
        EXPECT_EQ(s.ui, static_cast<DWORD>(JOB_OBJECT_UILIMIT_ALL));
        ASSERT_TRUE(s.token_read);
        EXPECT_EQ(s.integrity, static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
        if (!s.app_container) {
            EXPECT_EQ(s.privileges, std::vector<std::string>{"SeChangeNotifyPrivilege"});
            EXPECT_FALSE(s.admins_enabled);
        }
        ASSERT_TRUE(s.policies_read);
        EXPECT_TRUE(s.aslr.EnableForceRelocateImages && s.aslr.EnableBottomUpRandomization && s.aslr.EnableHighEntropy);
        EXPECT_TRUE(s.handles.RaiseExceptionOnInvalidHandleReference);
        EXPECT_TRUE(s.win32k.DisallowWin32kSystemCalls);
        EXPECT_TRUE(s.extensions.DisableExtensionPoints);
        EXPECT_TRUE(s.dynamic_code.ProhibitDynamicCode);
        EXPECT_TRUE(s.image_load.NoRemoteImages && s.image_load.NoLowMandatoryLabelImages && s.image_load.PreferSystem32Images);
        EXPECT_TRUE(s.children.NoChildProcessCreation);
        return;
    }
    std::cout << "under wine, what cannot be checked: " << env.size() << " variables wine adds to the empty environment;"
              << " the job's limits " << (s.limits_read ? "read" : "not read") << " as flags 0x" << std::hex
              << s.limits.BasicLimitInformation.LimitFlags << std::dec << ", active process limit "
              << s.limits.BasicLimitInformation.ActiveProcessLimit << ", memory " << s.limits.ProcessMemoryLimit
              << "; UI restrictions " << (s.ui_read ? "read" : "not readable") << "; integrity level 0x" << std::hex
              << s.integrity << std::dec << " with " << s.privileges.size() << " privileges"
              << (s.admins_enabled ? ", Administrators enabled" : "") << "; mitigation policies "
              << (s.policies_read ? "read" : "not readable") << " (ASLR flags 0x" << std::hex << s.aslr.Flags
              << ", dynamic code 0x" << s.dynamic_code.Flags << ", child processes 0x" << s.children.Flags << std::dec << ")\n";
}

}  // namespace

TEST(HostJobWindows, MisbehavingWorkersAndHostsLeaveNothingBehind) {
    TempDir dir;
    const Bytes archive = to_bytes("PK an archive of the fake workers");
    Bytes one_entry = batch_head(archive, 1, 1);
    const Bytes a = batch_record("a.md", 1);
    one_entry.insert(one_entry.end(), a.begin(), a.end());
    Bytes large = batch_head(archive, 1 << 20, 1);
    const Bytes big = batch_record("big.png", 1 << 20);
    large.insert(large.end(), big.begin(), big.end());
    const Row rows[] = {
        {"a worker that never reads its input", "never-answers", AW_CMD_BATCH, Bytes(4u << 20, 'x'), {}, "",
         AW_MAX_WORK_LIMIT, kHangTimeoutMs, Host::Waits, AW_TIMED_OUT, "timed out", -1, 0, ".pid"},
        {"a worker that exits without reading", "exits-at-once", AW_CMD_BATCH, Bytes(4u << 20, 'x'), {}, "",
         AW_MAX_WORK_LIMIT, kGuardTimeoutMs, Host::Waits, AW_FAILED, "no reply", 0, 0, ""},
        // Valid records for ever: refused once the data passes the request's work limit (8 MiB here).
        {"an endless reply", "endless", AW_CMD_BATCH, archive, batch_head(archive, AW_MAX_WORK_LIMIT, AW_MAX_ENTRIES),
         "1048576", 8u << 20, kGuardTimeoutMs, Host::Waits, AW_FAILED, "entry data above the work limit of the request", -1, 0, ""},
        // The child holds the reply's pipe; it dies with the job (kill-on-close) when the job is freed.
        // (On Windows itself the job's one-process limit keeps it from starting.)
        {"a worker that starts a child", "orphans", AW_CMD_BATCH, archive, one_entry, "", AW_MAX_WORK_LIMIT,
         kGuardTimeoutMs, Host::Waits, AW_DONE, "done", 0, 0, ".pid"},
        {"time-out after the whole request was read", "reads-then-hangs", AW_CMD_BATCH, Bytes(4u << 20, 'x'), {}, "",
         AW_MAX_WORK_LIMIT, kHangTimeoutMs, Host::Waits, AW_TIMED_OUT, "timed out", -1, 0, ""},
        {"time-out with the reply complete but no exit", "replies-then-hangs", AW_CMD_BATCH, archive, one_entry, "",
         AW_MAX_WORK_LIMIT, kHangTimeoutMs, Host::Waits, AW_TIMED_OUT, "timed out", -1, 0, ""},
        // Each write of nothing completes a read of nothing in the host: taken one by one, never one
        // inside another's.
        {"a worker that writes nothing, many times, then its reply", "writes-nothing", AW_CMD_BATCH, archive, one_entry, "",
         AW_MAX_WORK_LIMIT, kGuardTimeoutMs, Host::Waits, AW_DONE, "done", 0, 0, ""},
        {"a worker that crashes", "crashes", AW_CMD_INDEX, archive, {}, "", AW_MAX_WORK_LIMIT, kGuardTimeoutMs, Host::Waits,
         AW_SIGNALED, "(an access violation)", -1, 0xC0000005u, ""},
        {"a worker whose check gives up", "fails-fast", AW_CMD_INDEX, archive, {}, "", AW_MAX_WORK_LIMIT, kGuardTimeoutMs,
         Host::Waits, AW_SIGNALED, "(a fail-fast)", -1, 0xC0000409u, ""},
        {"cancelled mid-reply from another thread", "half-then-hangs", AW_CMD_BATCH, archive, large, "", AW_MAX_WORK_LIMIT,
         kGuardTimeoutMs, Host::CancelsFromAnotherThread, AW_CANCELLED, "cancelled by the host", -1, 0, ".half"},
        {"two jobs on one loop, this one cancelled mid-reply", "trickles", AW_CMD_BATCH, archive, large, "",
         AW_MAX_WORK_LIMIT, kGuardTimeoutMs, Host::LoopsWithAnotherJob, AW_CANCELLED, "cancelled by the host", -1, 0, ""},
        {"confined, looked at while it runs", "inspects-then-hangs", AW_CMD_INDEX, sample(), {}, "", AW_MAX_WORK_LIMIT,
         kGuardTimeoutMs, Host::InspectsThenCancels, AW_CANCELLED, "cancelled by the host", -1, 0, ""},
    };
    // What a first run sets up for good (the system's thread pool) is not counted as a row's.
    RequestPtr first = archive_request(AW_CMD_INDEX, sample());
    ASSERT_TRUE(run(first.get(), AW_WORKER_PATH, kGuardTimeoutMs));
    ASSERT_TRUE(no_children_left());

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const HandleSet handles = open_handles();
        ASSERT_FALSE(handles.empty());
        const std::string worker = fake_worker(dir, row.mode);
        write_file(worker + ".reply", row.reply);
        write_file(worker + ".size", row.size);
        RequestPtr req = archive_request(row.command, row.archive);
        ASSERT_EQ(aw_request_set_work_limit(req.get(), row.work_limit), AW_OK);

        // For the confined row: a variable of the host's environment, and an inheritable handle of the
        // host's (on a file named "secret") whose value the worker looks for.
        const std::string marker = "AW_HOST_TEST_MARKER";
        HANDLE secret = nullptr;
        if (row.host == Host::InspectsThenCancels) {
            ASSERT_TRUE(SetEnvironmentVariableA(marker.c_str(), "the host's"));
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            secret = CreateFileW(native_path(dir.file("secret")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(secret, INVALID_HANDLE_VALUE);
            write_file(worker + ".leak", std::to_string(reinterpret_cast<std::uintptr_t>(secret)));
        }

        const auto began = std::chrono::steady_clock::now();
        JobPtr job = start(req.get(), worker, row.timeout_ms);
        ASSERT_TRUE(job);
        if (secret) {
            SetEnvironmentVariableA(marker.c_str(), nullptr);
        }
        const HANDLE event = aw_job_handle(job.get());
        ASSERT_NE(event, AW_NO_NATIVE_HANDLE);
        EXPECT_EQ(aw_job_fd(job.get()), -1);
        // A worker that is to be timed out is not stopped before it has written its pid (the job acts on
        // its time-out only when it is stepped): then its end can be checked.
        if (row.timeout_ms == kHangTimeoutMs && *row.must_end) {
            ASSERT_TRUE(wait_for_file(worker + row.must_end));
        }

        std::thread other_thread;
        Seen seen;
        JobPtr other;
        RequestPtr other_req;
        switch (row.host) {
            case Host::Waits:
                EXPECT_EQ(aw_job_wait(job.get()), AW_OK);
                break;
            case Host::CancelsFromAnotherThread:
            case Host::InspectsThenCancels: {
                const bool inspect = row.host == Host::InspectsThenCancels;
                other_thread = std::thread([&, j = job.get()] {
                    const std::string file = worker + (inspect ? ".report" : ".half");
                    if (wait_for_file(file) && inspect) {
                        const std::vector<std::string> self = report_lines(file, "self ");
                        NamedProcess p;
                        if (self.size() == 1) {
                            char* end = nullptr;
                            p.pid = static_cast<DWORD>(std::strtoul(self[0].c_str(), &end, 10));
                            p.created = std::strtoull(end, nullptr, 10);
                            p.named = true;
                            seen = look_at(p);
                        }
                    }
                    aw_job_cancel(j);
                });
                EXPECT_EQ(aw_job_wait(job.get()), AW_OK);
                other_thread.join();
                break;
            }
            case Host::LoopsWithAnotherJob: {
                other_req = archive_request(AW_CMD_BATCH, sample());
                other = start(other_req.get(), AW_WORKER_PATH);
                ASSERT_TRUE(other);
                aw_job* jobs[2] = {job.get(), other.get()};
                bool ended[2] = {false, false};
                bool cancelled = false;
                while (!ended[0] || !ended[1]) {
                    HANDLE events[2];
                    int which[2];
                    DWORD n = 0;
                    for (int i = 0; i < 2; ++i) {
                        if (ended[i]) continue;
                        events[n] = aw_job_handle(jobs[i]);
                        which[n++] = i;
                    }
                    const DWORD w = WaitForMultipleObjects(n, events, FALSE, 60000);
                    ASSERT_LT(w, WAIT_OBJECT_0 + n) << "no progress within 60 s";
                    // Each job whose event is signalled is stepped (the wait names only the first).
                    for (DWORD k = 0; k < n; ++k) {
                        if (WaitForSingleObject(events[k], 0) != WAIT_OBJECT_0) continue;
                        int done = 0;
                        ASSERT_EQ(aw_job_step(jobs[which[k]], &done), AW_OK);
                        ended[which[k]] = done != 0;
                    }
                    if (!cancelled && !ended[0] && aw_job_reply_bytes(jobs[0]) > 0) {
                        EXPECT_LT(aw_job_reply_bytes(jobs[0]), row.reply.size());
                        aw_job_cancel(jobs[0]);
                        cancelled = true;
                    }
                }
                EXPECT_TRUE(cancelled) << "the reply arrived whole at once";
                ResultPtr other_res = result_of(other.get());
                ASSERT_TRUE(other_res);
                EXPECT_EQ(aw_result_outcome(other_res.get()), AW_DONE) << outcome_text(other_res.get());
                EXPECT_EQ(aw_result_entry_count(other_res.get()), 4u);
                EXPECT_EQ(WaitForSingleObject(aw_job_handle(other.get()), 0), WAIT_TIMEOUT);
                break;
            }
        }
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, kReturnBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        // Once ended, the job's event is never signalled again, a cancel and a step after the end included:
        // a loop that keeps waiting on it does not spin.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        aw_job_cancel(job.get());
        int ended = 0;
        EXPECT_EQ(aw_job_step(job.get(), &ended), AW_OK);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "after a cancel and a step after the end";

        ResultPtr res = result_of(job.get());
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), row.outcome) << outcome_text(res.get());
        EXPECT_NE(std::string(aw_result_message(res.get())).find(row.message), std::string::npos) << outcome_text(res.get());
        EXPECT_EQ(aw_result_exception(res.get()), row.exception) << std::hex << aw_result_exception(res.get());
        EXPECT_EQ(aw_result_signal(res.get()), 0);
        EXPECT_EQ(aw_result_exit_code(res.get()), row.exit_code) << outcome_text(res.get());
        if (row.host == Host::InspectsThenCancels) {
            expect_confined(worker + ".report", seen, marker);
        }
        res.reset();
        job.reset();
        other.reset();
        if (secret) CloseHandle(secret);

        // Afterwards nothing of the run is left.
        if (*row.must_end) {
            const NamedProcess p = process_in(worker + row.must_end);
            EXPECT_TRUE(p.named || p.refused) << "no process named in " << row.must_end;
            if (p.refused) std::cout << row.what << ": the system refused the process (" << to_string(read_file(worker + row.must_end)) << ")\n";
            EXPECT_TRUE(wait_gone(p)) << "the process named in " << row.must_end << " outlived the job";
        }
        EXPECT_TRUE(no_children_left());
        EXPECT_TRUE(eventually([&] { return handles_not_in(handles).empty(); })) << "handles left: " << handles_not_in(handles);
    }
}

// A host that ends without freeing its job (a crash, TerminateProcess) takes its worker with it: the
// system closes the host's handles, and the job's last one kills what is in it. The table's rows cannot
// show this, since a freed job ends its worker itself first. The host here is a death-test child (gtest
// starts this program again), which finds the parent's folder in its environment.
TEST(HostJobWindows, AHostThatEndsTakesItsWorkerWithIt) {
    static const char* const kFolder = "AW_TEST_ENDING_HOST_FOLDER";
    const char* parents = std::getenv(kFolder);
    std::unique_ptr<TempDir> own;
    std::string worker;
    if (parents) {
        worker = std::string(parents) + "/never-answers";  // the death-test child: the parent's worker
    } else {
        own = std::make_unique<TempDir>();
        worker = fake_worker(*own, "never-answers");
        ASSERT_TRUE(SetEnvironmentVariableA(kFolder, own->path().c_str()));
    }
    EXPECT_EXIT(
        {
            RequestPtr req = archive_request(AW_CMD_INDEX, sample());
            aw_job* job = nullptr;
            if (aw_job_start(req.get(), worker.c_str(), 0, 0, &job) != AW_OK || !wait_for_file(worker + ".pid")) ExitProcess(1);
            TerminateProcess(GetCurrentProcess(), 7);  // the job is never freed
        },
        ::testing::ExitedWithCode(7), "");
    SetEnvironmentVariableA(kFolder, nullptr);
    const NamedProcess p = process_in(worker + ".pid");
    ASSERT_TRUE(p.named);
    EXPECT_TRUE(wait_gone(p)) << "the worker outlived its host";
    EXPECT_TRUE(no_children_left());
}
