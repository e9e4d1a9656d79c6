// The worker's confinement on Windows: what a process can set on itself (see sandbox.hpp). Each step is
// one that Windows 10 and later accept after the process has started; the creation-time forms of the
// same policies, the job's memory limit and the token are the starting process's to set.
#include "common/platform/sandbox.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <cstdint>

namespace aw::platform {

namespace {

Result<void, SandboxError> step(BOOL ok, const char* what) {
    if (!ok) return err(SandboxError{what, GetLastError()});
    return {};
}

// The random source loads its provider on first use: load it now, while loading is still allowed.
Result<void, SandboxError> load_random_provider() {
    std::uint8_t probe[16];
    const NTSTATUS status = BCryptGenRandom(nullptr, probe, sizeof probe, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    SecureZeroMemory(probe, sizeof probe);
    if (!BCRYPT_SUCCESS(status)) return err(SandboxError{"BCryptGenRandom", static_cast<unsigned long>(status)});
    return {};
}

// CPU time in the job's unit (100 ns).
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// A job of the worker's own, nested in whatever job it was started in: no second process, a CPU-time
// limit, the end on an unhandled exception, no user-interface access. The handle stays open for the
// life of the process (closing it would not lift the limits, but nothing needs it closed either).
Result<void, SandboxError> enter_own_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return err(SandboxError{"CreateJobObject", GetLastError()});

    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_TIME | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = kSandboxCpuSeconds * kTicksPerSecond;
    AW_TRY(step(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits),
                "SetInformationJobObject(JobObjectExtendedLimitInformation)"));

    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_ALL;
    AW_TRY(step(SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui),
                "SetInformationJobObject(JobObjectBasicUIRestrictions)"));

    return step(AssignProcessToJobObject(job, GetCurrentProcess()), "AssignProcessToJobObject");
}

template <class Policy>
Result<void, SandboxError> set_policy(PROCESS_MITIGATION_POLICY which, Policy policy, const char* what) {
    return step(SetProcessMitigationPolicy(which, &policy, sizeof policy), what);
}

Result<void, SandboxError> apply_mitigations() {
    PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles{};
    handles.RaiseExceptionOnInvalidHandleReference = 1;
    handles.HandleExceptionsPermanentlyEnabled = 1;
    AW_TRY(set_policy(ProcessStrictHandleCheckPolicy, handles, "SetProcessMitigationPolicy(StrictHandleCheck)"));

    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extensions{};
    extensions.DisableExtensionPoints = 1;
    AW_TRY(set_policy(ProcessExtensionPointDisablePolicy, extensions,
                      "SetProcessMitigationPolicy(ExtensionPointDisable)"));

    PROCESS_MITIGATION_IMAGE_LOAD_POLICY images{};
    images.NoRemoteImages = 1;
    images.NoLowMandatoryLabelImages = 1;
    images.PreferSystem32Images = 1;
    AW_TRY(set_policy(ProcessImageLoadPolicy, images, "SetProcessMitigationPolicy(ImageLoad)"));

    PROCESS_MITIGATION_BINARY_SIGNATURE_POLICY signatures{};
    signatures.MicrosoftSignedOnly = 1;
    AW_TRY(set_policy(ProcessSignaturePolicy, signatures, "SetProcessMitigationPolicy(Signature)"));

    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY win32k{};
    win32k.DisallowWin32kSystemCalls = 1;
    AW_TRY(set_policy(ProcessSystemCallDisablePolicy, win32k, "SetProcessMitigationPolicy(SystemCallDisable)"));

    // Last: nothing after it may need memory made executable.
    PROCESS_MITIGATION_DYNAMIC_CODE_POLICY code{};
    code.ProhibitDynamicCode = 1;
    return set_policy(ProcessDynamicCodePolicy, code, "SetProcessMitigationPolicy(DynamicCode)");
}

bool g_entered = false;

}  // namespace

Result<void, SandboxError> enter_sandbox(Handle) {
    // Once per process, as on Linux (where a second filter could only narrow the first).
    if (g_entered) return err(SandboxError{"enter_sandbox (entered already)", ERROR_ALREADY_INITIALIZED});
    g_entered = true;
    AW_TRY(load_random_provider());
    AW_TRY(enter_own_job());
    return apply_mitigations();
}

}  // namespace aw::platform
