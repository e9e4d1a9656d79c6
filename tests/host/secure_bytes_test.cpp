// The host's wiping buffers: large ones take memory only for the pages that were written, and their wipe
// reaches every written byte without touching the pages that never were.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/secure_bytes.hpp"
#include "host_util.hpp"

using awtest::resident_bytes;

namespace {

constexpr std::size_t kPage = 4096;
// Transparent huge pages, where a system has them always on, make a touched page resident with its
// 2 MiB neighbourhood.
constexpr std::size_t kHugePage = 2u << 20;

}  // namespace

TEST(HostSecureBytes, LargeRoomCostsWhatWasWrittenAndItsWipeReachesIt) {
    constexpr std::size_t kRoom = 64u << 20;
    struct Span {
        const char* what;
        std::size_t from, length;
    };
    const Span spans[] = {
        {"the first byte", 0, 1},
        {"across a page boundary", 5 * kPage - 3, 7},
        {"one MiB in the middle", 20u << 20, 1u << 20},
        {"the last byte", kRoom - 1, 1},
    };
    for (const Span& span : spans) {
        SCOPED_TRACE(span.what);
        aw::host::Bytes room;
        room.resize(kRoom);  // as a reply's payload gets its room: nothing written yet
        std::uint8_t* p = room.data();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % kPage, 0u) << "large room is a mapping of its own";
        EXPECT_LT(resident_bytes(p, kRoom), kHugePage);
        std::memset(p + span.from, 0xA5, span.length);
        const std::size_t resident = resident_bytes(p, kRoom);
        EXPECT_LE(resident, span.length + 2 * kHugePage);
        aw::host::wipe_resident(p, kRoom);
        for (std::size_t i = 0; i < span.length; ++i) ASSERT_EQ(p[span.from + i], 0) << "at " << span.from + i;
        EXPECT_EQ(resident_bytes(p, kRoom), resident) << "the wipe touched pages that were never written";
    }
}
