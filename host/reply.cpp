#include "host/reply.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>

namespace aw::host {

namespace {

constexpr std::size_t kMagicBytes = 8;

// Fixed parts of the replies (magic included); the rejected forms are exactly these, zero after the magic.
constexpr std::size_t kIndexHeadBytes = 57;
constexpr std::size_t kBatchHeadBytes = 53;
constexpr std::size_t kResourceHeadBytes = 25;
constexpr std::size_t kSavedHeadBytes = 56;
constexpr std::size_t kSnapshotHeadBytes = 96;
// Per entry record: index kind u8 + name length u16; batch name length u16 + data length u64.
constexpr std::size_t kIndexRecordHeadBytes = 3;
constexpr std::size_t kBatchRecordHeadBytes = 10;

// Names of all entries together, at most.
constexpr std::uint64_t kMaxTotalNameBytes = 1048576;
// The largest entry a resource reply carries (the cap of the largest entry class).
constexpr std::uint64_t kMaxResourceBytes = 67108864;
// Nanoseconds of a timestamp stay below one second.
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

// Exit codes of the worker.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPasswordRequired = 3;

// The reply kinds: magic and fixed head.
struct Kind {
    const char* magic;
    std::size_t head;
};
constexpr Kind kIndex{"QNARIDX1", kIndexHeadBytes};
constexpr Kind kBatch{"QNARBSP1", kBatchHeadBytes};
constexpr Kind kResource{"QNARRSP1", kResourceHeadBytes};
constexpr Kind kSaved{"QNSAVED1", kSavedHeadBytes};
constexpr Kind kSnapshot{"QNSNAP01", kSnapshotHeadBytes};

// A reader over the reply that refuses to go past its end.
class Cursor {
public:
    explicit Cursor(const Bytes& b) : b_(b) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return b_.size() - pos_; }
    bool num(int width, std::uint64_t& v) {
        if (left() < static_cast<std::size_t>(width)) return false;
        v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | b_[pos_ + static_cast<std::size_t>(i)];
        pos_ += static_cast<std::size_t>(width);
        return true;
    }
    bool skip(std::uint64_t n) {
        if (left() < n) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    bool digest(Digest& d) {
        if (left() < d.size()) return false;
        std::memcpy(d.data(), b_.data() + pos_, d.size());
        pos_ += d.size();
        return true;
    }

private:
    const Bytes& b_;
    std::size_t pos_ = 0;
};

Parsed failed(std::string message) {
    Parsed p;
    p.outcome = AW_FAILED;
    p.message = std::move(message);
    return p;
}

Parsed malformed(const char* why) { return failed(std::string("malformed reply: ") + why); }

bool has_magic(const Bytes& reply, const Kind& kind) {
    return reply.size() >= kMagicBytes && std::memcmp(reply.data(), kind.magic, kMagicBytes) == 0;
}

// The rejected form: exactly the head, zeros after the magic.
bool is_rejected_form(const Bytes& reply, const Kind& kind) {
    if (reply.size() != kind.head || !has_magic(reply, kind)) return false;
    for (std::size_t i = kMagicBytes; i < reply.size(); ++i)
        if (reply[i] != 0) return false;
    return true;
}

// Checks shared by every reply before its fields are read.
const char* check_head(const Bytes& reply, const Kind& kind) {
    if (reply.empty()) return "no reply";
    if (std::memcmp(reply.data(), kind.magic, std::min(reply.size(), kMagicBytes)) != 0) return "wrong magic";
    if (reply.size() < kind.head) return "truncated";
    return nullptr;
}

void add_name(Parsed& p, EntryRef& e, const std::uint8_t* name, std::size_t size) {
    e.name_at = p.names.size();
    e.name_size = size;
    p.names.insert(p.names.end(), name, name + size);
    p.names.push_back(0);
}

bool name_has_zero(const std::uint8_t* name, std::size_t size) { return std::memchr(name, 0, size) != nullptr; }

// An index or batch reply whose status byte is 0: the rejected form, or a malformed reply.
Parsed rejected(const Bytes& reply, const Kind& kind) {
    if (!is_rejected_form(reply, kind)) return malformed("rejected form with data");
    Parsed p;
    p.outcome = AW_REJECTED;
    p.message = "the archive or the request was rejected";
    return p;
}

Parsed parse_index(const Bytes& reply, const std::optional<Digest>& sent) {
    if (const char* why = check_head(reply, kIndex)) return malformed(why);
    if (reply[kMagicBytes] == 0) return rejected(reply, kIndex);
    if (reply[kMagicBytes] != 1) return malformed("accepted flag neither 0 nor 1");
    Cursor c(reply);
    std::uint64_t work = 0, count = 0, name_total = 0;
    Digest digest{};
    c.skip(kMagicBytes + 1);
    c.num(8, work);
    c.num(4, count);
    c.num(4, name_total);
    c.digest(digest);
    if (work > AW_MAX_WORK_LIMIT) return malformed("decoded work above the limit");
    if (count > AW_MAX_ENTRIES) return malformed("more entries than allowed");
    if (name_total > kMaxTotalNameBytes) return malformed("names above the limit");
    Parsed p;
    p.names.reserve(static_cast<std::size_t>(name_total + count));
    p.entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t names_seen = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t kind = 0, size = 0;
        if (!c.num(1, kind) || !c.num(2, size)) return malformed("truncated");
        if (kind < AW_ENTRY_FILE || kind > AW_ENTRY_LINK) return malformed("unknown entry kind");
        if (size == 0 || size > AW_MAX_NAME_BYTES) return malformed("entry name length out of range");
        const std::size_t at = c.pos();
        if (!c.skip(size)) return malformed("truncated");
        if (name_has_zero(reply.data() + at, static_cast<std::size_t>(size))) return malformed("zero byte in an entry name");
        names_seen += size;
        if (names_seen > name_total) return malformed("names longer than their stated total");
        EntryRef e;
        e.kind = static_cast<aw_entry_kind>(kind);
        add_name(p, e, reply.data() + at, static_cast<std::size_t>(size));
        p.entries.push_back(e);
    }
    if (names_seen != name_total) return malformed("names shorter than their stated total");
    if (c.left() != 0) return malformed("trailing bytes");
    if (!sent || *sent != digest) return malformed("digest does not match the archive sent");
    p.outcome = AW_DONE;
    p.message = "done";
    p.decoded_work = work;
    p.digest = digest;
    return p;
}

// Unsigned byte-wise order of the names, the order the worker writes them in.
bool name_before(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    const int c = std::memcmp(a, b, std::min(an, bn));
    return c < 0 || (c == 0 && an < bn);
}

Parsed parse_batch(const Bytes& reply, const std::optional<Digest>& sent) {
    if (const char* why = check_head(reply, kBatch)) return malformed(why);
    if (reply[kMagicBytes] == 0) return rejected(reply, kBatch);
    if (reply[kMagicBytes] != 1) return malformed("status neither 0 nor 1");
    Cursor c(reply);
    std::uint64_t work = 0, count = 0;
    Digest digest{};
    c.skip(kMagicBytes + 1);
    c.num(8, work);
    c.digest(digest);
    c.num(4, count);
    if (work > AW_MAX_WORK_LIMIT) return malformed("decoded work above the limit");
    if (count > AW_MAX_ENTRIES) return malformed("more entries than allowed");
    Parsed p;
    p.entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t names_seen = 0, data_seen = 0;
    const std::uint8_t* previous = nullptr;
    std::size_t previous_size = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t size = 0, data_size = 0;
        if (!c.num(2, size)) return malformed("truncated");
        if (size == 0 || size > AW_MAX_NAME_BYTES) return malformed("entry name length out of range");
        const std::size_t at = c.pos();
        if (!c.skip(size) || !c.num(8, data_size)) return malformed("truncated");
        const std::uint8_t* name = reply.data() + at;
        if (name_has_zero(name, static_cast<std::size_t>(size))) return malformed("zero byte in an entry name");
        names_seen += size;
        if (names_seen > kMaxTotalNameBytes) return malformed("names above the limit");
        if (previous && !name_before(previous, previous_size, name, static_cast<std::size_t>(size)))
            return malformed("entries out of order or repeated");
        previous = name;
        previous_size = static_cast<std::size_t>(size);
        if (data_size > work - data_seen) return malformed("entry data above the decoded work");
        data_seen += data_size;
        const std::size_t data_at = c.pos();
        if (!c.skip(data_size)) return malformed("truncated");
        EntryRef e;
        e.kind = AW_ENTRY_FILE;
        e.data_at = data_at;
        e.data_size = static_cast<std::size_t>(data_size);
        add_name(p, e, name, static_cast<std::size_t>(size));
        p.entries.push_back(e);
    }
    if (c.left() != 0) return malformed("trailing bytes");
    if (!sent || *sent != digest) return malformed("digest does not match the archive sent");
    p.outcome = AW_DONE;
    p.message = "done";
    p.decoded_work = work;
    p.digest = digest;
    return p;
}

Parsed parse_resource(const Bytes& reply) {
    if (const char* why = check_head(reply, kResource)) return malformed(why);
    if (reply[kMagicBytes] == 0) {
        if (!is_rejected_form(reply, kResource)) return malformed("not-found form with data");
        Parsed p;
        p.outcome = AW_REJECTED;
        p.message = "not found (a missing entry, a rejected request or archive, a missing password or a failure)";
        return p;
    }
    if (reply[kMagicBytes] != 1) return malformed("found flag neither 0 nor 1");
    Cursor c(reply);
    std::uint64_t work = 0, size = 0;
    c.skip(kMagicBytes + 1);
    c.num(8, work);
    c.num(8, size);
    if (work > AW_MAX_WORK_LIMIT) return malformed("decoded work above the limit");
    if (size > kMaxResourceBytes) return malformed("data above the limit");
    if (size > work) return malformed("data above the decoded work");
    if (c.left() < size) return malformed("truncated");
    if (c.left() > size) return malformed("trailing bytes");
    Parsed p;
    p.outcome = AW_DONE;
    p.message = "done";
    p.decoded_work = work;
    p.has_data = true;
    p.data_at = c.pos();
    p.data_size = static_cast<std::size_t>(size);
    return p;
}

// The archive or the captured bytes that end a reply, checked against the digest before them.
const char* check_payload(const Bytes& reply, std::size_t at, std::uint64_t size, const Digest& digest) {
    const std::size_t left = reply.size() - at;
    if (left < size) return "truncated";
    if (left > size) return "trailing bytes";
    if (sha256(reply.data() + at, static_cast<std::size_t>(size)) != digest) return "digest does not match the bytes";
    return nullptr;
}

Parsed parse_saved(const Bytes& reply) {
    if (const char* why = check_head(reply, kSaved)) return malformed(why);
    Cursor c(reply);
    std::uint64_t work = 0, size = 0;
    Digest digest{};
    c.skip(kMagicBytes);
    c.num(8, work);
    c.num(8, size);
    c.digest(digest);
    if (work > AW_MAX_WORK_LIMIT) return malformed("decoded work above the limit");
    if (size > AW_MAX_ARCHIVE_BYTES) return malformed("archive above the limit");
    if (const char* why = check_payload(reply, c.pos(), size, digest)) return malformed(why);
    Parsed p;
    p.outcome = AW_DONE;
    p.message = "done";
    p.decoded_work = work;
    p.digest = digest;
    p.has_data = true;
    p.data_at = c.pos();
    p.data_size = static_cast<std::size_t>(size);
    return p;
}

Parsed parse_snapshot(const Bytes& reply) {
    if (const char* why = check_head(reply, kSnapshot)) return malformed(why);
    Cursor c(reply);
    std::uint64_t v[7] = {};
    Digest digest{};
    c.skip(kMagicBytes);
    for (auto& x : v) c.num(8, x);
    c.digest(digest);
    aw_stamp s;
    s.device = static_cast<std::int64_t>(v[0]);
    s.inode = v[1];
    s.size = v[2];
    s.mtime_sec = static_cast<std::int64_t>(v[3]);
    s.mtime_nsec = static_cast<std::int64_t>(v[4]);
    s.ctime_sec = static_cast<std::int64_t>(v[5]);
    s.ctime_nsec = static_cast<std::int64_t>(v[6]);
    if (s.mtime_nsec < 0 || s.mtime_nsec >= kNanosecondsPerSecond || s.ctime_nsec < 0 || s.ctime_nsec >= kNanosecondsPerSecond)
        return malformed("timestamp nanoseconds out of range");
    if (s.size > AW_MAX_ARCHIVE_BYTES) return malformed("file above the limit");
    if (const char* why = check_payload(reply, c.pos(), s.size, digest)) return malformed(why);
    Parsed p;
    p.outcome = AW_DONE;
    p.message = "done";
    p.digest = digest;
    p.has_data = true;
    p.data_at = c.pos();
    p.data_size = static_cast<std::size_t>(s.size);
    p.stamp = s;
    return p;
}

Parsed parse(aw_command command, const Bytes& reply, const std::optional<Digest>& sent) {
    switch (command) {
        case AW_CMD_INDEX: return parse_index(reply, sent);
        case AW_CMD_BATCH: return parse_batch(reply, sent);
        case AW_CMD_RESOURCE: return parse_resource(reply);
        case AW_CMD_REWRITE:
        case AW_CMD_EXPORT: return parse_saved(reply);
        case AW_CMD_CAPTURE: return parse_snapshot(reply);
    }
    return malformed("unknown command");
}

Parsed password_required(aw_command command, const Bytes& reply) {
    // index writes nothing; batch writes its rejected form; the other commands never end with 3.
    const bool expected = (command == AW_CMD_INDEX && reply.empty()) || (command == AW_CMD_BATCH && is_rejected_form(reply, kBatch));
    if (!expected) {
        if (command != AW_CMD_INDEX && command != AW_CMD_BATCH) return failed("unexpected exit code 3");
        return malformed("unexpected reply with exit code 3");
    }
    Parsed p;
    p.outcome = AW_PASSWORD_REQUIRED;
    p.message = "the archive needs a password";
    return p;
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSYS: return "SIGSYS";
        case SIGABRT: return "SIGABRT";
        case SIGXCPU: return "SIGXCPU";
        case SIGKILL: return "SIGKILL";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        default: return "";
    }
}

}  // namespace

std::size_t reply_limit(aw_command command) {
    switch (command) {
        case AW_CMD_INDEX:
            return kIndexHeadBytes + AW_MAX_ENTRIES * kIndexRecordHeadBytes + kMaxTotalNameBytes;
        case AW_CMD_BATCH:
            return kBatchHeadBytes + AW_MAX_ENTRIES * kBatchRecordHeadBytes + kMaxTotalNameBytes + AW_MAX_WORK_LIMIT;
        case AW_CMD_RESOURCE:
            return kResourceHeadBytes + kMaxResourceBytes;
        case AW_CMD_REWRITE:
        case AW_CMD_EXPORT:
            return kSavedHeadBytes + AW_MAX_ARCHIVE_BYTES;
        case AW_CMD_CAPTURE:
            return kSnapshotHeadBytes + AW_MAX_ARCHIVE_BYTES;
    }
    return 0;
}

std::string signal_message(int signal) {
    std::string m = "ended by signal " + std::to_string(signal);
    const std::string name = signal_name(signal);
    if (!name.empty()) m += " (" + name + ")";
    switch (signal) {
        case SIGSYS: return m + ": a worker bug: report it, never retry the same archive in a loop";
        case SIGABRT: return m + ": the worker gave up on an internal check, or the system refused its sandbox";
        case SIGXCPU: return m + ": the worker used up its CPU time";
        case SIGKILL: return m + ": killed from outside (for example for lack of memory)";
        default: return m;
    }
}

Parsed classify(aw_command command, const Ending& ending, const Bytes& reply, const std::optional<Digest>& sent_archive) {
    switch (ending.kind) {
        case Ending::Signaled: {
            Parsed p;
            p.outcome = AW_SIGNALED;
            p.message = signal_message(ending.signal);
            return p;
        }
        case Ending::TimedOut: {
            Parsed p;
            p.outcome = AW_TIMED_OUT;
            p.message = "timed out after " + std::to_string(ending.timeout_ms) + " ms: the worker was killed";
            return p;
        }
        case Ending::Oversized:
            return failed("reply larger than the protocol allows: the worker was killed");
        case Ending::Lost:
            return failed("the worker's exit status was lost (reaped elsewhere in the process)");
        case Ending::Exited:
            break;
    }
    switch (ending.code) {
        case kExitOk: return parse(command, reply, sent_archive);
        case kExitFailure: return failed("the worker failed (exit code 1)");
        case kExitUsage: return failed("the worker refused its command line (exit code 2): is it the matching worker?");
        case kExitPasswordRequired: return password_required(command, reply);
        default: return failed("unexpected exit code " + std::to_string(ending.code));
    }
}

}  // namespace aw::host
