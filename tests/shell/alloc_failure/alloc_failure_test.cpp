// Allocation failure where the worker must answer with an error instead of ending: the final buffer of
// EntrySession::read_entry_capped and the buffer of capture_checked. This program replaces the global
// operator new (hence a program of its own), and the probe of large blocks, with one that, while armed, throws std::bad_alloc on the
// Nth allocation of at least a given size; the buffers under test are the only allocations that large.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "common/blocks.hpp"
#include "src/shell/capture.hpp"
#include "src/policy/entry_policy.hpp"
#include "support/test_support.hpp"

namespace {

struct AllocHook {
    std::size_t min_size = 0;
    std::size_t fail_on = 0;  // 0: disarmed; else the ordinal (from 1) of the large allocation to fail
    std::size_t seen = 0;
    std::size_t failed = 0;
};
AllocHook g_hook;

void maybe_fail(std::size_t n) {
    if (g_hook.fail_on != 0 && n >= g_hook.min_size && ++g_hook.seen == g_hook.fail_on) {
        ++g_hook.failed;
        throw std::bad_alloc();
    }
}

void* hooked_alloc(std::size_t n) {
    maybe_fail(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Arms the hook for the scope of one test.
class Armed {
public:
    // Large buffers do not come from operator new (see common/blocks.hpp): the same hook is installed
    // as their allocation probe.
    Armed(std::size_t min_size, std::size_t nth) {
        g_hook = AllocHook{min_size, nth, 0, 0};
        aw::set_block_allocation_probe(maybe_fail);
    }
    ~Armed() {
        g_hook.fail_on = 0;
        aw::set_block_allocation_probe(nullptr);
    }
    std::size_t failed() const { return g_hook.failed; }
};

}  // namespace

void* operator new(std::size_t n) { return hooked_alloc(n); }
void* operator new[](std::size_t n) { return hooked_alloc(n); }
// The non-throwing forms share the hook, so every block released by the deletes below came from malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return hooked_alloc(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace aw;

// Bytes 0, 1, 2, ... handed out in pieces of at most `piece` bytes.
class Counting : public Reader {
public:
    Counting(std::size_t size, std::size_t piece) : left_(size), piece_(piece) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min({buf.size(), left_, piece_});
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(next_++);
        left_ -= n;
        return n;
    }

private:
    std::size_t left_;
    std::size_t piece_;
    std::size_t next_ = 0;
};

class Collect : public Writer {
public:
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return b.size();
    }
    std::vector<std::uint8_t> bytes;
};

// Several pieces, each smaller than the whole, so the whole-size reservation is the one large allocation.
constexpr std::size_t kEntrySize = 200000;
constexpr std::size_t kPiece = 4096;

TEST(AllocFailure, ReadEntryCappedReportsFailedReservationAndKillsSession) {
    struct Case {
        const char* what;
        std::size_t fail_on;  // 0: no failure
        bool expect_ok;
    };
    const Case cases[] = {{"no failure", 0, true}, {"final buffer fails", 1, false}};
    for (const auto& c : cases) {
        EntrySession session(kEntrySize * 4);
        Counting src(kEntrySize, kPiece);
        std::optional<Result<CappedRead, PolicyError>> got;
        std::size_t failed = 0;
        {
            Armed armed(kEntrySize, c.fail_on);
            got.emplace(session.read_entry_capped(src, EntryKind{EntryKind::Resource}, true, kEntrySize));
            failed = armed.failed();
        }
        EXPECT_EQ(failed, c.fail_on == 0 ? 0u : 1u) << c.what;
        auto& r = *got;
        ASSERT_EQ(r.ok(), c.expect_ok) << c.what;
        if (c.expect_ok) {
            ASSERT_TRUE(r->bytes.has_value()) << c.what;
            ASSERT_EQ(r->bytes->size(), kEntrySize) << c.what;
            for (std::size_t i = 0; i < kEntrySize; ++i)
                ASSERT_EQ((*r->bytes)[i], static_cast<std::uint8_t>(i)) << c.what << " at " << i;
            EXPECT_FALSE(session.failed()) << c.what;
        } else {
            EXPECT_EQ(r.error().kind, PolicyError::ReadFailure) << c.what;
            EXPECT_TRUE(session.failed()) << c.what;
            Counting again(10, kPiece);
            auto later = session.read_entry_capped(again, EntryKind{EntryKind::Resource}, true, kEntrySize);
            ASSERT_FALSE(later.ok()) << c.what;
            EXPECT_EQ(later.error().kind, PolicyError::FailedSession) << c.what;
        }
    }
}

TEST(AllocFailure, CaptureReportsFailedReservationAndClosesDescriptor) {
    awtest::TempDir dir;
    const std::string path = dir.file("captured");
    awtest::Bytes content(kEntrySize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    awtest::write_file(path, content);

    for (std::size_t fail_on : {std::size_t{0}, std::size_t{1}}) {
        const platform::Handle handle = awtest::open_for_reading(path);
        Collect out;
        Result<void, IoError> r;
        std::size_t failed = 0;
        {
            Armed armed(kEntrySize, fail_on);
            r = capture_checked(platform::InputFile::adopt(handle), out);
            failed = armed.failed();
        }
        // The descriptor is closed on every path.
        EXPECT_FALSE(awtest::handle_is_open(handle));
        if (fail_on == 0) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(failed, 0u);
            ASSERT_EQ(out.bytes.size(), 96 + content.size());
            EXPECT_TRUE(std::equal(content.begin(), content.end(), out.bytes.begin() + 96));
        } else {
            EXPECT_EQ(failed, 1u);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, IoKind::Other);
            EXPECT_TRUE(out.bytes.empty());
        }
    }
}

}  // namespace
