// Crafted 7z and ZIP archives aimed at the reader's budgets, made by tests/shell/hostile/make_hostile.py
// (see the README beside it): each budget is met by an archive just inside it, which must work, and
// one just past it, which must be refused before the work it would buy is done.
#include <gtest/gtest.h>

#include <string>

#include "sevenz/aes_key.hpp"
#include "sevenz/read/reader.hpp"
#include "src/shell/dispatch.hpp"
#include "support/test_support.hpp"
#include "zip/read/reader.hpp"

using namespace awtest;

namespace {

constexpr std::uint64_t kWorkLimit = 64u << 20;

class Crafted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_EQ(run_shell(std::string("python3 ") + AW_SOURCE_DIR + "/tests/shell/hostile/make_hostile.py .",
                            dir_->path()), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static Bytes archive(const std::string& name) { return read_file(dir_->file(name)); }
    static TempDir* dir_;
};
TempDir* Crafted::dir_ = nullptr;

struct Decoded {
    bool opened = false;
    std::string error;          // empty when every block decoded
    std::size_t entries = 0;    // entries the header lists
    std::size_t delivered = 0;  // entries whose bytes reached the callback
    Bytes first;                // bytes of the first delivered entry
};

// Opens and decodes every block, as the batch pipeline does, stopping at the first error.
Decoded decode(const Bytes& bytes, const std::string& password = "") {
    aw::sevenz::KEY_CACHE.reset_for_testing();
    Decoded d;
    auto pw = aw::sevenz::Password::from_text(password);
    auto reader = aw::sevenz::ArchiveReader::open(bytes, pw.bytes(), kWorkLimit);
    if (!reader.ok()) {
        d.error = reader.error().to_string();
        return d;
    }
    d.opened = true;
    d.entries = reader->archive().files.size();
    for (std::size_t b = 0; b < reader->archive().blocks.size(); ++b) {
        auto r = reader->for_each_entries(
            b, [&](const aw::sevenz::ArchiveEntry&, aw::Reader& in) -> aw::Result<bool, aw::sevenz::Error> {
                Bytes data;
                std::uint8_t buf[4096];
                for (;;) {
                    auto n = in.read(buf);
                    if (!n.ok()) return aw::err(aw::sevenz::error_from_io(std::move(n).error()));
                    if (n.value() == 0) break;
                    data.insert(data.end(), buf, buf + n.value());
                }
                if (d.delivered++ == 0) d.first = data;
                return true;
            });
        if (!r.ok()) {
            d.error = r.error().to_string();
            return d;
        }
    }
    return d;
}

TEST_F(Crafted, BudgetsAcceptAtTheLimitAndRefuseOnePast) {
    struct Case {
        const char* file;
        std::size_t entries;  // at the budget: entries listed and delivered with data
        std::size_t delivered;
        const char* refusal;  // past the budget: the error text
    };
    const Case cases[] = {
        {"entries_10000.7z", 10000, 0, nullptr},
        {"entries_10001.7z", 0, 0, "entry budget exceeded"},
        {"blocks_10000.7z", 10000, 10000, nullptr},
        {"blocks_10001.7z", 0, 0, "block budget exceeded"},
        {"coders_16.7z", 1, 1, nullptr},
        {"coders_17.7z", 0, 0, "coder budget exceeded"},
        {"header_small.7z", 1, 0, nullptr},
        {"header_2mib.7z", 0, 0, "metadata budget exceeded"},
        {"header_bomb.7z", 0, 0, "metadata compression ratio limit exceeded"},
    };
    for (const auto& c : cases) {
        Decoded d = decode(archive(c.file));
        if (!c.refusal) {
            EXPECT_EQ(d.error, "") << c.file;
            EXPECT_EQ(d.entries, c.entries) << c.file;
            EXPECT_EQ(d.delivered, c.delivered) << c.file;
        } else {
            EXPECT_FALSE(d.opened) << c.file;
            EXPECT_NE(d.error.find(c.refusal), std::string::npos) << c.file << ": " << d.error;
        }
    }
}

TEST_F(Crafted, Lzma2DictionaryClaimIsRefusedBeforeDecoding) {
    // The same one-chunk block; only the dictionary property differs.
    Decoded small = decode(archive("lzma2_dict16.7z"));
    EXPECT_EQ(small.error, "");
    EXPECT_EQ(small.first, (Bytes{'h', 'e', 'l', 'l', 'o'}));

    Decoded huge = decode(archive("lzma2_dict40.7z"));
    EXPECT_TRUE(huge.opened);
    EXPECT_EQ(huge.delivered, 0u);  // no byte was decoded
    EXPECT_NE(huge.error.find("MaxMemLimited"), std::string::npos) << huge.error;
}

TEST_F(Crafted, KeyDerivationBudgetStopsThousandsOfSaltedBlocks) {
    // 3,000 AES blocks of 2^19 rounds each, every one with its own 16-byte salt: the process budget
    // admits exactly the derivations it can pay for, then the next block is refused.
    const std::uint64_t per_block = aw::sevenz::key_derivation_cost(19, 16, 4);  // "pw" in UTF-16
    Decoded d = decode(archive("aes_salts.7z"), "pw");
    EXPECT_TRUE(d.opened);
    EXPECT_EQ(d.entries, 3000u);
    EXPECT_NE(d.error.find("Quillnote key derivation budget exceeded"), std::string::npos) << d.error;
    EXPECT_EQ(d.delivered, aw::sevenz::kMaxKeyDerivationBytesPerProcess / per_block);
    EXPECT_LE(aw::sevenz::KEY_CACHE.bytes_spent(), aw::sevenz::kMaxKeyDerivationBytesPerProcess);
}

TEST_F(Crafted, ZipFloodedWithEndRecordSignaturesIsRefused) {
    Bytes flood = archive("eocd_flood.zip");
    EXPECT_FALSE(aw::zip::ZipArchive::open(flood).ok());
}

TEST_F(Crafted, WorkerAnswersEveryCraftedArchiveWithTheRejectedForm) {
    // Through the whole dispatch: every archive past a budget gets the 53-byte rejected batch reply.
    for (const char* file : {"entries_10001.7z", "blocks_10001.7z", "coders_17.7z", "header_2mib.7z", "header_bomb.7z",
                             "lzma2_dict40.7z", "aes_salts.7z", "eocd_flood.zip"}) {
        aw::sevenz::KEY_CACHE.reset_for_testing();
        Bytes req = make_request(archive(file), "pw");
        aw::SliceReader in(req);
        struct Collect : aw::Writer {
            aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> b) override {
                bytes.insert(bytes.end(), b.begin(), b.end());
                return b.size();
            }
            Bytes bytes;
        } out;
        int code = aw::run_subcommand("batch", in, out);
        EXPECT_EQ(code, 0) << file;
        ASSERT_EQ(out.bytes.size(), 53u) << file;
        EXPECT_EQ(out.bytes[8], 0) << file;
    }
}

}  // namespace
