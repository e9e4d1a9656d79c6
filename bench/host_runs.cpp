// One batch through the host library, for the benchmark runner: how much memory the host holds and how
// long the run takes, with the archive and the reply handled each way the library offers.
//
//   host_runs WORKER ARCHIVE MODE [TIMEOUT_MS]
//
// MODE: "memory" (the archive read into memory and set as bytes, the reply kept whole), "fd" (the
// archive set as a descriptor, the reply kept whole) or "callback" (the archive as a descriptor, each
// entry handed to a callback that only looks at it). Prints one line: wall seconds from the start of
// the run to its end (the result released), the host's own peak RSS in bytes (the worker and the keeper
// are other processes), the outcome, the number of entries and the largest entry's size.
#include <aw_host.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Seen {
    std::size_t entries = 0;
    std::size_t largest = 0;
    unsigned sum = 0;  // touches the bytes, as a host would
};

int look(void* context, const aw_entry* e) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->entries;
    seen->largest = std::max(seen->largest, e->size);
    for (std::size_t i = 0; i < e->size; i += 4096) seen->sum += e->data[i];
    return 0;
}

// The peak resident size of this process's own memory (VmHWM). Not getrusage's ru_maxrss: that starts
// from the parent's resident size at exec time, and the benchmark runner that starts this program holds
// the corpus's large requests in memory.
long peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) * 1024L;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_runs WORKER ARCHIVE memory|fd|callback [TIMEOUT_MS]\n");
        return 64;
    }
    const std::string worker = argv[1], archive = argv[2], mode = argv[3];
    const std::uint32_t timeout_ms = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0;
    aw_request* req = nullptr;
    if (aw_request_new(AW_CMD_BATCH, &req) != AW_OK) return 70;
    if (mode == "memory") {
        std::ifstream f(archive, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (aw_request_set_archive(req, bytes.data(), bytes.size()) != AW_OK) return 70;
    } else {
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || aw_request_set_archive_fd(req, fd) != AW_OK) return 70;
        ::close(fd);
    }
    Seen seen;
    if (mode == "callback" && aw_request_set_entry_callback(req, look, &seen) != AW_OK) return 70;

    const auto began = std::chrono::steady_clock::now();
    aw_result* res = nullptr;
    if (aw_run(req, worker.c_str(), timeout_ms, 0, &res) != AW_OK) {
        std::fprintf(stderr, "host_runs: %s\n", aw_error_detail());
        return 70;
    }
    const aw_outcome outcome = aw_result_outcome(res);
    for (std::size_t i = 0; i < aw_result_entry_count(res); ++i) {
        aw_entry e;
        aw_result_entry(res, i, &e);
        look(&seen, &e);
    }
    aw_result_free(res);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    aw_request_free(req);
    std::string name = aw_outcome_name(outcome);
    std::replace(name.begin(), name.end(), ' ', '-');
    std::printf("%.6f %ld %s %zu %zu\n", wall, peak_rss(), name.c_str(), seen.entries, seen.largest);
    return 0;
}
