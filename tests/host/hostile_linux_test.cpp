// A host where things go wrong around the run: a file on a file system that stops answering (the worker
// stuck in the kernel reading it, or the archive file the host streams), a fork without exec while the
// request is sent, a worker child that leaves the worker's process group, a host run under valgrind's
// memcheck. One table: each condition, the outcome it must give and a bound on the time the run takes to
// return (generous: the stalls last until the test releases them, far beyond it). After each row the
// stall is released and nothing of the run may be left: no child, no descriptor, no process it started.
// A row whose condition cannot be made here (no FUSE, no valgrind) says so and is left out.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/crypto.hpp"
#include "host_util.hpp"

using namespace awtest;

namespace {

// The time-out of the rows that stall: short, so that a run that waits for the stall shows.
constexpr std::uint32_t kStallTimeoutMs = 500;
// The bound on a run's return: far below the stall (which ends only when the test releases it, or the
// watchdog after kWatchdog) and far above what a loaded machine needs.
constexpr auto kReturnBound = std::chrono::seconds(10);
constexpr auto kWatchdog = std::chrono::seconds(30);

// Reads one line from `fd`, waiting up to kEventBound; "" at its end or when nothing came.
std::string read_line(int fd) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char c;
        if (::read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

// The stalling file system (tests/host/fuse/fuse_stall.c) mounted on a scratch folder, serving
// `source` as mount()/file. available() is false (and why() says why) where it cannot run.
class FuseStall {
public:
    explicit FuseStall(const std::string& source) {
#ifndef AW_FUSE_STALL_PATH
        why_ = "built without libfuse3 (scripts/install-deps installs libfuse3-dev and fuse3)";
        (void)source;
#else
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse is not there or not usable";
            return;
        }
        char folder[] = "/tmp/aw-fuse-XXXXXX";
        if (!::mkdtemp(folder)) {
            why_ = "no scratch folder";
            return;
        }
        mount_ = folder;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl(AW_FUSE_STALL_PATH, AW_FUSE_STALL_PATH, source.c_str(), mount_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        if (read_line(out_) == "ready") {
            ready_ = true;
        } else {
            why_ = "cannot mount a FUSE file system here";
        }
#endif
    }
    ~FuseStall() { stop(); }
    FuseStall(const FuseStall&) = delete;
    FuseStall& operator=(const FuseStall&) = delete;

    bool available() const { return ready_; }
    const std::string& why() const { return why_; }
    std::string file() const { return mount_ + "/file"; }
    // Waits until a read of the file is held.
    bool reader_blocked() { return read_line(out_) == "read"; }
    void release() {
        if (pid_ > 0) ::kill(pid_, SIGUSR1);
    }
    // Releases every read, unmounts and reaps the server.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGUSR1);
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        if (!mount_.empty()) {
            ::umount2(mount_.c_str(), MNT_DETACH);  // should the server not have unmounted it
            ::rmdir(mount_.c_str());
            mount_.clear();
        }
    }

private:
    std::string mount_, why_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// Releases `stall` after kWatchdog unless stopped first; stopped and joined when it goes.
class Watchdog {
public:
    explicit Watchdog(FuseStall* stall) {
        if (!stall) return;
        thread_ = std::thread([this, stall] {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, kWatchdog, [this] { return stopped_; });
            stall->release();
        });
    }
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread thread_;
};

#ifdef AW_HOST_C_CHECK_PATH
// A host under valgrind runs tens of times slower: its own bound.
constexpr auto kValgrindBound = std::chrono::seconds(300);
constexpr const char* kValgrind = "/usr/bin/valgrind";

// Runs `argv` with its output in `log`, and waits for its end through a process descriptor, up to
// `within`: its exit status, or -1 when it did not end in time (it is then killed).
int run_program(const std::vector<std::string>& argv, const std::string& log, std::chrono::milliseconds within) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    const bool ended = fd >= 0 && ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    if (fd >= 0) ::close(fd);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace

TEST(HostHostile, EachConditionGivesItsOutcomeInBoundedTime) {
    TempDir dir;
    const Bytes archive = read_file(sample_path());
    Bytes escaped_reply = to_bytes("QNARBSP1");
    escaped_reply.push_back(1);
    for (int i = 0; i < 8; ++i) escaped_reply.push_back(i == 0 ? 1 : 0);  // decoded work: 1
    const auto digest = aw::sha256(to_bytes("PK the escaping worker's archive"));
    escaped_reply.insert(escaped_reply.end(), digest.begin(), digest.end());
    const Bytes one_entry = {1, 0, 0, 0, 4, 0, 'a', '.', 'm', 'd', 1, 0, 0, 0, 0, 0, 0, 0, 'd'};
    escaped_reply.insert(escaped_reply.end(), one_entry.begin(), one_entry.end());

    enum class Condition { CaptureStalls, ArchiveFileStalls, ForkHoldsTheRequest, SetsidDescendant, UnderValgrind };
    struct Row {
        const char* what;
        Condition condition;
        bool cancel;  // cancelled once the condition holds, instead of timed out
        aw_outcome outcome;
    };
    const Row rows[] = {
        {"FUSE stall on capture, time-out", Condition::CaptureStalls, false, AW_TIMED_OUT},
        {"FUSE stall on capture, cancel", Condition::CaptureStalls, true, AW_CANCELLED},
        {"FUSE stall on the archive descriptor, time-out", Condition::ArchiveFileStalls, false, AW_TIMED_OUT},
        {"FUSE stall on the archive descriptor, cancel", Condition::ArchiveFileStalls, true, AW_CANCELLED},
        {"fork without exec holding the request", Condition::ForkHoldsTheRequest, false, AW_DONE},
        {"worker child in a session of its own", Condition::SetsidDescendant, false, AW_DONE},
        // A C host (tests/host/check_installed.c: index, batch and a time-out through the shared library)
        // under memcheck: AW_DONE stands for its runs all giving their outcomes, with no memcheck error.
        {"host under valgrind's memcheck", Condition::UnderValgrind, false, AW_DONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.condition == Condition::UnderValgrind) {
#ifdef AW_HOST_C_CHECK_PATH
            if (::access(kValgrind, X_OK) != 0) {
                std::cout << "row left out: " << row.what << ": valgrind is not installed (scripts/install-deps installs it)\n";
                continue;
            }
            const std::string log = dir.file("valgrind.log");
            const auto began = std::chrono::steady_clock::now();
            const int status = run_program({kValgrind, "-q", "--error-exitcode=99", "--leak-check=full",
                                            "--errors-for-leak-kinds=definite,indirect", AW_HOST_C_CHECK_PATH,
                                            AW_WORKER_PATH, sample_path()},
                                           log, kValgrindBound);
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_EQ(status, 0) << to_string(read_file(log));
            EXPECT_LT(took, kValgrindBound);
            EXPECT_TRUE(no_children_left());
#else
            std::cout << "row left out: " << row.what << ": run once, by test_host (the program is the same for both keepers), and not in sanitizer builds\n";
#endif
            continue;
        }
        const int descriptors = open_descriptors();
        const bool stalls = row.condition == Condition::CaptureStalls || row.condition == Condition::ArchiveFileStalls;
        std::unique_ptr<FuseStall> stall;
        int file = -1;
        if (stalls) {
            stall = std::make_unique<FuseStall>(sample_path());
            if (!stall->available()) {
                std::cout << "row left out: " << row.what << ": no FUSE file system: " << stall->why() << "\n";
                continue;
            }
            file = ::open(stall->file().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(file, 0) << std::strerror(errno);
        }
        RequestPtr req;
        std::string worker = AW_WORKER_PATH;
        std::uint32_t timeout_ms = row.cancel ? kGuardTimeoutMs : kStallTimeoutMs;
        switch (row.condition) {
            case Condition::CaptureStalls:
                req = new_request(AW_CMD_CAPTURE);
                ASSERT_EQ(aw_request_set_capture_fd(req.get(), file), AW_OK) << aw_error_detail();
                break;
            case Condition::ArchiveFileStalls:
                req = new_request(AW_CMD_BATCH);
                ASSERT_EQ(aw_request_set_archive_fd(req.get(), file), AW_OK) << aw_error_detail();
                break;
            case Condition::ForkHoldsTheRequest:
                req = archive_request(AW_CMD_INDEX, archive);
                timeout_ms = kGuardTimeoutMs;
                break;
            case Condition::SetsidDescendant:
                worker = fake_worker(dir, "escapes");
                write_file(worker + ".reply", escaped_reply);
                ::unlink((worker + ".pid").c_str());
                req = archive_request(AW_CMD_BATCH, to_bytes("PK the escaping worker's archive"));
                timeout_ms = kGuardTimeoutMs;
                break;
            case Condition::UnderValgrind:
                break;  // run above
        }
        aw_job* started = nullptr;
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(aw_job_start(req.get(), worker.c_str(), timeout_ms, 0, &started), AW_OK) << aw_error_detail();
        JobPtr job(started);

        // The condition, once the run is under way.
        pid_t forked = -1;
        int hold[2] = {-1, -1};
        if (row.condition == Condition::ForkHoldsTheRequest) {
            // A child of the host that lives on, holding a copy of every descriptor, until released.
            ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
            forked = ::fork();
            ASSERT_GE(forked, 0);
            if (forked == 0) {
                ::close(hold[1]);
                char c;
                while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            ::close(hold[0]);
        }
        // Should the library wait for the stall, the stall ends after a while all the same (and the
        // time check fails) rather than the test hanging.
        Watchdog watchdog(stall.get());
        auto measured_from = began;
        if (row.cancel) {
            // Cancelled while the file holds its reader: the worker in the kernel (capture), or the
            // library's reader of the archive file, which starts with the job.
            ASSERT_TRUE(stall->reader_blocked());
            measured_from = std::chrono::steady_clock::now();
            aw_job_cancel(job.get());
        }
        ASSERT_EQ(aw_job_wait(job.get()), AW_OK);
        const auto took = std::chrono::steady_clock::now() - measured_from;
        watchdog.stop();
        aw_result* out = nullptr;
        ASSERT_EQ(aw_job_result(job.get(), &out), AW_OK) << aw_error_detail();
        ResultPtr res(out);
        EXPECT_EQ(aw_result_outcome(res.get()), row.outcome) << aw_result_message(res.get());
        EXPECT_LT(took, kReturnBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // Once ended, the job's descriptor is quiet: a loop that keeps watching it does not spin.
        pollfd quiet{aw_job_fd(job.get()), POLLIN, 0};
        EXPECT_EQ(::poll(&quiet, 1, 0), 0);
        job.reset();

        // Afterwards: the stall released, nothing of the run is left.
        if (stall) stall->release();
        if (forked > 0) {
            ::close(hold[1]);
            int status;
            EXPECT_EQ(::waitpid(forked, &status, 0), forked);
        }
        if (row.condition == Condition::SetsidDescendant) {
            EXPECT_TRUE(wait_gone(pid_in(worker + ".pid"))) << "the worker's child outlived the run";
        }
        if (file >= 0) ::close(file);
        req.reset();
        if (stall) stall->stop();
        EXPECT_TRUE(no_children_left());
        EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }))
            << open_descriptors() << " descriptors open, " << descriptors << " before";
    }
}
