// Jobs on every system: the archive given as a file and the entries taken through a callback, and a
// capture file that reaches the worker read-only. Runs as an event loop drives them, and as hostile hosts
// and workers push them, are the tables of job_linux_test.cpp and job_windows_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "host_util.hpp"

using namespace awtest;

namespace {

Bytes sample() { return read_file(sample_path()); }

}  // namespace

// --- memory a host can plan for ------------------------------------------------------------------------------

// The archive given as a file, and the entries taken one by one through a callback: the same entries as
// the buffered form of the same archive, with the result keeping none of them.
TEST(HostJob, ArchiveFileAndEntryCallbackGiveTheSameEntries) {
    const Bytes archive = sample();
    RequestPtr buffered = archive_request(AW_CMD_BATCH, archive);
    ResultPtr whole = run(buffered.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_EQ(aw_result_outcome(whole.get()), AW_DONE) << outcome_text(whole.get());
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t i = 0; i < aw_result_entry_count(whole.get()); ++i) {
        aw_entry e;
        aw_result_entry(whole.get(), i, &e);
        expected.emplace_back(entry_name(e), std::string(reinterpret_cast<const char*>(e.data), e.size));
    }

    TestFile file(sample_path(), TestFile::Read);
    ASSERT_TRUE(file.is_open());
    RequestPtr streamed = new_request(AW_CMD_BATCH);
    ASSERT_EQ(aw_request_set_archive_fd(streamed.get(), file.fd()), AW_OK);
    file.close();  // the request keeps its own
    std::vector<std::pair<std::string, std::string>> seen;
    ASSERT_EQ(aw_request_set_entry_callback(streamed.get(),
                                            [](void* context, const aw_entry* e) {
                                                static_cast<decltype(seen)*>(context)->emplace_back(
                                                    entry_name(*e), std::string(reinterpret_cast<const char*>(e->data), e->size));
                                                return 0;
                                            },
                                            &seen),
              AW_OK);
    ResultPtr res = run(streamed.get(), AW_WORKER_PATH, kGuardTimeoutMs);
    ASSERT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(aw_result_entry_count(res.get()), 0u);
    EXPECT_EQ(std::memcmp(aw_result_sha256(res.get()), aw_result_sha256(whole.get()), 32), 0);
    EXPECT_EQ(aw_result_decoded_work(res.get()), aw_result_decoded_work(whole.get()));
}

// A capture descriptor the host opened read-write reaches the worker read-only.
TEST(HostJob, CaptureFileReachesTheWorkerReadOnly) {
    TempDir dir;
    write_file(dir.file("doc.zip"), sample());
    TestFile file(dir.file("doc.zip"), TestFile::ReadWrite);
    ASSERT_TRUE(file.is_open());
    RequestPtr req = new_request(AW_CMD_CAPTURE);
    ASSERT_EQ(aw_request_set_capture_fd(req.get(), file.fd()), AW_OK);
    const std::string worker = fake_worker(dir, "inspects");
    ResultPtr res = run(req.get(), worker, kGuardTimeoutMs);
    file.close();
    ASSERT_TRUE(res);
    EXPECT_NE(to_string(read_file(worker + ".report")).find("stdin read-only\n"), std::string::npos);
}
