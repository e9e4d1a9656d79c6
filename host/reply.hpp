// How a run ended, and the strict reading of the reply into one outcome.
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
// A reply is taken only when it ends exactly at its last field, every count and length agrees with what
// follows, every limit of the protocol holds and every digest matches: the archive that was sent for
// index and batch, the bytes carried for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
        Oversized,  // killed for a reply larger than the command can have
        Lost,       // reaped by someone else: the exit status is unknown
    };
    Kind kind = Exited;
    int code = 0;
    int signal = 0;
    std::uint32_t timeout_ms = 0;  // TimedOut: the time-out that passed
};

// One entry of a parsed reply: the name in Parsed::names (NUL-terminated), the data in the reply.
struct EntryRef {
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    aw_entry_kind kind = AW_ENTRY_FILE;
    std::size_t data_at = 0;
    std::size_t data_size = 0;
};

struct Parsed {
    aw_outcome outcome = AW_FAILED;
    std::string message;

    std::uint64_t decoded_work = 0;
    std::optional<Digest> digest;
    std::vector<EntryRef> entries;
    Bytes names;  // every entry name followed by a zero byte
    bool has_data = false;
    std::size_t data_at = 0, data_size = 0;
    std::optional<aw_stamp> stamp;
};

// The largest reply `command` can have; a runner stops the worker once more arrives.
std::size_t reply_limit(aw_command command);

// The outcome of a run: `reply` is everything the worker wrote; `sent_archive` the SHA-256 of the archive
// of the request when all of it was written (index and batch replies must repeat it).
Parsed classify(aw_command command, const Ending& ending, const Bytes& reply, const std::optional<Digest>& sent_archive);

// The message for a worker ended by `signal`.
std::string signal_message(int signal);

}  // namespace aw::host
