// A stand-in for archive_worker in the host library's tests. The worker is started with an empty
// environment and its command as the only argument, so what this program does is chosen by the name
// it is started under (the tests link it under that name in a temporary folder); files named after
// that path carry its reply and receive what it saw.
//
//   never-answers      writes its pid to NAME.pid, then sleeps without reading anything
//   reads-then-hangs   reads the whole request, then sleeps
//   closes-then-hangs  reads the whole request, closes its output, then sleeps without exiting
//   exits-at-once      exits 0 without reading or writing
//   floods             writes zeros until it is stopped
//   endless            reads the request, writes NAME.reply, then batch records for ever: names e00000001,
//                      e00000002 ..., each with as many data bytes as NAME.size says
//   replies            reads the request into NAME.request, writes NAME.reply, exits with NAME.code (0
//                      when there is none)
//   replies-first      writes NAME.reply before it reads anything, then as `replies`
//   replies-then-hangs reads the request, writes NAME.reply, then sleeps without exiting
//   trickles           reads the request, then writes NAME.reply in pieces of 16 KiB, 10 ms apart
//   orphans            starts a child that holds standard output and sleeps (its pid in NAME.pid), then
//                      as `replies`
//   escapes            starts a child that leaves the worker's session and process group (setsid) and
//                      sleeps (its pid in NAME.pid, written before the worker goes on), then as `replies`
//   signal-N           reads the request, then raises signal N
//   inspects           writes to NAME.report what it was started with: its arguments, its environment,
//                      its open descriptors, how standard input is open and where standard error goes,
//                      its blocked signals and the signals it found ignored
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<char> read_all(int fd) {
    std::vector<char> out;
    char buf[65536];
    for (;;) {
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k > 0) out.insert(out.end(), buf, buf + k);
        else if (k < 0 && errno == EINTR) continue;
        else return out;
    }
}

void write_all(int fd, const std::vector<char>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t k = ::write(fd, data.data() + done, data.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        done += static_cast<std::size_t>(k);
    }
}

std::vector<char> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Written under another name and renamed, so that a test that sees the file sees all of it, even when
// this process is killed right after writing it.
void store(const std::string& path, const std::vector<char>& data) {
    const std::string partial = path + ".partial";
    {
        std::ofstream f(partial, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::rename(partial.c_str(), path.c_str());
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

int exit_code(const std::string& self) {
    std::vector<char> code = load(self + ".code");
    return code.empty() ? 0 : std::atoi(std::string(code.begin(), code.end()).c_str());
}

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
    store(self + ".report", std::vector<char>(report.begin(), report.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string mode = self.substr(self.rfind('/') + 1);
    if (mode == "never-answers") {
        const std::string pid = std::to_string(::getpid());
        store(self + ".pid", std::vector<char>(pid.begin(), pid.end()));
        hang();
    }
    if (mode == "exits-at-once") return 0;
    if (mode == "floods") {
        const std::vector<char> zeros(65536, 0);
        for (;;) write_all(STDOUT_FILENO, zeros);
    }
    if (mode == "inspects") {
        inspect(self, argc, argv);
        return 0;
    }
    if (mode == "replies-first") write_all(STDOUT_FILENO, load(self + ".reply"));
    std::vector<char> request = read_all(STDIN_FILENO);
    if (mode == "reads-then-hangs") hang();
    if (mode == "replies-then-hangs") {
        write_all(STDOUT_FILENO, load(self + ".reply"));
        hang();
    }
    if (mode == "closes-then-hangs") {
        ::close(STDOUT_FILENO);
        hang();
    }
    if (mode == "endless") {
        write_all(STDOUT_FILENO, load(self + ".reply"));
        const std::vector<char> size_text = load(self + ".size");
        const std::uint64_t size = std::strtoull(std::string(size_text.begin(), size_text.end()).c_str(), nullptr, 10);
        const std::vector<char> data(size, 'd');
        for (unsigned n = 1;; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "e%08u", n);
            std::vector<char> head = {9, 0};
            head.insert(head.end(), name, name + 9);
            for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>(size >> (8 * i)));
            write_all(STDOUT_FILENO, head);
            write_all(STDOUT_FILENO, data);
        }
    }
    if (mode == "trickles") {
        const std::vector<char> reply = load(self + ".reply");
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < reply.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, reply.size() - at);
            write_all(STDOUT_FILENO, std::vector<char>(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + n)));
            ::usleep(10000);
        }
        return exit_code(self);
    }
    if (mode == "orphans") {
        const pid_t child = ::fork();
        if (child == 0) hang();  // holds standard output open
        const std::string pid = std::to_string(child);
        store(self + ".pid", std::vector<char>(pid.begin(), pid.end()));
        write_all(STDOUT_FILENO, load(self + ".reply"));
        return exit_code(self);
    }
    if (mode == "escapes") {
        int ready[2];
        if (::pipe(ready) != 0) return 98;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const std::string pid = std::to_string(::getpid());
            store(self + ".pid", std::vector<char>(pid.begin(), pid.end()));
            ::close(ready[1]);  // the worker goes on once the pid is written
            hang();
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        write_all(STDOUT_FILENO, load(self + ".reply"));
        return exit_code(self);
    }
    if (mode.rfind("signal-", 0) == 0) {
        const int sig = std::atoi(mode.c_str() + 7);
        const rlimit no_core{0, 0};  // a signal that dumps core leaves no file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return 99;  // the signal did not end the process
    }
    store(self + ".request", request);
    if (mode == "replies") write_all(STDOUT_FILENO, load(self + ".reply"));
    return exit_code(self);
}
