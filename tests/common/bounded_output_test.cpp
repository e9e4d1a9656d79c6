// The bounded output the archive writers write into.
#include <gtest/gtest.h>

#include "common/bounded_output.hpp"

namespace {

using namespace aw;

TEST(BoundedOutput, BoundsAndGaps) {
    BoundedOutput o;
    ASSERT_TRUE(o.seek(SeekOrigin::Start, 10).ok());
    std::uint8_t one = 7;
    ASSERT_TRUE(o.write({&one, 1}).ok());
    ASSERT_EQ(o.bytes().size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(o.bytes()[static_cast<std::size_t>(i)], 0);
    // 134217728 is 128 MiB. Seeking exactly to the bound succeeds, but writing one byte there
    // would end past it, so the write fails and the 11 bytes already held stay as they were.
    ASSERT_TRUE(o.seek(SeekOrigin::Start, 134217728).ok());
    auto w = o.write({&one, 1});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "Archive output limit");
    EXPECT_EQ(o.bytes().size(), 11u);
    auto s = o.seek(SeekOrigin::Start, 134217729);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Archive output seek limit");
    EXPECT_EQ(o.position(), 134217728u);
    EXPECT_FALSE(o.seek(SeekOrigin::Current, -134217729).ok());
    // The end is still 11, so one byte back gives 10.
    EXPECT_EQ(o.seek(SeekOrigin::End, -1).value(), 10u);
}

}  // namespace
