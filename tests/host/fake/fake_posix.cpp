// The fake worker on Linux (fake_system.hpp), and its modes of this system's own:
//
//   orphans            starts a child that holds standard output and sleeps (its pid in NAME.pid), then
//                      as `replies`
//   escapes            starts a child that leaves the worker's session and process group (setsid) and
//                      sleeps (its pid in NAME.pid, written before the worker goes on), then as `replies`
//   signal-N           reads the request, then raises signal N
//   inspects           writes to NAME.report what it was started with: its arguments, its environment,
//                      its open descriptors, how standard input is open and where standard error goes,
//                      its blocked signals and the signals it found ignored
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_system.hpp"

extern char** environ;

namespace fake {

namespace {

void inspect(const std::string& self, int argc, char** argv) {
    std::string report = "argc " + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) report += "arg " + std::string(argv[i]) + "\n";
    for (char** e = environ; *e; ++e) report += "env " + std::string(*e) + "\n";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
            report += "fd " + std::string(e->d_name) + "\n";
        }
        ::closedir(dir);
    }
    char target[4096] = {};
    if (::readlink("/proc/self/fd/2", target, sizeof target - 1) > 0) report += "stderr " + std::string(target) + "\n";
    int access = ::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A socket is open both ways; one shut down for writing is read-only all the same.
        const bool writable = ::send(STDIN_FILENO, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno != EPIPE;
        access = writable ? O_RDWR : O_RDONLY;
    }
    report += std::string("stdin ") + (access == O_RDONLY ? "read-only" : access == O_RDWR ? "read-write" : "other") + "\n";
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int s = 1; s < NSIG; ++s) {
        if (::sigismember(&blocked, s) == 1) report += "blocked " + std::to_string(s) + "\n";
        struct sigaction sa;
        if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) report += "ignored " + std::to_string(s) + "\n";
    }
    store(self + ".report", report);
}

}  // namespace

std::string self_path(char** argv) { return argv[0]; }

Bytes read_input() {
    Bytes out;
    char buf[65536];
    for (;;) {
        const ssize_t k = ::read(STDIN_FILENO, buf, sizeof buf);
        if (k > 0) out.insert(out.end(), buf, buf + k);
        else if (k < 0 && errno == EINTR) continue;
        else return out;
    }
}

void write_output(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t k = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        done += static_cast<std::size_t>(k);
    }
}

void close_output() { ::close(STDOUT_FILENO); }

void hang() {
    for (;;) ::pause();
}

void sleep_ms(unsigned ms) { ::usleep(ms * 1000); }

std::string identity() { return std::to_string(::getpid()); }

void store(const std::string& path, const Bytes& data) {
    const std::string partial = path + ".partial";
    {
        std::ofstream f(partial, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::rename(partial.c_str(), path.c_str());
}

int system_mode(const std::string& self, const std::string& mode, int argc, char** argv) {
    if (mode == "inspects") {
        inspect(self, argc, argv);
        return 0;
    }
    if (mode == "orphans") {
        read_input();
        const pid_t child = ::fork();
        if (child == 0) hang();  // holds standard output open
        store(self + ".pid", std::to_string(child));
        write_output(load(self + ".reply"));
        return exit_code(self);
    }
    if (mode == "escapes") {
        read_input();
        int ready[2];
        if (::pipe(ready) != 0) return 98;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            store(self + ".pid", std::to_string(::getpid()));
            ::close(ready[1]);  // the worker goes on once the pid is written
            hang();
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        write_output(load(self + ".reply"));
        return exit_code(self);
    }
    if (mode.rfind("signal-", 0) == 0) {
        read_input();
        const int sig = std::atoi(mode.c_str() + 7);
        const rlimit no_core{0, 0};  // a signal that dumps core leaves no file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return 99;  // the signal did not end the process
    }
    return -1;
}

}  // namespace fake
