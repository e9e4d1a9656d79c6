// How the fuzz targets that stand for a worker run turn their bytes into a sub-command and its standard
// input. fuzz_dispatch runs exactly this in-process; replay_worker (scripts/fuzz-smoke) feeds the same
// bytes to the built, sandboxed worker, so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seal_7z.hpp"

namespace awfuzz {

struct WorkerRun {
    std::string command;
    std::vector<std::uint8_t> input;
};

inline void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_text(std::vector<std::uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A QNARIPC1 request around an archive.
inline void put_archive_request(std::vector<std::uint8_t>& b, std::uint64_t work_limit, const std::string& password,
                                const std::uint8_t* archive, std::size_t size) {
    put_text(b, "QNARIPC1");
    put_le(b, work_limit, 8);
    put_le(b, password.size(), 2);
    put_le(b, size, 8);
    put_text(b, password);
    b.insert(b.end(), archive, archive + size);
}

// The work limit the dispatch target wraps its archives with.
inline constexpr std::uint64_t kDispatchWorkLimit = 64u << 20;

// fuzz_dispatch: the first byte picks the sub-command ((byte & 0x7F) % 5 of index, batch, resource,
// rewrite, export). With its high bit clear the remaining bytes are standard input as they are. With it
// set they are the archive of a valid request of that sub-command (password "pw" when bit 6 is set; the
// resource "index.md"; a rewrite of "index.md" to "# x"; an export named "doc", an AME bundle when bit 0
// is set), and a 7z archive gets its structure checksums put right first (seal_7z.hpp), so that its
// mutations reach the header grammar.
inline WorkerRun dispatch_run(const std::uint8_t* data, std::size_t size) {
    static const char* const kCommands[] = {"index", "batch", "resource", "rewrite", "export"};
    WorkerRun run;
    if (size == 0) return run;
    run.command = kCommands[(data[0] & 0x7F) % 5];
    std::vector<std::uint8_t>& input = run.input;
    if (!(data[0] & 0x80)) {
        input.assign(data + 1, data + size);
        return run;
    }
    const std::string& c = run.command;
    if (c == "resource") {
        put_text(input, "QNARRSC1");
        put_le(input, 8, 2);
        put_text(input, "index.md");
    } else if (c == "rewrite") {
        put_text(input, "QNREWR03");
        put_le(input, 8, 2);
        put_le(input, 3, 8);
        put_le(input, 2, 4);
        put_le(input, 0, 4);
        put_text(input, "index.md# x");
        put_le(input, 0, 2);
    } else if (c == "export") {
        put_text(input, "QNPACK01");
        put_le(input, data[0] & 1, 1);
        put_le(input, 3, 2);
        put_text(input, "doc");
    }
    std::vector<std::uint8_t> archive(data + 1, data + size);
    reseal_7z(archive);
    put_archive_request(input, kDispatchWorkLimit, (data[0] & 0x40) ? "pw" : "", archive.data(), archive.size());
    return run;
}

}  // namespace awfuzz
