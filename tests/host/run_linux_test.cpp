// aw_run on Linux: signals that end the worker, a worker that stops reading (no SIGPIPE for the host),
// and what the worker inherits (descriptors, standard error, signal mask and dispositions).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "host_util.hpp"

using namespace awtest;

namespace {

// More than a pipe holds by default (64 KiB), and more than the worker's widened pipe (1 MiB).
constexpr std::size_t kLargerThanAPipe = 4u << 20;

Bytes sample() { return read_file(sample_path()); }

}  // namespace

// --- ends of a run --------------------------------------------------------------------------------------

TEST(HostRun, SignalsAreReportedWithTheirNumber) {
    TempDir dir;
    struct Case {
        int signal;
        const char* in_message;
    };
    const Case cases[] = {
        {SIGSYS, "a worker bug: report it, never retry the same archive in a loop"},
        {SIGABRT, "SIGABRT"},
        {SIGSEGV, "SIGSEGV"},
    };
    for (const Case& c : cases) {
        RequestPtr req = archive_request(AW_CMD_INDEX, sample());
        ResultPtr res = run(req.get(), fake_worker(dir, "signal-" + std::to_string(c.signal)), kGuardTimeoutMs);
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), AW_SIGNALED) << outcome_text(res.get());
        EXPECT_EQ(aw_result_signal(res.get()), c.signal);
        EXPECT_EQ(aw_result_exit_code(res.get()), -1);
        EXPECT_NE(std::string(aw_result_message(res.get())).find(c.in_message), std::string::npos) << aw_result_message(res.get());
    }
}

// A worker that ends without reading a request larger than a pipe makes the write fail: the host is not
// ended by SIGPIPE, no SIGPIPE is left pending, and the thread's signal mask is as it was.
TEST(HostRun, AWorkerThatStopsReadingDoesNotSignalTheHost) {
    TempDir dir;
    sigset_t before, after, pending;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    RequestPtr req = archive_request(AW_CMD_INDEX, Bytes(kLargerThanAPipe, 'x'));
    ResultPtr res = run(req.get(), fake_worker(dir, "exits-at-once"), kGuardTimeoutMs);
    ASSERT_TRUE(res);
    EXPECT_EQ(aw_result_outcome(res.get()), AW_FAILED);
    EXPECT_STREQ(aw_result_message(res.get()), "malformed reply: no reply");
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(::sigismember(&after, SIGPIPE), ::sigismember(&before, SIGPIPE));
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

// --- what the worker is started with ---------------------------------------------------------------------

// One argument, no environment, no descriptor beyond the standard three (even one the host left without
// close-on-exec), standard error on /dev/null, no blocked or ignored signal (even those the host's
// thread blocks or the host ignores).
TEST(HostRun, TheWorkerInheritsOnlyWhatItNeeds) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "inspects");
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    sigset_t block, old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ::sigaddset(&block, SIGXCPU);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {}, old_xfsz {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);

    RequestPtr req = archive_request(AW_CMD_INDEX, sample());
    ResultPtr res = run(req.get(), worker, kGuardTimeoutMs);

    ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(leaked);
    ASSERT_TRUE(res);
    const std::string report = worker + ".report";
    EXPECT_EQ(report_lines(report, "argc "), std::vector<std::string>{"2"});
    EXPECT_EQ(report_lines(report, "arg "), std::vector<std::string>{"index"});
    EXPECT_TRUE(report_lines(report, "env ").empty());
    EXPECT_EQ(report_lines(report, "fd "), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(report_lines(report, "stderr "), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(report_lines(report, "stdin "), std::vector<std::string>{"read-only"});
    EXPECT_TRUE(report_lines(report, "blocked ").empty());
    EXPECT_TRUE(report_lines(report, "ignored ").empty());
}

TEST(HostRun, StandardErrorCanBeTheHosts) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "inspects");
    RequestPtr req = archive_request(AW_CMD_INDEX, sample());
    ResultPtr res = run(req.get(), worker, kGuardTimeoutMs, AW_RUN_INHERIT_STDERR);
    ASSERT_TRUE(res);
    char target[4096] = {};
    ASSERT_GT(::readlink("/proc/self/fd/2", target, sizeof target - 1), 0);
    EXPECT_EQ(report_lines(worker + ".report", "stderr "), std::vector<std::string>{target});
}
