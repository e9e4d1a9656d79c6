// aw_run end to end through the C interface, on every system: with fake workers for ways a run can end
// (hang, flood, early exit, replies in both directions at once, exit codes), then with the built worker
// on the sample document for every command. What only one system has (signals, SIGPIPE, the
// descriptors and signal dispositions a worker inherits) is in run_linux_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "host_util.hpp"

using namespace awtest;

namespace {

// Short enough for a test, long enough for a worker that does answer.
constexpr std::uint32_t kHangTimeoutMs = 200;
// More than a pipe holds by default (64 KiB), and more than the worker's widened pipe (1 MiB).
constexpr std::size_t kLargerThanAPipe = 4u << 20;

Bytes sample() { return read_file(sample_path()); }

Bytes sha(const Bytes& b) {
    const auto d = aw::sha256(b);
    return Bytes(d.begin(), d.end());
}

// The digest a result carries, or nothing.
Bytes digest_of(const aw_result* r) {
    const std::uint8_t* d = aw_result_sha256(r);
    return d ? Bytes(d, d + 32) : Bytes();
}

// The reply of a worker that read `archive` and accepted it with the given entries.
Bytes index_reply_for(const Bytes& archive) {
    aw::ipc::IndexReply r;
    r.accepted = true;
    r.digest = aw::sha256(archive);
    r.entries = std::vector<aw::IndexedEntry>{{"index.md", "index.md", aw::IndexedKind::File}};
    aw::VectorWriter w;
    EXPECT_TRUE(r.write(w).ok());
    return w.bytes;
}

}  // namespace

// --- ends of a run --------------------------------------------------------------------------------------

// A worker that never answers is killed at the time-out and reaped, whether it reads nothing (and the
// request, larger than a pipe, cannot all be written), reads everything and hangs, or closes its output
// but does not exit.
TEST(HostRun, TimeOutKillsAndReapsAHangingWorker) {
    TempDir dir;
    for (const char* mode : {"never-answers", "reads-then-hangs", "closes-then-hangs"}) {
        RequestPtr req = archive_request(AW_CMD_BATCH, Bytes(kLargerThanAPipe, 'x'));
        ResultPtr res = run(req.get(), fake_worker(dir, mode), kHangTimeoutMs);
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), AW_TIMED_OUT) << mode << ": " << outcome_text(res.get());
        EXPECT_EQ(aw_result_exit_code(res.get()), -1) << mode;
        EXPECT_EQ(aw_result_signal(res.get()), 0) << mode;
        EXPECT_EQ(aw_result_entry_count(res.get()), 0u) << mode;
        EXPECT_TRUE(no_children_left()) << mode;
    }
}

// A reply that breaks the protocol stops the worker at its first wrong byte, however much more it would
// write.
TEST(HostRun, AReplyThatBreaksTheProtocolStopsTheWorkerAtOnce) {
    TempDir dir;
    RequestPtr req = archive_request(AW_CMD_INDEX, to_bytes("PK"));
    ResultPtr res = run(req.get(), fake_worker(dir, "floods"), kGuardTimeoutMs);
    ASSERT_TRUE(res);
    EXPECT_EQ(aw_result_outcome(res.get()), AW_FAILED) << outcome_text(res.get());
    EXPECT_STREQ(aw_result_message(res.get()), "malformed reply: wrong magic (the worker was stopped)");
    EXPECT_TRUE(no_children_left());
}

// A reply written before the request is read: both pipes are full at once, which only a host that reads
// while it writes gets through.
TEST(HostRun, RequestAndReplyFlowAtTheSameTime) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "replies-first");
    aw::ipc::RewriteReply reply;
    reply.decoded_work = 1;
    reply.archive = aw::SecureBytes(kLargerThanAPipe, 'r');
    aw::VectorWriter w;
    ASSERT_TRUE(reply.write(w).ok());
    write_file(worker + ".reply", w.bytes);

    RequestPtr req = archive_request(AW_CMD_REWRITE, Bytes(kLargerThanAPipe, 'q'));
    ASSERT_EQ(aw_request_set_primary(req.get(), "index.md", 8, "text", 4), AW_OK);
    ResultPtr res = run(req.get(), worker, kGuardTimeoutMs);
    ASSERT_TRUE(res);
    ASSERT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
    std::size_t len = 0;
    aw_result_data(res.get(), &len);
    EXPECT_EQ(len, kLargerThanAPipe);
    // The worker received the whole request, and the worker's own reader takes it.
    const Bytes received = read_file(worker + ".request");
    aw::SliceReader in(received);
    auto parsed = aw::ipc::RewriteRequest::read(in);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->request.archive_bytes().size(), kLargerThanAPipe);
}

// The reply's digest must be that of the archive that was sent: a worker answering about another
// archive is refused; answering about this one is taken.
TEST(HostRun, IndexDigestIsCheckedAgainstTheArchiveSent) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "replies");
    const Bytes archive = to_bytes("PK\x03\x04 some archive");
    for (bool same : {true, false}) {
        write_file(worker + ".reply", index_reply_for(same ? archive : to_bytes("PK another")));
        RequestPtr req = archive_request(AW_CMD_INDEX, archive);
        ResultPtr res = run(req.get(), worker, kGuardTimeoutMs);
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), same ? AW_DONE : AW_FAILED) << outcome_text(res.get());
        if (same) {
            EXPECT_EQ(digest_of(res.get()), sha(archive));
        }
    }
}

TEST(HostRun, ExitCodesOfAFakeWorker) {
    TempDir dir;
    const std::string worker = fake_worker(dir, "replies");
    struct Case {
        aw_command command;
        const char* code;
        Bytes reply;
        aw_outcome expected;
    };
    Bytes rejected_batch = to_bytes("QNARBSP1");
    rejected_batch.resize(53, 0);
    const Case cases[] = {
        {AW_CMD_INDEX, "3", {}, AW_PASSWORD_REQUIRED},
        {AW_CMD_BATCH, "3", rejected_batch, AW_PASSWORD_REQUIRED},
        {AW_CMD_BATCH, "0", rejected_batch, AW_REJECTED},
        {AW_CMD_BATCH, "2", {}, AW_FAILED},
        {AW_CMD_BATCH, "1", {}, AW_FAILED},
    };
    for (const Case& c : cases) {
        write_file(worker + ".code", std::string(c.code));
        write_file(worker + ".reply", c.reply);
        RequestPtr req = archive_request(c.command, sample());
        ResultPtr res = run(req.get(), worker, kGuardTimeoutMs);
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), c.expected) << "exit " << c.code << ": " << outcome_text(res.get());
        EXPECT_EQ(aw_result_exit_code(res.get()), std::atoi(c.code));
    }
}

TEST(HostRun, RefusedRuns) {
    TempDir dir;
    RequestPtr req = archive_request(AW_CMD_INDEX, sample());
    aw_result* out = nullptr;
    clear_spawn_error();
    EXPECT_EQ(aw_run(req.get(), dir.file("missing").c_str(), 0, 0, &out), AW_ERR_SPAWN);
    EXPECT_EQ(last_spawn_error(), kMissingProgramError) << aw_error_detail();
    write_file(dir.file("not-executable"), std::string("#!/bin/sh\n"));
    clear_spawn_error();
    EXPECT_EQ(aw_run(req.get(), dir.file("not-executable").c_str(), 0, 0, &out), AW_ERR_SPAWN);
    EXPECT_EQ(last_spawn_error(), kNotAProgramError) << aw_error_detail();
    EXPECT_EQ(aw_run(nullptr, AW_WORKER_PATH, 0, 0, &out), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw_run(req.get(), nullptr, 0, 0, &out), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw_run(req.get(), AW_WORKER_PATH, 0, 0, nullptr), AW_ERR_ARGUMENT);
    EXPECT_EQ(aw_run(req.get(), AW_WORKER_PATH, 0, 0x80, &out), AW_ERR_ARGUMENT);
    RequestPtr incomplete = new_request(AW_CMD_REWRITE);
    EXPECT_EQ(aw_run(incomplete.get(), AW_WORKER_PATH, 0, 0, &out), AW_ERR_INCOMPLETE);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(no_children_left());
}

// --- the built worker on the sample document ------------------------------------------------------------

TEST(HostWorker, IndexAndBatchOfTheSample) {
    const Bytes archive = sample();
    RequestPtr req = archive_request(AW_CMD_INDEX, archive);
    ResultPtr index = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(index);
    ASSERT_EQ(aw_result_outcome(index.get()), AW_DONE) << outcome_text(index.get());
    std::vector<std::pair<int, std::string>> listed;
    for (std::size_t i = 0; i < aw_result_entry_count(index.get()); ++i) {
        aw_entry e;
        ASSERT_EQ(aw_result_entry(index.get(), i, &e), 1);
        EXPECT_EQ(e.data, nullptr);
        EXPECT_EQ(std::strlen(e.name), e.name_length);
        listed.emplace_back(e.kind, entry_name(e));
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {AW_ENTRY_FILE, "index.md"},        {AW_ENTRY_FILE, "manifest.json"},    {AW_ENTRY_FOLDER, "images/"},
        {AW_ENTRY_FILE, "images/diagram.png"}, {AW_ENTRY_FILE, "images/photo.png"},
    };
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(digest_of(index.get()), sha(archive));
    aw_entry past;
    EXPECT_EQ(aw_result_entry(index.get(), listed.size(), &past), 0);

    RequestPtr breq = archive_request(AW_CMD_BATCH, archive);
    ResultPtr batch = run(breq.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(batch);
    ASSERT_EQ(aw_result_outcome(batch.get()), AW_DONE) << outcome_text(batch.get());
    std::vector<std::string> files;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < aw_result_entry_count(batch.get()); ++i) {
        aw_entry e;
        ASSERT_EQ(aw_result_entry(batch.get(), i, &e), 1);
        files.push_back(entry_name(e));
        total += e.size;
        if (entry_name(e) == "index.md") {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), 13), "# Field notes");
        }
    }
    EXPECT_EQ(files, (std::vector<std::string>{"images/diagram.png", "images/photo.png", "index.md", "manifest.json"}));
    EXPECT_GE(aw_result_decoded_work(batch.get()), total);

    // A budget of one byte cannot hold the decoded entries.
    ASSERT_EQ(aw_request_set_work_limit(breq.get(), 1), AW_OK);
    ResultPtr starved = run(breq.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(starved);
    EXPECT_EQ(aw_result_outcome(starved.get()), AW_REJECTED) << outcome_text(starved.get());
}

TEST(HostWorker, ResourceFoundAndNotFound) {
    for (int verified : {0, 1}) {
        RequestPtr req = archive_request(AW_CMD_RESOURCE, sample());
        ASSERT_EQ(aw_request_set_resource(req.get(), "manifest.json", 13, verified), AW_OK);
        ResultPtr found = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
        ASSERT_TRUE(found);
        ASSERT_EQ(aw_result_outcome(found.get()), AW_DONE) << outcome_text(found.get());
        std::size_t len = 0;
        const std::uint8_t* data = aw_result_data(found.get(), &len);
        EXPECT_EQ(len, 48u);
        EXPECT_EQ(data[0], '{');
        EXPECT_EQ(aw_result_sha256(found.get()), nullptr);

        ASSERT_EQ(aw_request_set_resource(req.get(), "missing.png", 11, verified), AW_OK);
        ResultPtr missing = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
        ASSERT_TRUE(missing);
        EXPECT_EQ(aw_result_outcome(missing.get()), AW_REJECTED) << outcome_text(missing.get());
        EXPECT_EQ(aw_result_data(missing.get(), &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
}

// Rewrite with a new text and an added picture, then read the produced archive back through the worker.
TEST(HostWorker, RewriteThenBatchOfTheProducedArchive) {
    RequestPtr req = archive_request(AW_CMD_REWRITE, sample());
    const std::string text = "# Rewritten\n\nby the host library\n";
    ASSERT_EQ(aw_request_set_primary(req.get(), "index.md", 8, text.data(), text.size()), AW_OK);
    const std::string png = "\x89PNG not really";
    ASSERT_EQ(aw_request_add_resource(req.get(), "images/extra.png", 16, png.data(), png.size()), AW_OK);
    ResultPtr res = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(res);
    ASSERT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
    std::size_t len = 0;
    const std::uint8_t* produced = aw_result_data(res.get(), &len);
    const Bytes archive(produced, produced + len);
    std::uint8_t digest[32];
    aw_sha256(archive.data(), archive.size(), digest);
    EXPECT_EQ(Bytes(digest, digest + 32), digest_of(res.get()));

    RequestPtr back = archive_request(AW_CMD_BATCH, archive);
    ResultPtr batch = run(back.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(batch);
    ASSERT_EQ(aw_result_outcome(batch.get()), AW_DONE) << outcome_text(batch.get());
    std::map<std::string, std::string> entries;
    for (std::size_t i = 0; i < aw_result_entry_count(batch.get()); ++i) {
        aw_entry e;
        aw_result_entry(batch.get(), i, &e);
        entries[entry_name(e)] = std::string(reinterpret_cast<const char*>(e.data), e.size);
    }
    EXPECT_EQ(entries["index.md"], text);
    EXPECT_EQ(entries["images/extra.png"], png);
}

// An encrypted export: without its password index and batch ask for one; with it, the bundle opens.
TEST(HostWorker, EncryptedExportNeedsItsPassword) {
    RequestPtr req = archive_request(AW_CMD_EXPORT, sample(), "correct horse");
    ASSERT_EQ(aw_request_set_export(req.get(), 1, "Field notes", 11), AW_OK);
    ResultPtr res = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(res);
    ASSERT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
    std::size_t len = 0;
    const std::uint8_t* p = aw_result_data(res.get(), &len);
    const Bytes bundle(p, p + len);

    for (aw_command c : {AW_CMD_INDEX, AW_CMD_BATCH}) {
        RequestPtr locked = archive_request(c, bundle);
        ResultPtr r = run(locked.get(), AW_WORKER_PATH, kGuardTimeoutMs);
        ASSERT_TRUE(r);
        EXPECT_EQ(aw_result_outcome(r.get()), AW_PASSWORD_REQUIRED) << outcome_text(r.get());
        EXPECT_EQ(aw_result_exit_code(r.get()), 3);
        // The same request with the password set afterwards.
        ASSERT_EQ(aw_request_set_password(locked.get(), "correct horse", 13), AW_OK);
        ResultPtr open = run(locked.get(), AW_WORKER_PATH, kGuardTimeoutMs);
        ASSERT_TRUE(open);
        EXPECT_EQ(aw_result_outcome(open.get()), AW_DONE) << outcome_text(open.get());
    }
}

TEST(HostWorker, ArchivesTheWorkerRejects) {
    for (aw_command c : {AW_CMD_INDEX, AW_CMD_BATCH, AW_CMD_RESOURCE}) {
        RequestPtr req = archive_request(c, to_bytes("not an archive at all"));
        if (c == AW_CMD_RESOURCE) {
            ASSERT_EQ(aw_request_set_resource(req.get(), "index.md", 8, 0), AW_OK);
        }
        ResultPtr res = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
        ASSERT_TRUE(res);
        EXPECT_EQ(aw_result_outcome(res.get()), AW_REJECTED) << outcome_text(res.get());
    }
    RequestPtr rewrite = archive_request(AW_CMD_REWRITE, sample());
    ASSERT_EQ(aw_request_set_primary(rewrite.get(), "missing.md", 10, "x", 1), AW_OK);
    ResultPtr failed = run(rewrite.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(aw_result_outcome(failed.get()), AW_FAILED) << outcome_text(failed.get());
    EXPECT_EQ(aw_result_exit_code(failed.get()), 1);
}

TEST(HostWorker, CaptureOfTheSample) {
    TestFile file(sample_path(), TestFile::Read);
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(file.seek(100));  // the worker reads from offset 0 whatever the position
    RequestPtr req = new_request(AW_CMD_CAPTURE);
    ASSERT_EQ(aw_request_set_capture_fd(req.get(), file.fd()), AW_OK);
    ResultPtr res = run(req.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    const aw_stamp expected = stamp_of(file);
    file.close();
    ASSERT_TRUE(res);
    ASSERT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
    aw_stamp stamp;
    ASSERT_EQ(aw_result_stamp(res.get(), &stamp), 1);
    EXPECT_EQ(stamp.inode, expected.inode);
    EXPECT_EQ(stamp.size, expected.size);
    EXPECT_EQ(stamp.mtime_sec, expected.mtime_sec);
    EXPECT_EQ(stamp.mtime_nsec, expected.mtime_nsec);
    std::size_t len = 0;
    const std::uint8_t* data = aw_result_data(res.get(), &len);
    EXPECT_EQ(Bytes(data, data + len), sample());
}
