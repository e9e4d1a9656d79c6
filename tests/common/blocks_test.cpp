// Large blocks: memory becomes resident only where it is written, wiping reaches every written byte
// and nothing else, and released blocks give their memory back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/blocks.hpp"
#include "common/platform/platform.hpp"
#include "common/secure_buffer.hpp"

namespace {

std::size_t resident_pages(const void* p, std::size_t bytes) {
    std::vector<unsigned char> v((bytes + 4095) / 4096);
    if (!aw::platform::region_resident(p, v.size(), v.data())) return static_cast<std::size_t>(-1);
    std::size_t n = 0;
    for (auto c : v) n += c & 1;
    return n;
}

TEST(Blocks, WipeCoversWrittenBytesAtAnyOffsetAndSkipsUntouchedPages) {
    // Sizes below and above the large-block threshold; written ranges at the start, in the middle and
    // ending on the block's last byte, including unaligned starts (an allocator's header shifts blocks).
    struct Case { std::size_t size, offset, from, len; };
    const Case cases[] = {
        {1000, 0, 0, 1000},
        {aw::kLargeBlockBytes, 0, 0, aw::kLargeBlockBytes},
        {8 << 20, 0, 3 << 20, 5000},
        {8 << 20, 16, (8 << 20) - 16 - 777, 777},
        {8 << 20, 16, 0, 100},
    };
    for (const auto& c : cases) {
        auto* base = static_cast<std::uint8_t*>(aw::block_allocate(c.size));
        std::uint8_t* p = base + c.offset;
        std::size_t usable = c.size - c.offset;
        std::memset(p + c.from, 0xA5, c.len);
        aw::block_wipe(p, usable);
        for (std::size_t i = 0; i < c.len; ++i) ASSERT_EQ(p[c.from + i], 0) << c.size << " at " << c.from + i;
        // The wipe did not make the whole block resident. (Exact counts would race with the kernel, which
        // may merge pages into huge pages in the background.)
        if (c.size >= (8u << 20) && aw::block_regions_enabled()) {
            EXPECT_LT(resident_pages(base, c.size), c.size / 4096) << c.size << " " << c.from;
        }
        aw::block_release(base, c.size);
    }
}

TEST(Blocks, ReleasedMemoryIsGivenBackAndAddressesAtTheTopAreReused) {
    if (!aw::block_regions_enabled()) GTEST_SKIP() << "large blocks come from operator new in this build";
    const std::size_t size = 8 << 20;
    auto* a = static_cast<std::uint8_t*>(aw::block_allocate(size));
    std::memset(a, 1, size);
    auto* b = static_cast<std::uint8_t*>(aw::block_allocate(size));
    aw::block_release(b, size);
    auto* c = static_cast<std::uint8_t*>(aw::block_allocate(size));
    EXPECT_EQ(c, b);  // the top block's addresses come back
    aw::block_release(a, size);
    // Every whole huge page inside the block is given back; at most the two partial ones at its edges stay.
    EXPECT_LE(resident_pages(a, size), 2u * 512u);
    aw::block_release(c, size);
}

TEST(Blocks, ReleasedRangesBelowTheTopAreReusedAndCoalesced) {
    if (!aw::block_regions_enabled()) GTEST_SKIP() << "large blocks come from operator new in this build";
    const std::size_t size = 1 << 20;
    auto* a = static_cast<std::uint8_t*>(aw::block_allocate(size));
    auto* b = static_cast<std::uint8_t*>(aw::block_allocate(size));
    auto* c = static_cast<std::uint8_t*>(aw::block_allocate(size));
    auto* guard = static_cast<std::uint8_t*>(aw::block_allocate(size));  // keeps c below the top
    aw::block_release(b, size);
    auto* d = static_cast<std::uint8_t*>(aw::block_allocate(size / 2));
    EXPECT_EQ(d, b);  // the hole that b left
    aw::block_release(d, size / 2);
    aw::block_release(a, size);
    aw::block_release(c, size);
    // a, b and c coalesced into one hole that takes a block of their joint size.
    auto* e = static_cast<std::uint8_t*>(aw::block_allocate(3 * size));
    EXPECT_EQ(e, a);
    aw::block_release(e, 3 * size);
    aw::block_release(guard, size);
}

TEST(Blocks, DiscardingTheFrontOfABlockDropsOnlyItsOwnWholeHugePages) {
    if (!aw::block_regions_enabled()) GTEST_SKIP() << "large blocks come from operator new in this build";
    constexpr std::size_t kHuge = 2u << 20;
    // A small block before and after, sharing huge pages with the discarded one.
    const std::size_t small = 300 << 10, size = 13u << 20;
    auto* before = static_cast<std::uint8_t*>(aw::block_allocate(small));
    auto* a = static_cast<std::uint8_t*>(aw::block_allocate(size));
    auto* after = static_cast<std::uint8_t*>(aw::block_allocate(small));
    std::memset(before, 1, small);
    std::memset(a, 2, size);
    std::memset(after, 3, small);

    // Step by step, as a reader passes the bytes: each call goes on where the last one stopped.
    std::size_t done = 0;
    for (std::size_t upto : {std::size_t{1} << 20, std::size_t{5} << 20, std::size_t{9} << 20, size}) {
        const std::size_t next = aw::block_discard_front(a, done, upto);
        EXPECT_GE(next, done);
        EXPECT_LE(next, upto);
        EXPECT_EQ((reinterpret_cast<std::uintptr_t>(a) + next) % kHuge == 0, next != 0) << upto;
        done = next;
    }
    EXPECT_GT(done, size - kHuge);
    // Dropped bytes read as zeros; the first partial huge page and every byte from `done` on are intact.
    const std::size_t first = (kHuge - reinterpret_cast<std::uintptr_t>(a) % kHuge) % kHuge;
    for (std::size_t i = 0; i < size; i += 4096) {
        const bool dropped = i >= first && i + 4096 <= done;
        if (!dropped) ASSERT_EQ(a[i], 2) << i;
        else ASSERT_EQ(a[i], 0) << i;
    }
    for (std::size_t i = 0; i < small; ++i) ASSERT_TRUE(before[i] == 1 && after[i] == 3) << i;
    EXPECT_EQ(aw::block_discard_front(a, done, done), done);
    aw::block_release(before, small);
    aw::block_release(a, size);
    aw::block_release(after, small);
}

TEST(Blocks, ASparselyWrittenBlockOnSmallPagesHoldsOnlyThePagesWritten) {
    if (!aw::block_regions_enabled()) GTEST_SKIP() << "large blocks come from operator new in this build";
    // One byte in every MiB: on huge pages each write would make 2 MiB resident.
    const std::size_t size = 8u << 20;
    auto* a = static_cast<std::uint8_t*>(aw::block_allocate(size));
    aw::block_prefer_small_pages(a, size);
    for (std::size_t i = 0; i < size; i += 1u << 20) a[i] = 1;
    EXPECT_LE(resident_pages(a, size), 8u);
    for (std::size_t i = 0; i < size; i += 1u << 20) ASSERT_EQ(a[i], 1) << i;
    aw::block_wipe(a, size);
    EXPECT_LE(resident_pages(a, size), 8u);
    aw::block_release(a, size);
}

TEST(Blocks, SecureBytesOfEverySizeReadBackAndGrow) {
    // A vector that grows across the threshold keeps its bytes through every reallocation.
    aw::SecureBytes v;
    for (std::size_t i = 0; i < (3u << 20); ++i) v.push_back(static_cast<std::uint8_t>(i * 31));
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<std::uint8_t>(i * 31)) << i;
    std::vector<std::uint8_t, aw::LargeAllocator<std::uint8_t>> l(1 << 20, 7);
    EXPECT_EQ(l[0], 7);
    EXPECT_EQ(l[(1 << 20) - 1], 7);
}

}  // namespace
