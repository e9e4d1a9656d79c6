// Wire messages of the reading sub-commands, shared by the worker and by hosts.
//
// Framing (every message): an eight-byte ASCII magic compared in full; unsigned little-endian integers
// packed without padding; every length before its data; UTF-8 text without terminator; a request ends
// exactly at its last field (one more byte rejects it); a rejected request carries no reason.
//
// Requests read here:
//   QNARIPC1  Request          work_limit u64 (<= 512 MiB), password length u16 (<= 4096),
//                              archive length u64 (<= 128 MiB), password (UTF-8), archive, end of input
//   QNARRSC1/2 ResourceRequest name length u16 (1..4096), name (UTF-8, no NUL), then a complete Request
// Replies written here:
//   QNARIDX1  IndexReply       (rejected form: 57 bytes, the magic then zeros)
//   QNARRSP1  ResourceReply    ("not found" form: 25 bytes, the magic then zeros)
//   QNARBSP1  BatchReply       (rejected form: 53 bytes, the magic then zeros)
//
// Every limit is tested before the memory it guards is allocated; a value equal to a limit passes.
// Readers report only that a request was rejected. Reply writers check their record against the
// protocol limits before writing a single byte and refuse (write nothing, report failure) otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "src/domain/entries.hpp"

namespace aw::ipc {

// --- limits -------------------------------------------------------------------------------------------
// The limits of the messages are those of common/limits.hpp, named there: kMaxArchiveBytes (an archive a
// request carries; the worker holds it whole in memory), kMaxPasswordBytes (allocated up front),
// kMaxWorkLimit (the decoded-work budget of one operation, and the decoded work a reply may report),
// kMaxEntries, kMaxNameBytes and kMaxTotalNameBytes (the entry list, as the name validator bounds it),
// kResourceCap (the largest resource a resource reply carries: the cap of the largest entry class).
// Smallest read when accumulating a payload.
inline constexpr std::size_t kPayloadChunk = 65536;
// The most one read of a payload asks for (what a pipe of the size the worker asks for holds). The
// buffer is sized to each read before it and trimmed to what arrived after it, so a read of a few bytes
// into a buffer sized for the whole payload would cost time in proportion to the payload.
inline constexpr std::size_t kPayloadReadMax = std::size_t{1} << 20;

inline constexpr std::size_t kRequestHeadBytes = 26;
inline constexpr std::size_t kIndexRejectedBytes = 57;
inline constexpr std::size_t kResourceNotFoundBytes = 25;
inline constexpr std::size_t kBatchRejectedBytes = 53;

// A request that was refused. It carries no reason by design.
struct Rejected {};

// "Archive protocol rejected": a request-level limit found broken after reading.
struct ProtocolError {
    std::string to_string() const { return "Archive protocol rejected"; }
};

// --- reading primitives -------------------------------------------------------------------------------
// Fills `buf` exactly; end of input or a read error (other than an interrupted call, which is retried)
// rejects.
Result<void, Rejected> read_exact(Reader& in, std::span<std::uint8_t> buf);

// Reads exactly n bytes into a new buffer. Memory is used only as bytes arrive: a payload of 64 KiB
// or more is read into a large block reserved for n bytes, whose pages become resident as they are
// written; a smaller one grows at most doubling, never past n. n = 0 reads nothing.
// With `hash`, every byte read is also fed to it, as it arrives.
template <class Buffer>
Result<Buffer, Rejected> read_payload(Reader& in, std::uint64_t n, Sha256* hash = nullptr);

// Reads one byte: end of input passes, a byte or a read error rejects.
Result<void, Rejected> require_eof(Reader& in);

// An entry name a request may carry (a resource, a rewrite's document, renames and resources): not
// empty, at most 4,096 bytes, no zero byte.
bool valid_entry_name(std::string_view name);

// --- the base archive request -------------------------------------------------------------------------
// The archive of a request: up to 128 MiB, so it lives in large blocks (see common/blocks.hpp).
using ArchiveBuffer = std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>;
using ArchiveBytes = std::shared_ptr<const ArchiveBuffer>;

struct Request {
    SecureBytes password;      // UTF-8 (checked by `read`); empty means none
    // Shared and immutable; never null. (The one exception: a batch or resource decode whose caller
    // drops the request afterwards may give the memory of a 7z archive's decoded bytes back; see
    // ArchiveUse in src/ops/decode.hpp.)
    ArchiveBytes archive;
    std::uint64_t work_limit = 0;

    // Steps: 26-byte head; magic "QNARIPC1"; work_limit, password length and archive length checked
    // before anything else is read; password read into a zero-filled buffer and checked as UTF-8;
    // archive read with read_payload; end of input required. `digest`: hash the archive while it
    // arrives, for the replies that carry its digest; the requests of rewrite and export, whose replies
    // carry the digest of what they produce, skip it.
    static Result<Request, Rejected> read(Reader& in, bool digest = true);
    // Builds a request from bytes in memory under the same three limits (no UTF-8 check).
    static Result<Request, Rejected> create(std::span<const std::uint8_t> archive, std::string_view password,
                                            std::uint64_t work_limit);

    std::string_view password_text() const { return as_text(password); }
    std::span<const std::uint8_t> archive_bytes() const { return *archive; }
    // SHA-256 of the archive: `read` computes it while the bytes arrive (so that hashing overlaps with
    // the host writing them); for a created request it is computed here.
    Sha256Digest archive_digest() const { return digest ? *digest : sha256(*archive); }

    std::optional<Sha256Digest> digest;  // set by `read`
};

// --- index reply --------------------------------------------------------------------------------------
struct IndexReply {
    std::optional<std::vector<IndexedEntry>> entries;  // present exactly when accepted
    std::uint64_t decoded_work = 0;
    Sha256Digest digest{};
    bool accepted = false;

    static IndexReply rejected() { return IndexReply{}; }
    // Refuses (writes nothing) when accepted disagrees with the entry list, more than 10,000 entries,
    // names above 1 MiB in total, decoded_work above 512 MiB, or a rejected record with non-zero work
    // or digest. An entry of kind Special stops the write with a failure.
    Result<void, IoError> write(Writer& out) const;
};

// --- resource request and reply -----------------------------------------------------------------------
struct ResourceRequest {
    Request request;
    std::string name;
    bool verified_zip = false;

    // Steps: 10-byte head; magic "QNARRSC1" or "QNARRSC2"; name length 1..4096; name; UTF-8 check;
    // a complete Request to the end of input; then create / for_verified_zip.
    static Result<ResourceRequest, Rejected> read(Reader& in);
    // Rejects an empty name, one above 4096 bytes or one containing a zero byte.
    static Result<ResourceRequest, Rejected> create(Request request, std::string name);
    // Additionally rejects an archive that does not begin with "PK".
    static Result<ResourceRequest, Rejected> for_verified_zip(Request request, std::string name);
};

struct ResourceReply {
    SecureBytes data;
    std::uint64_t decoded_work = 0;
    bool found = false;

    static ResourceReply not_found() { return ResourceReply{}; }
    // Refuses data above 64 MiB, decoded_work above 512 MiB, a found reply whose decoded_work is below
    // the data length, and a not-found reply with work or data.
    Result<void, IoError> write(Writer& out) const;
};

// --- batch reply --------------------------------------------------------------------------------------
struct BatchReply {
    Sha256Digest digest{};
    std::uint64_t decoded_work = 0;
    RetainedMap entries;

    // Refuses (writes nothing) when the names add up to more than 1 MiB, the data lengths or the data
    // capacities to more than 512 MiB, decoded_work is below the data total or above 512 MiB, more than
    // 10,000 entries, or a name is empty or longer than 4096 bytes. Consumes the map: each entry is
    // wiped and released right after it is written (and all remaining ones on an output error); a buffer
    // that several entries share goes with the last of them.
    Result<void, IoError> write(Writer& out) &&;
    // The 53-byte rejected form.
    static Result<void, IoError> reject(Writer& out);
};

}  // namespace aw::ipc
