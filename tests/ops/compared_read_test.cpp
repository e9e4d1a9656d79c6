// The verification of a saved archive reads it as a batch would but keeps nothing: every decoded entry
// is compared with what the writer was given as it leaves the decoder. The comparison must see every
// kind of difference, and cost exactly the work a batch of the same archive reports.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/archive_format.hpp"
#include "common/bounded_output.hpp"
#include "sevenz/sevenz_builder.hpp"
#include "sevenz/write/writer.hpp"
#include "src/ops/container.hpp"
#include "src/ops/open_container.hpp"
#include "zip/write/writer.hpp"

namespace {

using aw::RetainedMap;

aw::SecureBytes text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    aw::SecureBytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>('a' + gen() % 7);  // compressible
    return b;
}

// Three entries, one of them empty and one large enough to pass through the decoders in many reads. (The
// 7z writer gives the empty one a block of its own that decodes to nothing: an LZMA2 end marker.)
std::vector<std::pair<std::string, aw::SecureBytes>> files() {
    std::vector<std::pair<std::string, aw::SecureBytes>> f;
    f.emplace_back("doc.md", text(3000, 1));
    f.emplace_back("media/empty.txt", aw::SecureBytes{});
    f.emplace_back("media/big.bin", text(300000, 2));
    return f;
}

aw::SecureBytes zip_archive() {
    aw::BoundedOutput out;
    {
        auto w = aw::zip::ZipWriter::new_seekable(out);
        bool deflate = false;
        for (auto& [name, bytes] : files()) {
            aw::zip::FileOptions options;
            options.compression_method = deflate ? aw::zip::CompressionMethod::deflated() : aw::zip::CompressionMethod::stored();
            deflate = !deflate;
            EXPECT_TRUE(w.start_file(name, std::move(options)).ok());
            EXPECT_TRUE(aw::write_all(w, bytes).ok());
        }
        EXPECT_TRUE(w.finish().ok());
    }
    return std::move(out).take();
}

// One LZMA2 block per entry, as the 7z writer makes them.
aw::SecureBytes seven_archive() {
    aw::BoundedOutput out;
    {
        auto w = aw::sevenz::ArchiveWriter::create(out);
        for (auto& [name, bytes] : files()) {
            aw::sevenz::ArchiveEntry entry;
            entry.name = name;
            aw::SliceReader source(bytes);
            EXPECT_TRUE(w.push_archive_entry(std::move(entry), &source).ok());
        }
        EXPECT_TRUE(std::move(w).finish().ok());
    }
    return std::move(out).take();
}

// Every entry in one solid COPY block: entries end inside a block.
aw::SecureBytes solid_archive() {
    std::vector<sevenz_test::CopyBlock> blocks(1);
    for (auto& [name, bytes] : files()) {
        const std::u16string wide(name.begin(), name.end());
        blocks[0].members.emplace_back(wide, sevenz_test::Bytes(bytes.begin(), bytes.end()));
    }
    sevenz_test::Bytes a = sevenz_test::copy_blocks_archive(blocks);
    return aw::SecureBytes(a.begin(), a.end());
}

RetainedMap written() {
    RetainedMap m;
    for (auto& [name, bytes] : files()) m[name] = std::move(bytes);
    return m;
}

aw::SecureBytes changed(const aw::RetainedBytes& b, const std::function<void(aw::SecureBytes&)>& change) {
    aw::SecureBytes copy(b.begin(), b.end());
    change(copy);
    return copy;
}

struct Case {
    const char* what;
    std::function<void(RetainedMap&)> change;  // applied to what the archive was written from
    bool same;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"exactly what was written", [](RetainedMap&) {}, true},
        {"one byte differs in the middle of the large entry",
         [](RetainedMap& m) { m["media/big.bin"] = changed(m["media/big.bin"], [](auto& b) { b[150001] ^= 1; }); }, false},
        {"one byte differs at the very end",
         [](RetainedMap& m) { m["doc.md"] = changed(m["doc.md"], [](auto& b) { b.back() ^= 0x80; }); }, false},
        {"an expected entry one byte longer",
         [](RetainedMap& m) { m["doc.md"] = changed(m["doc.md"], [](auto& b) { b.push_back('a'); }); }, false},
        {"an expected entry one byte shorter",
         [](RetainedMap& m) { m["doc.md"] = changed(m["doc.md"], [](auto& b) { b.pop_back(); }); }, false},
        {"bytes expected where the entry is empty",
         [](RetainedMap& m) { m["media/empty.txt"] = aw::secure_copy(std::string_view("x")); }, false},
        {"an entry the archive holds is not expected", [](RetainedMap& m) { m.erase("media/empty.txt"); }, false},
        {"an expected entry is missing from the archive",
         [](RetainedMap& m) { m["media/more.png"] = aw::secure_copy(std::string_view("png")); }, false},
        {"the same bytes under another name",
         [](RetainedMap& m) {
             m["Doc.md"] = std::move(m["doc.md"]);
             m.erase("doc.md");
         },
         false},
    };
    return c;
}

TEST(ComparedRead, SeesEveryDifferenceAndCostsWhatABatchCosts) {
    const std::vector<std::pair<const char*, aw::SecureBytes>> archives = {
        {"ZIP, stored and deflated", zip_archive()},
        {"7z, a block per entry", seven_archive()},
        {"7z, one solid block", solid_archive()},
    };
    for (const auto& [kind, archive] : archives) {
        const auto format = aw::archive_format(archive);
        ASSERT_TRUE(format) << kind;
        auto batch = aw::open_container(*format, archive, "", aw::ContainerOptions{});
        ASSERT_TRUE(batch.ok()) << kind;
        auto kept = aw::keep_entries(*batch.value());
        ASSERT_TRUE(kept.ok()) << kind << ": " << aw::error_text(kept.error());
        ASSERT_TRUE(kept.value().map == written()) << kind;

        for (const Case& c : cases()) {
            RetainedMap expected_bytes = written();
            c.change(expected_bytes);
            aw::ExpectedEntries expected;
            for (const auto& [name, bytes] : expected_bytes) expected.emplace(name, &bytes);

            auto container = aw::open_container(*format, archive, "", aw::ContainerOptions{});
            ASSERT_TRUE(container.ok()) << kind;
            auto compared = aw::compare_entries(*container.value(), expected);
            ASSERT_TRUE(compared.ok()) << kind << ": " << c.what;
            EXPECT_EQ(compared.value().same, c.same) << kind << ": " << c.what;
            EXPECT_EQ(compared.value().decoded, kept.value().decoded) << kind << ": " << c.what;
        }
    }
}

}  // namespace
