// aw_client: a host-side client for archive_worker, built on the host library (host/aw_host.h).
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
// password from that environment variable), --work-limit BYTES (default 536870912), --timeout SECONDS
// (kill the worker after that long; default none), --out FILE, --json.
//
// Exit status: the worker's exit code (0 done or rejected, 1 failed, 3 password required); 128 + N for
// a worker ended by signal N, and for a run cancelled because the client got SIGINT (Ctrl-C), SIGTERM
// or SIGHUP N (the worker and whatever it started are killed first); 124 when the time-out killed it;
// 127 when it could not be started; 64 for wrong usage of the client, a request the protocol refuses, or
// a malformed reply. On Windows a worker that ended with an exception gives that exception's code, and
// Ctrl-C or Ctrl-Break 130, the console closing 129 (tools/client_system.hpp).
//
// The archive is handed to the library as a descriptor when it is a regular file (it is then read as it
// is sent, never held whole), and a batch reply is taken entry by entry: the client keeps the names and
// sizes, and the bytes only of the entry it shows.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/aw_host.h"
#include "tools/client_system.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exit statuses of the client beyond the worker's own codes.
constexpr int kExitClientUsage = 64;   // wrong usage, refused request, malformed reply (sysexits' EX_USAGE)
constexpr int kExitTimedOut = 124;     // as timeout(1) reports a command it stopped
constexpr int kExitNotStarted = 127;   // as a shell reports a command it could not run
// The longest time-out aw_run takes, in seconds (its milliseconds fit in 32 bits).
constexpr double kMaxTimeoutSeconds = 4294967.295;
constexpr double kMillisecondsPerSecond = 1000.0;

[[noreturn]] void die(const std::string& msg) {
    std::cerr << "aw_client: " << msg << "\n";
    std::exit(kExitClientUsage);
}

// A command-line path (UTF-8) as the file streams take it on every system.
std::filesystem::path file_path(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

Bytes read_file(const std::string& path) {
    std::ifstream f(file_path(path), std::ios::binary);
    if (!f) die("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t n) {
    std::ofstream f(file_path(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!f) die("cannot write " + path);
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; p && i < n; ++i) {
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

struct RequestDeleter {
    void operator()(aw_request* r) const { aw_request_free(r); }
};
struct ResultDeleter {
    void operator()(aw_result* r) const { aw_result_free(r); }
};
using RequestPtr = std::unique_ptr<aw_request, RequestDeleter>;
using ResultPtr = std::unique_ptr<aw_result, ResultDeleter>;

struct Options {
    std::string worker;
    std::string password;
    std::uint64_t work_limit = AW_MAX_WORK_LIMIT;
    std::uint32_t timeout_ms = 0;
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

// A setter's refusal ends the client with the field it was about, and the rule it broke.
void check(aw_status st, const std::string& what) {
    if (st != AW_OK) die(what + ": " + aw_status_text(st) + " (" + aw_error_detail() + ")");
}

// The batch entries as the callback hands them over: names, sizes, digests, and the bytes of the entry
// to show.
struct BatchEntry {
    std::string name;
    std::size_t size = 0;
    std::string sha256;
};
struct BatchSink {
    std::string show;
    std::vector<BatchEntry> entries;
    Bytes shown;
};

// The exit status a cancel from the terminal ends the client with (0: none came), and the run it cancels.
std::atomic<int> g_interrupted{0};
std::atomic<aw_job*> g_job{nullptr};

// The worker's exit status as this client reports it (see the header comment).
int status_of(const aw_result* r) {
    switch (aw_result_outcome(r)) {
        case AW_SIGNALED: return client::signaled_status(r);
        case AW_TIMED_OUT: return kExitTimedOut;
        case AW_CANCELLED: return g_interrupted.load();
        default: return aw_result_exit_code(r);
    }
}

// A reply that broke the protocol is reported like the old hand-written reader did: on standard error,
// with the client's own exit status.
bool malformed(const aw_result* r) {
    return aw_result_outcome(r) == AW_FAILED && aw_result_exit_code(r) >= 0 &&
           std::strncmp(aw_result_message(r), "malformed reply", 15) == 0;
}

void print_status(const Options& o, const aw_result* r) {
    if (o.json) return;
    const aw_outcome outcome = aw_result_outcome(r);
    if (outcome == AW_SIGNALED || outcome == AW_TIMED_OUT || outcome == AW_CANCELLED) {
        std::cout << "exit code: " << status_of(r) << " (" << aw_result_message(r) << ")\n";
        return;
    }
    const int code = aw_result_exit_code(r);
    const char* meaning = code == 0 ? "done" : code == 1 ? "failed" : code == 2 ? "wrong usage" : code == 3 ? "password required" : "abnormal end";
    std::cout << "exit code: " << code << " (" << meaning << ")\n";
}

// The text form's first lines: the exit status; a reply that broke the protocol ends the client (on
// standard error, with its own exit status); the rejected form, when `rejected` says what it means.
void print_head(const Options& o, const aw_result* r, const char* rejected = nullptr) {
    print_status(o, r);
    if (malformed(r)) die(aw_result_message(r));
    if (rejected && aw_result_outcome(r) == AW_REJECTED) std::cout << rejected << "\n";
}

std::string json_head(const aw_result* r) {
    return "{\"exit_code\":" + std::to_string(status_of(r)) + ",\"outcome\":" + json_str(aw_outcome_name(aw_result_outcome(r)));
}

std::string name_of(const aw_entry& e) { return std::string(e.name, e.name_length); }

int show_index(const Options& o, const aw_result* r) {
    const bool done = aw_result_outcome(r) == AW_DONE;
    const std::string dhex = hex(aw_result_sha256(r), 32);
    const char* kinds[] = {"?", "file", "folder", "link"};
    const std::size_t n = aw_result_entry_count(r);
    if (o.json) {
        std::cout << json_head(r) << ",\"accepted\":" << (done ? "true" : "false") << ",\"decoded_work\":" << aw_result_decoded_work(r)
                  << ",\"sha256\":\"" << dhex << "\",\"entries\":[";
        for (std::size_t i = 0; i < n; ++i) {
            aw_entry e;
            aw_result_entry(r, i, &e);
            std::cout << (i ? "," : "") << "{\"kind\":\"" << kinds[e.kind] << "\",\"name\":" << json_str(name_of(e)) << "}";
        }
        std::cout << "]}\n";
        return status_of(r);
    }
    print_head(o, r, "archive rejected");
    if (!done) return status_of(r);
    std::cout << "archive sha256: " << dhex << "\ndecoded work: " << aw_result_decoded_work(r) << " bytes\n" << n << " entries:\n";
    for (std::size_t i = 0; i < n; ++i) {
        aw_entry e;
        aw_result_entry(r, i, &e);
        std::cout << "  " << kinds[e.kind] << "\t" << name_of(e) << "\n";
    }
    return status_of(r);
}

int show_batch(const Options& o, const aw_result* r, const BatchSink& sink) {
    const bool done = aw_result_outcome(r) == AW_DONE;
    const std::string dhex = hex(aw_result_sha256(r), 32);
    if (o.json) {
        std::cout << json_head(r) << ",\"accepted\":" << (done ? "true" : "false") << ",\"decoded_work\":" << aw_result_decoded_work(r)
                  << ",\"sha256\":\"" << dhex << "\",\"entries\":[";
        for (std::size_t i = 0; done && i < sink.entries.size(); ++i) {
            const BatchEntry& e = sink.entries[i];
            std::cout << (i ? "," : "") << "{\"name\":" << json_str(e.name) << ",\"size\":" << e.size << ",\"sha256\":\"" << e.sha256 << "\"}";
        }
        std::cout << "]}\n";
        return status_of(r);
    }
    print_head(o, r, "archive rejected");
    if (!done) return status_of(r);
    std::cout << "archive sha256: " << dhex << "\ndecoded work: " << aw_result_decoded_work(r) << " bytes\n" << sink.entries.size()
              << " entries:\n";
    for (const BatchEntry& e : sink.entries) {
        std::cout << "  " << e.name << "\t" << human(e.size) << "\n";
        if (e.name == sink.show) {
            std::cout << "----- " << e.name << " -----\n";
            std::cout.write(reinterpret_cast<const char*>(sink.shown.data()), static_cast<std::streamsize>(sink.shown.size()));
            std::cout << "\n-----\n";
            if (!o.out.empty()) write_file(o.out, sink.shown.data(), sink.shown.size());
        }
    }
    return status_of(r);
}

int show_resource(const Options& o, const aw_result* r) {
    const bool found = aw_result_outcome(r) == AW_DONE;
    std::size_t len = 0;
    const std::uint8_t* data = aw_result_data(r, &len);
    if (o.json) {
        std::cout << json_head(r) << ",\"found\":" << (found ? "true" : "false") << ",\"decoded_work\":" << aw_result_decoded_work(r)
                  << ",\"size\":" << len << "}\n";
    } else {
        print_head(o, r, "resource not found (or the archive was rejected)");
        if (found) std::cout << "resource: " << human(len) << ", decoded work: " << aw_result_decoded_work(r) << " bytes\n";
    }
    if (found && !o.out.empty()) write_file(o.out, data, len);
    return status_of(r);
}

int show_saved(const Options& o, const aw_result* r) {
    const bool done = aw_result_outcome(r) == AW_DONE;
    std::size_t len = 0;
    const std::uint8_t* data = aw_result_data(r, &len);
    const std::string dhex = hex(aw_result_sha256(r), 32);
    if (o.json) {
        std::cout << json_head(r) << ",\"decoded_work\":" << aw_result_decoded_work(r) << ",\"size\":" << len << ",\"sha256\":\"" << dhex
                  << "\"}\n";
    } else {
        print_head(o, r);
        if (!done) return status_of(r);
        std::cout << "produced archive: " << human(len) << ", sha256 " << dhex << ", decoded work: " << aw_result_decoded_work(r)
                  << " bytes\n";
    }
    if (done && !o.out.empty()) {
        write_file(o.out, data, len);
        if (!o.json) std::cout << "written to " << o.out << "\n";
    }
    return status_of(r);
}

int show_capture(const Options& o, const aw_result* r) {
    aw_stamp s{};
    const bool done = aw_result_stamp(r, &s) == 1;
    const std::string dhex = hex(aw_result_sha256(r), 32);
    if (o.json) {
        std::cout << json_head(r) << ",\"device\":" << s.device << ",\"inode\":" << s.inode << ",\"size\":" << s.size << ",\"sha256\":\""
                  << dhex << "\"}\n";
        return status_of(r);
    }
    print_head(o, r);
    if (!done) return status_of(r);
    std::cout << "snapshot: device " << s.device << ", inode " << s.inode << ", " << s.size << " bytes, modified " << s.mtime_sec << "."
              << s.mtime_nsec << "\nsha256: " << dhex << "\n";
    return status_of(r);
}

[[noreturn]] void usage() {
    std::cerr << "usage: aw_client [--worker PATH] [--password-env VAR] [--work-limit BYTES] [--timeout SECONDS] [--out FILE] [--json]\n"
                 "                 index ARCHIVE | batch ARCHIVE [--show NAME] | resource ARCHIVE NAME [--verified-zip]\n"
                 "                 | rewrite ARCHIVE --primary NAME --text FILE [--rename FROM=TO]... [--resource NAME=FILE]...\n"
                 "                 | export ARCHIVE [--ame DOCUMENT-NAME] | capture FILE\n";
    std::exit(kExitClientUsage);
}

std::pair<std::string, std::string> split_eq(const std::string& s) {
    auto p = s.find('=');
    if (p == std::string::npos) die("expected NAME=VALUE, got " + s);
    return {s.substr(0, p), s.substr(p + 1)};
}

std::uint64_t parse_count(const std::string& s, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || s[0] == '-' || *end != '\0' || errno != 0) die(what + " must be a whole number, got " + s);
    return v;
}

std::uint32_t parse_timeout(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > kMaxTimeoutSeconds)
        die("--timeout takes a positive number of seconds (at most 4294967), got " + s);
    return static_cast<std::uint32_t>(std::max(1.0, std::ceil(seconds * kMillisecondsPerSecond)));
}

aw_command command_of(const std::string& c) {
    if (c == "index") return AW_CMD_INDEX;
    if (c == "batch") return AW_CMD_BATCH;
    if (c == "resource") return AW_CMD_RESOURCE;
    if (c == "rewrite") return AW_CMD_REWRITE;
    if (c == "export") return AW_CMD_EXPORT;
    if (c == "capture") return AW_CMD_CAPTURE;
    usage();
}

// The request of the command from the files named on the command line. For capture, `capture_file`
// receives the open file (closed by the caller after the run).
RequestPtr build_request(Options& o, aw_command command, aw_native_handle& capture_file, BatchSink& sink) {
    aw_request* raw = nullptr;
    check(aw_request_new(command, &raw), "request");
    RequestPtr req(raw);
    const std::string& target = o.args[0];
    if (command == AW_CMD_CAPTURE) {
        capture_file = client::open_for_reading(target);
        if (capture_file == AW_NO_NATIVE_HANDLE) die("cannot open " + target);
        check(aw_request_set_capture_handle(req.get(), capture_file), "capture");
        return req;
    }
    // A regular file goes as a handle (read while it is sent); anything else is read here first.
    const aw_native_handle archive_file = client::open_for_reading(target);
    if (archive_file == AW_NO_NATIVE_HANDLE) die("cannot read " + target);
    const aw_status by_handle = aw_request_set_archive_handle(req.get(), archive_file);
    client::close_file(archive_file);
    if (by_handle != AW_OK) {
        Bytes archive = read_file(target);
        check(aw_request_set_archive(req.get(), archive.data(), archive.size()), "archive " + target);
    }
    check(aw_request_set_password(req.get(), o.password.data(), o.password.size()), "password");
    check(aw_request_set_work_limit(req.get(), o.work_limit), "--work-limit");
    switch (command) {
        case AW_CMD_RESOURCE:
            if (o.args.size() < 2) usage();
            check(aw_request_set_resource(req.get(), o.args[1].data(), o.args[1].size(), o.verified_zip ? 1 : 0), "resource name");
            break;
        case AW_CMD_REWRITE: {
            const std::string primary = flag(o, "--primary"), text_file = flag(o, "--text");
            if (primary.empty() || text_file.empty()) usage();
            Bytes text = read_file(text_file);
            check(aw_request_set_primary(req.get(), primary.data(), primary.size(), reinterpret_cast<const char*>(text.data()), text.size()),
                  "--primary/--text");
            for (auto& pair : o.flags["--rename"]) {
                auto [from, to] = split_eq(pair);
                check(aw_request_add_rename(req.get(), from.data(), from.size(), to.data(), to.size()), "--rename " + pair);
            }
            for (auto& pair : o.flags["--resource"]) {
                auto [name, file] = split_eq(pair);
                Bytes data = read_file(file);
                check(aw_request_add_resource(req.get(), name.data(), name.size(), data.data(), data.size()), "--resource " + pair);
            }
            break;
        }
        case AW_CMD_BATCH: {
            sink.show = flag(o, "--show");
            const aw_entry_callback keep = [](void* context, const aw_entry* e) {
                auto* s = static_cast<BatchSink*>(context);
                std::uint8_t digest[32];
                aw_sha256(e->data, e->size, digest);
                s->entries.push_back(BatchEntry{std::string(e->name, e->name_length), e->size, hex(digest, sizeof digest)});
                if (s->entries.back().name == s->show) s->shown.assign(e->data, e->data + e->size);
                return 0;
            };
            check(aw_request_set_entry_callback(req.get(), keep, &sink), "batch");
            break;
        }
        case AW_CMD_EXPORT: {
            const std::string doc = flag(o, "--ame");
            const std::string name = doc.empty() ? std::string("document") : doc;
            check(aw_request_set_export(req.get(), doc.empty() ? 0 : 1, name.data(), name.size()), "--ame");
            break;
        }
        default:
            break;
    }
    return req;
}

}  // namespace

int client_main(int argc, char** argv) {
    client::binary_output();
    Options o;
    o.worker = client::own_folder(argv[0]) + "/" + client::kWorkerName;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--worker") o.worker = value();
        else if (a == "--password-env") {
            o.password = client::environment(value());
        } else if (a == "--work-limit") o.work_limit = parse_count(value(), "--work-limit");
        else if (a == "--timeout") o.timeout_ms = parse_timeout(value());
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
    const aw_command command = command_of(o.command);

    aw_native_handle capture_file = AW_NO_NATIVE_HANDLE;
    BatchSink sink;
    RequestPtr req = build_request(o, command, capture_file, sink);
    client::wipe(o.password.data(), o.password.size());  // the request holds its own copy
    // Ctrl-C (and on Linux SIGTERM and SIGHUP) cancel the run (the worker and what it started are
    // killed), and the client reports it like a command ended by that signal. The handlers are in place
    // before the run starts, so that a cancel that comes while it starts takes effect as soon as it runs.
    client::install_cancel([](int status) {
        g_interrupted.store(status);
        aw_job_cancel(g_job.load());  // NULL (not started yet) is ignored
    });
    aw_job* job = nullptr;
    const aw_status st = aw_job_start(req.get(), o.worker.c_str(), o.timeout_ms, 0, &job);
    if (capture_file != AW_NO_NATIVE_HANDLE) client::close_file(capture_file);  // the worker has its own opening
    if (st == AW_ERR_SPAWN) {
        std::cerr << "aw_client: " << aw_error_detail() << "\n";
        return kExitNotStarted;
    }
    check(st, "run");
    g_job.store(job);
    if (g_interrupted.load() != 0) aw_job_cancel(job);
    aw_job_wait(job);
    client::restore_cancel();
    g_job.store(nullptr);
    aw_result* raw = nullptr;
    const aw_status ended = aw_job_result(job, &raw);
    aw_job_free(job);
    check(ended, "run");
    ResultPtr result(raw);
    req.reset();  // wipes the password and the archive before the reply is shown
    switch (command) {
        case AW_CMD_INDEX: return show_index(o, result.get());
        case AW_CMD_BATCH: return show_batch(o, result.get(), sink);
        case AW_CMD_RESOURCE: return show_resource(o, result.get());
        case AW_CMD_REWRITE:
        case AW_CMD_EXPORT: return show_saved(o, result.get());
        case AW_CMD_CAPTURE: return show_capture(o, result.get());
    }
    return kExitClientUsage;
}
