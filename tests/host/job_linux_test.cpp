// Runs on Linux as a host built on an event loop drives them, and as a hostile host or worker would push
// them: whatever the host does with SIGCHLD, two runs in one thread (poll) with one cancelled mid-reply,
// fake workers that never read, never stop, leave a child behind or write garbage, descriptors running
// out, standard descriptors closed, and aw_client interrupted. After each: the right outcome, nothing left
// running, no descriptor leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host_util.hpp"

using namespace awtest;

namespace {

constexpr std::uint32_t kHangTimeoutMs = 200;

Bytes sample() { return read_file(sample_path()); }

}  // namespace

// --- exit statuses nobody can steal ---------------------------------------------------------------------

namespace {

std::atomic<int> g_stolen{0};

void reaping_handler(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) g_stolen.fetch_add(1);
    errno = saved;
}

}  // namespace

// Whatever the host does with SIGCHLD, every outcome is the worker's own: exit codes (0 done or
// rejected, 3 password required), a signal, a time-out, a cancel. The host's own handler never gets
// a status of ours.
TEST(HostJob, OutcomesSurviveEverySigchldDisposition) {
    TempDir dir;
    // An archive that needs a password: the sample exported with one, as a 7z bundle.
    RequestPtr exporter = archive_request(AW_CMD_EXPORT, sample(), "pw");
    ASSERT_EQ(aw_request_set_export(exporter.get(), 1, "Notes", 5), AW_OK);
    ResultPtr exported = run(exporter.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_EQ(aw_result_outcome(exported.get()), AW_DONE) << outcome_text(exported.get());
    std::size_t len = 0;
    const std::uint8_t* p = aw_result_data(exported.get(), &len);
    const Bytes locked(p, p + len);
    const std::string hanging = fake_worker(dir, "never-answers");
    const std::string sigsys = fake_worker(dir, "signal-31");

    struct Disposition {
        const char* name;
        std::function<void(struct sigaction&)> set;
    };
    const Disposition dispositions[] = {
        {"default", [](struct sigaction& sa) { sa.sa_handler = SIG_DFL; }},
        {"SIG_IGN", [](struct sigaction& sa) { sa.sa_handler = SIG_IGN; }},
        {"SA_NOCLDWAIT", [](struct sigaction& sa) {
             sa.sa_handler = SIG_DFL;
             sa.sa_flags = SA_NOCLDWAIT;
         }},
        {"handler reaping with waitpid(-1)", [](struct sigaction& sa) {
             sa.sa_handler = reaping_handler;
             sa.sa_flags = SA_RESTART;
         }},
    };
    struct Case {
        const char* what;
        aw_command command;
        Bytes archive;
        std::string worker;
        std::uint32_t timeout_ms;
        bool cancel;
        aw_outcome outcome;
        int exit_code;
    };
    const Case cases[] = {
        {"done", AW_CMD_INDEX, sample(), AW_WORKER_PATH, kGuardTimeoutMs, false, AW_DONE, 0},
        {"rejected", AW_CMD_BATCH, to_bytes("PK not an archive"), AW_WORKER_PATH, kGuardTimeoutMs, false, AW_REJECTED, 0},
        {"password required", AW_CMD_BATCH, locked, AW_WORKER_PATH, kGuardTimeoutMs, false, AW_PASSWORD_REQUIRED, 3},
        {"signaled", AW_CMD_INDEX, sample(), sigsys, kGuardTimeoutMs, false, AW_SIGNALED, -1},
        {"timed out", AW_CMD_INDEX, sample(), hanging, kHangTimeoutMs, false, AW_TIMED_OUT, -1},
        {"cancelled", AW_CMD_INDEX, sample(), hanging, kGuardTimeoutMs, true, AW_CANCELLED, -1},
    };
    for (const Disposition& d : dispositions) {
        struct sigaction sa {}, old {};
        ::sigemptyset(&sa.sa_mask);
        d.set(sa);
        ASSERT_EQ(::sigaction(SIGCHLD, &sa, &old), 0);
        g_stolen = 0;
        for (const Case& c : cases) {
            RequestPtr req = archive_request(c.command, c.archive);
            ::unlink((c.worker + ".pid").c_str());
            JobPtr job = start(req.get(), c.worker, c.timeout_ms);
            ASSERT_TRUE(job);
            std::thread canceller;
            if (c.cancel) {
                // From another thread, once the worker runs (it has written its pid).
                canceller = std::thread([j = job.get(), pid_file = c.worker + ".pid"] {
                    EXPECT_TRUE(wait_for_file(pid_file));
                    aw_job_cancel(j);
                });
            }
            EXPECT_EQ(aw_job_wait(job.get()), AW_OK);
            if (canceller.joinable()) canceller.join();
            // After the end the job's descriptor is quiet, a cancel and a step included: a loop that
            // keeps its watch does not spin.
            pollfd quiet{aw_job_fd(job.get()), POLLIN, 0};
            EXPECT_EQ(::poll(&quiet, 1, 0), 0) << d.name << ", " << c.what;
            aw_job_cancel(job.get());
            int ended = 0;
            EXPECT_EQ(aw_job_step(job.get(), &ended), AW_OK);
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(::poll(&quiet, 1, 0), 0) << d.name << ", " << c.what << ", cancelled after the end";
            ResultPtr res = result_of(job.get());
            ASSERT_TRUE(res) << d.name << ", " << c.what;
            EXPECT_EQ(aw_result_outcome(res.get()), c.outcome) << d.name << ", " << c.what << ": " << outcome_text(res.get());
            EXPECT_EQ(aw_result_exit_code(res.get()), c.exit_code) << d.name << ", " << c.what;
            if (c.outcome == AW_SIGNALED) {
                EXPECT_EQ(aw_result_signal(res.get()), SIGSYS) << d.name;
            }
            job.reset();
            EXPECT_TRUE(no_children_left()) << d.name << ", " << c.what;
        }
        EXPECT_EQ(g_stolen.load(), 0) << d.name;
        ::sigaction(SIGCHLD, &old, nullptr);
    }
}

// --- many runs in one thread ------------------------------------------------------------------------------

// Two runs share one thread through poll(): a batch of the sample by the worker, and a large reply that
// arrives slowly, cancelled once part of it has arrived. Each gets its own outcome; nothing is left.
TEST(HostJob, TwoRunsInOneThreadOneCancelledMidReply) {
    TempDir dir;
    const int descriptors = open_descriptors();
    const std::string slow = fake_worker(dir, "trickles");
    const Bytes archive = to_bytes("PK the slow one's archive");
    Bytes reply = batch_head(archive, 1 << 20, 1);
    const Bytes record = batch_record("big.png", 1 << 20);
    reply.insert(reply.end(), record.begin(), record.end());
    write_file(slow + ".reply", reply);

    RequestPtr fast_req = archive_request(AW_CMD_BATCH, sample());
    RequestPtr slow_req = archive_request(AW_CMD_BATCH, archive);
    JobPtr fast = start(fast_req.get(), AW_WORKER_PATH);
    JobPtr slow_job = start(slow_req.get(), slow);
    ASSERT_TRUE(fast && slow_job);
    aw_job* jobs[2] = {fast.get(), slow_job.get()};
    bool ended[2] = {false, false};
    bool cancelled = false;
    while (!ended[0] || !ended[1]) {
        pollfd fds[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (ended[i]) continue;
            fds[n] = pollfd{aw_job_fd(jobs[i]), POLLIN, 0};
            which[n++] = i;
        }
        ASSERT_GE(::poll(fds, n, 60000), 1) << "no progress within 60 s";
        for (nfds_t k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            int done = 0;
            ASSERT_EQ(aw_job_step(jobs[which[k]], &done), AW_OK);
            ended[which[k]] = done != 0;
        }
        if (!cancelled && !ended[1] && aw_job_reply_bytes(jobs[1]) > 0) {
            EXPECT_LT(aw_job_reply_bytes(jobs[1]), reply.size());
            aw_job_cancel(jobs[1]);
            cancelled = true;
        }
    }
    ResultPtr fast_res = result_of(jobs[0]);
    ResultPtr slow_res = result_of(jobs[1]);
    ASSERT_TRUE(fast_res && slow_res);
    EXPECT_EQ(aw_result_outcome(fast_res.get()), AW_DONE) << outcome_text(fast_res.get());
    EXPECT_EQ(aw_result_entry_count(fast_res.get()), 4u);
    EXPECT_EQ(aw_result_outcome(slow_res.get()), AW_CANCELLED) << outcome_text(slow_res.get());
    EXPECT_STREQ(aw_result_message(slow_res.get()), "cancelled by the host");
    EXPECT_EQ(aw_result_entry_count(slow_res.get()), 0u);
    // The result of an ended job is taken once.
    aw_result* again = nullptr;
    EXPECT_EQ(aw_job_result(jobs[1], &again), AW_ERR_ARGUMENT);
    fast.reset();
    slow_job.reset();
    EXPECT_TRUE(no_children_left());
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; })) << open_descriptors() << " open, " << descriptors << " before";
}

// --- fake workers that misbehave ----------------------------------------------------------------------------

// Each ends promptly with its outcome; afterwards no process of the run is left and no descriptor is
// open that was not before.
TEST(HostJob, MisbehavingWorkersLeaveNothingBehind) {
    TempDir dir;
    const Bytes archive = to_bytes("PK an archive of the fake workers");
    struct Case {
        const char* mode;
        aw_command command;
        Bytes archive;        // sent (larger than a pipe where it matters)
        Bytes reply;          // NAME.reply
        std::string size;     // NAME.size
        std::uint64_t work_limit;
        std::uint32_t timeout_ms;
        aw_outcome outcome;
        const char* message;  // a part of the message
        bool leaves_child;    // NAME.pid names a process that must be gone
    };
    Bytes orphan_reply = batch_head(archive, 1, 1);
    const Bytes one = batch_record("a.md", 1);
    orphan_reply.insert(orphan_reply.end(), one.begin(), one.end());
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const Case cases[] = {
        {"never-answers", AW_CMD_BATCH, Bytes(4u << 20, 'x'), {}, "", AW_MAX_WORK_LIMIT, kHangTimeoutMs, AW_TIMED_OUT, "timed out", true},
        // Valid records forever: refused once the data passes the request's work limit (8 MiB here).
        {"endless", AW_CMD_BATCH, archive, batch_head(archive, AW_MAX_WORK_LIMIT, AW_MAX_ENTRIES), "1048576",
         8u << 20, kGuardTimeoutMs, AW_FAILED, "entry data above the work limit of the request", false},
        {"orphans", AW_CMD_BATCH, archive, orphan_reply, "", AW_MAX_WORK_LIMIT, kGuardTimeoutMs, AW_DONE, "done", true},
        {"replies", AW_CMD_BATCH, archive, noise, "", AW_MAX_WORK_LIMIT, kGuardTimeoutMs, AW_FAILED, "wrong magic", false},
    };
    for (const Case& c : cases) {
        const int descriptors = open_descriptors();
        const std::string worker = fake_worker(dir, c.mode);
        write_file(worker + ".reply", c.reply);
        write_file(worker + ".size", c.size);
        RequestPtr req = archive_request(c.command, c.archive);
        ASSERT_EQ(aw_request_set_work_limit(req.get(), c.work_limit), AW_OK);
        const auto began = std::chrono::steady_clock::now();
        JobPtr job = start(req.get(), worker, c.timeout_ms);
        ASSERT_TRUE(job) << c.mode;
        // A worker that is to be timed out is not stopped before it has written its pid (the job acts on
        // its time-out only when it is stepped): then its end can be checked.
        if (c.timeout_ms != kGuardTimeoutMs && c.leaves_child) {
            ASSERT_TRUE(wait_for_file(worker + ".pid")) << c.mode;
        }
        EXPECT_EQ(aw_job_wait(job.get()), AW_OK);
        ResultPtr res = result_of(job.get());
        job.reset();
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(res) << c.mode;
        EXPECT_EQ(aw_result_outcome(res.get()), c.outcome) << c.mode << ": " << outcome_text(res.get());
        EXPECT_NE(std::string(aw_result_message(res.get())).find(c.message), std::string::npos) << c.mode << ": " << outcome_text(res.get());
        // Promptly: far from the guard time-out (a worker that is not stopped would run into it).
        EXPECT_LT(took, std::chrono::seconds(30)) << c.mode;
        if (c.leaves_child) {
            EXPECT_TRUE(gone(worker + ".pid")) << c.mode;
        }
        EXPECT_TRUE(no_children_left()) << c.mode;
        EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; })) << c.mode << ": " << open_descriptors() << " open";
        ::unlink(worker.c_str());
    }
}

// --- a hostile host: descriptors running out, standard descriptors closed --------------------------------

// The descriptor limit that leaves exactly `free` descriptor numbers unused below it. New descriptors
// take the lowest free numbers and the limit bounds the number, not the count: descriptors a test's
// parent left open at high numbers (a shell's, a CI runner's) must not widen the room.
rlim_t limit_leaving(int free) {
    std::set<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
        open.erase(::dirfd(d));  // the listing's own
        ::closedir(d);
    }
    int limit = 0;
    for (int left = free; left > 0; ++limit)
        if (!open.count(limit)) --left;
    return static_cast<rlim_t>(limit);
}

// With the descriptor limit just above what is open, a run either works or fails with AW_ERR_SYSTEM
// (EMFILE), never half-way: no descriptor leaks and no process is left, at every limit.
TEST(HostJob, DescriptorExhaustionFailsCleanly) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const Bytes archive = sample();
    RequestPtr req = archive_request(AW_CMD_INDEX, archive);
    // One run with room first. The sanitizers' runtime checks the dynamic type of an object the first
    // time it meets its class by writing the object's memory to a pipe of its own; without a descriptor
    // for that pipe it reports an object it could not read as one of the wrong type.
    ASSERT_TRUE(run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs));
    ASSERT_TRUE(no_children_left());
    int worked = 0;
    for (int spare = 0; spare <= 12; ++spare) {
        const int descriptors = open_descriptors();
        rlimit tight = old;
        tight.rlim_cur = limit_leaving(spare + 1);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        aw_result* out = nullptr;
        const aw_status st = aw_run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs, 0, &out);
        const int error = errno;
        ::setrlimit(RLIMIT_NOFILE, &old);
        ResultPtr res(out);
        if (st == AW_OK) {
            ++worked;
            EXPECT_EQ(aw_result_outcome(res.get()), AW_DONE) << spare << ": " << outcome_text(res.get());
        } else {
            // The host's own shortage, never "the worker could not be started".
            EXPECT_EQ(st, AW_ERR_SYSTEM) << spare << ": " << aw_status_text(st) << ": " << aw_error_detail();
            EXPECT_EQ(error, EMFILE) << spare << ": " << aw_error_detail();
        }
        EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; })) << spare << ": " << open_descriptors() << " open";
        EXPECT_TRUE(no_children_left()) << spare;
    }
    EXPECT_GT(worked, 0);  // the largest limits leave room for a whole run
}

// A host that runs with its standard input, output and error closed: the worker still gets a request
// pipe, a reply pipe and /dev/null (the run happens in a child process of the test, which closes them).
TEST(HostJob, AHostWithoutStandardDescriptors) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        const Bytes archive = sample();
        aw_request* req = nullptr;
        aw_result* res = nullptr;
        if (aw_request_new(AW_CMD_BATCH, &req) != AW_OK || aw_request_set_archive(req, archive.data(), archive.size()) != AW_OK ||
            aw_run(req, AW_WORKER_PATH, kGuardTimeoutMs, AW_RUN_INHERIT_STDERR, &res) != AW_OK)
            ::_exit(10);
        ::_exit(aw_result_outcome(res) == AW_DONE && aw_result_entry_count(res) == 4 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- aw_client, the library's own host -------------------------------------------------------------------

// Ctrl-C cancels the client's run: the worker is killed, nothing is left running, and the client ends
// like a command ended by SIGINT. --timeout ends it with 124.
TEST(HostClient, InterruptAndTimeOutEndTheRunCleanly) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "never-answers");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int signal;  // sent once the worker runs, or 0
        int status;
    };
    const Case cases[] = {
        {"Ctrl-C", {}, SIGINT, 128 + SIGINT},
        {"SIGTERM", {}, SIGTERM, 128 + SIGTERM},
        {"--timeout", {"--timeout", "1"}, 0, 124},
    };
    for (const Case& c : cases) {
        ::unlink((worker + ".pid").c_str());
        std::vector<std::string> args = {AW_CLIENT_PATH, "--worker", worker};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"index", sample_path()});
        const pid_t client = ::fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (c.signal != 0) {
            // Once the worker has started (it writes its pid), interrupt the client.
            EXPECT_TRUE(wait_for_file(worker + ".pid")) << c.what;
            ::kill(client, c.signal);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(client, &status, 0), client) << c.what;
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
        // A worker killed at the time-out before it got to write its pid cannot be looked for (and the
        // client waited for its end): one that wrote it must be gone.
        if (c.signal != 0 || ::access((worker + ".pid").c_str(), F_OK) == 0) {
            EXPECT_TRUE(gone(worker + ".pid")) << c.what;
        }
    }
}
