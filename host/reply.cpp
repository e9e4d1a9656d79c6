/*
 * Turns the bytes a worker writes into one checked result, in step with their arrival. Bytes come
 * in through feed(), which copies them, or are written straight into room() and announced with
 * advance(). When the current field is full, field_done() hands it to its handler, which checks it
 * and either sets up the next field or ends the reply. The handlers share field_, have_ and the
 * size of the awaited field, and work goes on while status_ is More. finish() comes last and
 * weighs how the worker ended against what was parsed.
 */
#include "host/reply.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/system.hpp"
#include "host/text.hpp"

namespace aw::host {

namespace {

constexpr std::size_t kMagicBytes = 8;

// Fixed parts of the replies (magic included); the rejected forms are exactly these, zero after the magic.
constexpr std::size_t kIndexHeadBytes = 57;
// 8 magic + 1 status + 8 decoded work + 32 digest + 4 entry count = 53. on_batch_head() must read
// the same widths in the same order, since Fields checks no bounds.
constexpr std::size_t kBatchHeadBytes = 53;
constexpr std::size_t kResourceHeadBytes = 25;
constexpr std::size_t kSavedHeadBytes = 56;
// 8 magic + seven numbers of 8 + 32 digest = 96, the largest field that passes through small_, so
// that buffer must hold at least this much.
constexpr std::size_t kSnapshotHeadBytes = 96;
// Per entry record: index kind u8 + name length u16; batch name length u16, then data length u64.
constexpr std::size_t kIndexRecordHeadBytes = 3;
constexpr std::size_t kBatchNameLengthBytes = 2;
constexpr std::size_t kBatchDataLengthBytes = 8;

constexpr std::uint64_t kMaxTotalNameBytes = AW_MAX_TOTAL_NAME_BYTES;
constexpr std::uint64_t kMaxEntryBytes = AW_MAX_ENTRY_BYTES;
// Nanoseconds of a timestamp stay below one second.
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

// Exit codes of the worker.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPasswordRequired = 3;

struct Kind {
    const char* magic;
    std::size_t head;
};
constexpr Kind kIndex{"QNARIDX1", kIndexHeadBytes};
constexpr Kind kBatch{"QNARBSP1", kBatchHeadBytes};
constexpr Kind kResource{"QNARRSP1", kResourceHeadBytes};
constexpr Kind kSaved{"QNSAVED1", kSavedHeadBytes};
constexpr Kind kSnapshot{"QNSNAP01", kSnapshotHeadBytes};

// A command outside the enumeration is measured as an index reply here, and on_head() then refuses
// it as unknown.
const Kind& kind_of(aw_command c) {
    switch (c) {
        case AW_CMD_INDEX: return kIndex;
        case AW_CMD_BATCH: return kBatch;
        case AW_CMD_RESOURCE: return kResource;
        case AW_CMD_REWRITE:
        case AW_CMD_EXPORT: return kSaved;
        case AW_CMD_CAPTURE: return kSnapshot;
    }
    return kIndex;
}

// Little-endian fields of a fixed head, read in order.
class Fields {
public:
    explicit Fields(const std::uint8_t* p) : p_(p) {}
    // Starts at the highest byte and shifts down to the lowest: the two bytes 39 05 (hex) give
    // 0x0539 = 1337. The width must be at most 8, and the caller must stay within the bytes it
    // has.
    std::uint64_t num(int width) {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | p_[at_ + static_cast<std::size_t>(i)];
        at_ += static_cast<std::size_t>(width);
        return v;
    }
    Digest digest() {
        Digest d;
        std::memcpy(d.data(), p_ + at_, d.size());
        at_ += d.size();
        return d;
    }
    void skip(std::size_t n) { at_ += n; }

private:
    const std::uint8_t* p_;
    std::size_t at_ = 0;
};

// The fields of a complete head, after its magic.
Fields head_fields(const std::uint8_t* head) {
    Fields f(head);
    f.skip(kMagicBytes);
    return f;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Unsigned byte-wise order of the names, the order the worker writes them in.
bool name_before(const Bytes& a, const std::uint8_t* b, std::size_t bn) {
    const int c = std::memcmp(a.data(), b, std::min(a.size(), bn));
    // When the shared part is equal the shorter name comes first: "ab" is before "abc". Equal
    // names give false, which is how on_batch_name() also catches a repeated entry.
    return c < 0 || (c == 0 && a.size() < bn);
}

Parsed failed(std::string message) {
    Parsed p;
    p.outcome = AW_FAILED;
    p.message = std::move(message);
    return p;
}

Parsed with_outcome(aw_outcome outcome, std::string message) {
    Parsed p;
    p.outcome = outcome;
    p.message = std::move(message);
    return p;
}

}  // namespace

// The work limit bounds the data of resource and batch replies. With a callback, batch entries are
// handed over one at a time instead of being collected in the result.
ReplyParser::ReplyParser(aw_command command, std::uint64_t work_limit, EntryCallback callback)
    : command_(command), work_limit_(work_limit), callback_(callback) {
    expect_small(Field::Head, kind_of(command).head);
}

// For fields gathered in small_, which overwrites the previous one: a handler must have read its
// values out before it asks for the next. Names and data go to buffers of their own, so their
// handlers set field_ and have_ themselves.
void ReplyParser::expect_small(Field f, std::size_t size) {
    field_ = f;
    need_ = size;
    have_ = 0;
}

// The unfilled rest of the current field, empty once the reply has ended. The span points into the
// parser's own buffers, so it must be asked for again after each advance().
std::span<std::uint8_t> ReplyParser::room() {
    if (status_ != Status::More) return {};
    switch (field_) {
        case Field::Head:
        case Field::IndexRecord:
        case Field::BatchNameLength:
        case Field::BatchDataLength:
            return {small_ + have_, need_ - have_};
        case Field::IndexName:
            // The name's place is counted back from the end of names, which already includes its
            // zero byte: with 10 bytes held and a name of 3, names has grown to 14 and the name
            // starts at 14 - 4 = 10. The zero byte at 13 is not offered for writing.
            return {parsed_.names.data() + parsed_.names.size() - (name_size_ + 1) + have_, name_size_ - have_};
        case Field::BatchName:
            return {name_.data() + have_, name_size_ - have_};
        case Field::BatchData:
        case Field::Payload:
            return {data_.data() + have_, static_cast<std::size_t>(data_size_) - have_};
        case Field::End:
            break;
    }
    return {};
}

// The reason goes into error_, which release() leaves alone, so finish() can still report it after
// the partial result is gone.
ReplyParser::Status ReplyParser::fail(std::string why) {
    status_ = Status::Malformed;
    error_ = "malformed reply: " + why;
    release();
    return status_;
}

namespace {

// What a run had filled and no longer needs. Large amounts (a cancelled or timed-out batch of hundreds of
// MiB) are wiped and released by a thread of their own, so that the step that ends the run stays short.
struct Leftovers {
    Parsed parsed;
    Bytes data, name;
};
constexpr std::size_t kReleasedInPlaceBytes = 4u << 20;

// Counts capacity, not size, because a buffer that was shrunk for a small entry still holds its
// larger allocation.
std::size_t bytes_held(const Leftovers& l) {
    std::size_t n = l.parsed.names.capacity() + l.parsed.payload.capacity() + l.data.capacity() + l.name.capacity();
    for (const Bytes& b : l.parsed.entry_data) n += b.capacity();
    return n;
}

}  // namespace

// Swapping leaves the members empty at once, whichever way the old contents are then let go, so
// nothing may keep a pointer into them across this call.
void ReplyParser::release() noexcept {
    Leftovers left;
    std::swap(left.parsed, parsed_);
    left.data.swap(data_);
    left.name.swap(name_);
    if (bytes_held(left) < kReleasedInPlaceBytes) return;  // wiped as `left` goes
    try {
        // Shared ownership makes the closure copyable, which a captured move-only owner would not
        // be.
        std::shared_ptr<Leftovers> owned = std::make_shared<Leftovers>(std::move(left));
        (void)start_quiet_thread([owned]() mutable { owned.reset(); });
    } catch (...) {
        // No memory: released here (whatever was moved is wiped as it goes).
    }
    // Without a thread, `owned` (and what it holds) was released here when the work was dropped.
}

// Takes n bytes already written at the start of room(); n must not exceed that span. A count of
// zero changes nothing, so a field of length zero has to be finished by the handler that announces
// it.
ReplyParser::Status ReplyParser::advance(std::size_t n) {
    if (status_ != Status::More || n == 0) return status_;
    received_ += n;
    if (field_ == Field::Head) {
        // The magic is judged byte by byte, so that a reply of another kind is refused at once.
        const std::size_t magic_end = std::min(have_ + n, kMagicBytes);
        // Compares just the newly arrived part of the magic: with 6 bytes held and 10 more,
        // magic_end is 8 and bytes 6 and 7 are checked. Once 8 are held there is nothing left to
        // compare.
        if (have_ < magic_end && std::memcmp(small_ + have_, kind_of(command_).magic + have_, magic_end - have_) != 0)
            return fail("wrong magic");
    }
    // Must run before have_ moves on, since have_ still marks where the new bytes begin. A
    // resource head carries no digest, so its payload is not hashed.
    if (field_ == Field::Payload && command_ != AW_CMD_RESOURCE) payload_hash_.update(data_.data() + have_, n);
    have_ += n;
    const std::size_t whole = field_ == Field::BatchData || field_ == Field::Payload ? static_cast<std::size_t>(data_size_)
                              : field_ == Field::IndexName || field_ == Field::BatchName ? name_size_
                                                                                         : need_;
    return have_ == whole ? field_done() : status_;
}

// Cuts the input at field borders, so the result does not depend on how the reply was split into
// pieces. Input left over after a malformed or stopped reply is ignored.
ReplyParser::Status ReplyParser::feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && status_ == Status::More) {
        const std::span<std::uint8_t> r = room();
        // Never empty while the status is More, because names have at least one byte and empty
        // data is finished without waiting. An empty span here would make the loop spin without
        // progress.
        const std::size_t k = std::min(size, r.size());
        std::memcpy(r.data(), data, k);
        advance(k);
        data += k;
        size -= k;
    }
    // A reply that was complete becomes malformed if more bytes follow, even when they come in a
    // later call.
    if (size > 0 && status_ == Status::Complete) return fail(rejected_ ? "rejected form with data" : "trailing bytes");
    return status_;
}

ReplyParser::Status ReplyParser::field_done() {
    switch (field_) {
        case Field::Head: return on_head();
        case Field::IndexRecord: return on_index_record();
        case Field::IndexName: return on_index_name();
        case Field::BatchNameLength: return on_batch_name_length();
        case Field::BatchName: return on_batch_name();
        case Field::BatchDataLength: return on_batch_data_length();
        case Field::BatchData: return on_batch_data();
        case Field::Payload: {
            if (command_ != AW_CMD_RESOURCE && payload_hash_.finish() != payload_digest_)
                return fail("digest does not match the bytes");
            // Set for an empty payload too, so that data of length zero can be told from no data.
            parsed_.has_data = true;
            parsed_.payload = std::move(data_);
            return complete();
        }
        case Field::End: break;
    }
    return status_;
}

ReplyParser::Status ReplyParser::complete() {
    field_ = Field::End;
    status_ = Status::Complete;
    return status_;
}

// The head is complete (its magic was judged as it arrived): each kind of reply reads its own fields.
ReplyParser::Status ReplyParser::on_head() {
    switch (command_) {
        case AW_CMD_INDEX: return on_index_head();
        case AW_CMD_BATCH: return on_batch_head();
        case AW_CMD_RESOURCE: return on_resource_head();
        case AW_CMD_REWRITE:
        case AW_CMD_EXPORT: return on_saved_head();
        case AW_CMD_CAPTURE: return on_snapshot_head();
    }
    return fail("unknown command");
}

// The status byte of the replies that have a rejected form (index, batch, resource): 1 goes on (nothing
// returned), 0 is the rejected form, which must be zeros to its end; anything else is refused.
std::optional<ReplyParser::Status> ReplyParser::on_status(std::uint64_t flag, const char* not_flag, const char* zero_form) {
    if (flag == 1) return std::nullopt;
    if (flag != 0) return fail(not_flag);
    const std::size_t head = kind_of(command_).head;
    // The whole head has to arrive before this form is accepted: for a resource reply, the 25 - 8
    // = 17 bytes after the magic must be zero.
    if (!all_zero(small_ + kMagicBytes, head - kMagicBytes)) return fail(zero_form);
    rejected_ = true;
    return complete();
}

// The limits are checked before the reservations, so the stated counts cannot ask for more memory
// than the limits allow.
ReplyParser::Status ReplyParser::on_index_head() {
    Fields f = head_fields(small_);
    if (const auto judged = on_status(f.num(1), "accepted flag neither 0 nor 1", "rejected form with data")) return *judged;
    parsed_.decoded_work = f.num(8);
    count_ = f.num(4);
    name_total_ = f.num(4);
    const Digest d = f.digest();
    if (parsed_.decoded_work > AW_MAX_WORK_LIMIT) return fail("decoded work above the limit");
    if (count_ > AW_MAX_ENTRIES) return fail("more entries than allowed");
    if (name_total_ > kMaxTotalNameBytes) return fail("names above the limit");
    // The digest of the sent archive must have been set before the head completes; without it an
    // accepted reply is refused as well.
    if (!sent_ || *sent_ != d) return fail("digest does not match the archive sent");
    parsed_.digest = d;
    // One zero byte is added per name: 3 names of 12 bytes in all take 15. on_index_record() holds
    // the names to this total, so the buffer does not move while they are read in.
    parsed_.names.reserve(static_cast<std::size_t>(name_total_ + count_));
    parsed_.entries.reserve(static_cast<std::size_t>(count_));
    return next_entry();
}

ReplyParser::Status ReplyParser::on_batch_head() {
    Fields f = head_fields(small_);
    if (const auto judged = on_status(f.num(1), "status neither 0 nor 1", "rejected form with data")) return *judged;
    parsed_.decoded_work = f.num(8);
    const Digest d = f.digest();
    count_ = f.num(4);
    if (parsed_.decoded_work > AW_MAX_WORK_LIMIT) return fail("decoded work above the limit");
    if (count_ > AW_MAX_ENTRIES) return fail("more entries than allowed");
    if (!sent_ || *sent_ != d) return fail("digest does not match the archive sent");
    parsed_.digest = d;
    // With a callback nothing is collected, so there is nothing to reserve.
    if (!callback_.function) {
        parsed_.entries.reserve(static_cast<std::size_t>(count_));
        parsed_.entry_data.reserve(static_cast<std::size_t>(count_));
    }
    return next_entry();
}

ReplyParser::Status ReplyParser::on_resource_head() {
    Fields f = head_fields(small_);
    if (const auto judged = on_status(f.num(1), "found flag neither 0 nor 1", "not-found form with data")) return *judged;
    parsed_.decoded_work = f.num(8);
    data_size_ = f.num(8);
    if (parsed_.decoded_work > AW_MAX_WORK_LIMIT) return fail("decoded work above the limit");
    if (data_size_ > kMaxEntryBytes) return fail("data above the limit");
    // The data is part of the decoded work, so a size above that figure contradicts the reply's
    // own head.
    if (data_size_ > parsed_.decoded_work) return fail("data above the decoded work");
    if (data_size_ > work_limit_) return fail("data above the work limit of the request");
    return expect_payload();
}

// This head has no status byte and so no rejected form. Its digest is that of the payload that
// follows, not of the archive sent.
ReplyParser::Status ReplyParser::on_saved_head() {
    Fields f = head_fields(small_);
    parsed_.decoded_work = f.num(8);
    data_size_ = f.num(8);
    payload_digest_ = f.digest();
    if (parsed_.decoded_work > AW_MAX_WORK_LIMIT) return fail("decoded work above the limit");
    if (data_size_ > AW_MAX_ARCHIVE_BYTES) return fail("archive above the limit");
    parsed_.digest = payload_digest_;
    return expect_payload();
}

ReplyParser::Status ReplyParser::on_snapshot_head() {
    Fields f = head_fields(small_);
    aw_stamp s;
    s.device = static_cast<std::int64_t>(f.num(8));
    s.inode = f.num(8);
    s.size = f.num(8);
    s.mtime_sec = static_cast<std::int64_t>(f.num(8));
    s.mtime_nsec = static_cast<std::int64_t>(f.num(8));
    s.ctime_sec = static_cast<std::int64_t>(f.num(8));
    s.ctime_nsec = static_cast<std::int64_t>(f.num(8));
    payload_digest_ = f.digest();
    // The fields arrive as unsigned numbers; a value with its top bit set turns negative in the
    // cast, hence the lower bound as well. The range is 0 to 999999999.
    if (s.mtime_nsec < 0 || s.mtime_nsec >= kNanosecondsPerSecond || s.ctime_nsec < 0 || s.ctime_nsec >= kNanosecondsPerSecond)
        return fail("timestamp nanoseconds out of range");
    if (s.size > AW_MAX_ARCHIVE_BYTES) return fail("file above the limit");
    data_size_ = s.size;
    parsed_.stamp = s;
    parsed_.digest = payload_digest_;
    return expect_payload();
}

ReplyParser::Status ReplyParser::expect_payload() {
    // The one payload: its room at its stated length (taken page by page as it is filled), filled in place.
    data_.resize(static_cast<std::size_t>(data_size_));
    field_ = Field::Payload;
    have_ = 0;
    // No byte will arrive to trigger advance(), so an empty payload is finished now; where there
    // is a digest, it is compared with the hash of no bytes.
    return data_size_ == 0 ? field_done() : status_;
}

ReplyParser::Status ReplyParser::next_entry() {
    // The index counts its entries list. A batch needs its own counter, because with a callback
    // that list stays empty.
    const std::uint64_t done = command_ == AW_CMD_INDEX ? parsed_.entries.size() : entries_done_;
    if (done == count_) {
        // Names over the total were refused record by record, so a difference here means too few
        // bytes: a stated 10 with names of 4 and 5 ends at 9. A count of zero passes only with a
        // total of zero.
        if (command_ == AW_CMD_INDEX && names_seen_ != name_total_) return fail("names shorter than their stated total");
        return complete();
    }
    if (command_ == AW_CMD_INDEX) expect_small(Field::IndexRecord, kIndexRecordHeadBytes);
    else expect_small(Field::BatchNameLength, kBatchNameLengthBytes);
    return status_;
}

ReplyParser::Status ReplyParser::on_index_record() {
    Fields f(small_);
    const std::uint64_t kind = f.num(1);
    const std::uint64_t size = f.num(2);
    if (kind < AW_ENTRY_FILE || kind > AW_ENTRY_LINK) return fail("unknown entry kind");
    if (size == 0 || size > AW_MAX_NAME_BYTES) return fail("entry name length out of range");
    // The subtraction cannot wrap, because earlier names passed this same test.
    if (size > name_total_ - names_seen_) return fail("names longer than their stated total");
    EntryRef e;
    e.kind = static_cast<aw_entry_kind>(kind);
    e.name_at = parsed_.names.size();
    e.name_size = static_cast<std::size_t>(size);
    // Added before its name has arrived, so that on_index_name() finds it at the back. If the
    // reply breaks off here, the status never becomes Complete and the entry is not returned.
    parsed_.entries.push_back(e);
    // The name is read straight into the names, followed by its zero byte (room within the reservation).
    parsed_.names.resize(parsed_.names.size() + e.name_size + 1);
    parsed_.names.back() = 0;
    name_size_ = e.name_size;
    field_ = Field::IndexName;
    have_ = 0;
    return status_;
}

ReplyParser::Status ReplyParser::on_index_name() {
    const EntryRef& e = parsed_.entries.back();
    const std::uint8_t* name = parsed_.names.data() + e.name_at;
    // Names are also handed out as zero-terminated strings, and an inner zero would cut one short.
    if (std::memchr(name, 0, e.name_size)) return fail("zero byte in an entry name");
    if (!is_valid_utf8(name, e.name_size)) return fail("entry name not UTF-8");
    names_seen_ += e.name_size;
    return next_entry();
}

ReplyParser::Status ReplyParser::on_batch_name_length() {
    Fields f(small_);
    const std::uint64_t size = f.num(2);
    if (size == 0 || size > AW_MAX_NAME_BYTES) return fail("entry name length out of range");
    name_size_ = static_cast<std::size_t>(size);
    name_.resize(name_size_);
    field_ = Field::BatchName;
    have_ = 0;
    return status_;
}

ReplyParser::Status ReplyParser::on_batch_name() {
    if (std::memchr(name_.data(), 0, name_size_)) return fail("zero byte in an entry name");
    if (!is_valid_utf8(name_.data(), name_size_)) return fail("entry name not UTF-8");
    // A batch head states no total for the names, so the running sum is held to the limit instead.
    names_seen_ += name_size_;
    if (names_seen_ > kMaxTotalNameBytes) return fail("names above the limit");
    // An empty previous_ can only mean the first entry, as names of length zero were refused.
    if (!previous_.empty() && !name_before(previous_, name_.data(), name_size_)) return fail("entries out of order or repeated");
    previous_.assign(name_.begin(), name_.end());
    expect_small(Field::BatchDataLength, kBatchDataLengthBytes);
    return status_;
}

ReplyParser::Status ReplyParser::on_batch_data_length() {
    Fields f(small_);
    data_size_ = f.num(8);
    // Compares with what is left rather than adding, so a huge length cannot overflow: with work
    // 100 and 70 seen, 40 is refused because it exceeds 30. data_seen_ never passes the decoded
    // work, so the difference does not wrap.
    if (data_size_ > parsed_.decoded_work - data_seen_) return fail("entry data above the decoded work");
    if (data_size_ > work_limit_ - std::min(work_limit_, data_seen_)) return fail("entry data above the work limit of the request");
    if (data_size_ > kMaxEntryBytes) return fail("entry data above the limit");
    data_seen_ += data_size_;
    data_.resize(static_cast<std::size_t>(data_size_));  // a callback's buffer keeps its capacity
    field_ = Field::BatchData;
    have_ = 0;
    return data_size_ == 0 ? field_done() : status_;
}

ReplyParser::Status ReplyParser::on_batch_data() {
    if (!callback_.function) {
        // Names are recorded as offsets, which stay valid when names grows and its storage moves;
        // a batch reserves no room for them.
        EntryRef e;
        e.name_at = parsed_.names.size();
        e.name_size = name_size_;
        e.kind = AW_ENTRY_FILE;
        e.data_index = parsed_.entry_data.size();
        parsed_.names.insert(parsed_.names.end(), name_.begin(), name_.end());
        parsed_.names.push_back(0);
        parsed_.entries.push_back(e);
        parsed_.entry_data.push_back(std::move(data_));
        data_ = Bytes();
        ++entries_done_;
        return next_entry();
    }
    // Ends the name for readers of C strings; name_length leaves this byte out. The next name
    // resizes the buffer again.
    name_.push_back(0);
    aw_entry e;
    e.name = reinterpret_cast<const char*>(name_.data());
    e.name_length = name_size_;
    e.kind = AW_ENTRY_FILE;
    e.data = data_.data();
    e.size = data_.size();
    // The entry points into name_ and data_, which are wiped or reused afterwards, so the callback
    // must copy what it wants to keep. A nonzero return stops the reply.
    const int verdict = callback_.function(callback_.context, &e);
    // The next entry reuses the buffer: what this one held is wiped first.
    wipe(data_.data(), data_.size());
    ++entries_done_;
    if (verdict != 0) {
        status_ = Status::Stopped;
        release();
        return status_;
    }
    return next_entry();
}

// The way the worker ended is judged first: a complete reply from a worker that was killed or
// timed out is dropped. To be called once, after the last bytes, since it empties the parser.
Parsed ReplyParser::finish(const Ending& ending) {
    Parsed out;
    switch (ending.kind) {
        case Ending::Signaled:
            out = with_outcome(AW_SIGNALED, signal_message(ending.signal));
            break;
        case Ending::TimedOut:
            out = with_outcome(AW_TIMED_OUT, "timed out after " + std::to_string(ending.timeout_ms) + " ms: the worker was killed");
            break;
        case Ending::Cancelled:
            out = with_outcome(AW_CANCELLED, ending.message);
            break;
        case Ending::Stopped:
            out = failed(ending.message);
            break;
        case Ending::Lost:
            out = failed("the worker's exit status was lost (reaped elsewhere in the process)");
            break;
        case Ending::Exited:
            switch (ending.code) {
                case kExitOk:
                    // Exit code 0 alone is not success; the reply must also have been parsed to
                    // its exact end.
                    if (status_ == Status::Malformed) {
                        out = failed(error_);
                    } else if (status_ != Status::Complete) {
                        out = failed(received_ == 0 ? "malformed reply: no reply" : "malformed reply: truncated");
                    } else if (rejected_) {
                        out = with_outcome(AW_REJECTED, command_ == AW_CMD_RESOURCE
                                                            ? "not found (a missing entry, a rejected request or archive, a missing password or a failure)"
                                                            : "the archive or the request was rejected");
                    } else {
                        out = std::move(parsed_);
                        out.outcome = AW_DONE;
                        out.message = "done";
                    }
                    break;
                case kExitFailure:
                    out = failed("the worker failed (exit code 1)");
                    break;
                case kExitUsage:
                    out = failed("the worker refused its command line (exit code 2): is it the matching worker?");
                    break;
                case kExitPasswordRequired: {
                    // index writes nothing; batch writes its rejected form; the other commands never end with 3.
                    const bool expected = (command_ == AW_CMD_INDEX && received_ == 0) ||
                                          (command_ == AW_CMD_BATCH && status_ == Status::Complete && rejected_);
                    // An index reply with even one byte, or a batch reply that is not the complete
                    // rejected form, contradicts exit code 3 and is reported as malformed.
                    if (expected) out = with_outcome(AW_PASSWORD_REQUIRED, "the archive needs a password");
                    else if (command_ != AW_CMD_INDEX && command_ != AW_CMD_BATCH) out = failed("unexpected exit code 3");
                    else out = failed("malformed reply: unexpected reply with exit code 3");
                    break;
                }
                default:
                    out = failed("unexpected exit code " + std::to_string(ending.code));
                    break;
            }
            break;
    }
    // For a finished reply the result has already been moved to out; for the other endings this
    // drops the partial result.
    release();
    return out;
}

// Judges a reply held whole in memory by the same path as a streamed one. No callback is given, so
// batch entries are collected in the result.
Parsed classify(aw_command command, const Ending& ending, const Bytes& reply, const std::optional<Digest>& sent_archive,
                std::uint64_t work_limit) {
    ReplyParser parser(command, work_limit);
    // Must come before feed(), because the head is compared with this digest as soon as it is
    // complete.
    if (sent_archive) parser.set_sent_digest(*sent_archive);
    parser.feed(reply.data(), reply.size());
    return parser.finish(ending);
}

}  // namespace aw::host
