// The worker as a host sees it: arguments, exit codes, rejected replies, capture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "support/test_support.hpp"

using namespace awtest;

namespace {

// Each argument is its own argv element after the worker's path, so an empty string or a trailing
// space stays distinct from a valid subcommand.
ProcessResult run(const std::vector<std::string>& args, const Bytes& input) {
    std::vector<std::string> argv = {worker_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input);
}

// Builds the expected rejected reply: the magic followed by zeros up to total bytes. For
// "QNARIDX1" and 57 that is 8 bytes of magic and 49 zeros. A total below the magic's length would
// cut the magic.
Bytes zeros_after(const std::string& magic, std::size_t total) {
    Bytes b = to_bytes(magic);
    b.resize(total, 0);
    return b;
}

}  // namespace

TEST(Usage, WrongArgumentsExitTwoWithoutTouchingStandardInput) {
    // Near misses of valid names: no argument, one too many, wrong case, a trailing space, a
    // letter too many or too few. Matching has to be exact.
    std::vector<std::vector<std::string>> cases = {
        {}, {"index", "batch"}, {"INDEX"}, {"index "}, {"indexx"}, {"Capture"}, {""}, {"resourc"},
    };
    for (auto& args : cases) {
        // The request is well formed, so exit code 2 can only come from the arguments.
        auto r = run(args, make_request({}));
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(r.err.empty());
    }
}

TEST(RejectedRequests, EachSubcommandAnswersAsDocumented) {
    Bytes bad = to_bytes("QNARIPC2");
    // Eight bytes of magic and 18 zeros.
    bad.resize(26, 0);
    struct Case { const char* cmd; Bytes reply; int code; };
    // The first three subcommands answer a bad request with a fixed-size reply and exit code 0;
    // rewrite and export write nothing and exit with 1.
    std::vector<Case> cases = {
        {"index", zeros_after("QNARIDX1", 57), 0},
        {"batch", zeros_after("QNARBSP1", 53), 0},
        {"resource", zeros_after("QNARRSP1", 25), 0},
        {"rewrite", {}, 1},
        {"export", {}, 1},
    };
    for (auto& c : cases) {
        auto r = run({c.cmd}, bad);
        EXPECT_EQ(r.exit_code, c.code) << c.cmd;
        EXPECT_EQ(r.out, c.reply) << c.cmd;
        EXPECT_TRUE(r.err.empty()) << c.cmd;
    }
}

TEST(RejectedRequests, TrailingByteAfterAnEmptyArchiveRequest) {
    Bytes req = make_request({});
    // One surplus byte turns the request into a rejected one: the worker does not ignore what
    // follows the archive.
    req.push_back(0);
    auto r = run({"index"}, req);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, zeros_after("QNARIDX1", 57));
}

TEST(Output, ClosedStandardOutputIsAWriteFailureNotASignal) {
    // The reader side of the worker's output is closed before the worker writes.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closed before the fork, so neither process holds a read end and the worker's write must
    // fail.
    close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int in[2];
        // Codes 99, 98 and 127 mark failures of the setup, distinct from the 1 expected of the
        // worker.
        if (pipe(in) != 0) _exit(99);
        Bytes req = make_request({});
        // Nobody reads yet, so the whole request must fit in the pipe's buffer or this write would
        // block; the empty archive keeps it small.
        if (write(in[1], req.data(), req.size()) != static_cast<ssize_t>(req.size())) _exit(98);
        // If this end stayed open, the worker would inherit it and never see the end of its input.
        close(in[1]);
        dup2(in[0], 0);
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execl(worker_path().c_str(), worker_path().c_str(), "index", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by SIGPIPE would make WIFEXITED false, so this is the check that no signal ended the
    // worker.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

namespace {

// The parts of a capture after its 8-byte magic: 56 bytes of stamp, 32 bytes of SHA-256 digest,
// then the file's content.
struct Snapshot {
    Bytes stamp;
    Bytes digest;
    Bytes body;
};

// Output shorter than the 96-byte header gives empty fields. Exactly 96 bytes is valid and means
// an empty file.
Snapshot parse_snapshot(const Bytes& out) {
    Snapshot s;
    if (out.size() < 96) return s;
    s.stamp.assign(out.begin() + 8, out.begin() + 64);
    s.digest.assign(out.begin() + 64, out.begin() + 96);
    s.body.assign(out.begin() + 96, out.end());
    return s;
}

}  // namespace

TEST(Capture, CopiesTheFileWithItsStampAndDigest) {
    TempDir dir;
    struct Case { const char* what; Bytes content; long offset; };
    std::vector<Case> cases = {
        {"empty file", {}, 0},
        {"small file", to_bytes("# Title\nbody\n"), 0},
        {"descriptor positioned mid-file", to_bytes("0123456789"), 5},
    };
    for (auto& c : cases) {
        std::string path = dir.file("doc");
        write_file(path, c.content);
        auto r = run_process_with_file({worker_path(), "capture"}, path, c.offset);
        ASSERT_EQ(r.exit_code, 0) << c.what;
        EXPECT_TRUE(r.err.empty());
        // The 13-byte small file, for example, gives 109 bytes of output.
        ASSERT_EQ(r.out.size(), 96 + c.content.size()) << c.what;
        EXPECT_EQ(to_string(Bytes(r.out.begin(), r.out.begin() + 8)), "QNSNAP01");
        auto snap = parse_snapshot(r.out);
        EXPECT_EQ(snap.body, c.content) << c.what;
        auto d = aw::sha256(c.content);
        EXPECT_EQ(snap.digest, Bytes(d.begin(), d.end())) << c.what;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The stamp holds the inode at offset 8, the size at 16 and the nanoseconds of the
        // modification time at 32. Nothing writes to the file between the capture and this stat,
        // so the values must agree.
        EXPECT_EQ(get_u64(snap.stamp, 8), static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(get_u64(snap.stamp, 16), c.content.size());
        EXPECT_EQ(static_cast<std::int64_t>(get_u64(snap.stamp, 32)), st.st_mtim.tv_nsec);
    }
}

TEST(Capture, RefusesPipesAndOversizedFiles) {
    auto piped = run({"capture"}, to_bytes("not a file"));
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_TRUE(piped.out.empty());
    EXPECT_TRUE(piped.err.empty());

    TempDir dir;
    std::string path = dir.file("big");
    // The limit of 128 MiB is inclusive: 134217728 bytes are captured, one byte more is refused.
    for (off_t size : {off_t{134217728}, off_t{134217729}}) {
        // Sparse files: the size is what matters.
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        auto r = run_process_with_file({worker_path(), "capture"}, path);
        if (size == 134217728) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out.size(), 96u + 134217728u);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(r.out.empty());  // rejected before it is read
        }
    }
}

TEST(Capture, RefusesAFileThatChangesWhileItIsRead) {
    // A file that grows during the read: a FIFO-fed writer is not a regular file, so instead a
    // background process appends to a regular file while the worker reads a large one. To make this
    // deterministic, the file is made large enough and the appender starts first and keeps appending.
    TempDir dir;
    std::string path = dir.file("growing");
    {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 64 MiB is half the capture limit, which leaves room for the appended bytes, so the size
        // alone does not explain a refusal.
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    pid_t appender = fork();
    if (appender == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        char c = 'x';
        // Runs until the parent kills it or a write fails, so the file keeps growing throughout
        // the capture.
        for (;;) {
            if (write(fd, &c, 1) != 1) _exit(0);
        }
    }
    // Gives the appender 20 ms to open the file and begin writing before the capture starts.
    usleep(20000);
    auto r = run_process_with_file({worker_path(), "capture"}, path);
    // The appender does not end by itself while its writes succeed; it is killed and reaped before
    // the checks.
    kill(appender, SIGKILL);
    waitpid(appender, nullptr, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.empty());
}
