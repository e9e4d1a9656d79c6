// A batch decodes an LZMA or LZMA2 7z block into one buffer that holds its entries and serves as the
// decoder's window, so no dictionary is allocated on top of the kept bytes; the entries come out the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/blocks.hpp"
#include "sevenz/writer_test_util.hpp"
#include "wire/archive_ipc.hpp"
#include "src/ops/decode.hpp"

namespace {

using writer_test::Bytes;
namespace sz = aw::sevenz;

std::size_t g_largest = 0;
void record_largest(std::size_t bytes) { g_largest = std::max(g_largest, bytes); }

// Half compressible, half not, in 4 KiB pieces: well inside the compression-ratio limit.
Bytes mixed_bytes(std::size_t n, std::uint32_t seed) {
    Bytes text = writer_test::sample_bytes(n, seed, true), noise = writer_test::sample_bytes(n, seed + 100);
    for (std::size_t i = 0; i < n; ++i)
        if ((i / 4096) % 2) text[i] = noise[i];
    return text;
}

Bytes write_7z(const std::vector<std::pair<std::string, Bytes>>& files, sz::EncoderConfiguration method) {
    writer_test::MemoryOutput out;
    auto w = sz::ArchiveWriter::create(out);
    w.set_content_methods({method});
    for (const auto& [name, data] : files) {
        writer_test::BytesReader source(data);
        EXPECT_TRUE(w.push_archive_entry(writer_test::entry_named(name), &source).ok());
    }
    EXPECT_TRUE(std::move(w).finish().ok());
    return out.bytes;
}

TEST(FlatBlock, BatchAllocatesNoDictionaryAndKeepsEveryEntry) {
    // 64 MiB dictionaries (preset 9) over a few MiB: a decoder with a dictionary of its own would take a
    // block of about that size; the batch takes none larger than the blocks it keeps.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"index.md", mixed_bytes(3u << 20, 1)},
        {"images/a.png", writer_test::sample_bytes(2u << 20, 2)},
    };
    struct Case { const char* name; sz::EncoderConfiguration method; };
    const Case cases[] = {
        {"LZMA2", sz::EncoderConfiguration::lzma2(*sz::Lzma2Options::from_preset(9))},
        {"LZMA", sz::EncoderConfiguration::lzma(*sz::LzmaOptions::from_preset(9))},
    };
    for (const auto& c : cases) {
        const Bytes archive = write_7z(files, c.method);
        auto request = aw::ipc::Request::create(archive, "", 256u << 20);
        ASSERT_TRUE(request.ok());

        g_largest = 0;
        aw::set_block_allocation_probe(record_largest);
        auto reply = aw::batch_decode(request.value());
        aw::set_block_allocation_probe(nullptr);
        ASSERT_TRUE(reply.ok()) << c.name << ": " << aw::error_text(reply.error());
        EXPECT_LT(g_largest, 8u << 20) << c.name;
        ASSERT_EQ(reply->entries.size(), files.size()) << c.name;
        for (const auto& [name, data] : files) {
            const auto& got = reply->entries.at(name);
            ASSERT_EQ(got.size(), data.size()) << c.name << " " << name;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.name << " " << name;
        }

        // The same archive read for one entry decodes with a dictionary of its own: the probe sees it.
        g_largest = 0;
        aw::set_block_allocation_probe(record_largest);
        auto base = aw::ipc::Request::create(archive, "", 256u << 20);
        ASSERT_TRUE(base.ok());
        auto req = aw::ipc::ResourceRequest::create(std::move(base.value()), "index.md");
        ASSERT_TRUE(req.ok());
        auto one = aw::resource_decode(req.value());
        aw::set_block_allocation_probe(nullptr);
        ASSERT_TRUE(one.ok()) << c.name;
        EXPECT_GE(g_largest, 32u << 20) << c.name;
    }
}

TEST(FlatBlock, EntriesOutliveTheRequestAndEachOther) {
    // The entries of a block share one buffer: each stays whole while any other is dropped, and after
    // the request and the archive are gone.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"a.md", mixed_bytes(300000, 3)}, {"b.md", mixed_bytes(200000, 4)}};
    aw::RetainedMap entries;
    {
        const Bytes archive = write_7z(files, sz::EncoderConfiguration::of(sz::methods::LZMA2));
        auto request = aw::ipc::Request::create(archive, "", 64u << 20);
        ASSERT_TRUE(request.ok());
        auto reply = aw::batch_decode(request.value());
        ASSERT_TRUE(reply.ok());
        entries = std::move(reply->entries);
    }
    entries.erase("a.md");
    const auto& b = entries.at("b.md");
    ASSERT_EQ(b.size(), files[1].second.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), files[1].second.begin()));
    aw::SecureBytes own = aw::RetainedBytes(b).take();
    EXPECT_EQ(own.size(), b.size());
    EXPECT_TRUE(std::equal(own.begin(), own.end(), files[1].second.begin()));
}

}  // namespace
