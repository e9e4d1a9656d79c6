// One run through the host library driven from an event loop, as an editor drives it, timing every
// aw_job_step: how long the longest step blocked the loop, and how long after the deadline or the cancel
// the step that reported the end returned.
//
//   host_steps WORKER COMMAND [options]
//
// COMMAND: batch, rewrite or capture. Options:
//   --archive PATH      the archive as bytes (read into memory first)
//   --archive-fd PATH   the archive as a descriptor
//   --capture PATH      capture: the file to snapshot
//   --callback          batch: entries go to a callback that looks at one byte per page (as a host
//                       that copies them elsewhere would touch them), not into the result
//   --timeout MS        the run's time-out
//   --cancel-at BYTES   aw_job_cancel from the loop once this many reply bytes have arrived
//   --cancel-on-stall   aw_job_cancel once the stalling file system (--fuse) has a read held
//   --fuse HELPER       serve the file of --archive-fd or --capture through the stalling file system
//                       (tests/host/fuse/fuse_stall.c, built as aw_fuse_stall): every read of it blocks
//                       until the run has ended
//
// Prints one line of key=value pairs: outcome, steps, longest_step_ms (the longest aw_job_step),
// end_step_ms (the step that reported the end), late_ms (from the deadline, taken as the moment before
// aw_job_start plus the time-out, or from the call of aw_job_cancel, to the return of the step that
// reported the end; the deadline taken that way makes it at most the start's cost too long), first_reply_ms
// and total_ms (from before aw_job_start), reply_bytes, free_ms (aw_result_free of the result), and
// peak_rss_mib, this process's own peak resident memory (VmHWM; the worker and the keeper are other
// processes), archive bytes included when --archive reads them into memory.
#include <aw_host.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int look(void* context, const aw_entry* e) {
    auto* sum = static_cast<unsigned*>(context);
    for (std::size_t i = 0; i < e->size; i += 4096) *sum += e->data[i];
    return 0;
}

// The peak resident size of this process (VmHWM), in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024;
    return -1;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "host_steps: %s\n", why.c_str());
    std::exit(70);
}

// The stalling file system, serving one file as MOUNT/file; its reads block until release().
class Stall {
public:
    Stall(const std::string& helper, const std::string& source) {
        char folder[] = "/tmp/aw-bench-fuse-XXXXXX";
        if (!::mkdtemp(folder)) die("mkdtemp");
        mount_ = folder;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) die("pipe2");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(helper.c_str(), helper.c_str(), source.c_str(), mount_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        if (line() != "ready") die("the stalling file system did not start (is /dev/fuse there?)");
    }
    ~Stall() {
        release();
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
        ::umount2(mount_.c_str(), MNT_DETACH);
        ::rmdir(mount_.c_str());
    }
    std::string file() const { return mount_ + "/file"; }
    int events() const { return out_; }
    // One line the file system wrote ("ready", "read"), waiting for it.
    std::string line() {
        std::string s;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    void release() { ::kill(pid_, SIGUSR1); }

private:
    std::string mount_;
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: host_steps WORKER batch|rewrite|capture [options] (see the file's head)");
    const std::string worker = argv[1], command = argv[2];
    std::string archive, archive_fd, capture, fuse;
    std::uint32_t timeout_ms = 0;
    std::uint64_t cancel_at = 0;
    bool cancel_on_stall = false, callback = false;
    for (int i = 3; i < argc; ++i) {
        const std::string o = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) die(o + " needs a value");
            return std::string(argv[++i]);
        };
        if (o == "--archive") archive = value();
        else if (o == "--archive-fd") archive_fd = value();
        else if (o == "--capture") capture = value();
        else if (o == "--timeout") timeout_ms = static_cast<std::uint32_t>(std::stoul(value()));
        else if (o == "--cancel-at") cancel_at = std::stoull(value());
        else if (o == "--cancel-on-stall") cancel_on_stall = true;
        else if (o == "--callback") callback = true;
        else if (o == "--fuse") fuse = value();
        else die("unknown option " + o);
    }
    const aw_command cmd = command == "batch" ? AW_CMD_BATCH : command == "rewrite" ? AW_CMD_REWRITE
                           : command == "capture"                              ? AW_CMD_CAPTURE
                                                                               : (die("unknown command " + command), AW_CMD_INDEX);
    std::unique_ptr<Stall> stall;
    if (!fuse.empty()) {
        std::string& served = cmd == AW_CMD_CAPTURE ? capture : archive_fd;
        stall = std::make_unique<Stall>(fuse, served);
        served = stall->file();
    }
    if (cancel_on_stall && !stall) die("--cancel-on-stall needs --fuse");

    aw_request* req = nullptr;
    if (aw_request_new(cmd, &req) != AW_OK) die("aw_request_new");
    std::vector<char> bytes;
    int file = -1;
    if (!archive.empty()) {
        std::ifstream f(archive, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (aw_request_set_archive(req, bytes.data(), bytes.size()) != AW_OK) die(aw_error_detail());
    }
    if (!archive_fd.empty()) {
        file = ::open(archive_fd.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 || aw_request_set_archive_fd(req, file) != AW_OK) die("archive " + archive_fd + ": " + aw_error_detail());
    }
    if (!capture.empty()) {
        file = ::open(capture.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 || aw_request_set_capture_fd(req, file) != AW_OK) die("capture " + capture + ": " + aw_error_detail());
    }
    unsigned sum = 0;
    if (callback && aw_request_set_entry_callback(req, look, &sum) != AW_OK) die(aw_error_detail());
    if (cmd == AW_CMD_REWRITE && aw_request_set_primary(req, "index.md", 8, "# text\n", 7) != AW_OK) die(aw_error_detail());

    const Clock::time_point began = Clock::now();
    aw_job* job = nullptr;
    if (aw_job_start(req, worker.c_str(), timeout_ms, 0, &job) != AW_OK) die(std::string("aw_job_start: ") + aw_error_detail());
    const Clock::time_point deadline = began + std::chrono::milliseconds(timeout_ms);
    Clock::time_point cancelled_at{}, first_reply{}, ended_at{};
    bool cancelled = false, replied = false;
    double longest = 0, end_step = 0;
    long steps = 0;
    for (int ended = 0; !ended;) {
        // The file system's reports are watched only until the cancel they call for.
        pollfd p[2] = {{aw_job_fd(job), POLLIN, 0}, {cancel_on_stall && !cancelled ? stall->events() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) die("poll");
        if (cancel_on_stall && !cancelled && (p[1].revents & POLLIN) != 0 && stall->line() == "read") {
            cancelled_at = Clock::now();
            aw_job_cancel(job);
            cancelled = true;
        }
        if (p[0].revents == 0) continue;
        const Clock::time_point a = Clock::now();
        if (aw_job_step(job, &ended) != AW_OK) die("aw_job_step");
        const Clock::time_point b = Clock::now();
        ++steps;
        longest = std::max(longest, ms_between(a, b));
        if (ended) {
            end_step = ms_between(a, b);
            ended_at = b;
        }
        if (!replied && aw_job_reply_bytes(job) > 0) {
            replied = true;
            first_reply = b;
        }
        if (!ended && cancel_at != 0 && !cancelled && aw_job_reply_bytes(job) >= cancel_at) {
            cancelled_at = Clock::now();
            aw_job_cancel(job);
            cancelled = true;
        }
    }
    const std::uint64_t reply_bytes = aw_job_reply_bytes(job);
    aw_result* res = nullptr;
    const aw_status taken = aw_job_result(job, &res);
    if (taken != AW_OK) die(std::string("aw_job_result: ") + aw_error_detail());
    std::string outcome = aw_outcome_name(aw_result_outcome(res));
    std::replace(outcome.begin(), outcome.end(), ' ', '-');
    const Clock::time_point f0 = Clock::now();
    aw_result_free(res);
    const double free_ms = ms_between(f0, Clock::now());
    aw_job_free(job);
    if (file >= 0) ::close(file);
    aw_request_free(req);
    double late = -1;
    if (cancelled) late = ms_between(cancelled_at, ended_at);
    else if (timeout_ms != 0) late = ms_between(deadline, ended_at);
    std::printf("outcome=%s steps=%ld longest_step_ms=%.3f end_step_ms=%.3f late_ms=%.3f first_reply_ms=%.3f total_ms=%.3f "
                "reply_bytes=%llu free_ms=%.3f peak_rss_mib=%.1f\n",
                outcome.c_str(), steps, longest, end_step, late, replied ? ms_between(began, first_reply) : -1.0,
                ms_between(began, ended_at), static_cast<unsigned long long>(reply_bytes), free_ms, peak_rss_mib());
    return 0;
}
