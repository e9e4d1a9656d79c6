// How a run ended, and the strict reading of the reply as it arrives.
//
// Replies (integers little-endian):
//   QNARIDX1  accepted u8, decoded work u64, N u32, name total u32, SHA-256 of the archive (32), N records:
//             kind u8 (1 file, 2 folder, 3 link), name length u16, name. Rejected form: 57 bytes, zeros.
//   QNARBSP1  status u8 (1), decoded work u64, SHA-256 of the archive (32), N u32, N records in ascending
//             byte order of the names: name length u16, name, data length u64, data. Rejected: 53 bytes.
//   QNARRSP1  found u8, decoded work u64, data length u64, data. Not found: 25 bytes, zeros.
//   QNSAVED1  decoded work u64, archive length u64, SHA-256 of the archive (32), the archive.
//   QNSNAP01  device i64, inode u64, size u64, mtime s/ns, ctime s/ns (i64 each), SHA-256 (32), the bytes.
//
// The parser reads a reply in whatever pieces the pipe delivers and judges every field as soon as it is
// complete, so a reply that breaks the protocol is refused at its first wrong byte and the worker can be
// stopped there. A reply is taken only when it ends exactly at its last field, every count and length
// agrees with what follows, every limit holds (those of the protocol, and the request's own work limit
// for the decoded bytes a batch or resource reply carries), every name is UTF-8 without a zero byte,
// and every digest matches: the archive that was sent for index and batch, the bytes carried for the
// others.
//
// Memory follows what the reply sends, never more: each payload (a resource, a produced archive, a
// captured file, one batch entry) gets its room once, at the length its head states, after that length
// passed its limits, and is filled in place; room of 1 MiB or more is a mapping whose pages are taken as
// bytes fill them (secure_bytes.hpp). With an entry callback a batch keeps one entry at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/aw_host.h"
#include "host/secure_bytes.hpp"
#include "host/sha256.hpp"

namespace aw::host {

// How the worker process ended, as the runner saw it.
struct Ending {
    enum Kind {
        Exited,     // `code` holds the exit code
        Signaled,   // `signal` holds the signal
        TimedOut,   // killed at the time-out
        Cancelled,  // killed because the host cancelled the run (`message` says how)
        Stopped,    // killed because the run could not go on (`message` says why: a reply that broke the
                    // protocol, an archive file that changed while it was sent)
        Lost,       // reaped by someone else: the exit status is unknown
    };
    Kind kind = Exited;
    int code = 0;
    int signal = 0;
    std::uint32_t timeout_ms = 0;  // TimedOut: the time-out that passed
    std::string message;           // Cancelled, Stopped
};

// One entry of a parsed reply: the name in Parsed::names (NUL-terminated); batch data in
// Parsed::entry_data[data_index].
struct EntryRef {
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    aw_entry_kind kind = AW_ENTRY_FILE;
    std::size_t data_index = 0;
};

struct Parsed {
    aw_outcome outcome = AW_FAILED;
    std::string message;

    std::uint64_t decoded_work = 0;
    std::optional<Digest> digest;
    std::vector<EntryRef> entries;
    Bytes names;                  // every entry name followed by a zero byte
    std::vector<Bytes> entry_data;  // batch: the decoded bytes of each entry
    bool has_data = false;
    Bytes payload;                // resource, rewrite, export, capture
    std::optional<aw_stamp> stamp;
};

// Where a batch entry goes when the host takes entries one by one.
struct EntryCallback {
    aw_entry_callback function = nullptr;
    void* context = nullptr;
};

class ReplyParser {
public:
    enum class Status {
        More,       // the reply is not complete yet
        Complete,   // a whole reply was read; any further byte is refused
        Malformed,  // the reply broke the protocol (error())
        Stopped,    // the entry callback asked to stop
    };

    // `work_limit` is the request's: a batch or resource reply carries at most that many decoded bytes.
    ReplyParser(aw_command command, std::uint64_t work_limit, EntryCallback callback = {});
    ReplyParser(const ReplyParser&) = delete;
    ReplyParser& operator=(const ReplyParser&) = delete;

    // The SHA-256 of the archive once all of it has been sent. An index or batch reply must repeat it; one
    // whose head arrives before the archive was all sent is refused (the worker cannot have read it).
    void set_sent_digest(const Digest& d) { sent_ = d; }

    // Where the next bytes of the reply go: a part of the field being read. Empty once the reply is
    // complete or refused. The caller fills a prefix of it and reports how much with advance().
    std::span<std::uint8_t> room();
    Status advance(std::size_t n);
    // The same through a copy, for bytes already read elsewhere; more bytes than the reply can hold
    // refuse it ("trailing bytes").
    Status feed(const std::uint8_t* data, std::size_t size);

    Status status() const { return status_; }
    const std::string& error() const { return error_; }
    std::uint64_t received() const { return received_; }

    // The outcome of the run: how the worker ended first, then the exit code, then the reply. Outcomes
    // other than AW_DONE carry no data (what was received is released here).
    Parsed finish(const Ending& ending);
    // Releases (wiping) whatever the reply had filled, asking for no memory; the parser is spent.
    void abandon() noexcept {
        status_ = Status::Malformed;
        release();
    }

private:
    enum class Field { Head, IndexRecord, IndexName, BatchNameLength, BatchName, BatchDataLength, BatchData, Payload, End };

    Status fail(std::string why);
    Status field_done();
    Status on_head();
    std::optional<Status> on_status(std::uint64_t flag, const char* not_flag, const char* zero_form);
    Status on_index_head();
    Status on_batch_head();
    Status on_resource_head();
    Status on_saved_head();
    Status on_snapshot_head();
    Status expect_payload();
    Status on_index_record();
    Status on_index_name();
    Status on_batch_name_length();
    Status on_batch_name();
    Status on_batch_data_length();
    Status on_batch_data();
    Status next_entry();
    Status complete();
    void expect_small(Field f, std::size_t size);
    void release() noexcept;

    aw_command command_;
    std::uint64_t work_limit_;
    EntryCallback callback_;
    std::optional<Digest> sent_;

    Status status_ = Status::More;
    std::string error_;
    std::uint64_t received_ = 0;
    bool rejected_ = false;  // the rejected ("not found") form was read

    Field field_ = Field::Head;
    std::uint8_t small_[96] = {};  // the largest fixed head is the snapshot's 96 bytes
    std::size_t need_ = 0, have_ = 0;

    std::uint64_t count_ = 0, entries_done_ = 0, name_total_ = 0, names_seen_ = 0, data_seen_ = 0;
    std::size_t name_size_ = 0;
    Bytes name_;       // batch: the name being read
    Bytes previous_;   // batch: the name before it, for the order
    Bytes data_;       // batch: the data being read; resource, saved, capture: the payload
    std::uint64_t data_size_ = 0;
    Digest payload_digest_{};
    Sha256 payload_hash_;

    Parsed parsed_;
};

// The outcome of a whole reply that is already in memory (the parser fed at once).
Parsed classify(aw_command command, const Ending& ending, const Bytes& reply, const std::optional<Digest>& sent_archive,
                std::uint64_t work_limit = AW_MAX_WORK_LIMIT);


}  // namespace aw::host
