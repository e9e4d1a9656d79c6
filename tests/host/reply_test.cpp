// The host library's reading of replies. Valid replies come from the worker's own reply writers, so the
// two sides agree on the layout; each fault is a small edit of one of them. Any missing or extra byte,
// count or length that disagrees with what follows, limit broken or digest that does not match refuses
// the reply (AW_FAILED); the exit code decides the outcome before the reply is read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "host/reply.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "wire/capture_ipc.hpp"
#include "host_util.hpp"

using namespace awtest;
using aw::host::Ending;
using aw::host::Parsed;

namespace {

// The archive the replies of index and batch refer to.
const std::string kArchive = "PK\x03\x04 the archive that was sent";

// Hashes kArchive with the host's own SHA-256, as the sending side would after writing the whole
// archive. worker_digest uses the worker's implementation on the same bytes, so an index or batch
// reply passes here only while both give the same digest.
std::optional<aw::host::Digest> sent_digest() {
    return aw::host::sha256(reinterpret_cast<const std::uint8_t*>(kArchive.data()), kArchive.size());
}

aw::Sha256Digest worker_digest() { return aw::sha256(aw::as_bytes(kArchive)); }

// Copies byte by byte, because the worker's VectorWriter fills a std::vector while the host
// functions take their own Bytes type.
aw::host::Bytes to_host(const std::vector<std::uint8_t>& b) { return aw::host::Bytes(b.begin(), b.end()); }

// The head takes 57 bytes: magic at 0, accepted flag at 8, decoded work at 9, entry count at 17,
// name total at 21 and digest at 25. The names sent are 8 + 7 + 4 = 19 bytes long, the total that
// two later cases move to 20 and 18. A change to the entries here means new numbers there.
aw::host::Bytes index_reply() {
    aw::ipc::IndexReply r;
    r.accepted = true;
    r.decoded_work = 77;
    r.digest = worker_digest();
    // One entry of each kind. The folder's two names differ, and the reply carries the first of
    // them: IndexFields reads "images/" back with its slash.
    r.entries = std::vector<aw::IndexedEntry>{
        {"index.md", "index.md", aw::IndexedKind::File},
        {"images/", "images", aw::IndexedKind::Directory},
        {"link", "link", aw::IndexedKind::Link},
    };
    aw::VectorWriter w;
    EXPECT_TRUE(r.write(w).ok());
    return to_host(w.bytes);
}

// The head takes 53 bytes, with the status at 8 and the decoded work at 9. The first record then
// has its name length at 53, its name at 55, its data length at 59 and its data at 67. The later
// edits use these offsets, so "a.md" must stay the first entry and keep its length.
aw::host::Bytes batch_reply() {
    aw::ipc::BatchReply r;
    r.digest = worker_digest();
    r.decoded_work = 9;
    // The data adds up to 3 + 0 + 3 = 6 bytes, below the stated work of 9. The work-limit test
    // depends on both numbers, and the empty "b" keeps a record without data in every test that
    // uses this reply.
    r.entries["a.md"] = aw::secure_copy(std::string_view("# A"));
    r.entries["b"] = aw::secure_copy(std::string_view(""));
    r.entries["c.png"] = aw::secure_copy(std::string_view("PNG"));
    aw::VectorWriter w;
    // write is called on an rvalue, so the reply is given up to the writer and r must not be used
    // after this line.
    EXPECT_TRUE(std::move(r).write(w).ok());
    return to_host(w.bytes);
}

// Entries "x" and "y" of one byte each: the second name is at offset 67.
aw::host::Bytes two_entry_batch() {
    // The offset comes from 53 for the head, then 2 for the name length, 1 for "x", 8 for the data
    // length and 1 for its data, which puts the second name length at 65 and "y" at 67. Writing
    // 'x' there makes the names equal, which a strictly ascending order does not allow.
    aw::ipc::BatchReply r;
    r.digest = worker_digest();
    r.decoded_work = 2;
    r.entries["x"] = aw::secure_copy(std::string_view("1"));
    r.entries["y"] = aw::secure_copy(std::string_view("2"));
    aw::VectorWriter w;
    EXPECT_TRUE(std::move(r).write(w).ok());
    return to_host(w.bytes);
}

// The head takes 25 bytes: magic, found flag at 8, decoded work at 9 and data length at 17. The
// data is 8 bytes and the work 10, so a later edit that lowers the work to 7 brings it just below
// the data.
aw::host::Bytes resource_reply() {
    aw::ipc::ResourceReply r;
    r.found = true;
    r.decoded_work = 10;
    r.data = aw::secure_copy(std::string_view("the data"));
    aw::VectorWriter w;
    EXPECT_TRUE(r.write(w).ok());
    return to_host(w.bytes);
}

// Rewrite and export share this form. Its head has no flag byte: decoded work is at 8, archive
// length at 16, digest at 24 and the archive starts at 56. The digest covers the 19 bytes in the
// reply itself, so no digest of a sent archive is needed to check it.
aw::host::Bytes saved_reply() {
    aw::ipc::RewriteReply r;
    r.decoded_work = 123;
    r.archive = aw::secure_copy(std::string_view("PK produced archive"));
    aw::VectorWriter w;
    EXPECT_TRUE(r.write(w).ok());
    return to_host(w.bytes);
}

aw::host::Bytes snapshot_reply() {
    static const std::string bytes = "captured file";
    aw::ipc::CaptureReply r;
    // Seven fields of 8 bytes follow the magic, so size is at 24, the nanoseconds of mtime at 40
    // and the digest at 64. The device is negative to show that its sign survives, and 999999999
    // is the largest nanosecond value the host takes.
    r.stamp = aw::ipc::DescriptorStamp{-5, 42, bytes.size(), 1700000000, 999999999, 1700000001, 0};
    r.bytes = aw::as_bytes(bytes);
    aw::VectorWriter w;
    EXPECT_TRUE(r.write(w).ok());
    return to_host(w.bytes);
}

// Builds the form a worker sends when it has no result: the 8 bytes of the magic, then zeros up to
// size. The size has to be the exact head length of that reply, 57 for index, 53 for batch and 25
// for resource, and magic must hold at least 8 characters.
aw::host::Bytes rejected_form(const char* magic, std::size_t size) {
    aw::host::Bytes b(magic, magic + 8);
    b.resize(size, 0);
    return b;
}

// Classifies a reply as if the worker had exited by itself with exit_code and the whole of
// kArchive had been sent. Tests that need another ending, no digest or a smaller work limit call
// classify directly.
Parsed read(aw_command c, const aw::host::Bytes& reply, int exit_code = 0) {
    Ending e;
    e.code = exit_code;
    return aw::host::classify(c, e, reply, sent_digest());
}

// Overwrites width bytes from at with v, lowest byte first, and leaves the length of b as it is.
// For example v = 20 with width 4 writes 14 00 00 00 in hex. The range must lie inside b, since
// nothing here checks it.
void put_le(aw::host::Bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct ValidReply {
    const char* kind;
    aw_command command;
    aw::host::Bytes bytes;
};

// Builds each reply afresh on every call, so a caller may edit or extend its list. Every entry has
// to classify as AW_DONE: the prefix test and the piecewise test both assert that before they go
// on.
std::vector<ValidReply> valid_replies() {
    return {
        {"index", AW_CMD_INDEX, index_reply()},       {"batch", AW_CMD_BATCH, batch_reply()},
        {"resource", AW_CMD_RESOURCE, resource_reply()}, {"rewrite", AW_CMD_REWRITE, saved_reply()},
        {"export", AW_CMD_EXPORT, saved_reply()},     {"capture", AW_CMD_CAPTURE, snapshot_reply()},
    };
}

// Entries hold an offset and a size into one shared names buffer, not strings of their own. The
// size is used here rather than the ending NUL, so a wrong size shows up as a wrong name.
std::string name_at(const Parsed& p, std::size_t i) {
    return std::string(reinterpret_cast<const char*>(p.names.data() + p.entries[i].name_at), p.entries[i].name_size);
}

}  // namespace

// --- valid replies ------------------------------------------------------------------------------------

TEST(HostReply, IndexFields) {
    // The fields are only looked at once the outcome is AW_DONE, because a refused reply leaves
    // the entries empty and the indexing below would run past them.
    const Parsed p = read(AW_CMD_INDEX, index_reply());
    ASSERT_EQ(p.outcome, AW_DONE) << p.message;
    EXPECT_EQ(p.decoded_work, 77u);
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(name_at(p, 0), "index.md");
    EXPECT_EQ(p.entries[0].kind, AW_ENTRY_FILE);
    EXPECT_EQ(name_at(p, 1), "images/");
    EXPECT_EQ(p.entries[1].kind, AW_ENTRY_FOLDER);
    EXPECT_EQ(p.entries[2].kind, AW_ENTRY_LINK);
    // Names are handed out NUL-terminated.
    EXPECT_EQ(p.names[p.entries[0].name_at + p.entries[0].name_size], 0);
    // The digest in the result is the one the worker computed, compared with the one the host
    // computed on its own.
    EXPECT_EQ(p.digest, sent_digest());
}

TEST(HostReply, BatchFields) {
    const aw::host::Bytes reply = batch_reply();
    const Parsed p = read(AW_CMD_BATCH, reply);
    ASSERT_EQ(p.outcome, AW_DONE) << p.message;
    EXPECT_EQ(p.decoded_work, 9u);
    ASSERT_EQ(p.entries.size(), 3u);
    const char* names[] = {"a.md", "b", "c.png"};
    const char* data[] = {"# A", "", "PNG"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(name_at(p, i), names[i]);
        // Data is reached through data_index and not through the entry's own position, so the test
        // makes no claim that the two are equal.
        const aw::host::Bytes& d = p.entry_data[p.entries[i].data_index];
        EXPECT_EQ(std::string(d.begin(), d.end()), data[i]);
    }
}

TEST(HostReply, PayloadFields) {
    // Resource, export and capture all hand their bytes out through payload. Only capture fills
    // stamp as well, so the stamp is asserted to be there before it is dereferenced.
    const aw::host::Bytes res = resource_reply();
    const Parsed r = read(AW_CMD_RESOURCE, res);
    ASSERT_EQ(r.outcome, AW_DONE) << r.message;
    EXPECT_EQ(r.decoded_work, 10u);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "the data");

    const aw::host::Bytes saved = saved_reply();
    const Parsed s = read(AW_CMD_EXPORT, saved);
    ASSERT_EQ(s.outcome, AW_DONE) << s.message;
    EXPECT_EQ(s.decoded_work, 123u);
    EXPECT_EQ(std::string(s.payload.begin(), s.payload.end()), "PK produced archive");

    const aw::host::Bytes snap = snapshot_reply();
    const Parsed c = read(AW_CMD_CAPTURE, snap);
    ASSERT_EQ(c.outcome, AW_DONE) << c.message;
    ASSERT_TRUE(c.stamp);
    EXPECT_EQ(c.stamp->device, -5);
    EXPECT_EQ(c.stamp->inode, 42u);
    EXPECT_EQ(c.stamp->size, 13u);
    EXPECT_EQ(c.stamp->mtime_sec, 1700000000);
    EXPECT_EQ(c.stamp->mtime_nsec, 999999999);
    EXPECT_EQ(c.stamp->ctime_sec, 1700000001);
    EXPECT_EQ(std::string(c.payload.begin(), c.payload.end()), "captured file");
}

TEST(HostReply, RejectedForms) {
    // The zero flag or status at offset 8 is what turns each of these into a rejection, and the
    // rest of the head has to be zero too. With an exit code of 0 this is AW_REJECTED, a valid
    // answer and not a broken reply.
    EXPECT_EQ(read(AW_CMD_INDEX, rejected_form("QNARIDX1", 57)).outcome, AW_REJECTED);
    EXPECT_EQ(read(AW_CMD_BATCH, rejected_form("QNARBSP1", 53)).outcome, AW_REJECTED);
    EXPECT_EQ(read(AW_CMD_RESOURCE, rejected_form("QNARRSP1", 25)).outcome, AW_REJECTED);
    // An accepted batch of no entries is not the rejected form.
    aw::ipc::BatchReply empty;
    empty.digest = worker_digest();
    aw::VectorWriter w;
    ASSERT_TRUE(std::move(empty).write(w).ok());
    EXPECT_EQ(read(AW_CMD_BATCH, to_host(w.bytes)).outcome, AW_DONE);
}

// --- refused replies ----------------------------------------------------------------------------------

// Every proper prefix of every reply (the rejected forms included) and every reply with one byte more.
TEST(HostReply, AMissingOrATrailingByteRefusesTheReply) {
    // The rejected forms are added because they have no records: there the only thing that can be
    // cut is the head itself, and each of its bytes must still be required.
    auto replies = valid_replies();
    replies.push_back({"index rejected", AW_CMD_INDEX, rejected_form("QNARIDX1", 57)});
    replies.push_back({"batch rejected", AW_CMD_BATCH, rejected_form("QNARBSP1", 53)});
    replies.push_back({"resource not found", AW_CMD_RESOURCE, rejected_form("QNARRSP1", 25)});
    for (const ValidReply& v : replies) {
        // Makes sure that the uncut reply is accepted first. Without this a reply that is refused
        // for some other reason would pass all the checks below.
        ASSERT_NE(read(v.command, v.bytes).outcome, AW_FAILED) << v.kind;
        // Starts at 0, so the empty reply is covered, and stops one byte short of the full length.
        // The message is checked by its start only, since the reason depends on where the cut
        // falls.
        for (std::size_t n = 0; n < v.bytes.size(); ++n) {
            const aw::host::Bytes cut(v.bytes.begin(), v.bytes.begin() + static_cast<long>(n));
            const Parsed p = read(v.command, cut);
            ASSERT_EQ(p.outcome, AW_FAILED) << v.kind << " cut to " << n;
            EXPECT_EQ(p.message.rfind("malformed reply: ", 0), 0u) << p.message;
        }
        // Two values are tried, so that neither a zero byte nor a non-zero one can pass as
        // padding.
        for (int extra : {0x00, 0x01}) {
            aw::host::Bytes longer = v.bytes;
            longer.push_back(static_cast<std::uint8_t>(extra));
            EXPECT_EQ(read(v.command, longer).outcome, AW_FAILED) << v.kind << " with a trailing byte";
        }
    }
}

TEST(HostReply, EachFieldThatDisagreesRefusesTheReply) {
    // Each case changes one thing in a reply that would otherwise be taken, except where a second
    // edit is needed to get past an earlier check. Raising the index count from 3 to 4 makes the
    // parser look for a record after the last byte, hence "truncated"; lowering it to 2 leaves 8 +
    // 7 = 15 name bytes against a stated 19, hence "names shorter than their stated total".
    struct Case {
        const char* what;
        aw_command command;
        // Called once per case inside the loop, so every case gets a reply of its own and no edit
        // can reach the next one.
        std::function<aw::host::Bytes()> build;
        const char* reason;  // the end of "malformed reply: ..."
    };
    // Takes the reply by value, so f works on a private copy that is then returned.
    const auto edit = [](aw::host::Bytes b, std::function<void(aw::host::Bytes&)> f) {
        f(b);
        return b;
    };
    // Offsets: index records start at 57 (kind, name length, name); batch records at 53 (name length,
    // name, data length, data); names in the batch reply are "a.md", "b", "c.png".
    const Case cases[] = {
        {"index: wrong magic", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[7] = 'X'; }); }, "wrong magic"},
        {"index: accepted flag 2", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[8] = 2; }); }, "accepted flag neither 0 nor 1"},
        {"index: rejected form with work", AW_CMD_INDEX,
         [&] { return edit(rejected_form("QNARIDX1", 57), [](auto& b) { b[9] = 1; }); }, "rejected form with data"},
        {"index: work above 512 MiB", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { put_le(b, 9, AW_MAX_WORK_LIMIT + 1, 8); }); }, "decoded work above the limit"},
        {"index: one entry more", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { put_le(b, 17, 4, 4); }); }, "truncated"},
        {"index: one entry fewer", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { put_le(b, 17, 2, 4); }); }, "names shorter than their stated total"},
        {"index: 10001 entries", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { put_le(b, 17, AW_MAX_ENTRIES + 1, 4); }); }, "more entries than allowed"},
        {"index: name total one more", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { put_le(b, 21, 20, 4); }); }, "names shorter than their stated total"},
        {"index: name total one less", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { put_le(b, 21, 18, 4); }); }, "names longer than their stated total"},
        {"index: kind 0", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[57] = 0; }); }, "unknown entry kind"},
        {"index: kind 4", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[57] = 4; }); }, "unknown entry kind"},
        {"index: zero byte in a name", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[60] = 0; }); }, "zero byte in an entry name"},
        {"index: digest of another archive", AW_CMD_INDEX,
         [&] { return edit(index_reply(), [](auto& b) { b[25] ^= 1; }); }, "digest does not match the archive sent"},
        {"batch: status 2", AW_CMD_BATCH, [&] { return edit(batch_reply(), [](auto& b) { b[8] = 2; }); }, "status neither 0 nor 1"},
        {"batch: rejected form with a digest byte", AW_CMD_BATCH,
         [&] { return edit(rejected_form("QNARBSP1", 53), [](auto& b) { b[20] = 1; }); }, "rejected form with data"},
        {"batch: names out of order", AW_CMD_BATCH,
         [&] { return edit(batch_reply(), [](auto& b) { b[55] = 'z'; }); }, "entries out of order or repeated"},
        {"batch: a name repeated", AW_CMD_BATCH,
         [&] { return edit(two_entry_batch(), [](auto& b) { b[67] = 'x'; }); }, "entries out of order or repeated"},
        {"batch: empty name", AW_CMD_BATCH, [&] { return edit(batch_reply(), [](auto& b) { put_le(b, 53, 0, 2); }); },
         "entry name length out of range"},
        {"batch: data above the decoded work", AW_CMD_BATCH,
         [&] { return edit(batch_reply(), [](auto& b) { put_le(b, 9, 5, 8); }); }, "entry data above the decoded work"},
        {"batch: data length beyond any reply", AW_CMD_BATCH,
         [&] { return edit(batch_reply(), [](auto& b) { put_le(b, 59, ~std::uint64_t{0}, 8); }); }, "entry data above the decoded work"},
        {"batch: digest of another archive", AW_CMD_BATCH,
         [&] { return edit(batch_reply(), [](auto& b) { b[48] ^= 0x80; }); }, "digest does not match the archive sent"},
        {"resource: found flag 2", AW_CMD_RESOURCE, [&] { return edit(resource_reply(), [](auto& b) { b[8] = 2; }); }, "found flag neither 0 nor 1"},
        {"resource: not-found form with work", AW_CMD_RESOURCE,
         [&] { return edit(rejected_form("QNARRSP1", 25), [](auto& b) { b[16] = 1; }); }, "not-found form with data"},
        {"resource: data above the decoded work", AW_CMD_RESOURCE,
         [&] { return edit(resource_reply(), [](auto& b) { put_le(b, 9, 7, 8); }); }, "data above the decoded work"},
        {"resource: data above 64 MiB", AW_CMD_RESOURCE,
         [&] { return edit(resource_reply(), [](auto& b) {
             // The decoded work has to be raised first. With the original 10 the length would be
             // refused as "data above the decoded work" and the limit on the data itself would
             // never be reached.
             put_le(b, 9, AW_MAX_WORK_LIMIT, 8);
             // 64 MiB is 67108864 bytes, so this is the first length above it. No such data
             // follows: the refusal has to come from the head alone.
             put_le(b, 17, 67108865, 8);
         }); },
         "data above the limit"},
        {"saved: digest of other bytes", AW_CMD_REWRITE,
         [&] { return edit(saved_reply(), [](auto& b) { b.back() ^= 1; }); }, "digest does not match the bytes"},
        {"saved: archive above 128 MiB", AW_CMD_EXPORT,
         [&] { return edit(saved_reply(), [](auto& b) { put_le(b, 16, AW_MAX_ARCHIVE_BYTES + 1, 8); }); }, "archive above the limit"},
        {"saved: work above 512 MiB", AW_CMD_EXPORT,
         [&] { return edit(saved_reply(), [](auto& b) { put_le(b, 8, AW_MAX_WORK_LIMIT + 1, 8); }); }, "decoded work above the limit"},
        {"saved: length one more", AW_CMD_REWRITE,
         [&] { return edit(saved_reply(), [](auto& b) { put_le(b, 16, 20, 8); }); }, "truncated"},
        {"saved: length one less", AW_CMD_REWRITE,
         [&] { return edit(saved_reply(), [](auto& b) { put_le(b, 16, 18, 8); }); }, "digest does not match the bytes"},
        {"capture: a nanosecond too many", AW_CMD_CAPTURE,
         [&] { return edit(snapshot_reply(), [](auto& b) { put_le(b, 40, 1000000000, 8); }); }, "timestamp nanoseconds out of range"},
        {"capture: size one more", AW_CMD_CAPTURE,
         [&] { return edit(snapshot_reply(), [](auto& b) { put_le(b, 24, 14, 8); }); }, "truncated"},
        {"capture: digest of other bytes", AW_CMD_CAPTURE,
         [&] { return edit(snapshot_reply(), [](auto& b) { b[64] ^= 1; }); }, "digest does not match the bytes"},
        {"index: a name that is not UTF-8", AW_CMD_INDEX, [&] { return edit(index_reply(), [](auto& b) { b[60] = 0xC0; }); },
         "entry name not UTF-8"},
        {"batch: a name that is not UTF-8", AW_CMD_BATCH, [&] { return edit(batch_reply(), [](auto& b) { b[56] = 0xFF; }); },
         "entry name not UTF-8"},
        {"the reply of another command", AW_CMD_BATCH, [&] { return index_reply(); }, "wrong magic"},
        {"no reply at all", AW_CMD_CAPTURE, [] { return aw::host::Bytes(); }, "no reply"},
    };
    // The whole message is compared, so the cases also fix which check comes first. With a saved
    // length of 18 instead of 19, the digest is compared after 18 bytes and fails there, before
    // the last byte could be reported as trailing.
    for (const Case& c : cases) {
        const Parsed p = read(c.command, c.build());
        EXPECT_EQ(p.outcome, AW_FAILED) << c.what;
        EXPECT_EQ(p.message, std::string("malformed reply: ") + c.reason) << c.what;
    }
}

// The request's work limit bounds what a batch or resource reply may make the host hold: at the limit the
// reply is taken, one byte below it the entry that would pass it is refused before its data arrives.
TEST(HostReply, DecodedBytesAreBoundByTheRequestsWorkLimit) {
    // A default Ending stands for a worker that exited with code 0. The limit applies to the data
    // bytes and not to the work the reply states: the batch reports 9 and is taken at a limit of
    // 6, the resource reports 10 and is taken at 8.
    Ending exited;
    // batch_reply carries 6 bytes of data ("# A", "", "PNG"); resource_reply 8 ("the data").
    EXPECT_EQ(aw::host::classify(AW_CMD_BATCH, exited, batch_reply(), sent_digest(), 6).outcome, AW_DONE);
    // "# A" uses 3 of the 5 bytes and "b" none; "PNG" would bring the sum to 6 and is refused.
    const Parsed batch = aw::host::classify(AW_CMD_BATCH, exited, batch_reply(), sent_digest(), 5);
    EXPECT_EQ(batch.message, "malformed reply: entry data above the work limit of the request");
    EXPECT_EQ(aw::host::classify(AW_CMD_RESOURCE, exited, resource_reply(), sent_digest(), 8).outcome, AW_DONE);
    const Parsed resource = aw::host::classify(AW_CMD_RESOURCE, exited, resource_reply(), sent_digest(), 7);
    EXPECT_EQ(resource.message, "malformed reply: data above the work limit of the request");
}

// The parser takes a reply in whatever pieces the pipe gives: byte by byte, or through the room it
// offers for each field, the outcome and every field come out as from one piece; and a reply is refused
// at its first wrong byte, not at its end.
TEST(HostReply, PiecesMakeNoDifferenceAndFaultsAreFoundAtOnce) {
    for (const ValidReply& v : valid_replies()) {
        // The result of reading the reply in one piece is the reference for both parsers below.
        const Parsed whole = read(v.command, v.bytes);
        ASSERT_EQ(whole.outcome, AW_DONE) << v.kind;
        aw::host::ReplyParser bytewise(v.command, AW_MAX_WORK_LIMIT);
        aw::host::ReplyParser by_room(v.command, AW_MAX_WORK_LIMIT);
        // Set before the first byte is fed, because an index or batch reply is checked against it
        // while it is being read.
        bytewise.set_sent_digest(*sent_digest());
        by_room.set_sent_digest(*sent_digest());
        for (std::uint8_t b : v.bytes) bytewise.feed(&b, 1);
        std::size_t at = 0;
        // Plays the part of a pipe read: take the room offered, fill as much of it as there are
        // bytes left, then report the count through advance. The room may be larger than what is
        // left, hence the min.
        while (at < v.bytes.size()) {
            const auto room = by_room.room();
            // An empty room before the end would make k zero and this loop endless, so the test
            // stops here instead.
            ASSERT_FALSE(room.empty()) << v.kind << " at " << at;
            const std::size_t k = std::min(room.size(), v.bytes.size() - at);
            std::memcpy(room.data(), v.bytes.data() + at, k);
            by_room.advance(k);
            at += k;
        }
        // A complete reply leaves no room, which tells the reading side that nothing more is
        // wanted.
        EXPECT_TRUE(by_room.room().empty()) << v.kind;
        for (aw::host::ReplyParser* p : {&bytewise, &by_room}) {
            EXPECT_EQ(p->status(), aw::host::ReplyParser::Status::Complete) << v.kind;
            const Parsed got = p->finish(Ending{});
            EXPECT_EQ(got.outcome, AW_DONE) << v.kind;
            EXPECT_EQ(got.decoded_work, whole.decoded_work) << v.kind;
            EXPECT_EQ(got.names, whole.names) << v.kind;
            EXPECT_EQ(got.entry_data, whole.entry_data) << v.kind;
            EXPECT_EQ(got.payload, whole.payload) << v.kind;
            EXPECT_EQ(got.digest, whole.digest) << v.kind;
        }
    }
    // A single wrong first byte is enough to refuse the reply: the magic is compared as it
    // arrives, not once all 8 bytes are there.
    aw::host::ReplyParser wrong(AW_CMD_INDEX, AW_MAX_WORK_LIMIT);
    const std::uint8_t q = 'X';
    EXPECT_EQ(wrong.feed(&q, 1), aw::host::ReplyParser::Status::Malformed);
    EXPECT_EQ(wrong.error(), "malformed reply: wrong magic");
    // No sent digest is set here, since a rewrite reply is checked against its own bytes. The
    // extra zero arrives in the same feed as the complete reply and still turns the status into
    // Malformed.
    aw::host::ReplyParser longer(AW_CMD_REWRITE, AW_MAX_WORK_LIMIT);
    aw::host::Bytes saved = saved_reply();
    saved.push_back(0);
    EXPECT_EQ(longer.feed(saved.data(), saved.size()), aw::host::ReplyParser::Status::Malformed);
    EXPECT_EQ(longer.error(), "malformed reply: trailing bytes");
}

// With an entry callback, each batch entry goes to the host as it completes, checked, and is not kept;
// a callback that returns non-zero stops the reading there.
TEST(HostReply, EntriesGoToTheCallbackOneByOne) {
    // The state behind the callback's context pointer. A stop_after of 0 never stops the reading,
    // because the size it is compared with is at least 1 by then.
    struct Seen {
        std::vector<std::pair<std::string, std::string>> entries;
        std::size_t stop_after = 0;
    };
    // Captures nothing, so it converts to the plain function pointer of the C interface;
    // everything it needs comes through context. The strings are copied out during the call, so
    // the test does not depend on how long the entry's memory stays valid.
    const aw_entry_callback collect = [](void* context, const aw_entry* e) {
        auto* seen = static_cast<Seen*>(context);
        EXPECT_EQ(e->name[e->name_length], '\0');
        seen->entries.emplace_back(std::string(e->name, e->name_length),
                                   std::string(reinterpret_cast<const char*>(e->data), e->size));
        return seen->entries.size() == seen->stop_after ? 1 : 0;
    };
    Seen all;
    aw::host::ReplyParser parser(AW_CMD_BATCH, AW_MAX_WORK_LIMIT, aw::host::EntryCallback{collect, &all});
    parser.set_sent_digest(*sent_digest());
    const aw::host::Bytes reply = batch_reply();
    EXPECT_EQ(parser.feed(reply.data(), reply.size()), aw::host::ReplyParser::Status::Complete);
    const std::vector<std::pair<std::string, std::string>> expected = {{"a.md", "# A"}, {"b", ""}, {"c.png", "PNG"}};
    EXPECT_EQ(all.entries, expected);
    const Parsed done = parser.finish(Ending{});
    EXPECT_EQ(done.outcome, AW_DONE);
    // The entries were handed over during feed, so the final result holds none of them, while the
    // fields of the head are still reported.
    EXPECT_TRUE(done.entries.empty());
    EXPECT_EQ(done.decoded_work, 9u);

    Seen first;
    first.stop_after = 1;
    // The whole reply is given in one feed, yet only the first entry may reach the callback: the
    // non-zero return has to take effect inside that feed, before the bytes of "b" are looked at.
    aw::host::ReplyParser stopping(AW_CMD_BATCH, AW_MAX_WORK_LIMIT, aw::host::EntryCallback{collect, &first});
    stopping.set_sent_digest(*sent_digest());
    EXPECT_EQ(stopping.feed(reply.data(), reply.size()), aw::host::ReplyParser::Status::Stopped);
    EXPECT_EQ(first.entries.size(), 1u);
}

// An index or batch reply about an archive that was not all sent (the worker cannot have read it).
TEST(HostReply, DigestOfAnArchiveNotAllSentRefusesTheReply) {
    // The replies are the valid ones from above and the exit code is 0, so the absent digest is
    // the only thing that can refuse them. It must count as a mismatch, not as a check to skip.
    Ending exited;
    EXPECT_EQ(aw::host::classify(AW_CMD_INDEX, exited, index_reply(), std::nullopt).outcome, AW_FAILED);
    EXPECT_EQ(aw::host::classify(AW_CMD_BATCH, exited, batch_reply(), std::nullopt).outcome, AW_FAILED);
}

// --- the exit code and the way the worker ended decide first -------------------------------------------

TEST(HostReply, OutcomeOfEachEnding) {
    auto exited = [](int code) {
        Ending e;
        e.code = code;
        return e;
    };
    // The timeout is set for every kind of ending, but only the timed-out case looks for "250 ms"
    // in its message.
    auto other = [](Ending::Kind k, int signal = 0, const char* message = "") {
        Ending e;
        e.kind = k;
        e.signal = signal;
        e.timeout_ms = 250;
        e.message = message;
        return e;
    };
    // Exit code 3 counts as a missing password only together with what that command writes in such
    // a case: nothing for index, the rejected form for batch. The opposite pairing fails, and so
    // does 3 from resource or rewrite. Several cases carry a complete, valid reply to show that it
    // cannot turn a bad ending into AW_DONE.
    struct Case {
        const char* what;
        aw_command command;
        Ending ending;
        aw::host::Bytes reply;
        aw_outcome expected;
        const char* message;  // a part of the message, or nullptr
    };
    const Case cases[] = {
        {"index, 3, nothing written", AW_CMD_INDEX, exited(3), {}, AW_PASSWORD_REQUIRED, "password"},
        {"index, 3, a reply written", AW_CMD_INDEX, exited(3), rejected_form("QNARIDX1", 57), AW_FAILED, nullptr},
        {"batch, 3, rejected form", AW_CMD_BATCH, exited(3), rejected_form("QNARBSP1", 53), AW_PASSWORD_REQUIRED, nullptr},
        {"batch, 3, nothing written", AW_CMD_BATCH, exited(3), {}, AW_FAILED, nullptr},
        {"resource, 3", AW_CMD_RESOURCE, exited(3), rejected_form("QNARRSP1", 25), AW_FAILED, "unexpected exit code 3"},
        {"rewrite, 3", AW_CMD_REWRITE, exited(3), {}, AW_FAILED, "unexpected exit code 3"},
        {"rewrite, 1, a complete reply", AW_CMD_REWRITE, exited(1), saved_reply(), AW_FAILED, "exit code 1"},
        {"index, 1, a complete reply", AW_CMD_INDEX, exited(1), index_reply(), AW_FAILED, "exit code 1"},
        {"capture, 1", AW_CMD_CAPTURE, exited(1), {}, AW_FAILED, "exit code 1"},
        {"2: the command line refused", AW_CMD_INDEX, exited(2), {}, AW_FAILED, "exit code 2"},
        {"an exit code the worker never uses", AW_CMD_BATCH, exited(4), batch_reply(), AW_FAILED, "unexpected exit code 4"},
        {"timed out", AW_CMD_RESOURCE, other(Ending::TimedOut), resource_reply(), AW_TIMED_OUT, "250 ms"},
        {"stopped for a reply that broke the protocol", AW_CMD_INDEX,
         other(Ending::Stopped, 0, "malformed reply: trailing bytes (the worker was stopped)"), index_reply(), AW_FAILED,
         "trailing bytes (the worker was stopped)"},
        {"cancelled", AW_CMD_BATCH, other(Ending::Cancelled, 0, "cancelled by the host"), batch_reply(), AW_CANCELLED,
         "cancelled by the host"},
        {"exit status lost", AW_CMD_INDEX, other(Ending::Lost), index_reply(), AW_FAILED, "lost"},
    };
    // Copied into a vector because the abnormal endings differ by platform and are appended at run
    // time.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Ended by a signal (Linux) or an exception (Windows): the system's own ends, each with and without a
    // complete reply written before.
    const aw_command abnormal_commands[] = {AW_CMD_BATCH, AW_CMD_INDEX, AW_CMD_EXPORT};
    const std::vector<AbnormalEnd> ends = abnormal_ends();
    for (std::size_t i = 0; i < ends.size(); ++i) {
        // Goes round the three commands in turn. Batch gets a complete reply and the other two
        // none, so the first two endings in the list already cover both situations.
        const aw_command command = abnormal_commands[i % 3];
        all.push_back(Case{ends[i].what, command, other(Ending::Signaled, ends[i].value),
                           command == AW_CMD_BATCH ? batch_reply() : aw::host::Bytes(), AW_SIGNALED, ends[i].in_message});
    }
    for (const Case& c : all) {
        const Parsed p = aw::host::classify(c.command, c.ending, c.reply, sent_digest());
        EXPECT_EQ(p.outcome, c.expected) << c.what << ": " << p.message;
        if (c.message) {
            EXPECT_NE(p.message.find(c.message), std::string::npos) << c.what << ": " << p.message;
        }
        // Whatever the reply held, an outcome other than AW_DONE must hand out no entries, data or
        // digest, so a caller cannot pick up results from a failed run.
        if (p.outcome != AW_DONE) {
            EXPECT_TRUE(p.entries.empty() && !p.has_data && !p.digest) << c.what;
        }
    }
}

// A head that announces a large payload costs the host only what arrives: the payload's room takes its
// pages as bytes fill it (a head announcing 128 MiB and nothing after it costs nothing).
TEST(HostReply, AnAnnouncedPayloadCostsOnlyTheBytesThatArrive) {
    // The head is built by hand because a real writer would need the 128 MiB of data behind it.
    // Little-endian, that length is 00 00 00 08 followed by four zero bytes.
    const std::size_t announced = AW_MAX_ARCHIVE_BYTES;
    aw::host::Bytes head = to_host(std::vector<std::uint8_t>{'Q', 'N', 'S', 'A', 'V', 'E', 'D', '1'});
    for (int i = 0; i < 8; ++i) head.push_back(i == 0 ? 1 : 0);  // decoded work
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<std::uint8_t>(std::uint64_t{announced} >> (8 * i)));
    // Zeros will do for the digest: it can only be compared once the whole payload is there, which
    // never happens in this test.
    head.resize(head.size() + 32);  // the digest
    aw::host::ReplyParser parser(AW_CMD_REWRITE, AW_MAX_WORK_LIMIT);
    ASSERT_EQ(parser.feed(head.data(), head.size()), aw::host::ReplyParser::Status::More);
    const std::span<std::uint8_t> room = parser.room();
    ASSERT_EQ(room.size(), announced);
    // Measures the range found before any payload came. This needs the payload to keep its address
    // while it fills; a buffer that moved as it grew would leave the test looking at old memory.
    const auto resident = [&] { return resident_bytes(room.data(), announced); };
    constexpr std::size_t kHugePage = 2u << 20;  // where transparent huge pages are always on
    EXPECT_LT(resident(), kHugePage);
    const std::size_t arrived = 1u << 20;
    const aw::host::Bytes bytes(arrived, 0x5A);
    ASSERT_EQ(parser.feed(bytes.data(), bytes.size()), aw::host::ReplyParser::Status::More);
    EXPECT_GE(resident(), arrived);
    // Memory may be committed in pages of 2 MiB, and 1 MiB of data can lie across the border of
    // two of them. The bound is therefore 1 + 2 * 2 = 5 MiB, still far below the 128 MiB
    // announced.
    EXPECT_LE(resident(), arrived + 2 * kHugePage);
    // The parser is still waiting for most of the payload. finish goes by the ending first, so
    // this is a timeout and not a truncated reply.
    Ending stopped;
    stopped.kind = Ending::TimedOut;
    EXPECT_EQ(parser.finish(stopped).outcome, AW_TIMED_OUT);
}

