// The whole dispatch of index, batch, resource, rewrite and export in-process, with standard input
// made from the fuzzer's bytes. The first byte picks the sub-command; when its high bit is set the rest
// is wrapped into a valid request around the remaining bytes as the archive, so the pipelines are
// reached even before the fuzzer has learned the framing; a wrapped 7z archive gets its structure
// checksums put right first. The framing is in worker_input.hpp, shared with the replay through the
// sandboxed worker (replay_worker.cpp).
#include <cstddef>
#include <cstdint>

#include "common/io.hpp"
#include "fuzz/worker_input.hpp"
#include "sevenz/aes_key.hpp"
#include "src/shell/dispatch.hpp"

namespace {

class NullWriter : public aw::Writer {
public:
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> b) override { return b.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input stands for one worker process: the key cache and derivation budget start fresh.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    if (size == 0) return 0;
    const awfuzz::WorkerRun run = awfuzz::dispatch_run(data, size);
    aw::SliceReader in(run.input);
    NullWriter out;
    int code = aw::run_subcommand(run.command.c_str(), in, out);
    if (code < 0 || code > 3) __builtin_trap();
    return 0;
}
