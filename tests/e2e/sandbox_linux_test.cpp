// The worker's sandbox as the system sees it: a worker waiting for its request is already confined.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_util.hpp"
#include "common/platform/sandbox.hpp"

using namespace awtest;

namespace {

// An unprivileged user for the worker when the tests run as root: the owner of a process's /proc files
// tells whether it is dumpable only when the process itself is not root.
constexpr uid_t kNobody = 65534;
// How long a worker may take to reach its first read (it normally takes a few milliseconds): a bound
// against hanging, not a measurement.
constexpr int kStartPolls = 3000;
constexpr useconds_t kPollMicroseconds = 10000;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The fields of /proc/PID/status, name to value.
std::map<std::string, std::string> status_fields(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// A /proc/PID/limits row as "soft hard", e.g. "0 0".
std::string limit_row(pid_t pid, const std::string& name) {
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name, 0) != 0) continue;
        std::istringstream words(line.substr(name.size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "missing";
}

// A worker that a failed assertion leaves waiting for input is ended and reaped with the test.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(WorkerSandbox, AWorkerWaitingForItsRequestIsAlreadyConfined) {
    if (!AW_WORKER_SANDBOXED) GTEST_SKIP() << "this build's worker has no sandbox (AW_SANDBOX=OFF)";
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string path = worker_path();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(path.c_str(), path.c_str(), "index", static_cast<char*>(nullptr));
        _exit(127);
    }
    ChildGuard guard{pid};
    close(in[0]);
    close(out[1]);

    // The worker blocks on reading its request; by then it must be confined.
    auto fields = status_fields(pid);
    for (int i = 0; i < kStartPolls && fields["Seccomp"] != "2" && fields["State"].rfind("Z", 0) != 0; ++i) {
        usleep(kPollMicroseconds);
        fields = status_fields(pid);
    }
    EXPECT_EQ(fields["Seccomp"], "2");
    EXPECT_EQ(fields["NoNewPrivs"], "1");
    EXPECT_EQ(limit_row(pid, "Max core file size"), "0 0");
    EXPECT_EQ(limit_row(pid, "Max open files"), "0 0");
    EXPECT_EQ(limit_row(pid, "Max cpu time"), std::to_string(aw::platform::kSandboxCpuSeconds) + " " +
                                                  std::to_string(aw::platform::kSandboxCpuKillSeconds));
    // Not dumpable: the kernel gives its /proc files to root instead of to the process's own user.
    std::istringstream uids(fields["Uid"]);
    uid_t real_uid = 0;
    uids >> real_uid;
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
    ASSERT_NE(real_uid, 0u);
    EXPECT_EQ(st.st_uid, 0u);

    // Confined, it still does its work: the request comes, the reply goes. A worker that died early
    // must fail the test, not end the test program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Bytes request = make_request(read_file(std::string(AW_SOURCE_DIR) + "/samples/sample-doc.zip"));
    ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    close(in[1]);
    Bytes reply;
    std::uint8_t buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        reply.insert(reply.end(), buf, buf + n);
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto index = parse_index(reply);
    EXPECT_TRUE(index.ok && index.accepted);
    EXPECT_FALSE(index.entries.empty());
}
