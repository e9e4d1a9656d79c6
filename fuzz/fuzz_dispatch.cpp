// The whole dispatch of index, batch, resource, rewrite and export in-process, with standard input
// made from the fuzzer's bytes. The first byte picks the sub-command; when its high bit is set the rest
// is wrapped into a valid request around the remaining bytes as the archive, so the pipelines are
// reached even before the fuzzer has learned the framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "sevenz/aes_key.hpp"
#include "src/shell/dispatch.hpp"

namespace {

void put(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class NullWriter : public aw::Writer {
public:
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> b) override { return b.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input stands for one worker process: the key cache and derivation budget start fresh.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    if (size == 0) return 0;
    static const char* commands[] = {"index", "batch", "resource", "rewrite", "export"};
    const char* cmd = commands[(data[0] & 0x7F) % 5];
    std::vector<std::uint8_t> input;
    if (data[0] & 0x80) {
        std::string c = cmd;
        std::string pw = (data[0] & 0x40) ? "pw" : "";
        auto base = [&](std::vector<std::uint8_t>& b) {
            b.insert(b.end(), {'Q', 'N', 'A', 'R', 'I', 'P', 'C', '1'});
            put(b, 64u << 20, 8);
            put(b, pw.size(), 2);
            put(b, size - 1, 8);
            b.insert(b.end(), pw.begin(), pw.end());
            b.insert(b.end(), data + 1, data + size);
        };
        if (c == "resource") {
            input = {'Q', 'N', 'A', 'R', 'R', 'S', 'C', '1'};
            put(input, 8, 2);
            for (char ch : std::string("index.md")) input.push_back(static_cast<std::uint8_t>(ch));
        } else if (c == "rewrite") {
            input = {'Q', 'N', 'R', 'E', 'W', 'R', '0', '3'};
            put(input, 8, 2);
            put(input, 3, 8);
            put(input, 2, 4);
            put(input, 0, 4);
            for (char ch : std::string("index.md# x")) input.push_back(static_cast<std::uint8_t>(ch));
            put(input, 0, 2);
        } else if (c == "export") {
            input = {'Q', 'N', 'P', 'A', 'C', 'K', '0', '1'};
            put(input, data[0] & 1, 1);
            put(input, 3, 2);
            for (char ch : std::string("doc")) input.push_back(static_cast<std::uint8_t>(ch));
        }
        base(input);
    } else {
        input.assign(data + 1, data + size);
    }
    aw::SliceReader in(input);
    NullWriter out;
    int code = aw::run_subcommand(cmd, in, out);
    if (code < 0 || code > 3) __builtin_trap();
    return 0;
}
