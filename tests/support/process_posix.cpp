// The parts of the test support that start processes and make folders, on Linux.
#include "support/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace awtest {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place, so
// it needs a writable, NUL-terminated buffer rather than the string's c_str().
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/awtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; what
    // could not be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Returns the shell's exit status, or -1 if it could not be started or was ended by a signal. The
// folder goes between single quotes, so its path must not contain one. If cd fails, the command
// does not run and the result is cd's non-zero status.
int run_shell(const std::string& command, const std::string& cwd) {
    std::string full = "cd '" + cwd + "' && (" + command + ") >/dev/null 2>&1";
    int st = std::system(full.c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

bool have_program(const std::string& name) { return run_shell("command -v " + name) == 0; }

namespace {

// With input, the child reads it from a pipe; with a null input, stdin_fd becomes its standard
// input. Feeding and draining share one poll loop, because a child blocked on a full output pipe
// would stop reading its input, and a parent blocked on writing would never empty that pipe.
ProcessResult run_impl(const std::vector<std::string>& argv, const Bytes* input, int stdin_fd) {
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    if (input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 survive execv while
        // the pipe ends close. A surviving write end of the input pipe would keep the child from
        // ever seeing end of input.
        dup2(input ? in_pipe[0] : stdin_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never return 0.
    if (input) close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult res;
    std::size_t written = 0;
    int in_fd = input ? in_pipe[1] : -1;
    if (input && input->empty()) {
        close(in_fd);
        in_fd = -1;
    }
    // POLLOUT promises only some room, so a blocking write of a large input could still stall the
    // loop.
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    std::uint8_t buf[65536];
    // The test process must survive a worker that stops reading early.
    signal(SIGPIPE, SIG_IGN);
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; ei = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A hang-up also sets revents, so bytes left in the pipe are read first and the stream
        // closes only when read returns 0 or fails.
        if (oi >= 0 && fds[oi].revents) {
            ssize_t r = read(out_pipe[0], buf, sizeof buf);
            if (r > 0) res.out.insert(res.out.end(), buf, buf + r);
            else { out_open = false; close(out_pipe[0]); }
        }
        if (ei >= 0 && fds[ei].revents) {
            ssize_t r = read(err_pipe[0], buf, sizeof buf);
            if (r > 0) res.err.insert(res.err.end(), buf, buf + r);
            else { err_open = false; close(err_pipe[0]); }
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t r = -1;
            if (fds[ii].revents & POLLOUT) r = write(in_fd, input->data() + written, input->size() - written);
            if (r > 0) written += static_cast<std::size_t>(r);
            if (r < 0 && errno == EAGAIN) continue;
            // With room for 65,536 bytes, an input of 100,000 leaves written at 65,536 and the
            // next round sends the other 34,464. A failed write drops the rest of the input, but
            // output is still collected.
            if (r <= 0 || written == input->size()) { close(in_fd); in_fd = -1; }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) res.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
    return res;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Bytes& input) {
    return run_impl(argv, &input, -1);
}

ProcessResult run_process_with_file(const std::vector<std::string>& argv, const std::string& stdin_path, long offset) {
    int fd = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + stdin_path);
    // The offset belongs to the open file, which fork and dup2 share, so the child starts reading
    // here.
    lseek(fd, offset, SEEK_SET);
    auto r = run_impl(argv, nullptr, fd);
    close(fd);
    return r;
}

ProcessResult run_process_without_reader(const std::vector<std::string>& argv, const Bytes& input) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Closed before the fork, so no process holds a read end and the program's writes to standard
    // output fail from the first byte.
    close(out[0]);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The input goes into the pipe before the program starts: it must fit in the pipe's buffer.
        int in[2];
        if (pipe(in) != 0) _exit(99);
        if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(98);
        // Without this the program would hold a write end of its own input and never reach its
        // end.
        close(in[1]);
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    ProcessResult res;
    if (WIFEXITED(st)) res.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
    return res;
}

aw::platform::Handle open_for_reading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    return aw::platform::Handle{fd};
}

// F_GETFD only queries the descriptor, leaving its file position alone; a number closed and since
// reused counts as open.
bool handle_is_open(aw::platform::Handle h) { return ::fcntl(static_cast<int>(h.raw), F_GETFD) != -1; }

// Sets access and modification time alike.
void set_file_times(const std::string& path, std::int64_t sec, std::int64_t nsec) {
    const timespec times[2] = {{static_cast<time_t>(sec), static_cast<long>(nsec)},
                               {static_cast<time_t>(sec), static_cast<long>(nsec)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

}  // namespace awtest
