// Shared helpers of the end-to-end tests: running the worker and reading its replies.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "support/test_support.hpp"

namespace awtest {

inline ProcessResult worker(const std::string& cmd, const Bytes& input) {
    return run_process({worker_path(), cmd}, input);
}

inline Bytes sha(const Bytes& b) {
    auto d = aw::sha256(b);
    return Bytes(d.begin(), d.end());
}

// `ok` says the reply was well formed, `accepted` what the worker answered. A rejection can be
// well formed, so tests need both.
struct IndexView {
    bool ok = false;  // parsed
    bool accepted = false;
    std::uint64_t work = 0;
    Bytes digest;
    std::vector<std::pair<int, std::string>> entries;  // (kind code, name)
};

// Layout: 8 bytes of magic, a status byte, work at 9, entry count at 17, digest at 25 and entries
// from 57. An entry is a kind byte, a two-byte name length and the name, so "index.md" takes 11
// bytes and the next entry starts at 68. Bytes 21 to 24 are not looked at.
inline IndexView parse_index(const Bytes& out) {
    IndexView v;
    if (out.size() < 57 || to_string(Bytes(out.begin(), out.begin() + 8)) != "QNARIDX1") return v;
    v.accepted = out[8] == 1;
    v.work = get_u64(out, 9);
    std::uint32_t n = get_u32(out, 17);
    v.digest.assign(out.begin() + 25, out.begin() + 57);
    std::size_t p = 57;
    for (std::uint32_t i = 0; i < n; ++i) {
        // A reply cut short leaves `ok` false, though the entries read so far stay in the view.
        if (p + 3 > out.size()) return v;
        int kind = out[p];
        std::size_t len = get_u16(out, p + 1);
        if (p + 3 + len > out.size()) return v;
        v.entries.emplace_back(kind, std::string(out.begin() + static_cast<long>(p + 3), out.begin() + static_cast<long>(p + 3 + len)));
        p += 3 + len;
    }
    // Bytes left over after the last entry make the reply malformed too.
    v.ok = p == out.size();
    return v;
}

struct BatchView {
    bool ok = false;
    bool accepted = false;
    std::uint64_t work = 0;
    Bytes digest;
    // A repeated name keeps just its last data here, while `order` lists it once per occurrence.
    std::map<std::string, Bytes> entries;
    std::vector<std::string> order;
};

// Unlike the index reply, the digest comes before the count: digest at 17, count at 49, entries
// from 53. An entry is a two-byte name length, the name, an eight-byte data length and the data.
inline BatchView parse_batch(const Bytes& out) {
    BatchView v;
    if (out.size() < 53 || to_string(Bytes(out.begin(), out.begin() + 8)) != "QNARBSP1") return v;
    v.accepted = out[8] == 1;
    v.work = get_u64(out, 9);
    v.digest.assign(out.begin() + 17, out.begin() + 49);
    std::uint32_t n = get_u32(out, 49);
    std::size_t p = 53;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (p + 2 > out.size()) return v;
        std::size_t len = get_u16(out, p);
        if (p + 2 + len + 8 > out.size()) return v;
        std::string name(out.begin() + static_cast<long>(p + 2), out.begin() + static_cast<long>(p + 2 + len));
        std::uint64_t dlen = get_u64(out, p + 2 + len);
        p += 2 + len + 8;
        if (p + dlen > out.size()) return v;
        v.entries[name] = Bytes(out.begin() + static_cast<long>(p), out.begin() + static_cast<long>(p + dlen));
        v.order.push_back(name);
        p += dlen;
    }
    v.ok = p == out.size();
    return v;
}

struct ResourceView {
    bool ok = false;
    bool found = false;
    std::uint64_t work = 0;
    Bytes data;
};

inline ResourceView parse_resource(const Bytes& out) {
    ResourceView v;
    if (out.size() < 25 || to_string(Bytes(out.begin(), out.begin() + 8)) != "QNARRSP1") return v;
    v.found = out[8] == 1;
    v.work = get_u64(out, 9);
    std::uint64_t len = get_u64(out, 17);
    // The length must account for the whole remainder, so both truncated and overlong replies are
    // refused.
    if (25 + len != out.size()) return v;
    v.data.assign(out.begin() + 25, out.end());
    v.ok = true;
    return v;
}

// The archive request goes last, without a length of its own. The name's length is cast to 16
// bits, so names must stay below 65536 bytes.
inline Bytes resource_request(const std::string& name, const Bytes& archive, const std::string& password = "",
                              bool verified = false, std::uint64_t work_limit = 536870912) {
    Bytes b;
    put_str(b, verified ? "QNARRSC2" : "QNARRSC1");
    put_u16(b, static_cast<std::uint16_t>(name.size()));
    put_str(b, name);
    put_bytes(b, make_request(archive, password, work_limit));
    return b;
}

// Runs a python3 program (given as text) in `dir`; fails the test when it fails.
inline void python(const TempDir& dir, const std::string& program) {
    write_file(dir.file("gen.py"), program);
    // ASSERT returns from this helper only; the calling test is marked failed but carries on.
    ASSERT_EQ(run_shell("python3 gen.py", dir.path()), 0) << program;
}

// A bare header: status, work, digest and count are zero. parse_batch reads it as well formed but
// not accepted.
inline Bytes rejected_batch() {
    Bytes b = to_bytes("QNARBSP1");
    b.resize(53, 0);
    return b;
}

inline Bytes rejected_index() {
    Bytes b = to_bytes("QNARIDX1");
    b.resize(57, 0);
    return b;
}

inline Bytes not_found() {
    Bytes b = to_bytes("QNARRSP1");
    b.resize(25, 0);
    return b;
}

}  // namespace awtest
