/*
 * Checks how a rewrite request is parsed, by building messages from an editable description and
 * reading them back. Parts starts as a valid minimal message and each case changes what it needs;
 * build turns it into bytes and reads reports whether the parser accepts them. The table helper
 * encodes renames separately, so its count and size can disagree with its records. The last test
 * looks at how the parsed renames are applied.
 */
#include <gtest/gtest.h>

#include "wire/archive_rewrite_ipc.hpp"
#include "support/test_support.hpp"

using namespace aw;
using namespace awtest;

namespace {

struct Parts {
    std::string primary = "index.md";
    std::string text = "# t";
    // A rename table is never zero bytes long: its smallest form is a two-byte count of 0.
    Bytes table = {0, 0};
    std::uint32_t declared_table = 0xFFFFFFFF;  // the table's own length unless set
    std::vector<std::pair<std::string, Bytes>> resources;
    std::uint32_t declared_count = 0xFFFFFFFF;
    bool trailing = false;
};

Bytes build(const Parts& p) {
    Bytes b;
    put_str(b, "QNREWR03");
    put_u16(b, static_cast<std::uint16_t>(p.primary.size()));
    put_u64(b, p.text.size());
    put_u32(b, p.declared_table != 0xFFFFFFFF ? p.declared_table : static_cast<std::uint32_t>(p.table.size()));
    // 0xFFFFFFFF stands for "use the real number", so a case can declare a count that differs from
    // the resources present.
    put_u32(b, p.declared_count != 0xFFFFFFFF ? p.declared_count : static_cast<std::uint32_t>(p.resources.size()));
    put_str(b, p.primary);
    put_str(b, p.text);
    put_bytes(b, p.table);
    for (auto& [name, data] : p.resources) {
        put_u16(b, static_cast<std::uint16_t>(name.size()));
        put_u64(b, data.size());
        put_str(b, name);
        put_bytes(b, data);
    }
    // A complete base request closes the message, after the resources.
    put_bytes(b, make_request(to_bytes("PK\x05\x06")));
    if (p.trailing) b.push_back(0);
    return b;
}

// `count` is written as given rather than taken from pairs, and `spare` adds bytes that belong to
// no record.
Bytes table(std::vector<std::pair<std::string, std::string>> pairs, std::uint16_t count, std::size_t spare = 0) {
    Bytes t;
    put_u16(t, count);
    for (auto& [a, b] : pairs) {
        put_u16(t, static_cast<std::uint16_t>(a.size()));
        put_u16(t, static_cast<std::uint16_t>(b.size()));
        put_str(t, a);
        put_str(t, b);
    }
    t.resize(t.size() + spare, 'x');
    return t;
}

bool reads(const Parts& p) {
    Bytes bytes = build(p);
    SliceReader in(bytes);
    return ipc::RewriteRequest::read(in).ok();
}

}  // namespace

TEST(RewriteRequest, Limits) {
    struct Case { const char* what; Parts parts; bool ok; };
    auto with = [](auto f) { Parts p; f(p); return p; };
    Bytes half(26214400, 'd');
    // Two resources of 26214400 bytes make exactly 50 MiB, and the other 31 are empty, so that
    // case meets the total and the count limit of 33 together. In the overrun case the full table
    // is 2 + 6 + 7 = 15 bytes; dropping one leaves the second record two bytes for its three bytes
    // of names.
    std::vector<Case> cases = {
        {"minimal", Parts{}, true},
        {"table of one byte", with([](Parts& p) { p.table = {0}; }), false},
        {"one rename", with([](Parts& p) { p.table = table({{"a", "b"}}, 1); }), true},
        {"rename table with a spare byte", with([](Parts& p) { p.table = table({{"a", "b"}}, 1, 1); }), false},
        {"second record runs past the table", with([](Parts& p) {
             p.table = table({{"a", "b"}, {"c", "dd"}}, 2);
             p.table.pop_back();
         }), false},
        {"rename name of 4097 bytes", with([](Parts& p) { p.table = table({{std::string(4097, 'a'), "b"}}, 1); }), false},
        {"empty to-name", with([](Parts& p) { p.table = table({{"a", ""}}, 1); }), false},
        {"33 resources of 50 MiB together", with([&](Parts& p) {
             for (int i = 0; i < 33; ++i) p.resources.push_back({"r" + std::to_string(i), Bytes()});
             p.resources[0].second = half;
             p.resources[1].second = half;
         }), true},
        {"resources one byte over 50 MiB", with([&](Parts& p) {
             p.resources.push_back({"a", half});
             p.resources.push_back({"b", Bytes(26214401, 'd')});
         }), false},
        {"34 resources", with([](Parts& p) { p.declared_count = 34; }), false},
        {"primary name with a zero byte", with([](Parts& p) { p.primary = std::string("a\0b", 3); }), false},
        {"primary name empty", with([](Parts& p) { p.primary = ""; }), false},
        {"text not UTF-8", with([](Parts& p) { p.text = "\xff"; }), false},
        {"resource name not UTF-8", with([](Parts& p) { p.resources.push_back({"\xc3", Bytes(1, 1)}); }), false},
        {"trailing byte", with([](Parts& p) { p.trailing = true; }), false},
    };
    for (auto& c : cases) EXPECT_EQ(reads(c.parts), c.ok) << c.what;
}

TEST(RewriteRequest, OutputNamesAreNotChained) {
    Parts p;
    p.table = table({{"a", "b"}, {"b", "c"}}, 2);
    Bytes bytes = build(p);
    SliceReader in(bytes);
    auto r = ipc::RewriteRequest::read(in);
    ASSERT_TRUE(r.ok());
    // The lookup is applied once: "a" gives "b" and stops there, although "b" has its own rename
    // to "c". A name without a record comes back unchanged.
    EXPECT_EQ(r->output_name("a"), "b");
    EXPECT_EQ(r->output_name("b"), "c");
    EXPECT_EQ(r->output_name("z"), "z");
}
