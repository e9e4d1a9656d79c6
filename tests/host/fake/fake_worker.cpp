// A stand-in for archive_worker in the host library's tests. The worker is started with an empty
// environment and its command as the only argument, so what this program does is chosen by the name
// it is started under (the tests place it under that name in a temporary folder); files named after
// that path carry its reply and receive what it saw.
//
// On every system:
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
//   half-then-hangs    reads the request, writes the first half of NAME.reply, then writes NAME.half and
//                      sleeps without exiting (in the middle of its reply)
//   orphans            starts a child that holds standard output and sleeps (its pid in NAME.pid), then
//                      as `replies`
//   inspects           writes to NAME.report what it was started with (fake_posix.cpp, fake_windows.cpp
//                      say what); its line "stdin read-only" or "stdin read-write" on every system
// On Linux only (fake_posix.cpp): escapes, signal-N. On Windows only (fake_windows.cpp): crashes,
// fails-fast, inspects-then-hangs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_system.hpp"

namespace fake {

Bytes load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int exit_code(const std::string& self) {
    const Bytes code = load(self + ".code");
    return code.empty() ? 0 : std::atoi(std::string(code.begin(), code.end()).c_str());
}

}  // namespace fake

namespace {

using fake::Bytes;

std::string mode_of(const std::string& self) {
    std::string name = self.substr(self.find_last_of("/\\") + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

[[noreturn]] void endless(const std::string& self) {
    fake::write_output(fake::load(self + ".reply"));
    const Bytes size_text = fake::load(self + ".size");
    const std::uint64_t size = std::strtoull(std::string(size_text.begin(), size_text.end()).c_str(), nullptr, 10);
    const Bytes data(size, 'd');
    for (unsigned n = 1;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "e%08u", n);
        // The name's length (9, two bytes), the name, the data's length (eight bytes).
        Bytes head(2 + 9 + 8, 0);
        head[0] = 9;
        std::memcpy(head.data() + 2, name, 9);
        for (int i = 0; i < 8; ++i) head[11 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
        fake::write_output(head);
        fake::write_output(data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = fake::self_path(argv);
    const std::string mode = mode_of(self);
    if (const int code = fake::system_mode(self, mode, argc, argv); code >= 0) return code;
    if (mode == "never-answers") {
        fake::store(self + ".pid", fake::identity());
        fake::hang();
    }
    if (mode == "exits-at-once") return 0;
    if (mode == "floods") {
        const Bytes zeros(65536, 0);
        for (;;) fake::write_output(zeros);
    }
    if (mode == "replies-first") fake::write_output(fake::load(self + ".reply"));
    const Bytes request = fake::read_input();
    if (mode == "reads-then-hangs") fake::hang();
    if (mode == "replies-then-hangs") {
        fake::write_output(fake::load(self + ".reply"));
        fake::hang();
    }
    if (mode == "closes-then-hangs") {
        fake::close_output();
        fake::hang();
    }
    if (mode == "endless") endless(self);
    if (mode == "trickles") {
        const Bytes reply = fake::load(self + ".reply");
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < reply.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, reply.size() - at);
            fake::write_output(Bytes(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + n)));
            fake::sleep_ms(10);
        }
        return fake::exit_code(self);
    }
    if (mode == "half-then-hangs") {
        const Bytes reply = fake::load(self + ".reply");
        fake::write_output(Bytes(reply.begin(), reply.begin() + static_cast<long>(reply.size() / 2)));
        fake::store(self + ".half", fake::identity());
        fake::hang();
    }
    fake::store(self + ".request", request);
    if (mode == "replies") fake::write_output(fake::load(self + ".reply"));
    return fake::exit_code(self);
}
