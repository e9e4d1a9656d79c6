// Replays the committed fuzz inputs that can stand as a request through a built worker, as separate
// processes: the fuzz targets run the same code in-process and unconfined, so this is what shows a
// system call on a rare path that the worker's sandbox refuses (SIGSYS) before users meet it.
//
//   replay_worker WORKER CORPUS-ROOT [--jobs N] [--timeout SECONDS]
//
// Each input becomes the sub-command and standard input its fuzz target would make of it:
//   fuzz_dispatch  worker_input.hpp's dispatch_run, the target's own framing;
//   fuzz_requests  the first byte picks the reader (0 the base request, read by index and batch: both
//                  run; 1 resource, 2 rewrite, 3 export), the rest is standard input;
//   fuzz_zip       the archive in a base request of batch, without a password and with "pw";
//   fuzz_sevenz    the same with the target's 16 MiB work limit, after the target's checksum sealing
//                  (and, when sealing changed it, the archive as it was too, without a password).
// A run fails when it ends by a signal, exits outside 0-3, writes to standard error, or outlives the
// time-out (it is then killed). Prints the count of runs and of each exit code; exits 1 on any failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/worker_input.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Job {
    std::string label;  // target/file [command]
    awfuzz::WorkerRun run;
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

awfuzz::WorkerRun archive_run(const char* command, std::uint64_t work_limit, const std::string& password,
                              const std::vector<std::uint8_t>& archive) {
    awfuzz::WorkerRun r;
    r.command = command;
    awfuzz::put_archive_request(r.input, work_limit, password, archive.data(), archive.size());
    return r;
}

constexpr std::uint64_t kSevenzTargetQuota = 16u << 20;  // fuzz_sevenz opens with this quota

void add_jobs(const std::string& target, const fs::path& file, std::deque<Job>& jobs) {
    const std::vector<std::uint8_t> data = read_file(file);
    const std::string base = target + "/" + file.filename().string();
    auto add = [&](awfuzz::WorkerRun r, const std::string& note) {
        jobs.push_back({base + " [" + r.command + note + "]", std::move(r)});
    };
    if (target == "fuzz_dispatch") {
        if (data.empty()) return;
        add(awfuzz::dispatch_run(data.data(), data.size()), "");
    } else if (target == "fuzz_requests") {
        if (data.empty()) return;
        std::vector<std::uint8_t> rest(data.begin() + 1, data.end());
        switch (data[0] % 4) {
        case 0:
            add({"index", rest}, "");
            add({"batch", rest}, "");
            break;
        case 1: add({"resource", rest}, ""); break;
        case 2: add({"rewrite", rest}, ""); break;
        default: add({"export", rest}, ""); break;
        }
    } else if (target == "fuzz_zip") {
        add(archive_run("batch", awfuzz::kDispatchWorkLimit, "", data), "");
        add(archive_run("batch", awfuzz::kDispatchWorkLimit, "pw", data), " pw");
    } else if (target == "fuzz_sevenz") {
        std::vector<std::uint8_t> sealed = data;
        if (awfuzz::reseal_7z(sealed)) add(archive_run("batch", kSevenzTargetQuota, "", data), " unsealed");
        add(archive_run("batch", kSevenzTargetQuota, "", sealed), "");
        add(archive_run("batch", kSevenzTargetQuota, "pw", sealed), " pw");
    }
}

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::size_t written = 0;
    std::size_t stderr_bytes = 0;
    Clock::time_point deadline;
    bool timed_out = false;
    Job job;
};

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool start(const std::string& worker, Job job, int timeout_s, Child& c) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string cmd = job.run.command;
    char* argv[] = {const_cast<char*>(worker.c_str()), cmd.data(), nullptr};
    char* envp[] = {nullptr};
    const int rc = posix_spawn(&c.pid, worker.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        std::fprintf(stderr, "replay: cannot start %s: %s\n", worker.c_str(), std::strerror(rc));
        return false;
    }
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    for (int fd : {c.in, c.out, c.err}) set_nonblocking(fd);
    c.written = 0;
    c.stderr_bytes = 0;
    c.timed_out = false;
    c.deadline = Clock::now() + std::chrono::seconds(timeout_s);
    c.job = std::move(job);
    if (c.job.run.input.empty()) close_fd(c.in);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: replay_worker WORKER CORPUS-ROOT [--jobs N] [--timeout SECONDS]\n");
        return 2;
    }
    const std::string worker = argv[1];
    const fs::path root = argv[2];
    int jobs_at_once = 2, timeout_s = 60;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--jobs") == 0) jobs_at_once = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--timeout") == 0) timeout_s = std::max(1, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);  // a worker that refuses early closes its standard input

    std::deque<Job> jobs;
    std::map<std::string, std::size_t> per_target;
    for (const char* target : {"fuzz_dispatch", "fuzz_requests", "fuzz_zip", "fuzz_sevenz"}) {
        const fs::path dir = root / target;
        if (!fs::is_directory(dir)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        const std::size_t before = jobs.size();
        for (const auto& f : files) add_jobs(target, f, jobs);
        per_target[target] = jobs.size() - before;
    }

    const auto began = Clock::now();
    std::map<int, std::size_t> exits;
    std::size_t runs = 0, failures = 0;
    std::vector<Child> active;
    std::vector<std::uint8_t> sink(1 << 16);
    while (!jobs.empty() || !active.empty()) {
        while (!jobs.empty() && static_cast<int>(active.size()) < jobs_at_once) {
            Child c;
            if (!start(worker, std::move(jobs.front()), timeout_s, c)) return 1;
            jobs.pop_front();
            active.push_back(std::move(c));
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, int*>> owners;
        for (std::size_t i = 0; i < active.size(); ++i) {
            Child& c = active[i];
            if (c.in >= 0) fds.push_back({c.in, POLLOUT, 0}), owners.push_back({i, &c.in});
            if (c.out >= 0) fds.push_back({c.out, POLLIN, 0}), owners.push_back({i, &c.out});
            if (c.err >= 0) fds.push_back({c.err, POLLIN, 0}), owners.push_back({i, &c.err});
        }
        poll(fds.data(), fds.size(), 100);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            Child& c = active[owners[k].first];
            int& fd = *owners[k].second;
            if (&fd == &c.in) {
                const auto& in = c.job.run.input;
                const ssize_t n = write(fd, in.data() + c.written, in.size() - c.written);
                if (n > 0) c.written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN) || c.written == in.size()) close_fd(fd);
            } else {
                const ssize_t n = read(fd, sink.data(), sink.size());
                if (n > 0 && &fd == &c.err) c.stderr_bytes += static_cast<std::size_t>(n);
                if (n == 0 || (n < 0 && errno != EAGAIN)) close_fd(fd);
            }
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < active.size();) {
            Child& c = active[i];
            if (!c.timed_out && now > c.deadline) {
                kill(c.pid, SIGKILL);
                c.timed_out = true;
            }
            if (c.out >= 0 || c.err >= 0) {
                if (!c.timed_out) {
                    ++i;
                    continue;
                }
            }
            int status = 0;
            const pid_t w = waitpid(c.pid, &status, c.timed_out ? 0 : WNOHANG);
            if (w == 0) {
                ++i;
                continue;
            }
            ++runs;
            std::string why;
            if (c.timed_out) why = "killed at the time-out";
            else if (WIFSIGNALED(status)) why = std::string("ended by signal ") + strsignal(WTERMSIG(status));
            else if (WEXITSTATUS(status) > 3) why = "exit code " + std::to_string(WEXITSTATUS(status));
            else if (c.stderr_bytes) why = "wrote " + std::to_string(c.stderr_bytes) + " bytes to standard error";
            if (!why.empty()) {
                ++failures;
                std::fprintf(stderr, "replay: %s: %s\n", c.job.label.c_str(), why.c_str());
            } else {
                ++exits[WEXITSTATUS(status)];
            }
            close_fd(c.in);
            close_fd(c.out);
            close_fd(c.err);
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("replay through %s: %zu runs in %.1f s (", worker.c_str(), runs, secs);
    const char* sep = "";
    for (const auto& [t, n] : per_target) std::printf("%s%s %zu", sep, t.c_str(), n), sep = ", ";
    std::printf("); exit codes:");
    for (const auto& [code, n] : exits) std::printf(" %d: %zu", code, n);
    std::printf("; %zu failed\n", failures);
    return failures ? 1 : 0;
}
