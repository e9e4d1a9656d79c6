#include "common/platform/sandbox.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace aw::platform {

namespace {

// What one argument of an allowed call must be. The descriptors are known only when the sandbox is
// entered, so the table names them and enter_sandbox fills in their numbers.
enum class Want : std::uint8_t {
    Anything,  // no condition (an unused slot)
    Input,     // equals the input descriptor
    Output,    // equals standard output
    Equal,     // equals `value`
    BitsClear, // has none of the bits of `value`
    BitsSet,   // has all the bits of `value`
};

struct Check {
    unsigned arg = 0;
    Want want = Want::Anything;
    std::uint64_t value = 0;
};

constexpr Check input_fd(unsigned arg) { return {arg, Want::Input, 0}; }
constexpr Check output_fd(unsigned arg) { return {arg, Want::Output, 0}; }
constexpr Check equals(unsigned arg, std::uint64_t v) { return {arg, Want::Equal, v}; }
constexpr Check bits_clear(unsigned arg, std::uint64_t bits) { return {arg, Want::BitsClear, bits}; }
constexpr Check bits_set(unsigned arg, std::uint64_t bits) { return {arg, Want::BitsSet, bits}; }

// The most conditions one allowed call needs (mmap: protection and flags).
constexpr std::size_t kMaxChecks = 2;

struct Allowed {
    int syscall;
    std::array<Check, kMaxChecks> checks;
};

// Everything the worker calls between entering the sandbox and its exit, found by tracing the end-to-end
// tests (every sub-command, requests large enough for the block regions, capture, the password and
// rejection paths). A call made twice with different arguments appears twice. Calls of start-up (the
// dynamic loader, relocation protection), the pipe enlargement and capture's dup happen before the
// sandbox and need no entry: mprotect in particular is not allowed at all, so neither executable memory
// nor writable relocation tables can be had.
constexpr Allowed kAllowlist[] = {
    // the request is read; capture reads the file (platform::read)
    {SCMP_SYS(read), {input_fd(0)}},
    // the reply is written (platform::write)
    {SCMP_SYS(write), {output_fd(0)}},
    // capture's InputFile::status, before and after the read (glibc's fstat; the path is not checked)
    {SCMP_SYS(newfstatat), {input_fd(0), equals(3, AT_EMPTY_PATH)}},
    // capture rewinds to offset 0
    {SCMP_SYS(lseek), {input_fd(0), equals(2, SEEK_SET)}},
    // capture's InputFile closes its descriptor
    {SCMP_SYS(close), {input_fd(0)}},
    // glibc malloc grows and trims the main heap
    {SCMP_SYS(brk), {}},
    // glibc malloc's large chunks and new block regions: never executable, never a file
    {SCMP_SYS(mmap), {bits_clear(2, PROT_EXEC), bits_set(3, MAP_ANONYMOUS)}},
    // glibc free of large chunks; a new block region trims its over-reservation
    {SCMP_SYS(munmap), {}},
    // block_release and block_discard_front give whole huge pages back
    {SCMP_SYS(madvise), {equals(2, MADV_DONTNEED)}},
    // a new block region asks for huge pages
    {SCMP_SYS(madvise), {equals(2, MADV_HUGEPAGE)}},
    // block_fit_tail keeps the huge page at a request's end small
    {SCMP_SYS(madvise), {equals(2, MADV_NOHUGEPAGE)}},
    // block_wipe skips pages never touched
    {SCMP_SYS(mincore), {}},
    // random_bytes: AES salts and IVs of rewrite and export
    {SCMP_SYS(getrandom), {}},
    // the return from main
    {SCMP_SYS(exit_group), {}},
};

// personality() given this value changes nothing and returns the current persona.
constexpr unsigned long kPersonalityQuery = 0xffffffff;

// libseccomp reports failures as negative errno values.
Result<void, SandboxError> seccomp_step(int rc, const char* step) {
    if (rc < 0) return err(SandboxError{step, static_cast<unsigned long>(-rc)});
    return {};
}

Result<void, SandboxError> os_step(int rc, const char* step) {
    if (rc != 0) return err(SandboxError{step, static_cast<unsigned long>(errno)});
    return {};
}

Result<void, SandboxError> set_limit(int resource, rlim_t soft, rlim_t hard, const char* step) {
    const rlimit limit{soft, hard};
    return os_step(::setrlimit(resource, &limit), step);
}

scmp_arg_cmp to_comparison(const Check& c, int input) {
    switch (c.want) {
        case Want::Input: return {c.arg, SCMP_CMP_EQ, static_cast<scmp_datum_t>(input), 0};
        case Want::Output: return {c.arg, SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDOUT_FILENO), 0};
        case Want::Equal: return {c.arg, SCMP_CMP_EQ, c.value, 0};
        case Want::BitsClear: return {c.arg, SCMP_CMP_MASKED_EQ, c.value, 0};
        case Want::BitsSet: return {c.arg, SCMP_CMP_MASKED_EQ, c.value, c.value};
        case Want::Anything: break;
    }
    return {};
}

struct FilterContext {
    scmp_filter_ctx ctx;
    ~FilterContext() { seccomp_release(ctx); }
};

Result<void, SandboxError> install_filter(int input) {
    FilterContext filter{seccomp_init(SCMP_ACT_KILL_PROCESS)};
    // seccomp_init gives no reason: no memory, or a kernel that does not know the action.
    if (!filter.ctx) return err(SandboxError{"seccomp_init", EINVAL});
    // A call through the interface of another architecture (i386's int 0x80, x32) is refused like any
    // other: the table speaks of this architecture's calls only.
    AW_TRY(seccomp_step(seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS),
                        "seccomp_attr_set(ACT_BADARCH)"));
    for (const Allowed& entry : kAllowlist) {
        std::array<scmp_arg_cmp, kMaxChecks> comparisons{};
        unsigned count = 0;
        for (const Check& c : entry.checks)
            if (c.want != Want::Anything) comparisons[count++] = to_comparison(c, input);
        // The exact form refuses, rather than widens, a rule the architecture cannot express as given.
        const int rc =
            seccomp_rule_add_exact_array(filter.ctx, SCMP_ACT_ALLOW, entry.syscall, count, comparisons.data());
        AW_TRY(seccomp_step(rc, "seccomp_rule_add"));
    }
    return seccomp_step(seccomp_load(filter.ctx), "seccomp_load");
}

}  // namespace

Result<void, SandboxError> enter_sandbox(Handle handle) {
    const int input = static_cast<int>(handle.raw);
    // Whatever happens next, no memory image of this process (decoded content, passwords) leaves it:
    // no core file, no attaching by another process of the same user.
    AW_TRY(os_step(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), "prctl(PR_SET_DUMPABLE)"));
    AW_TRY(set_limit(RLIMIT_CORE, 0, 0, "setrlimit(RLIMIT_CORE)"));
    AW_TRY(set_limit(RLIMIT_CPU, kSandboxCpuSeconds, kSandboxCpuKillSeconds, "setrlimit(RLIMIT_CPU)"));
    // Descriptors must be numbered below the limit: 0 leaves the open ones working and admits no new one.
    AW_TRY(set_limit(RLIMIT_NOFILE, 0, 0, "setrlimit(RLIMIT_NOFILE)"));
    // With READ_IMPLIES_EXEC (inherited from the parent on some architectures) a readable mapping is an
    // executable one, which the filter's PROT_EXEC check could not see.
    const int persona = ::personality(kPersonalityQuery);
    if (persona == -1) return err(SandboxError{"personality", static_cast<unsigned long>(errno)});
    if ((persona & READ_IMPLIES_EXEC) &&
        ::personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)) == -1)
        return err(SandboxError{"personality(~READ_IMPLIES_EXEC)", static_cast<unsigned long>(errno)});
    AW_TRY(os_step(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "prctl(PR_SET_NO_NEW_PRIVS)"));
    return install_filter(input);
}

}  // namespace aw::platform
