/*
 * Turns the incoming byte stream into checked requests, and checked records into reply bytes.
 * Requests share one path: a fixed head is read whole, its lengths are tested, then the variable
 * parts follow. The base request comes last in a nested one because it insists on end of input.
 * Replies test their totals and limits before the first write, collect small fields in a buffer
 * and send large payloads straight from their owner. Read failures and broken rules alike end in
 * the same rejection.
 */
#include "wire/archive_ipc.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/archive_format.hpp"
#include "common/bytes.hpp"
#include "common/utf8.hpp"

namespace aw::ipc {

namespace {

constexpr char kRequestMagic[] = "QNARIPC1";
constexpr char kIndexMagic[] = "QNARIDX1";
constexpr char kResourceMagic[] = "QNARRSC1";
constexpr char kVerifiedResourceMagic[] = "QNARRSC2";
constexpr char kResourceReplyMagic[] = "QNARRSP1";
constexpr char kBatchMagic[] = "QNARBSP1";

bool magic_is(std::span<const std::uint8_t> head, const char* magic) { return std::memcmp(head.data(), magic, 8) == 0; }

// Collects a reply's bytes in small pieces and hands them to the output in one pass.
class ReplyWriter {
public:
    explicit ReplyWriter(Writer& out) : out_(out) {}
    ReplyWriter& u8(std::uint8_t v) {
        head_.push_back(v);
        return *this;
    }
    ReplyWriter& u16(std::uint16_t v) { return le(v, 2); }
    ReplyWriter& u32(std::uint32_t v) { return le(v, 4); }
    ReplyWriter& u64(std::uint64_t v) { return le(v, 8); }
    ReplyWriter& bytes(std::span<const std::uint8_t> b) {
        head_.insert(head_.end(), b.begin(), b.end());
        return *this;
    }
    ReplyWriter& text(std::string_view s) { return bytes(as_bytes(s)); }
    // Sends what was collected so far, then `tail` directly (large payloads are not copied).
    Result<void, IoError> send(std::span<const std::uint8_t> tail = {}) {
        if (!head_.empty()) {
            AW_TRY(write_all(out_, head_));
            // Emptied after a successful write so that the same writer can go on collecting; the
            // batch reply sends once per entry this way.
            head_.clear();
        }
        if (!tail.empty()) AW_TRY(write_all(out_, tail));
        return {};
    }

private:
    ReplyWriter& le(std::uint64_t v, int n) {
        // Lowest byte first: v = 0x0102 with n = 2 appends 02, then 01.
        for (int i = 0; i < n; ++i) head_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& out_;
    std::vector<std::uint8_t> head_;
};

IoError refused() { return IoError(IoKind::InvalidData, "reply refused by its limit checks"); }

}  // namespace

bool valid_entry_name(std::string_view name) {
    return !name.empty() && name.size() <= limits::kMaxNameBytes && name.find('\0') == std::string_view::npos;
}

Result<void, Rejected> read_exact(Reader& in, std::span<std::uint8_t> buf) {
    if (!aw::read_exact(in, buf).ok()) return err(Rejected{});
    return {};
}

template <class Buffer>
Result<Buffer, Rejected> read_payload(Reader& in, std::uint64_t n, Sha256* hash) {
    Buffer buf;
    constexpr bool kBlocks = std::is_same_v<typename Buffer::allocator_type, LargeAllocator<std::uint8_t>> ||
                             std::is_same_v<typename Buffer::allocator_type, WipingAllocator<std::uint8_t>>;
    if (kBlocks && n >= kLargeBlockBytes) {
        // Large buffers of these allocators are large blocks: reserving n takes address space only, and memory becomes
        // resident as received bytes are written, so a head that announces a large payload and then
        // stops costs only what actually arrived. Reads go straight into the final buffer.
        try {
            buf.reserve(static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            return err(Rejected{});
        }
        block_fit_tail(buf.data(), static_cast<std::size_t>(n));
    }
    while (buf.size() < n) {
        std::size_t have = buf.size();
        // Asks for at least 64 KiB, at most 1 MiB and never beyond n, fitted to the free capacity
        // in between. With n = 200000, a plain vector and full reads, the requests are 65536 three
        // times, then 3392; the capacity asked for goes 65536, 131072, then 200000 instead of
        // 262144.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(n - have, std::max(kPayloadChunk, std::min(kPayloadReadMax, buf.capacity() - have))));
        if (buf.capacity() < have + want) {
            // Small payloads grow at most doubling, never past n.
            std::uint64_t grown = std::max<std::uint64_t>(have + want, 2 * static_cast<std::uint64_t>(buf.capacity()));
            buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, n)));
        }
        buf.resize(have + want);
        auto r = read_retry(in, std::span<std::uint8_t>(buf.data() + have, want));
        // A read of zero bytes means the input ended before n, which rejects just like an error;
        // were it let through, the loop would never end.
        if (!r.ok() || r.value() == 0) return err(Rejected{});
        // A read may bring less than asked: the size drops back to what arrived, so the next round
        // continues right behind it and the hash sees received bytes only.
        buf.resize(have + r.value());
        if (hash) hash->update(std::span<const std::uint8_t>(buf.data() + have, r.value()));
    }
    return buf;
}

// The template's body is in this source file, so other sources can use it only with the buffer
// types instantiated here; another type needs its own line.
template Result<std::vector<std::uint8_t>, Rejected> read_payload<std::vector<std::uint8_t>>(Reader&, std::uint64_t,
                                                                                         Sha256*);
template Result<ArchiveBuffer, Rejected> read_payload<ArchiveBuffer>(Reader&, std::uint64_t, Sha256*);
template Result<SecureBytes, Rejected> read_payload<SecureBytes>(Reader&, std::uint64_t, Sha256*);

Result<void, Rejected> require_eof(Reader& in) {
    std::uint8_t one[1];
    // One byte of room is enough: zero bytes read is the only outcome that passes, so the sender
    // has to end its stream before a request counts as complete.
    auto r = read_retry(in, one);
    if (!r.ok() || r.value() != 0) return err(Rejected{});
    return {};
}

Result<Request, Rejected> Request::read(Reader& in, bool digest) {
    std::uint8_t head[kRequestHeadBytes];
    AW_TRY(ipc::read_exact(in, head));
    if (!magic_is(head, kRequestMagic)) return err(Rejected{});
    // Offsets in the 26-byte head: magic 0 to 7, work limit 8 to 15, password length 16 and 17,
    // archive length 18 to 25.
    std::uint64_t work_limit = load_u64le(head + 8);
    std::uint64_t password_len = load_u16le(head + 16);
    std::uint64_t archive_len = load_u64le(head + 18);
    if (work_limit > limits::kMaxWorkLimit || password_len > limits::kMaxPasswordBytes || archive_len > limits::kMaxArchiveBytes)
        return err(Rejected{});

    Request req;
    req.work_limit = work_limit;
    // Sized once to the announced length, so the password is received in its final place and is
    // not moved by a growing buffer.
    req.password.assign(static_cast<std::size_t>(password_len), 0);
    AW_TRY(ipc::read_exact(in, req.password));
    if (!is_valid_utf8(req.password)) return err(Rejected{});
    ArchiveBuffer archive;
    Sha256 hash;
    AW_TRY_ASSIGN(archive, read_payload<ArchiveBuffer>(in, archive_len, digest ? &hash : nullptr));
    AW_TRY(require_eof(in));
    req.archive = std::make_shared<const ArchiveBuffer>(std::move(archive));
    // Without this the field stays empty and archive_digest() hashes the archive on demand.
    if (digest) req.digest = hash.finish();
    return req;
}

Result<Request, Rejected> Request::create(std::span<const std::uint8_t> archive, std::string_view password,
                                          std::uint64_t work_limit) {
    if (archive.size() > limits::kMaxArchiveBytes || password.size() > limits::kMaxPasswordBytes || work_limit > limits::kMaxWorkLimit)
        return err(Rejected{});
    Request req;
    req.work_limit = work_limit;
    req.password = secure_copy(password);
    req.archive = std::make_shared<const ArchiveBuffer>(archive.begin(), archive.end());
    return req;
}

// --- index reply --------------------------------------------------------------------------------------

Result<void, IoError> IndexReply::write(Writer& out) const {
    if (accepted != entries.has_value()) return err(refused());
    std::size_t count = entries ? entries->size() : 0;
    if (count > limits::kMaxEntries) return err(refused());
    std::uint64_t names = 0;
    if (entries)
        for (auto& e : *entries) names += e.name.size();
    if (names > limits::kMaxTotalNameBytes) return err(refused());
    if (decoded_work > limits::kMaxWorkLimit) return err(refused());
    // A rejected record must be all zeros after the magic: 8 + 1 + 8 + 4 + 4 + 32 = 57 bytes, with
    // count and name total zero because there is no entry list.
    if (!accepted && (decoded_work != 0 || digest != Sha256Digest{})) return err(refused());

    ReplyWriter w(out);
    w.text(kIndexMagic).u8(accepted ? 1 : 0).u64(decoded_work).u32(static_cast<std::uint32_t>(count));
    w.u32(static_cast<std::uint32_t>(names)).bytes(digest);
    if (entries) {
        for (auto& e : *entries) {
            // A name longer than a u16 can say cannot be framed; the validator never passes one.
            if (e.kind == IndexedKind::Special || e.name.size() > 0xFFFF) {
                // By now the head has announced the full count, so what goes out here is a reply
                // that stops before this entry; the error tells the caller it is incomplete.
                AW_TRY(w.send());
                return err(IoError(IoKind::InvalidData, "index entry cannot be written"));
            }
            // The kind goes out as its value plus one: value 0 becomes byte 1.
            w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(e.kind) + 1));
            w.u16(static_cast<std::uint16_t>(e.name.size())).text(e.name);
        }
    }
    return w.send();
}

// --- resource request and reply -----------------------------------------------------------------------

Result<ResourceRequest, Rejected> ResourceRequest::read(Reader& in) {
    std::uint8_t head[10];
    AW_TRY(ipc::read_exact(in, head));
    bool verified;
    if (magic_is(head, kResourceMagic)) {
        verified = false;
    } else if (magic_is(head, kVerifiedResourceMagic)) {
        verified = true;
    } else {
        return err(Rejected{});
    }
    std::uint64_t len = load_u16le(head + 8);
    if (len < 1 || len > limits::kMaxNameBytes) return err(Rejected{});
    std::vector<std::uint8_t> name_bytes;
    AW_TRY_ASSIGN(name_bytes, read_payload<std::vector<std::uint8_t>>(in, len));
    // Checked before the base request is read, so a badly encoded name is rejected without taking
    // in the archive.
    if (!is_valid_utf8(name_bytes)) return err(Rejected{});
    Request request;
    AW_TRY_ASSIGN(request, Request::read(in));
    std::string name(name_bytes.begin(), name_bytes.end());
    return verified ? for_verified_zip(std::move(request), std::move(name))
                    : create(std::move(request), std::move(name));
}

Result<ResourceRequest, Rejected> ResourceRequest::create(Request request, std::string name) {
    if (!valid_entry_name(name)) return err(Rejected{});  // request (password) wiped on release
    ResourceRequest r;
    r.request = std::move(request);
    r.name = std::move(name);
    return r;
}

Result<ResourceRequest, Rejected> ResourceRequest::for_verified_zip(Request request, std::string name) {
    // The signature is looked at first because create() takes the request over, and its archive is
    // gone from here afterwards.
    if (!has_zip_signature(request.archive_bytes())) return err(Rejected{});
    AW_TRY_ASSIGN(auto r, create(std::move(request), std::move(name)));
    r.verified_zip = true;
    return r;
}

Result<void, IoError> ResourceReply::write(Writer& out) const {
    std::uint64_t d = data.size();
    if (d > limits::kResourceCap || decoded_work > limits::kMaxWorkLimit) return err(refused());
    if (found && decoded_work < d) return err(refused());
    if (!found && (decoded_work != 0 || d != 0)) return err(refused());
    ReplyWriter w(out);
    w.text(kResourceReplyMagic).u8(found ? 1 : 0).u64(decoded_work).u64(d);
    return w.send(data);
}

// --- batch reply --------------------------------------------------------------------------------------

Result<void, IoError> BatchReply::write(Writer& out) && {
    // Held in a local so that every way out of this function, refusals included, releases the
    // entries.
    RetainedMap map = std::move(entries);
    // Sums in 128 bits cannot overflow for any map that fits in memory; an overflowing 64-bit sum
    // is refused like any other excess.
    unsigned __int128 names = 0, lengths = 0, capacities = 0;
    bool bad_name = false;
    for (auto& [name, bytes] : map) {
        names += name.size();
        lengths += bytes.size();
        capacities += bytes.footprint();
        if (name.empty() || name.size() > limits::kMaxNameBytes) bad_name = true;
    }
    if (names > limits::kMaxTotalNameBytes || lengths > limits::kMaxWorkLimit || capacities > limits::kMaxWorkLimit ||
        decoded_work < lengths || decoded_work > limits::kMaxWorkLimit || map.size() > limits::kMaxEntries || bad_name)
        return err(refused());

    ReplyWriter w(out);
    w.text(kBatchMagic).u8(1).u64(decoded_work).bytes(digest).u32(static_cast<std::uint32_t>(map.size()));
    for (const auto& [name, bytes] : map) {
        // The name length fits a u16 because longer names were refused above. The first send
        // carries the 53-byte head along with the first name and length; with an empty map the
        // head waits for the final send, which otherwise has nothing left to write.
        w.u16(static_cast<std::uint16_t>(name.size())).text(name).u64(bytes.size());
        AW_TRY(w.send(bytes));
    }
    // The entries (and their bytes) are wiped and released with `map`, on an error as well.
    return w.send();
}

Result<void, IoError> BatchReply::reject(Writer& out) {
    // The same layout as an accepted head, 8 + 1 + 8 + 32 + 4 = 53 bytes, but with 0 in the byte
    // where write() puts 1.
    std::uint8_t form[kBatchRejectedBytes] = {};
    std::memcpy(form, kBatchMagic, 8);
    return write_all(out, form);
}

}  // namespace aw::ipc
