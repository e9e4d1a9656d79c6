// The 7z adapter's classification of entries from their flags and attribute word (its Unix mode in the
// high half, Windows attributes in the low half).
#include <gtest/gtest.h>

#include <optional>

#include "src/ops/seven_container.hpp"

using namespace aw;

namespace {

using Kind = IndexedKind;

sevenz::ArchiveEntry seven(const std::string& name, bool dir = false, std::optional<std::uint32_t> attr = {}) {
    sevenz::ArchiveEntry e;
    e.name = name;
    e.is_directory = dir;
    e.has_stream = !dir;
    e.attributes = attr;
    return e;
}

}  // namespace

TEST(SevenListing, ClassificationFromFlagsAndAttributes) {
    struct Case { bool dir; bool anti; std::optional<std::uint32_t> attr; Kind kind; };
    std::vector<Case> cases = {
        {false, false, {}, Kind::File},
        {false, false, 0x81A40000u, Kind::File},       // regular file type
        {true, false, 0x41ED0010u, Kind::Directory},  // directory type
        {false, false, 0xA1FF0000u, Kind::Link},
        {false, false, 0x400u, Kind::Link},            // reparse point
        {true, false, 0x81A40000u, Kind::Special},     // file type on a folder
        {false, false, 0x21B60000u, Kind::Special},    // character device
        {false, true, {}, Kind::Special},
    };
    for (auto& c : cases) {
        auto e = seven("x", c.dir, c.attr);
        e.is_anti_item = c.anti;
        EXPECT_EQ(classify_seven_entry(e), c.kind) << (c.attr ? *c.attr : 0);
    }
}
