/*
 * Tests of the archive messages at byte level: which requests are accepted, how far a refused one
 * is read, and how replies are laid out. Requests are built by hand and fed through
 * ScriptedReader, whose consumed() shows where parsing stopped. Replies are written into a
 * VectorWriter and compared at fixed offsets. Limits are tried at their value and one above it,
 * with the other fields kept valid so that a refusal points to a single rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "support/test_support.hpp"

using namespace aw;
using namespace awtest;

namespace {

// A reader over fixed bytes that counts how many bytes were taken from it, and can fail once with
// "interrupted" before every real read.
class ScriptedReader : public Reader {
public:
    explicit ScriptedReader(Bytes data, bool interrupt = false) : data_(std::move(data)), interrupt_(interrupt) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        // flip_ starts false, so the first call reports an interruption, the second reads, the
        // third interrupts again. Without interrupt_ the && stops early and flip_ stays untouched.
        if (interrupt_ && (flip_ = !flip_)) return err(IoError::interrupted());
        // Returns what is left when the buffer is larger, and 0 once the data is used up, which is
        // how the end of input shows.
        std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::size_t consumed() const { return pos_; }

private:
    Bytes data_;
    std::size_t pos_ = 0;
    bool interrupt_;
    bool flip_ = false;
};

// The fixed part of a request: 8 bytes of magic, 8 of work limit, 2 of password length and 8 of
// archive length, 26 in all. The lengths are written as given, so a test can announce more or less
// than it appends.
Bytes head(std::uint64_t work, std::uint16_t plen, std::uint64_t alen, const std::string& magic = "QNARIPC1") {
    Bytes b;
    put_str(b, magic);
    put_u64(b, work);
    put_u16(b, plen);
    put_u64(b, alen);
    return b;
}

}  // namespace

TEST(Request, AcceptsLimitsAtTheirValues) {
    Bytes archive(134217728, 0x5A);
    // The largest value in each field at once: 512 MiB of work, a 4096-byte password and a 128 MiB
    // archive.
    Bytes req = head(536870912, 4096, archive.size());
    req.insert(req.end(), 4096, 'p');
    req.insert(req.end(), archive.begin(), archive.end());
    ScriptedReader in(std::move(req));
    auto r = ipc::Request::read(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->work_limit, 536870912u);
    EXPECT_EQ(r->password.size(), 4096u);
    EXPECT_EQ(r->archive->size(), 134217728u);
    EXPECT_EQ(r->archive->capacity(), 134217728u);  // grown as bytes arrived, never past the declared size
}

TEST(Request, RejectsEachLimitPlusOneWithoutReadingFurther) {
    struct Case { std::uint64_t work; std::uint16_t plen; std::uint64_t alen; };
    // Each case exceeds one limit by one and leaves the other fields at zero, so the refusal can
    // come from that field alone.
    for (auto c : {Case{536870913, 0, 0}, Case{0, 4097, 0}, Case{0, 0, 134217729}}) {
        Bytes req = head(c.work, c.plen, c.alen);
        // Spare bytes after the head give a reader that goes too far something to take. Stopping
        // at 26 shows that the head alone decided, before a payload was read or stored.
        req.resize(req.size() + 100, 'x');
        ScriptedReader in(req);
        EXPECT_FALSE(ipc::Request::read(in).ok());
        EXPECT_EQ(in.consumed(), 26u) << c.work << " " << c.plen << " " << c.alen;
    }
}

TEST(Request, FramingRejections) {
    // Builds a well-formed request whose lengths match its contents. The broken inputs below are
    // mostly this one with a single change.
    auto complete = [](const std::string& pw, const Bytes& archive) {
        Bytes b = head(100, static_cast<std::uint16_t>(pw.size()), archive.size());
        put_str(b, pw);
        put_bytes(b, archive);
        return b;
    };
    struct Case { const char* what; Bytes input; bool ok; };
    Bytes empty = complete("", {});
    Bytes trailing = complete("pw", to_bytes("PKdata"));
    trailing.push_back(0);
    Bytes short_archive = head(0, 0, 100);
    // Supplies 99 zero bytes of the 100 announced, so the input ends inside the archive.
    short_archive.resize(short_archive.size() + 99);
    Bytes bad_utf8 = head(0, 1, 0);
    bad_utf8.push_back(0x80);
    Bytes wrong_last = complete("", {});
    // Index 7 is the last of the eight magic bytes, so a comparison that stops early would miss
    // the change.
    wrong_last[7] = '2';
    Bytes lower = complete("", {});
    lower[0] = 'q';
    std::vector<Case> cases = {
        {"25 bytes", Bytes(empty.begin(), empty.begin() + 25), false},
        {"empty password and archive", complete("", {}), true},
        {"password and archive", complete("sécret", to_bytes("PK..")), true},
        {"one trailing byte", trailing, false},
        {"archive one byte short", short_archive, false},
        {"lone continuation byte in password", bad_utf8, false},
        {"magic differs in last character", wrong_last, false},
        {"magic differs in letter case", lower, false},
    };
    for (auto& c : cases) {
        // Each real read is preceded by an interruption, so the accepted cases also prove that the
        // reading code tries again instead of giving up.
        ScriptedReader in(c.input, /*interrupt=*/true);
        EXPECT_EQ(ipc::Request::read(in).ok(), c.ok) << c.what;
    }
}

TEST(ReadPayload, GrowsOnlyAsBytesArrive) {
    // A head that announces 128 MiB followed by end of input after 10 bytes.
    ScriptedReader in(Bytes(10, 1));
    // Passes reads on to the ScriptedReader and remembers the largest buffer it was offered. It
    // holds a reference, so `in` has to outlive it.
    struct Probe : Reader {
        ScriptedReader& inner;
        std::size_t max_request = 0;
        explicit Probe(ScriptedReader& r) : inner(r) {}
        Result<std::size_t, IoError> read(std::span<std::uint8_t> b) override {
            max_request = std::max(max_request, b.size());
            return inner.read(b);
        }
    } probe(in);
    auto r = ipc::read_payload<std::vector<std::uint8_t>>(probe, 134217728);
    EXPECT_FALSE(r.ok());
    // A reader that trusted the head would ask for 134217728 bytes at once. Requests of at most 64
    // KiB keep the buffer in step with what really arrives.
    EXPECT_LE(probe.max_request, 65536u);
    // n = 0 reads nothing.
    ScriptedReader none(Bytes(5, 1));
    auto empty = ipc::read_payload<std::vector<std::uint8_t>>(none, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(none.consumed(), 0u);
}

TEST(RequestCreate, AppliesTheLimitsWithoutUtf8Check) {
    Bytes a(10, 1);
    EXPECT_TRUE(ipc::Request::create(a, std::string(4096, 'x'), 536870912).ok());
    EXPECT_FALSE(ipc::Request::create(a, std::string(4097, 'x'), 0).ok());
    EXPECT_FALSE(ipc::Request::create(a, "", 536870913).ok());
    // A lone 0xff is not valid UTF-8, yet create takes it. The encoding is checked when a request
    // is read, as the lone continuation byte in FramingRejections shows.
    EXPECT_TRUE(ipc::Request::create(a, "\xff", 0).ok());
}

TEST(ResourceRequest, Reading) {
    // A resource request is a magic, a 16-bit name length, the name, then a whole base request
    // with its own magic. SIZE_MAX as `declared` means the real length of the name.
    auto make = [](const std::string& magic, const std::string& name, const Bytes& archive, std::size_t declared = SIZE_MAX) {
        Bytes b;
        put_str(b, magic);
        put_u16(b, static_cast<std::uint16_t>(declared == SIZE_MAX ? name.size() : declared));
        put_str(b, name);
        put_bytes(b, make_request(archive));
        return b;
    };
    Bytes seven = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    struct Case { const char* what; Bytes input; bool ok; bool verified; };
    // The verified form (QNARRSC2) also looks at how the archive starts: PK 03 04 passes, while
    // `seven` and a lone P are refused. The name with a zero byte is built with an explicit length
    // of 3, since a plain literal would end at the zero.
    std::vector<Case> cases = {
        {"general on zip", make("QNARRSC1", "a.png", to_bytes("PK\x03\x04")), true, false},
        {"verified on zip", make("QNARRSC2", "a.png", to_bytes("PK\x03\x04")), true, true},
        {"verified on 7z", make("QNARRSC2", "a.png", seven), false, false},
        {"verified on one byte", make("QNARRSC2", "a.png", to_bytes("P")), false, false},
        {"zero byte in name", make("QNARRSC1", std::string("a\0b", 3), {}), false, false},
        {"empty name", make("QNARRSC1", "", {}), false, false},
        {"4096-byte name", make("QNARRSC1", std::string(4096, 'n'), {}), true, false},
        {"bad magic", make("QNARRSC3", "a", {}), false, false},
        {"invalid UTF-8", make("QNARRSC1", "\xc3", {}), false, false},
    };
    for (auto& c : cases) {
        ScriptedReader in(c.input);
        auto r = ipc::ResourceRequest::read(in);
        // Stops the test on a mismatch; the result is dereferenced below only when it holds a
        // request.
        ASSERT_EQ(r.ok(), c.ok) << c.what;
        if (r.ok()) { EXPECT_EQ(r->verified_zip, c.verified) << c.what; }
    }
    // L = 4097 is rejected at the head, before the name is read.
    Bytes over;
    put_str(over, "QNARRSC1");
    put_u16(over, 4097);
    over.resize(over.size() + 5000, 'n');
    ScriptedReader in(over);
    EXPECT_FALSE(ipc::ResourceRequest::read(in).ok());
    // 10 is the 8-byte magic plus the 2-byte name length, so none of the 5000 name bytes was
    // touched.
    EXPECT_EQ(in.consumed(), 10u);
}

TEST(Replies, RejectedAndEmptyForms) {
    // Each rejected form is its magic and zeros, at the form's fixed length.
    struct Case {
        const char* what;
        // A common signature lets one table hold both the static reject call and the replies that
        // are built first and then written.
        std::function<Result<void, IoError>(Writer&)> write;
        const char* magic;
        std::size_t len;
    };
    const Case cases[] = {
        {"index", [](Writer& w) { return ipc::IndexReply::rejected().write(w); }, "QNARIDX1", 57},
        {"batch", [](Writer& w) { return ipc::BatchReply::reject(w); }, "QNARBSP1", 53},
        {"resource not found", [](Writer& w) { return ipc::ResourceReply::not_found().write(w); }, "QNARRSP1", 25},
    };
    for (const Case& c : cases) {
        VectorWriter w;
        ASSERT_TRUE(c.write(w).ok()) << c.what;
        Bytes expected = to_bytes(c.magic);
        // Pads the 8-byte magic with zeros up to the fixed length: 49 of them for the index reply.
        expected.resize(c.len, 0);
        EXPECT_EQ(w.bytes, expected) << c.what;
    }

    VectorWriter e;
    ipc::ResourceReply empty;
    empty.found = true;
    ASSERT_TRUE(empty.write(e).ok());
    // A resource that is found but empty is as long as the not-found form, so the byte at offset 8
    // has to tell them apart: 1 here, 0 there.
    EXPECT_EQ(e.bytes.size(), 25u);
    EXPECT_EQ(e.bytes[8], 1);
}

TEST(Replies, IndexLimitChecks) {
    // The names are all the same, so the accepted cases also show that the index reply does not
    // refuse repeated names.
    auto entries = [](std::size_t n, std::size_t name_len) {
        std::vector<IndexedEntry> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back({std::string(name_len, 'a'), "", IndexedKind::File});
        return v;
    };
    struct Case { const char* what; ipc::IndexReply reply; bool ok; };
    // Sets the list even when it is empty. An empty list is accepted, while accepted_without_list,
    // where it was never set, is refused.
    auto accepted = [](std::vector<IndexedEntry> e, std::uint64_t work = 0) {
        ipc::IndexReply r;
        r.entries = std::move(e);
        r.accepted = true;
        r.decoded_work = work;
        return r;
    };
    // A rejected reply has to be zeros after its magic, so a leftover work count or digest byte
    // makes the write fail instead of being sent.
    ipc::IndexReply rejected_with_work;
    rejected_with_work.decoded_work = 1;
    ipc::IndexReply rejected_with_digest;
    rejected_with_digest.digest[5] = 1;
    ipc::IndexReply accepted_without_list;
    accepted_without_list.accepted = true;
    // 256 names of 4096 bytes make exactly 1048576. One more entry named "x" goes one byte over,
    // with 257 entries still far below the entry limit, so the total of the names decides.
    std::vector<Case> cases = {
        {"10000 entries", accepted(entries(10000, 1)), true},
        {"10001 entries", accepted(entries(10001, 1)), false},
        {"names of exactly 1 MiB", accepted(entries(256, 4096)), true},
        {"names of 1 MiB + 1", [&] { auto e = entries(256, 4096); e.push_back({"x", "", IndexedKind::File}); return accepted(e); }(), false},
        {"work 512 MiB", accepted({}, 536870912), true},
        {"work 512 MiB + 1", accepted({}, 536870913), false},
        {"rejected with work", rejected_with_work, false},
        {"rejected with digest", rejected_with_digest, false},
        {"accepted without list", accepted_without_list, false},
    };
    for (auto& c : cases) {
        VectorWriter w;
        EXPECT_EQ(c.reply.write(w).ok(), c.ok) << c.what;
        // The limits are checked before the first byte goes out, so a refused reply leaves the
        // writer empty.
        if (!c.ok) { EXPECT_TRUE(w.bytes.empty()) << c.what; }
    }
}

TEST(Replies, IndexLayout) {
    ipc::IndexReply r;
    r.accepted = true;
    r.decoded_work = 7;
    r.digest[0] = 0xAA;
    // For the directory the two strings differ ("dir/" and "dir"); the checks below show that the
    // first one is sent.
    r.entries = std::vector<IndexedEntry>{{"dir/", "dir", IndexedKind::Directory},
                                               {"dir/a.md", "dir/a.md", IndexedKind::File},
                                               {"l", "l", IndexedKind::Link}};
    VectorWriter w;
    ASSERT_TRUE(r.write(w).ok());
    const Bytes& b = w.bytes;
    EXPECT_EQ(to_string(Bytes(b.begin(), b.begin() + 8)), "QNARIDX1");
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(get_u64(b, 9), 7u);
    EXPECT_EQ(get_u32(b, 17), 3u);
    // The total of the name bytes, 13, without the kind codes and lengths.
    EXPECT_EQ(get_u32(b, 21), 4u + 8u + 1u);
    EXPECT_EQ(b[25], 0xAA);
    // The digest fills offsets 25 to 56, so the records start at 57. Each is a kind code, a 16-bit
    // length and the name: "dir/" takes 1 + 2 + 4 = 7 bytes, which puts the next record at 64.
    EXPECT_EQ(b[57], 2);  // directory code
    EXPECT_EQ(get_u16(b, 58), 4);
    EXPECT_EQ(to_string(Bytes(b.begin() + 60, b.begin() + 64)), "dir/");
    EXPECT_EQ(b[64], 1);
    EXPECT_EQ(b.back() , 'l');
    // The last record is 1 + 2 + 1 = 4 bytes long, so its code lies four from the end.
    EXPECT_EQ(b[b.size() - 4], 3);  // link code

    // A Special entry stops the write with a failure after the preceding bytes.
    r.entries->push_back({"s", "s", IndexedKind::Special});
    VectorWriter w2;
    EXPECT_FALSE(r.write(w2).ok());
    // Unlike the limit failures, this one comes after the head and the three good records were
    // written, so a failed write can leave part of a message behind.
    EXPECT_EQ(w2.bytes.size(), b.size());
}

TEST(Replies, ResourceLimitChecks) {
    struct Case { const char* what; std::size_t len; std::uint64_t work; bool found; bool ok; };
    // Work may not be lower than the data length, so both 64 MiB cases set the two equal. That
    // leaves the size limit as the rule that separates them.
    std::vector<Case> cases = {
        {"64 MiB", 67108864, 67108864, true, true},
        {"64 MiB + 1", 67108865, 67108865, true, false},
        {"work below data", 10, 9, true, false},
        {"work above 512 MiB", 0, 536870913, true, false},
        {"not found with work", 0, 1, false, false},
    };
    for (auto& c : cases) {
        ipc::ResourceReply r;
        r.data.assign(c.len, 1);
        r.decoded_work = c.work;
        r.found = c.found;
        VectorWriter w;
        EXPECT_EQ(r.write(w).ok(), c.ok) << c.what;
        if (c.ok) EXPECT_EQ(w.bytes.size(), 25 + c.len);
        else EXPECT_TRUE(w.bytes.empty());
    }
}

TEST(Replies, BatchOrderAndLimits) {
    ipc::BatchReply r;
    // Added out of order on purpose, since the reply has to come out sorted by name.
    r.entries["b.png"] = secure_copy(std::string_view("BB"));
    r.entries["Z.md"] = secure_copy(std::string_view("z"));
    r.entries["a.md"] = secure_copy(std::string_view(""));
    // The data adds up to 2 + 1 + 0 = 3 bytes, so this is the lowest work count that passes.
    r.decoded_work = 3;
    VectorWriter w;
    // write is called on an rvalue, so the reply is given up here and not used again.
    ASSERT_TRUE(std::move(r).write(w).ok());
    const Bytes& b = w.bytes;
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(get_u64(b, 9), 3u);
    EXPECT_EQ(get_u32(b, 49), 3u);
    // Upper case sorts before lower case: Z.md, a.md, b.png.
    EXPECT_EQ(get_u16(b, 53), 4);
    EXPECT_EQ(to_string(Bytes(b.begin() + 55, b.begin() + 59)), "Z.md");
    // A record is a 16-bit name length, the name, a 64-bit data length and the data. For Z.md
    // these start at 53, 55, 59 and 67; its data is one byte, so the next record starts at 68 and
    // the name a.md at 70.
    EXPECT_EQ(get_u64(b, 59), 1u);
    EXPECT_EQ(to_string(Bytes(b.begin() + 70, b.begin() + 74)), "a.md");

    struct Case { const char* what; std::uint64_t work; std::size_t entries; std::size_t name_len; bool ok; };
    // Each entry holds 2 bytes, so 10001 entries need 20002 of work. Giving exactly that leaves
    // the entry count as the rule that is broken.
    std::vector<Case> cases = {
        {"work equals data", 2, 1, 1, true},
        {"work one below data", 1, 1, 1, false},
        {"10001 entries", 20002, 10001, 6, false},
        {"name of 4097 bytes", 2, 1, 4097, false},
    };
    for (auto& c : cases) {
        ipc::BatchReply rr;
        for (std::size_t i = 0; i < c.entries; ++i) {
            std::string name = std::to_string(i);
            // Pads the number to the wanted length: 1 becomes "1nnnnn" and 10 becomes "10nnnn".
            // Six characters are enough for 10000, so no number is cut and the names stay
            // distinct; equal names would overwrite each other and lower the count.
            name.resize(c.name_len, 'n');
            rr.entries[name] = secure_copy(std::string_view("xy"));
        }
        rr.decoded_work = c.work;
        VectorWriter ww;
        EXPECT_EQ(std::move(rr).write(ww).ok(), c.ok) << c.what;
        if (!c.ok) { EXPECT_TRUE(ww.bytes.empty()) << c.what; }
    }
}

TEST(RewriteReply, EmptyArchiveIs56Bytes) {
    ipc::RewriteReply r;
    r.decoded_work = 9;
    VectorWriter w;
    ASSERT_TRUE(r.write(w).ok());
    // 8 bytes of magic, 8 of work, 8 of archive length and 32 of digest. There is no accepted
    // flag, so the work count starts at 8 rather than 9.
    ASSERT_EQ(w.bytes.size(), 56u);
    EXPECT_EQ(to_string(Bytes(w.bytes.begin(), w.bytes.begin() + 8)), "QNSAVED1");
    EXPECT_EQ(get_u64(w.bytes, 8), 9u);
    EXPECT_EQ(get_u64(w.bytes, 16), 0u);
    // The expected value is the SHA-256 of empty input, so the digest covers the archive bytes and
    // not the head before them.
    EXPECT_EQ(hex(Bytes(w.bytes.begin() + 24, w.bytes.end())),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
