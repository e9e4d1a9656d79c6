// aw_client: a host-side client for archive_worker.
//
// It builds the request for a sub-command from files, runs the worker with it, and prints the reply in
// a readable form (or as JSON with --json). Produced archives (rewrite, export) and fetched resources
// can be written to a file with --out.
//
//   aw_client [options] index    ARCHIVE
//   aw_client [options] batch    ARCHIVE [--show NAME]
//   aw_client [options] resource ARCHIVE NAME [--verified-zip]
//   aw_client [options] rewrite  ARCHIVE --primary NAME --text FILE [--rename FROM=TO]... [--resource NAME=FILE]...
//   aw_client [options] export   ARCHIVE [--ame DOCUMENT-NAME]
//   aw_client [options] capture  FILE
// Options: --worker PATH (default: archive_worker next to this program), --password-env VAR (read the
// password from that environment variable), --work-limit BYTES (default 536870912), --out FILE, --json.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/crypto.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& msg) {
    std::cerr << "aw_client: " << msg << "\n";
    std::exit(64);
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!f) die("cannot write " + path);
}

void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void put(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// A bounds-checked view of a reply.
struct ReplyCursor {
    const Bytes& b;
    std::size_t pos = 0;
    bool ok = true;
    std::uint64_t num(int width) {
        if (b.size() - pos < static_cast<std::size_t>(width)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
        pos += static_cast<std::size_t>(width);
        return v;
    }
    std::string str(std::uint64_t n) {
        if (b.size() - pos < n) {
            ok = false;
            return {};
        }
        std::string s(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
        pos += n;
        return s;
    }
};

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string json_str(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

std::string human(std::uint64_t n) {
    std::ostringstream s;
    s.precision(3);
    if (n >= (1u << 20)) s << (static_cast<double>(n) / 1048576.0) << " MiB";
    else if (n >= 1024) s << (static_cast<double>(n) / 1024.0) << " KiB";
    else s << n << " B";
    return s.str();
}

struct Run {
    int code = -1;
    Bytes out;
};

// Runs the worker with `cmd`, feeding `input` (or, for capture, the file `stdin_file` as standard input).
Run run_worker(const std::string& worker, const std::string& cmd, const Bytes& input, const std::string& stdin_file = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        if (!stdin_file.empty()) {
            int fd = open(stdin_file.c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(worker.c_str(), worker.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    Run r;
    std::size_t sent = 0;
    int wfd = stdin_file.empty() ? in[1] : -1;
    if (wfd < 0) close(in[1]);
    if (wfd >= 0 && input.empty()) {
        close(wfd);
        wfd = -1;
    }
    if (wfd >= 0) fcntl(wfd, F_SETFL, O_NONBLOCK);
    bool open_out = true;
    std::uint8_t buf[65536];
    while (open_out || wfd >= 0) {
        pollfd p[2];
        int n = 0, oi = -1, wi = -1;
        if (open_out) { p[n] = {out[0], POLLIN, 0}; oi = n++; }
        if (wfd >= 0) { p[n] = {wfd, POLLOUT, 0}; wi = n++; }
        if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (oi >= 0 && p[oi].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.insert(r.out.end(), buf, buf + k);
            else { open_out = false; close(out[0]); }
        }
        if (wi >= 0 && p[wi].revents) {
            ssize_t k = (p[wi].revents & POLLOUT) ? write(wfd, input.data() + sent, input.size() - sent) : -1;
            if (k > 0) sent += static_cast<std::size_t>(k);
            if (k < 0 && errno == EAGAIN) continue;
            if (k <= 0 || sent == input.size()) { close(wfd); wfd = -1; }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

const char* exit_meaning(int code) {
    switch (code) {
        case 0: return "done";
        case 1: return "failed";
        case 2: return "wrong usage";
        case 3: return "password required";
        case 127: return "worker not found";
        default: return "abnormal end";
    }
}

struct Options {
    std::string worker;
    std::string password;
    std::uint64_t work_limit = 536870912;
    std::string out;
    bool json = false;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> flags;
    bool verified_zip = false;
};

std::string flag(const Options& o, const std::string& name) {
    auto it = o.flags.find(name);
    return it == o.flags.end() || it->second.empty() ? std::string() : it->second.back();
}

Bytes base_request(const Options& o, const Bytes& archive) {
    Bytes b;
    put(b, std::string("QNARIPC1"));
    put(b, o.work_limit, 8);
    put(b, o.password.size(), 2);
    put(b, archive.size(), 8);
    put(b, o.password);
    put(b, archive);
    return b;
}

void print_code(const Options& o, int code) {
    if (!o.json) std::cout << "exit code: " << code << " (" << exit_meaning(code) << ")\n";
}

int show_index(const Options& o, const Run& r) {
    ReplyCursor c{r.out};
    std::string magic = c.str(8);
    bool accepted = c.num(1) == 1;
    std::uint64_t work = c.num(8);
    std::uint64_t n = c.num(4);
    c.num(4);
    std::string digest = c.str(32);
    const char* kinds[] = {"?", "file", "folder", "link"};
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::uint64_t i = 0; i < n && c.ok; ++i) {
        auto k = c.num(1);
        std::string name = c.str(c.num(2));
        entries.emplace_back(k < 4 ? kinds[k] : "?", name);
    }
    std::string dhex = hex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
    if (o.json) {
        std::cout << "{\"exit_code\":" << r.code << ",\"accepted\":" << (accepted ? "true" : "false")
                  << ",\"decoded_work\":" << work << ",\"sha256\":\"" << dhex << "\",\"entries\":[";
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::cout << (i ? "," : "") << "{\"kind\":\"" << entries[i].first << "\",\"name\":" << json_str(entries[i].second) << "}";
        std::cout << "]}\n";
        return r.code;
    }
    print_code(o, r.code);
    if (r.out.empty()) return r.code;
    if (magic != "QNARIDX1" || !c.ok) die("malformed index reply");
    if (!accepted) {
        std::cout << "archive rejected\n";
        return r.code;
    }
    std::cout << "archive sha256: " << dhex << "\ndecoded work: " << work << " bytes\n" << n << " entries:\n";
    for (auto& [kind, name] : entries) std::cout << "  " << kind << "\t" << name << "\n";
    return r.code;
}

int show_batch(const Options& o, const Run& r) {
    ReplyCursor c{r.out};
    std::string magic = c.str(8);
    bool accepted = c.num(1) == 1;
    std::uint64_t work = c.num(8);
    std::string digest = c.str(32);
    std::uint64_t n = c.num(4);
    struct E { std::string name; std::string data; };
    std::vector<E> entries;
    for (std::uint64_t i = 0; i < n && c.ok; ++i) {
        std::string name = c.str(c.num(2));
        std::string data = c.str(c.num(8));
        entries.push_back({name, data});
    }
    std::string dhex = hex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
    std::string show = flag(o, "--show");
    if (o.json) {
        std::cout << "{\"exit_code\":" << r.code << ",\"accepted\":" << (accepted ? "true" : "false")
                  << ",\"decoded_work\":" << work << ",\"sha256\":\"" << dhex << "\",\"entries\":[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto d = aw::sha256({reinterpret_cast<const std::uint8_t*>(entries[i].data.data()), entries[i].data.size()});
            std::cout << (i ? "," : "") << "{\"name\":" << json_str(entries[i].name) << ",\"size\":" << entries[i].data.size()
                      << ",\"sha256\":\"" << hex(d.data(), d.size()) << "\"}";
        }
        std::cout << "]}\n";
        return r.code;
    }
    print_code(o, r.code);
    if (r.out.empty()) return r.code;
    if (magic != "QNARBSP1" || !c.ok) die("malformed batch reply");
    if (!accepted) {
        std::cout << "archive rejected\n";
        return r.code;
    }
    std::cout << "archive sha256: " << dhex << "\ndecoded work: " << work << " bytes\n" << n << " entries:\n";
    for (auto& e : entries) {
        std::cout << "  " << e.name << "\t" << human(e.data.size()) << "\n";
        if (e.name == show) std::cout << "----- " << e.name << " -----\n" << e.data << "\n-----\n";
    }
    if (!o.out.empty() && !show.empty()) {
        for (auto& e : entries)
            if (e.name == show) write_file(o.out, reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size());
    }
    return r.code;
}

int show_resource(const Options& o, const Run& r) {
    ReplyCursor c{r.out};
    std::string magic = c.str(8);
    bool found = c.num(1) == 1;
    std::uint64_t work = c.num(8);
    std::uint64_t len = c.num(8);
    std::size_t data_at = c.pos;
    c.str(len);
    if (o.json) {
        std::cout << "{\"exit_code\":" << r.code << ",\"found\":" << (found ? "true" : "false") << ",\"decoded_work\":" << work
                  << ",\"size\":" << len << "}\n";
    } else {
        print_code(o, r.code);
        if (r.out.empty()) return r.code;
        if (magic != "QNARRSP1" || !c.ok) die("malformed resource reply");
        if (!found) std::cout << "resource not found (or the archive was rejected)\n";
        else std::cout << "resource: " << human(len) << ", decoded work: " << work << " bytes\n";
    }
    if (found && c.ok && !o.out.empty()) write_file(o.out, r.out.data() + data_at, len);
    return r.code;
}

int show_saved(const Options& o, const Run& r) {
    ReplyCursor c{r.out};
    std::string magic = c.str(8);
    std::uint64_t work = c.num(8);
    std::uint64_t len = c.num(8);
    std::string digest = c.str(32);
    std::size_t at = c.pos;
    c.str(len);
    std::string dhex = hex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
    if (o.json) {
        std::cout << "{\"exit_code\":" << r.code << ",\"decoded_work\":" << work << ",\"size\":" << len << ",\"sha256\":\"" << dhex << "\"}\n";
    } else {
        print_code(o, r.code);
        if (r.code != 0) return r.code;
        if (magic != "QNSAVED1" || !c.ok) die("malformed reply");
        std::cout << "produced archive: " << human(len) << ", sha256 " << dhex << ", decoded work: " << work << " bytes\n";
    }
    if (r.code == 0 && c.ok && !o.out.empty()) {
        write_file(o.out, r.out.data() + at, len);
        if (!o.json) std::cout << "written to " << o.out << "\n";
    }
    return r.code;
}

int show_capture(const Options& o, const Run& r) {
    ReplyCursor c{r.out};
    std::string magic = c.str(8);
    std::int64_t dev = static_cast<std::int64_t>(c.num(8));
    std::uint64_t ino = c.num(8), size = c.num(8);
    std::int64_t ms = static_cast<std::int64_t>(c.num(8)), mns = static_cast<std::int64_t>(c.num(8));
    c.num(8);
    c.num(8);
    std::string digest = c.str(32);
    std::string dhex = hex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
    if (o.json) {
        std::cout << "{\"exit_code\":" << r.code << ",\"device\":" << dev << ",\"inode\":" << ino << ",\"size\":" << size
                  << ",\"sha256\":\"" << dhex << "\"}\n";
        return r.code;
    }
    print_code(o, r.code);
    if (r.code != 0) return r.code;
    if (magic != "QNSNAP01" || !c.ok) die("malformed capture reply");
    std::cout << "snapshot: device " << dev << ", inode " << ino << ", " << size << " bytes, modified " << ms << "." << mns
              << "\nsha256: " << dhex << "\n";
    return r.code;
}

void usage() {
    std::cerr << "usage: aw_client [--worker PATH] [--password-env VAR] [--work-limit BYTES] [--out FILE] [--json]\n"
                 "                 index ARCHIVE | batch ARCHIVE [--show NAME] | resource ARCHIVE NAME [--verified-zip]\n"
                 "                 | rewrite ARCHIVE --primary NAME --text FILE [--rename FROM=TO]... [--resource NAME=FILE]...\n"
                 "                 | export ARCHIVE [--ame DOCUMENT-NAME] | capture FILE\n";
    std::exit(64);
}

std::pair<std::string, std::string> split_eq(const std::string& s) {
    auto p = s.find('=');
    if (p == std::string::npos) die("expected NAME=VALUE, got " + s);
    return {s.substr(0, p), s.substr(p + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string self = argv[0];
    auto slash = self.rfind('/');
    o.worker = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/archive_worker";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--worker") o.worker = value();
        else if (a == "--password-env") {
            const char* v = std::getenv(value().c_str());
            o.password = v ? v : "";
        } else if (a == "--work-limit") o.work_limit = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--out") o.out = value();
        else if (a == "--json") o.json = true;
        else if (a == "--verified-zip") o.verified_zip = true;
        else if (a == "--show" || a == "--primary" || a == "--text" || a == "--rename" || a == "--resource" || a == "--ame")
            o.flags[a].push_back(value());
        else if (!a.empty() && a[0] == '-') usage();
        else if (o.command.empty()) o.command = a;
        else o.args.push_back(a);
    }
    if (o.command.empty() || o.args.empty()) usage();
    const std::string& target = o.args[0];

    if (o.command == "capture") return show_capture(o, run_worker(o.worker, "capture", {}, target));

    Bytes archive = read_file(target);
    Bytes req;
    if (o.command == "index" || o.command == "batch") {
        req = base_request(o, archive);
        Run r = run_worker(o.worker, o.command, req);
        return o.command == "index" ? show_index(o, r) : show_batch(o, r);
    }
    if (o.command == "resource") {
        if (o.args.size() < 2) usage();
        put(req, std::string(o.verified_zip ? "QNARRSC2" : "QNARRSC1"));
        put(req, o.args[1].size(), 2);
        put(req, o.args[1]);
        put(req, base_request(o, archive));
        return show_resource(o, run_worker(o.worker, "resource", req));
    }
    if (o.command == "rewrite") {
        std::string primary = flag(o, "--primary"), text_file = flag(o, "--text");
        if (primary.empty() || text_file.empty()) usage();
        Bytes text = read_file(text_file);
        Bytes table;
        auto renames = o.flags["--rename"];
        put(table, renames.size(), 2);
        for (auto& r : renames) {
            auto [from, to] = split_eq(r);
            put(table, from.size(), 2);
            put(table, to.size(), 2);
            put(table, from);
            put(table, to);
        }
        auto resources = o.flags["--resource"];
        put(req, std::string("QNREWR03"));
        put(req, primary.size(), 2);
        put(req, text.size(), 8);
        put(req, table.size(), 4);
        put(req, resources.size(), 4);
        put(req, primary);
        put(req, text);
        put(req, table);
        for (auto& r : resources) {
            auto [name, file] = split_eq(r);
            Bytes data = read_file(file);
            put(req, name.size(), 2);
            put(req, data.size(), 8);
            put(req, name);
            put(req, data);
        }
        put(req, base_request(o, archive));
        return show_saved(o, run_worker(o.worker, "rewrite", req));
    }
    if (o.command == "export") {
        std::string doc = flag(o, "--ame");
        put(req, std::string("QNPACK01"));
        put(req, doc.empty() ? 0 : 1, 1);
        std::string name = doc.empty() ? std::string("document") : doc;
        put(req, name.size(), 2);
        put(req, name);
        put(req, base_request(o, archive));
        return show_saved(o, run_worker(o.worker, "export", req));
    }
    usage();
}
