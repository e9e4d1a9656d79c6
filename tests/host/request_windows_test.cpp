// The archive and capture handles of a Windows host whose file is opened as the host likes: shared or
// not (its share mode), for synchronous or overlapped I/O. The library keeps a handle of its own, reopened
// (ReOpenFile: a position of its own) where the sharing admits a second open; where it does not, a
// duplicate shares the host's file object, whose position every read of a synchronous handle moves, so
// only an overlapped handle (whose position nothing uses) is taken that way and a synchronous one is
// refused. The host's position is where it was after the run, and a capture, which the worker must open
// anew, is refused whenever the sharing forbids that.
#include <gtest/gtest.h>

#include <windows.h>

#include "host_util.hpp"

using namespace awtest;

namespace {

LARGE_INTEGER position_of(HANDLE f) {
    LARGE_INTEGER now{}, zero{};
    SetFilePointerEx(f, zero, &now, FILE_CURRENT);
    return now;
}

}  // namespace

TEST(HostRequestWindows, ArchiveAndCaptureHandlesOfEverySharing) {
    struct Case {
        const char* what;
        DWORD share;
        DWORD flags;
        aw_status archive;  // aw_request_set_archive_handle, then (AW_OK) a batch of the sample
        aw_status capture;  // aw_run of a capture
    };
    const Case cases[] = {
        {"shared, synchronous", FILE_SHARE_READ, 0, AW_OK, AW_OK},
        {"shared, overlapped", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED, AW_OK, AW_OK},
        {"not shared, synchronous", 0, 0, AW_ERR_LIMIT, AW_ERR_LIMIT},
        {"not shared, overlapped", 0, FILE_FLAG_OVERLAPPED, AW_OK, AW_ERR_LIMIT},
    };
    // A copy of its own: a file opened without sharing keeps every other test's open out, and theirs this one's.
    TempDir dir;
    const std::string archive = dir.file("sample.zip");
    write_file(archive, read_file(sample_path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HANDLE f = CreateFileW(native_path(archive).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | c.flags, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
        LARGE_INTEGER at{};
        at.QuadPart = 7;
        ASSERT_TRUE(SetFilePointerEx(f, at, nullptr, FILE_BEGIN));

        RequestPtr batch = new_request(AW_CMD_BATCH);
        EXPECT_EQ(aw_request_set_archive_handle(batch.get(), f), c.archive) << aw_error_detail();
        if (c.archive == AW_ERR_LIMIT) {
            EXPECT_STREQ(aw_error_detail(), "archive descriptor: its file cannot be opened a second time (sharing)");
        } else {
            ResultPtr res = run(batch.get(), AW_WORKER_PATH, kGuardTimeoutMs);
            ASSERT_TRUE(res);
            EXPECT_EQ(aw_result_outcome(res.get()), AW_DONE) << outcome_text(res.get());
            EXPECT_EQ(aw_result_entry_count(res.get()), 4u);
        }
        RequestPtr capture = new_request(AW_CMD_CAPTURE);
        ASSERT_EQ(aw_request_set_capture_handle(capture.get(), f), AW_OK);
        aw_result* out = nullptr;
        EXPECT_EQ(aw_run(capture.get(), AW_WORKER_PATH, kGuardTimeoutMs, 0, &out), c.capture) << aw_error_detail();
        ResultPtr captured(out);
        if (c.capture == AW_OK) {
            ASSERT_TRUE(captured);
            std::size_t length = 0;
            aw_result_data(captured.get(), &length);
            EXPECT_EQ(aw_result_outcome(captured.get()), AW_DONE) << outcome_text(captured.get());
            EXPECT_EQ(length, read_file(archive).size());
        }
        // Nothing of the library's moved the host's position (an overlapped handle's is never moved by
        // reads at all).
        EXPECT_EQ(position_of(f).QuadPart, 7);
        batch.reset();
        CloseHandle(f);
    }
}
