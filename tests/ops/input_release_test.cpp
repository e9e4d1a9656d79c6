// A batch or resource request decodes its 7z archive once and then drops it; while nothing else shares
// the archive, the packed bytes already decoded give their memory back. The replies must not change.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/blocks.hpp"
#include "common/crypto.hpp"
#include "common/platform/platform.hpp"
#include "sevenz/sevenz_builder.hpp"
#include "wire/archive_ipc.hpp"
#include "src/ops/decode.hpp"

namespace {

using sevenz_test::Bytes;

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

std::size_t resident_pages(const std::uint8_t* p, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    auto* first = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) / kPage * kPage);
    std::size_t len = static_cast<std::size_t>(p + bytes - first);
    std::vector<unsigned char> v((len + kPage - 1) / kPage);
    if (!aw::platform::region_resident(first, v.size(), v.data())) return static_cast<std::size_t>(-1);
    std::size_t n = 0;
    for (auto c : v) n += c & 1;
    return n;
}

// Two solid COPY blocks of 3 x 5 MiB and 1 x 5 MiB: 20 MiB of packed bytes, read in order.
struct Fixture {
    std::vector<std::pair<std::string, Bytes>> files;
    Bytes archive;
    Fixture() {
        for (unsigned i = 0; i < 4; ++i) files.emplace_back("img/p" + std::to_string(i) + ".png", random_bytes(5u << 20, i));
        std::vector<sevenz_test::CopyBlock> blocks(2);
        for (unsigned i = 0; i < 4; ++i) {
            std::u16string name(files[i].first.begin(), files[i].first.end());
            blocks[i < 3 ? 0 : 1].members.emplace_back(name, files[i].second);
        }
        archive = sevenz_test::copy_blocks_archive(blocks);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void expect_entries(const aw::RetainedMap& got, const Fixture& f) {
    ASSERT_EQ(got.size(), f.files.size());
    for (const auto& [name, bytes] : f.files) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        ASSERT_EQ(it->second.size(), bytes.size()) << name;
        EXPECT_EQ(std::memcmp(it->second.data(), bytes.data(), bytes.size()), 0) << name;
    }
}

TEST(InputRelease, BatchGivesBackTheDecodedPackedBytesOfAnArchiveNothingElseHolds) {
    const Fixture& f = fixture();
    auto request = aw::ipc::Request::create(f.archive, "", 256u << 20);
    ASSERT_TRUE(request.ok());
    const std::uint8_t* data = request->archive->data();
    const std::size_t size = request->archive->size();
    if (aw::block_regions_enabled()) {
        ASSERT_GT(resident_pages(data, size), (size / 4096) * 9 / 10);
    }

    auto reply = aw::batch_decode(request.value(), aw::ArchiveUse::Dropped);
    ASSERT_TRUE(reply.ok()) << aw::error_text(reply.error());
    expect_entries(reply->entries, f);
    // The digest is that of the archive as it arrived.
    EXPECT_EQ(reply->digest, aw::sha256(f.archive));
    if (aw::block_regions_enabled()) {
        // All but the huge pages at either end (and the 4 MiB release step) went back.
        EXPECT_LT(resident_pages(data, size), (10u << 20) / 4096);
    }
}

TEST(InputRelease, SharedArchivesAndOtherRequestsKeepTheirBytes) {
    const Fixture& f = fixture();
    // Someone else holds the archive: it stays whole.
    auto request = aw::ipc::Request::create(f.archive, "", 256u << 20);
    ASSERT_TRUE(request.ok());
    aw::ipc::ArchiveBytes other = request->archive;
    auto reply = aw::batch_decode(request.value(), aw::ArchiveUse::Dropped);
    ASSERT_TRUE(reply.ok());
    expect_entries(reply->entries, f);
    ASSERT_EQ(other->size(), f.archive.size());
    EXPECT_EQ(std::memcmp(other->data(), f.archive.data(), f.archive.size()), 0);

    // A caller that goes on with the archive (a rewrite reads it again) keeps it whole, even as its only
    // holder.
    auto kept = aw::ipc::Request::create(f.archive, "", 256u << 20);
    ASSERT_TRUE(kept.ok());
    auto first = aw::batch_decode(kept.value());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::memcmp(kept->archive->data(), f.archive.data(), f.archive.size()), 0);
    auto again = aw::batch_decode(kept.value());
    ASSERT_TRUE(again.ok());
    expect_entries(again->entries, f);

    // Listing never gives anything back.
    auto listed = aw::ipc::Request::create(f.archive, "", 256u << 20);
    ASSERT_TRUE(listed.ok());
    ASSERT_TRUE(aw::index_decode(listed.value()).ok());
    EXPECT_EQ(std::memcmp(listed->archive->data(), f.archive.data(), f.archive.size()), 0);
}

TEST(InputRelease, ResourceReadsTheWantedEntryInTheLastBlock) {
    const Fixture& f = fixture();
    auto base = aw::ipc::Request::create(f.archive, "", 256u << 20);
    ASSERT_TRUE(base.ok());
    auto req = aw::ipc::ResourceRequest::create(std::move(base.value()), f.files.back().first);
    ASSERT_TRUE(req.ok());
    auto reply = aw::resource_decode(req.value(), aw::ArchiveUse::Dropped);
    ASSERT_TRUE(reply.ok()) << aw::error_text(reply.error());
    ASSERT_EQ(reply->data.size(), f.files.back().second.size());
    EXPECT_EQ(std::memcmp(reply->data.data(), f.files.back().second.data(), reply->data.size()), 0);
}

}  // namespace
