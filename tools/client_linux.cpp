// aw_client's system parts on Linux (tools/client_system.hpp).
#include "tools/client_system.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace client {

namespace {
constexpr int kExitSignalBase = 128;  // as a shell reports a command ended by a signal
constexpr int kCancelling[3] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[3];
void (*g_on_cancel)(int) = nullptr;
}  // namespace

const char* const kWorkerName = "archive_worker";

std::string own_folder(const char* argv0) {
    // /proc/self/exe names the program itself however it was started (argv[0] is a bare "aw_client" when
    // the shell found it on PATH); argv[0] where that fails.
    std::string self;
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path) self.assign(path, static_cast<std::size_t>(n));
    else self = argv0;
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

aw_native_handle open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void close_file(aw_native_handle h) {
    if (h >= 0) ::close(h);
}

std::string environment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}

void wipe(void* p, std::size_t n) {
    if (p && n) ::explicit_bzero(p, n);
}

void binary_output() {}

void install_cancel(void (*on_cancel)(int status)) {
    g_on_cancel = on_cancel;
    struct sigaction cancel_on {};
    cancel_on.sa_handler = [](int signal) { g_on_cancel(kExitSignalBase + signal); };
    ::sigemptyset(&cancel_on.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kCancelling[i], &cancel_on, &g_old[i]);
}

void restore_cancel() {
    for (int i = 0; i < 3; ++i) ::sigaction(kCancelling[i], &g_old[i], nullptr);
}

int signaled_status(const aw_result* r) { return kExitSignalBase + aw_result_signal(r); }

}  // namespace client

int main(int argc, char** argv) { return client_main(argc, argv); }
