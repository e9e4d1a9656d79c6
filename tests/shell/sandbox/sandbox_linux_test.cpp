// The sandbox from inside: a forked child enters it and then makes one kind of call. What the worker
// needs must keep working; anything else must end the child with SIGSYS before it has an effect.
//
// Skipped in builds whose worker does not enter the sandbox: there the sanitizer runtimes make calls of
// their own that it refuses (a pipe to probe memory, advice on shadow memory), so a child would be ended
// whatever it did.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/blocks.hpp"
#include "common/crypto.hpp"
#include "common/handle_io.hpp"
#include "src/shell/capture.hpp"
#include "common/platform/sandbox.hpp"
#include "support/test_support.hpp"

using namespace awtest;

namespace {

// What the child finds on its standard input: small enough for one pipe buffer, so the parent can
// write it all before the child starts.
const std::string kRequest = "QNARIPC1 request bytes for the sandboxed child";

// Exit codes of a child whose allowed call misbehaved (as opposed to being killed).
constexpr int kCallFailed = 40;
constexpr int kSandboxFailed = 41;

// The child ends through the raw system call: the exit functions of a sanitizer runtime would run its
// leak check, which the sandbox refuses.
[[noreturn]] void end_child(int code) {
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

pid_t g_parent = 0;

struct Outcome {
    int exit_code = -1;  // -1 when killed
    int signal = 0;
    std::string out;
};

// Forks a child with kRequest on a pipe as standard input and a pipe as standard output; the child
// enters the sandbox with `input` (standard input unless given) and exits with what `body` returns.
Outcome run_sandboxed(int (*body)(int input), int input = STDIN_FILENO) {
    g_parent = ::getpid();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    // Written before the child starts: a child that never reads its input may be gone before a later write.
    if (::write(in[1], kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size()))
        throw std::runtime_error("write");
    ::close(in[1]);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) end_child(kSandboxFailed);
        for (int fd : {in[0], out[0], out[1]}) ::close(fd);
        if (!aw::platform::enter_sandbox(aw::platform::Handle{input}).ok()) end_child(kSandboxFailed);
        end_child(body(input));
    }
    ::close(in[0]);
    ::close(out[1]);
    Outcome r;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

// ---- what the worker does, each of which must work inside

int echo_request(int input) {
    char buf[256];
    ssize_t n = ::read(input, buf, sizeof buf);
    if (n <= 0) return kCallFailed;
    return ::write(STDOUT_FILENO, buf, static_cast<std::size_t>(n)) == n ? 0 : kCallFailed;
}

int allocate_small_and_large(int) {
    std::vector<std::string> small;
    for (int i = 0; i < 10000; ++i) small.emplace_back(100, 'x');  // the heap grows (brk)
    constexpr std::size_t kLarge = std::size_t{64} << 20;         // above malloc's mapping threshold
    auto* p = static_cast<char*>(std::malloc(kLarge));
    if (!p) return kCallFailed;
    std::memset(p, 1, kLarge);
    std::free(p);
    small.clear();
    small.shrink_to_fit();
    return 0;
}

int use_block_regions(int) {
    // Spans whole huge pages and ends inside one, so that every advice the regions give is given.
    constexpr std::size_t kBlock = (std::size_t{48} << 20) + 12288;
    auto* a = static_cast<std::uint8_t*>(aw::block_allocate(kBlock));
    std::memset(a, 7, kBlock);
    aw::block_fit_tail(a, kBlock);
    (void)aw::block_discard_front(a, 0, kBlock / 2);
    aw::block_wipe(a, kBlock);
    auto* b = aw::block_allocate(kBlock * 3);  // larger than the hole: from the region's top
    aw::block_release(a, kBlock);
    aw::block_release(b, kBlock * 3);
    return 0;
}

int take_random_bytes(int) {
    std::array<std::uint8_t, 64> bytes{};
    if (!aw::fill_random(bytes)) return kCallFailed;
    for (auto b : bytes)
        if (b != 0) return 0;
    return kCallFailed;
}

int capture_input(int input) {
    aw::HandleWriter out(aw::platform::standard_output());
    auto file = aw::platform::InputFile::adopt(aw::platform::Handle{input});
    return aw::capture_checked(std::move(file), out).ok() && out.flush().ok() ? 0 : kCallFailed;
}

// ---- what it never does, each of which must end the child

int open_a_file(int) { return ::open("/etc/hostname", O_RDONLY) >= 0 ? 0 : kCallFailed; }
int create_a_socket(int) { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0 ? 0 : kCallFailed; }
int execute_a_program(int) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    return kCallFailed;
}
int map_executable_memory(int) {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p != MAP_FAILED ? 0 : kCallFailed;
}
int make_memory_executable(int) {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return kCallFailed;
    return ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0 ? 0 : kCallFailed;
}
int map_the_input_descriptor(int input) {
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, input, 0);
    return p != MAP_FAILED ? 0 : kCallFailed;
}
int read_another_descriptor(int) {
    char c;
    return ::read(STDERR_FILENO, &c, 1) >= 0 ? 0 : kCallFailed;
}
int write_standard_error(int) { return ::write(STDERR_FILENO, "x", 1) == 1 ? 0 : kCallFailed; }
int duplicate_the_input(int input) { return ::dup(input) >= 0 ? 0 : kCallFailed; }
int signal_another_process(int) { return ::kill(g_parent, 0) == 0 ? 0 : kCallFailed; }
int undo_non_dumpable(int) { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? 0 : kCallFailed; }
int enter_again(int input) {
    return aw::platform::enter_sandbox(aw::platform::Handle{input}).ok() ? 0 : kCallFailed;
}
// An internal check that gives up: the host sees the same signal as for a refused call.
int give_up(int) { std::abort(); }

#if defined(__x86_64__)
// x32 shares the architecture token of x86-64 and marks its calls with a bit of the call number; its
// write has the same number as the native one, which the filter allows on standard output.
constexpr long kX32CallBit = 0x40000000;
int write_through_x32(int) { return ::syscall(kX32CallBit | SYS_write, STDOUT_FILENO, "x", 1) == 1 ? 0 : kCallFailed; }

// The 32-bit interface: int 0x80 with i386 call numbers (4 is write, 20 is getpid).
constexpr long kI386Write = 4;
constexpr long kI386Getpid = 20;
long int80(long nr, long a, long b, long c) {
    long ret;
    asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory", "r8", "r9", "r10", "r11");
    return ret;
}
int write_through_i386(int) {
    static const char x = 'x';
    return int80(kI386Write, STDOUT_FILENO, reinterpret_cast<long>(&x), 1) == 1 ? 0 : kCallFailed;
}
// Kernels may be built or booted without the 32-bit interface; then there is nothing to refuse.
bool i386_interface_available() {
    pid_t pid = ::fork();
    if (pid == 0) end_child(int80(kI386Getpid, 0, 0, 0) > 0 ? 0 : 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
#endif

struct Case {
    const char* what;
    int (*body)(int input);
};

#define SKIP_UNLESS_SANDBOXED() \
    if (!AW_WORKER_SANDBOXED) GTEST_SKIP() << "this build's worker does not enter the sandbox (AW_SANDBOX=OFF)"

std::string describe(const Outcome& r) {
    return r.signal ? "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")"
                    : "exit code " + std::to_string(r.exit_code);
}

}  // namespace

TEST(Sandbox, WhatTheWorkerDoesStillWorks) {
    SKIP_UNLESS_SANDBOXED();
    const Case cases[] = {
        {"read the request and write the reply", echo_request},
        {"allocate small and large memory", allocate_small_and_large},
        {"use the large-block regions", use_block_regions},
        {"take random bytes", take_random_bytes},
    };
    for (const Case& c : cases) {
        Outcome r = run_sandboxed(c.body);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << describe(r);
        if (c.body == echo_request) {
            EXPECT_EQ(r.out, kRequest);
        }
    }
}

TEST(Sandbox, CaptureReadsItsDescriptor) {
    SKIP_UNLESS_SANDBOXED();
    TempDir dir;
    const std::string content = "# A document\n\nwith a body\n";
    write_file(dir.file("doc.md"), content);
    int fd = ::open(dir.file("doc.md").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 5, SEEK_SET);  // capture starts from offset 0 wherever the descriptor stands
    Outcome r = run_sandboxed(capture_input, fd);
    ::close(fd);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(r.out.size(), 96 + content.size());
    EXPECT_EQ(r.out.substr(0, 8), "QNSNAP01");
    EXPECT_EQ(r.out.substr(96), content);
}

TEST(Sandbox, EverythingElseEndsTheProcessWithSigsys) {
    SKIP_UNLESS_SANDBOXED();
    std::vector<Case> cases = {
        {"open a file", open_a_file},
        {"create a socket", create_a_socket},
        {"execute a program", execute_a_program},
        {"map executable memory", map_executable_memory},
        {"make memory executable", make_memory_executable},
        {"map the input descriptor", map_the_input_descriptor},
        {"read another descriptor", read_another_descriptor},
        {"write standard error", write_standard_error},
        {"duplicate the input descriptor", duplicate_the_input},
        {"signal another process", signal_another_process},
        {"make itself dumpable again", undo_non_dumpable},
        {"enter the sandbox a second time", enter_again},
        {"abort", give_up},
    };
#if defined(__x86_64__)
    cases.push_back({"write through the x32 interface", write_through_x32});
    if (i386_interface_available()) cases.push_back({"write through the 32-bit interface", write_through_i386});
#endif
    for (const Case& c : cases) {
        Outcome r = run_sandboxed(c.body);
        EXPECT_EQ(r.signal, SIGSYS) << c.what << ": " << describe(r);
        EXPECT_TRUE(r.out.empty()) << c.what;
    }
}
