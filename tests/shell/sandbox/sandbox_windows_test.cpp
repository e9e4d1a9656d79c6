// The Windows sandbox, entered by a child process (a death test: gtest starts this program again for
// it), which then reports what it can see of its confinement. What is checked everywhere: every call was
// made and succeeded (enter_sandbox returns success only then), the process is in a job, and a second
// confinement is refused. Wine 8 accepts the mitigation policies and the job's limits without enforcing
// them and reports none of them back (the queries give zeros), and its own bcrypt and advapi32 load
// user32 and gdi32 (Windows' do not): the job's limits and the absence of user32 and gdi32 are checked
// on Windows itself only. (The worker's import table names neither: scripts/check-hardening-pe.)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/platform/sandbox.hpp"

namespace {

// Ends the child: 0 when every check held, else the number of the first that failed, named on stderr.
[[noreturn]] void fail(int check, const char* what) {
    std::fprintf(stderr, "check %d failed: %s (error %lu)\n", check, what, GetLastError());
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(check));
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The innermost job, the worker's own: its limits as enter_sandbox set them.
void check_job_limits() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr))
        fail(3, "the job's limits can be read");
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    if (!(flags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) || limits.BasicLimitInformation.ActiveProcessLimit != 1)
        fail(4, "one active process");
    if (!(flags & JOB_OBJECT_LIMIT_PROCESS_TIME) ||
        limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart !=
            static_cast<LONGLONG>(aw::platform::kSandboxCpuSeconds) * 10'000'000)
        fail(5, "the CPU-time limit");
    if (!(flags & JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION)) fail(6, "the end on an unhandled exception");
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    if (!QueryInformationJobObject(nullptr, JobObjectBasicUIRestrictions, &ui, sizeof ui, nullptr) ||
        ui.UIRestrictionsClass != JOB_OBJECT_UILIMIT_ALL)
        fail(7, "every user-interface restriction");
}

void confined_child() {
    if (!aw::platform::enter_sandbox(aw::platform::standard_input()).ok()) fail(1, "enter_sandbox");
    BOOL in_job = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) fail(2, "the process is in a job");
    if (!under_wine()) {
        check_job_limits();
        // Neither windowing nor graphics is loaded (Win32k calls are off).
        if (GetModuleHandleW(L"user32.dll") || GetModuleHandleW(L"gdi32.dll")) fail(8, "no user32 or gdi32");
    }

    // A second confinement is refused (the caller then ends the process).
    if (aw::platform::enter_sandbox(aw::platform::standard_input()).ok()) fail(9, "a second enter_sandbox fails");
    ExitProcess(0);
}

TEST(WindowsSandbox, ConfinesTheProcessItIsEnteredIn) {
    EXPECT_EXIT(confined_child(), ::testing::ExitedWithCode(0), "");
}

// The worker's own start: a check that gives up ends the process with the fail-fast code, not with the C
// runtime's exit code 3 (which is the worker's "password required"), and writes nothing.
TEST(WindowsSandbox, AnAbortEndsWithTheFailFastCode) {
    EXPECT_EXIT(
        {
            aw::platform::prepare_process();
            std::abort();
        },
        ::testing::ExitedWithCode(static_cast<int>(aw::platform::kAbortExitCode)), "^$");
}

}  // namespace
