// Text helpers: the comparison key of names.
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

using namespace aw;

const std::string kCafeComposed = "caf\xC3\xA9";
const std::string kCafeDecomposed = "cafe\xCC\x81";

TEST(ComparisonKey, FoldsCaseAndNormalisation) {
    EXPECT_EQ(comparison_key("Stra\xC3\x9F" "e"), comparison_key("STRASSE"));
    EXPECT_EQ(comparison_key(kCafeComposed), comparison_key(kCafeDecomposed));
    EXPECT_EQ(comparison_key("Readme.md"), comparison_key("README.MD"));
    EXPECT_NE(comparison_key("a"), comparison_key("b"));
    // Capital I with dot above folds like its lower-case forms.
    EXPECT_EQ(comparison_key("\xC4\xB0"), comparison_key("i\xCC\x87"));
}

}  // namespace
