/*
 * Feeds short lists of names and kinds to ValidatedEntries::validate and checks which lists it
 * accepts, once with the flag true (zip mode) and once with it false (folded mode). Tables of
 * cases go through zip_ok and seven_ok, which keep only the verdict; the later tests call validate
 * directly to look at the names, paths and kinds it returns, or to reach its limits on entry count
 * and total name length.
 */
#include <gtest/gtest.h>

#include "src/policy/names.hpp"

using namespace aw;

namespace {

using Kind = IndexedKind;

struct Item {
    std::string name;
    Kind kind;
};

// Reduces a validation to accepted or refused. The reason for a refusal is lost here, so each case
// has to be built so that only the rule it names can refuse it.
bool zip_ok(const std::vector<Item>& items) {
    std::vector<EntryMetadata> list;
    for (auto& i : items) list.push_back({i.name, i.kind});
    return ValidatedEntries::validate(std::move(list), true).has_value();
}

// The folded mode, as the 7z listing uses it.
bool seven_ok(const std::vector<Item>& items) {
    std::vector<EntryMetadata> list;
    for (auto& i : items) list.push_back({i.name, i.kind});
    return ValidatedEntries::validate(std::move(list), false).has_value();
}

Item seven(const std::string& name, bool dir = false) { return Item{name, dir ? Kind::Directory : Kind::File}; }

// U+00E9 as one code point; the constant below spells the same letter as "e" followed by the
// combining accent U+0301. The bytes differ, but NFC turns the second into the first.
const std::string kCafeComposed = "caf\xC3\xA9";
const std::string kCafeDecomposed = "cafe\xCC\x81";

}  // namespace


TEST(Validate, RulesSharedByBothModes) {
    struct Case { const char* what; std::string name; bool ok; };
    // Each name is validated alone, so no clash with another entry can decide the result. The
    // literals are split after \x7F, \x85 and \xA0 because a hex escape takes in every hex digit
    // that follows, and "b" is one. U+0085 and U+00A0 both start with byte C2 yet get different
    // verdicts, so the lead byte cannot decide.
    std::vector<Case> cases = {
        {"plain", "docs/a.md", true},
        {"4096 bytes", std::string(4096, 'a'), true},
        {"4097 bytes", std::string(4097, 'a'), false},
        {"empty", "", false},
        {"absolute", "/etc/passwd", false},
        {"colon", "c:x", false},
        {"backslash", "a\\b", false},
        {"tab", "a\tb", false},
        {"DEL", "a\x7F" "b", false},
        {"NEL U+0085", "a\xC2\x85" "b", false},
        {"no-break space U+00A0", "a\xC2\xA0" "b", true},
        {"dot dot", "a/../b", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(zip_ok({{c.name, Kind::File}}), c.ok) << "zip: " << c.what;
        EXPECT_EQ(seven_ok({seven(c.name)}), c.ok) << "7z: " << c.what;
    }
}

// Rows where both modes agree sit beside those where they differ, so a change to one mode that
// leaks into the other shows up here.
TEST(Validate, ModesDiffer) {
    struct Case { const char* what; std::vector<Item> items; bool zip; bool seven; };
    // Order matters in these lists. A folder implied by "a/b" may still be declared once
    // afterwards, but a second declaration is refused, even with a file below it in between. In
    // folded mode "Straße" and "STRASSE" clash because sharp s folds to "ss", which a plain
    // lower-casing would miss.
    std::vector<Case> cases = {
        {"folder components differ in case", {{"a/b", Kind::File}, {"A/c", Kind::File}}, true, false},
        {"file names differ in case", {{"Readme.md", Kind::File}, {"README.md", Kind::File}}, true, false},
        {"sharp s", {{"Stra\xC3\x9F" "e", Kind::File}, {"STRASSE", Kind::File}}, true, false},
        {"same NFC form", {{kCafeComposed, Kind::File}, {kCafeDecomposed, Kind::File}}, false, false},
        {"dot component", {{"./a", Kind::File}}, false, true},
        {"empty component", {{"a//b", Kind::File}}, false, true},
        {"asterisk", {{"a*b", Kind::File}}, false, true},
        {"question mark", {{"a?b", Kind::File}}, false, true},
        {"file then file below it", {{"a", Kind::File}, {"a/b", Kind::File}}, false, false},
        {"file below then folder", {{"a/b", Kind::File}, {"a", Kind::Directory}}, true, true},
        {"folder twice", {{"a/", Kind::Directory}, {"a/", Kind::Directory}}, false, false},
        {"file twice", {{"a/b", Kind::File}, {"a/b", Kind::File}}, false, false},
        {"file twice, a sibling between", {{"a/b", Kind::File}, {"a/c", Kind::File}, {"a/b", Kind::File}}, false, false},
        {"file where the last name made a folder", {{"a/b/c", Kind::File}, {"a/b", Kind::File}}, false, false},
        {"folder twice, a file below between",
         {{"x/a/", Kind::Directory}, {"x/a/c", Kind::File}, {"x/a/", Kind::Directory}}, false, false},
        {"folder spelled in another case after a file in it", {{"A/b", Kind::File}, {"a/c", Kind::File}}, true, false},
        {"siblings in one folder", {{"a/b", Kind::File}, {"a/c", Kind::File}, {"a/d/e", Kind::File}}, true, true},
        {"empty list", {}, true, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(zip_ok(c.items), c.zip) << "zip: " << c.what;
        EXPECT_EQ(seven_ok(c.items), c.seven) << "7z: " << c.what;
    }
}

TEST(Validate, PathsRootAndLinks) {
    auto z = ValidatedEntries::validate(std::vector<EntryMetadata>{{"dir/", Kind::Directory}, {"l", Kind::Link}}, true);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->entries[0].name, "dir/");
    // The path drops the trailing slash that the name above keeps.
    EXPECT_EQ(z->entries[0].path, "dir");
    EXPECT_EQ(z->entries[1].kind, Kind::Link);

    // In folded mode the path is normalised: "." and empty components vanish and the text becomes
    // NFC. The name keeps the spelling it was given, and "." becomes the root, whose path is
    // empty.
    auto v = ValidatedEntries::validate(
        std::vector<EntryMetadata>{{"./a", Kind::File}, {"x//" + kCafeDecomposed, Kind::File}, {".", Kind::Directory}}, false);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->entries[0].path, "a");
    EXPECT_EQ(v->entries[1].path, "x/" + kCafeComposed);
    EXPECT_EQ(v->entries[1].name, "x//" + kCafeDecomposed);
    EXPECT_EQ(v->entries[2].path, "");
    EXPECT_EQ(v->entries[2].kind, Kind::Directory);

    // Both spellings reduce to the empty path, so the second counts as a duplicate.
    EXPECT_FALSE(seven_ok({seven(".", true), seven("./", true)}));  // a second root
    EXPECT_FALSE(seven_ok({seven(".")}));                           // a file cannot be the root
    EXPECT_FALSE(seven_ok({{"l", Kind::Link}}));                      // symbolic link in folded mode
    EXPECT_FALSE(zip_ok({{"a/", Kind::File}}));                      // a file that ends with a slash
}

TEST(Validate, CountAndSizeBudgets) {
    std::vector<EntryMetadata> many;
    // These names add up to 48,890 bytes, far below the 1 MiB limit on names, so only the count
    // can refuse the list once it grows to 10,001.
    for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i), Kind::File});
    EXPECT_TRUE(ValidatedEntries::validate(many, true).has_value());
    many.push_back({"one-more", Kind::File});
    EXPECT_FALSE(ValidatedEntries::validate(many, true).has_value());

    // Names adding up to exactly 1 MiB pass; one byte more fails.
    std::vector<EntryMetadata> big;
    for (int i = 0; i < 256; ++i) {
        // The leading number keeps the names distinct after padding; without it the list would be
        // refused as duplicates. Each name has exactly the 4096 bytes a single name may have, and
        // 256 * 4096 = 1,048,576.
        std::string n = std::to_string(i);
        n.resize(4096, 'x');
        big.push_back({n, Kind::File});
    }
    EXPECT_TRUE(ValidatedEntries::validate(big, true).has_value());
    big.push_back({"y", Kind::File});
    EXPECT_FALSE(ValidatedEntries::validate(big, true).has_value());
}
