/*
 * Exercises the limits put on decoded archive entries. Small fake readers feed an EntrySession,
 * which pulls an entry through read_entry_capped and either returns its byte count or turns the
 * failure into a PolicyError. Ratio checks sit between the two as readers themselves: GroupMember
 * shares one RatioGroup among several entries, while EntryRatioGuard judges a single entry.
 * Session and group both carry state from one read to the next, so the order of reads within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "src/policy/entry_policy.hpp"
#include "src/policy/ratio_policy.hpp"

using namespace aw;

namespace {

// A reader of `size` bytes of `fill`, handing out at most `piece` bytes per call, optionally
// failing once with "interrupted" before the first byte.
class Source : public Reader {
public:
    Source(std::uint64_t size, std::size_t piece = 65536, bool interrupt_once = false)
        : left_(size), piece_(piece), interrupt_(interrupt_once) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        // The flag is cleared before the error is returned, so a caller that retries gets data on
        // its second call.
        if (interrupt_) {
            interrupt_ = false;
            return err(IoError::interrupted());
        }
        // The smallest of buffer, remaining bytes and piece size decides the count. Once left_ is
        // 0 this yields 0, which readers use to signal the end.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left_, piece_}));
        std::memset(buf.data(), 'a', n);
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_;
    std::size_t piece_;
    bool interrupt_;
};

// Gives the same error on every read, since e_ is copied out and not moved.
class Failing : public Reader {
public:
    explicit Failing(IoError e) : e_(std::move(e)) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t>) override { return err(e_); }

private:
    IoError e_;
};

}  // namespace

TEST(EntryKind, Classification) {
    // Extensions match in any letter case and need their dot, so "md" is a plain resource while
    // ".md" is Markdown. A manifest must have the whole last path component right: ".json" is not
    // enough.
    struct Case { const char* name; EntryKind::Value kind; };
    std::vector<Case> cases = {
        {"docs/README.MD", EntryKind::Markdown}, {"notes/a.Markdown", EntryKind::Markdown}, {"x.md", EntryKind::Markdown},
        {"Manifest.JSON", EntryKind::Manifest}, {"sub/manifest.json", EntryKind::Manifest},
        {"md", EntryKind::Resource}, {".json", EntryKind::Resource}, {"a.mdx", EntryKind::Resource},
        {"dir/", EntryKind::Resource}, {".md", EntryKind::Markdown},
    };
    for (auto& c : cases) EXPECT_EQ(EntryKind::from_name(c.name).value, c.kind) << c.name;
}

TEST(ReadEntryCapped, CapsAndBudgets) {
    struct Case { const char* what; std::uint64_t size; EntryKind::Value kind; std::uint64_t caller_cap; std::uint64_t limit;
                  std::optional<PolicyError::Kind> error; };
    // The smaller of the caller's cap and the kind's cap applies; Markdown stops at 16 MiB even
    // under the resource cap. At 2000 bytes against a cap and a budget of 1000 both are crossed,
    // and SessionLimit must win.
    std::vector<Case> cases = {
        {"markdown of exactly its cap", 16777216, EntryKind::Markdown, limits::kResourceCap, 536870912, std::nullopt},
        {"markdown one byte over", 16777217, EntryKind::Markdown, limits::kResourceCap, 536870912, PolicyError::EntryLimit},
        {"caller cap below kind cap", 101, EntryKind::Resource, 100, 536870912, PolicyError::EntryLimit},
        {"budget met exactly", 1000, EntryKind::Resource, limits::kResourceCap, 1000, std::nullopt},
        {"budget one short", 1000, EntryKind::Resource, limits::kResourceCap, 999, PolicyError::SessionLimit},
        {"budget checked before cap", 2000, EntryKind::Resource, 1000, 1000, PolicyError::SessionLimit},
        {"empty entry", 0, EntryKind::Resource, limits::kResourceCap, 0, std::nullopt},
    };
    for (auto& c : cases) {
        EntrySession s(c.limit);
        // Each source interrupts once, so the successful cases also prove that an interrupted read
        // is retried and not reported.
        Source src(c.size, 65536, /*interrupt_once=*/true);
        auto r = s.read_entry_capped(src, EntryKind{c.kind}, true, c.caller_cap);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what;
            EXPECT_TRUE(s.failed());
            // One byte would fit the cap, but a failed session refuses further entries, and with
            // FailedSession instead of repeating the first error.
            Source again(1);
            auto dead = s.read_entry_capped(again, EntryKind{c.kind}, true, c.caller_cap);
            ASSERT_FALSE(dead.ok());
            EXPECT_EQ(dead.error().kind, PolicyError::FailedSession) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what;
            ASSERT_TRUE(r->bytes.has_value());
            EXPECT_EQ(r->bytes->size(), c.size) << c.what;
            EXPECT_EQ(r->taken, c.size);
            EXPECT_EQ(s.decoded(), c.size);
        }
    }
}

TEST(ReadEntryCapped, DiscardedEntriesStillCount) {
    // Bytes that are not kept still use the budget: 60 of 100 are spent, so 41 more would make
    // 101, one too many.
    EntrySession s(100);
    Source a(60);
    auto r = s.read_entry_capped(a, EntryKind{EntryKind::Resource}, false, limits::kResourceCap);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->bytes.has_value());
    EXPECT_EQ(r->taken, 60u);
    Source b(41);
    auto over = s.read_entry_capped(b, EntryKind{EntryKind::Resource}, false, limits::kResourceCap);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, PolicyError::SessionLimit);
}

TEST(ReadEntryCapped, ReaderErrorsAreClassified) {
    struct Case { IoError error; PolicyError::Kind kind; };
    std::vector<Case> cases = {
        {ratio_violation(), PolicyError::RatioLimit},
        {IoError(IoKind::InvalidData, "Invalid checksum"), PolicyError::ReadFailure},
        {IoError(IoKind::Other, "Archive compression ratio limit exceeded"), PolicyError::ReadFailure},  // text alone is not the type
    };
    for (auto& c : cases) {
        EntrySession s(1000);
        Failing f(c.error);
        auto r = s.read_entry_capped(f, EntryKind{EntryKind::Resource}, true, limits::kResourceCap);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind) << c.error.to_string();
    }
    // This text equals the message of the plain Other error above, which is why classification has
    // to rest on the error's type.
    EXPECT_EQ(PolicyError{PolicyError::RatioLimit}.to_string(), "Archive compression ratio limit exceeded");
    EXPECT_EQ(PolicyError{PolicyError::FailedSession}.to_string(), "Archive read session failed");
}

TEST(RatioRule, Boundaries) {
    // Below 1 MiB of output any ratio passes, even with no packed bytes. From there on the output
    // may be at most 1000 times the input, with exactly 1000 allowed. The last case would overflow
    // 64 bits if the packed size were simply multiplied by 1000.
    EXPECT_TRUE(limits::ratio_allows(1048575, 0));
    EXPECT_FALSE(limits::ratio_allows(1048576, 0));
    EXPECT_TRUE(limits::ratio_allows(1000000000, 1000000));
    EXPECT_FALSE(limits::ratio_allows(1000000001, 1000000));
    EXPECT_TRUE(limits::ratio_allows(UINT64_MAX, UINT64_MAX / 999));
}

TEST(GroupMember, RefusesTheReadThatCrossesTheRuleAndEveryLaterOne) {
    RatioGroup g;
    g.packed = 1000;  // the ratio allows 1,000,000 bytes, so only the 1 MiB grace applies
    Source a(1048575);
    GroupMember m1(a, g);
    EntrySession s(536870912);
    // The output is dropped, yet it counts towards the group: 1,048,575 bytes is the most the
    // grace allows.
    ASSERT_TRUE(s.read_entry_capped(m1, EntryKind{EntryKind::Resource}, false, limits::kResourceCap).ok());
    Source b(10);
    GroupMember m2(b, g);
    std::uint8_t buf[16];
    // Ten more bytes would bring the group to 1,048,585, over both the grace and the ratio.
    auto r = m2.read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().cause_as<RatioViolation>(), nullptr);
    EXPECT_TRUE(g.failure.failed());
    // A fresh source and member still fail, because the failure is kept in the shared group.
    Source c(10);
    GroupMember m3(c, g);
    EXPECT_FALSE(m3.read(buf).ok());
    EXPECT_TRUE(m3.read(std::span<std::uint8_t>()).ok());  // a zero-byte read always returns 0
}

TEST(EntryRatioGuard, JudgesTheEndByConsumedInput) {
    struct Case { const char* what; std::uint64_t size; std::uint64_t packed; std::optional<std::uint64_t> consumed; bool ok; };
    // In the second case the declared 1,000,000 packed bytes would give a ratio of 2, but the 1000
    // really consumed allow only 1,000,000 of the 2,000,000 bytes. A missing count, or one above
    // the packed span, is refused even for tiny entries.
    std::vector<Case> cases = {
        {"small entry, any ratio", 1048575, 1, 1, true},
        {"declared large, consumed little", 2000000, 1000000, 1000, false},
        {"consumed more than the span", 100, 50, 51, false},
        {"no consumed count", 100, 50, std::nullopt, false},
        {"honest entry", 2000000, 10000, 10000, true},
    };
    for (auto& c : cases) {
        Source src(c.size);
        // The lambda refers to c, so the guard must not outlive this iteration.
        EntryRatioGuard guard(src, [&] { return c.consumed; }, c.packed);
        EntrySession s(536870912);
        auto r = s.read_entry_capped(guard, EntryKind{EntryKind::Resource}, false, limits::kResourceCap);
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r.ok()) { EXPECT_EQ(r.error().kind, PolicyError::RatioLimit) << c.what; }
    }
}
