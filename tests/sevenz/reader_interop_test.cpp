// End-to-end reading of archives made at test time by 7zz: plain and packed headers, solid and
// non-solid layouts, several codecs and filters, BCJ2, empty files and folders, Unicode names, and
// encrypted data and headers. Every entry is compared with the file it came from.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "sevenz/read/reader.hpp"
#include "support/test_support.hpp"

using namespace aw;
using namespace aw::sevenz;
using awtest::Bytes;

namespace {

// Packs one generated source folder with 7zz under many switches, reads the archives back through
// ArchiveReader and compares names, bytes and folders with the originals. SetUpTestSuite creates
// the folder once and fills expected_; each test then calls make, opens the result and usually
// passes it to read_everything, whose findings go to expect_all_files. The folder and the expected
// contents are static and shared, so a test must not alter the source folder. The tests are
// skipped without 7zz, but the suite setup needs python3 in any case.
constexpr std::uint64_t kQuota = 536870912;
const std::string kUnicodeName = "nested/\xC3\xBCn\xC3\xAF \xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xF0\x9F\x98\x80.md";

// Widens each character with a zero high byte, which is right for ASCII only. "Secret" becomes 12
// bytes without a terminator, and an empty string stays empty, which stands for no password.
Bytes utf16le(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

// The files every fixture archive is made from.
class SevenZipInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new awtest::TempDir();
        src_ = dir_->file("src");
        // The fixed seed gives the same bytes on every run. text.md is 17 bytes times 3,000 lines,
        // or 51,000; together with the 70,000 of bin.dat this is the sum the decoded work is
        // checked against, so change them together.
        const std::string script =
            "import os, random\n"
            "r = random.Random(7)\n"
            "os.makedirs('dir', exist_ok=True)\n"
            "os.makedirs('nested', exist_ok=True)\n"
            // x86-like bytes with many call opcodes, so the branch filters have work to do
            "open('bin.dat','wb').write(bytes(r.getrandbits(8) if i % 5 else 0xE8 for i in range(70000)))\n"
            "open('text.md','w').write('hello world line\\n' * 3000)\n"
            "open('empty.txt','w').close()\n"
            "open('nested/\\u00fcn\\u00ef \\u30d5\\u30a1\\u30a4\\u30eb\\U0001F600.md','w').write('unicode')\n";
        // The script lies beside src, not inside it, so it does not end up in the archives.
        awtest::write_file(dir_->file("make.py"), script);
        run_shell("mkdir -p src");
        if (awtest::run_shell("python3 ../make.py", src_) != 0) throw std::runtime_error("fixture script failed");
        for (const char* f : {"bin.dat", "text.md", "empty.txt"}) expected_[f] = awtest::read_file(src_ + "/" + f);
        expected_[kUnicodeName] = awtest::to_bytes("unicode");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Runs in the temporary folder itself, whereas the awtest::run_shell calls that pass src_ run
    // inside the source folder.
    static int run_shell(const std::string& cmd) { return awtest::run_shell(cmd, dir_->path()); }

    void SetUp() override {
        if (!awtest::have_program("7zz")) GTEST_SKIP() << "7zz not installed";
    }

    // Makes an archive of the source folder with the given 7zz switches.
    static Bytes make(const std::string& name, const std::string& switches) {
        const std::string out = dir_->file(name + ".7z");
        // 7zz's "a" command updates an archive that already exists, so a leftover file would mix
        // old entries into the new one.
        awtest::run_shell("rm -f '" + out + "'");
        if (awtest::run_shell("7zz a -t7z '" + out + "' . " + switches, src_) != 0) {
            // An ASSERT macro cannot be used in a function that returns a value, so the failure is
            // recorded and an empty result returned; callers must check for it before going on.
            ADD_FAILURE() << "7zz failed for " << name;
            return {};
        }
        return awtest::read_file(out);
    }

    struct Contents {
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
    };

    // Reads every entry of every block, and the data-less entries that belong to no block.
    static Result<Contents, Error> read_everything(ArchiveReader& reader) {
        Contents c;
        const Archive& a = reader.archive();
        for (std::size_t b = 0; b < a.blocks.size(); ++b) {
            AW_TRY(reader.block_decoder(b)
                       .for_each_entries([&](const ArchiveEntry& e, Reader& in) -> Result<bool, Error> {
                           std::string data;
                           // Smaller than the large files, so reading bin.dat takes at least 70
                           // calls and the decoder has to keep its place between them.
                           std::uint8_t buf[1000];
                           for (;;) {
                               auto n = in.read(buf);
                               // Turns the stream's I/O error back into an archive error, whose
                               // text or kind the tests compare.
                               if (!n.ok()) return err(error_from_io(std::move(n).error()));
                               if (n.value() == 0) break;
                               data.append(reinterpret_cast<const char*>(buf), n.value());
                           }
                           c.files[e.name] = data;
                           return true;
                       }));
        }
        for (std::size_t i = 0; i < a.files.size(); ++i) {
            // Entries that have a block were already read above; without this check their contents
            // would be replaced by an empty string.
            if (a.stream_map.file_block[i]) continue;
            if (a.files[i].is_directory) {
                c.dirs.insert(a.files[i].name);
            } else {
                c.files[a.files[i].name] = "";
            }
        }
        return c;
    }

    static void expect_all_files(const Contents& c) {
        // The equal count rules out extra files, and the loop then rules out missing or altered
        // ones. A failed ASSERT leaves only this function, not the calling test.
        ASSERT_EQ(c.files.size(), expected_.size());
        for (const auto& [name, data] : expected_) {
            auto it = c.files.find(name);
            ASSERT_NE(it, c.files.end()) << name;
            EXPECT_EQ(it->second, std::string(data.begin(), data.end())) << name;
        }
        EXPECT_EQ(c.dirs, (std::set<std::string>{"dir", "nested"}));
    }

    static inline awtest::TempDir* dir_ = nullptr;
    static inline std::string src_;
    static inline std::map<std::string, Bytes> expected_;
};

}  // namespace

TEST_F(SevenZipInterop, ReadsArchivesMadeBy7zz) {
    struct Case {
        const char* name;
        const char* switches;
        const char* password;
        bool solid;
        bool header_encrypted;
    };
    const std::vector<Case> cases = {
        {"plain-header", "-mhc=off", "", true, false},
        {"packed-header", "", "", true, false},
        {"several-blocks", "-ms=off", "", false, false},
        {"lzma", "-m0=LZMA", "", true, false},
        {"copy", "-m0=Copy -mhc=off", "", false, false},
        {"bcj2", "-mf=BCJ2", "", true, false},
        {"delta", "-mf=Delta:4", "", true, false},
        {"arm64", "-mf=ARM64", "", true, false},
        {"encrypted-data", "-pSecret -mhc=off", "Secret", true, false},
        {"encrypted-header", "-mhe=on -pSecret", "Secret", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive and password are named variables declared before the reader, so they outlive
        // it even if it keeps views of them.
        const Bytes archive = make(c.name, c.switches);
        ASSERT_FALSE(archive.empty());
        const Bytes password = utf16le(c.password);
        auto reader = ArchiveReader::open(archive, password, kQuota);
        ASSERT_TRUE(reader.ok()) << reader.error().to_string();
        EXPECT_EQ(reader->archive().is_solid, c.solid);
        EXPECT_EQ(reader->archive().header_encrypted, c.header_encrypted);
        auto contents = read_everything(*reader);
        ASSERT_TRUE(contents.ok()) << contents.error().to_string();
        expect_all_files(*contents);
        // The two large files make 121,000 bytes, and the 7 bytes of "unicode" push the total past
        // that even when the header is plain and needs no decoding.
        EXPECT_GT(reader->archive().decoded_work_bytes(), 70000u + 51000u);
    }
}

TEST_F(SevenZipInterop, PasswordsAndCorruption) {
    const Bytes enc_header = make("enc-header", "-mhe=on -pSecret");
    ASSERT_FALSE(enc_header.empty());
    {
        auto r = ArchiveReader::open(enc_header, {}, kQuota);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "PasswordRequired");
    }
    {
        const Bytes wrong = utf16le("Wrong");
        auto r = ArchiveReader::open(enc_header, wrong, kQuota);
        ASSERT_FALSE(r.ok());
        // Only the kind is compared: a wrong key yields garbage, and the detail depends on how
        // that garbage fails.
        EXPECT_EQ(r.error().kind, Error::Kind::MaybeBadPassword) << r.error().to_string();
    }

    const Bytes enc_data = make("enc-data", "-pSecret -mhc=off");
    ASSERT_FALSE(enc_data.empty());
    {
        // The header is readable; the data asks for the password.
        auto r = ArchiveReader::open(enc_data, {}, kQuota);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // Four files and the two folders.
        EXPECT_EQ(r->archive().files.size(), 6u);
        auto contents = read_everything(*r);
        ASSERT_FALSE(contents.ok());
        EXPECT_EQ(contents.error().to_string(), "PasswordRequired");
    }

    Bytes copy = make("corrupt", "-m0=Copy -mhc=off");
    ASSERT_GT(copy.size(), 1000u);
    // Packed data starts right after the 32-byte signature header. Copy has no structure that
    // could break, so the flipped bit decodes normally and only the entry's checksum can reveal
    // it.
    copy[32 + 500] ^= 0x01;  // inside the first stored file
    {
        auto r = ArchiveReader::open(copy, {}, kQuota);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        auto contents = read_everything(*r);
        ASSERT_FALSE(contents.ok());
        EXPECT_EQ(contents.error().to_string(), "ChecksumVerificationFailed");
    }
}

TEST_F(SevenZipInterop, HeaderBudgetOnManyLongNames) {
    // About 1.1 MB of names (2,300 names of 240 characters) in a packed header: over the budget.
    ASSERT_EQ(run_shell("mkdir -p many && cd many && python3 -c \"\n"
                        "import random\n"
                        "r = random.Random(3)\n"
                        "for i in range(2300): open('%x' % r.getrandbits(960), 'w').close()\""),
              0);
    // The archive is written outside many, so it cannot take itself in as an entry. A name is 960
    // random bits in hex, about 240 characters or 482 bytes in UTF-16 with its terminator; 2,300
    // of them make some 1,108,600 bytes, above the 1,048,576 allowed.
    const std::string out = dir_->file("many.7z");
    ASSERT_EQ(awtest::run_shell("7zz a -t7z '" + out + "' .", dir_->file("many")), 0);
    const Bytes archive = awtest::read_file(out);
    auto r = ArchiveReader::open(archive, {}, kQuota);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Other(\"Quillnote metadata budget exceeded\")");
}

TEST_F(SevenZipInterop, DamagedArchivesFailCleanly) {
    // Every byte of a plain header changed (with both CRCs fixed up so the change reaches the
    // parser), and every truncation of the archive: each open and full read either succeeds or returns
    // an error; none may crash, hang or read out of bounds (the sanitizer build checks the latter).
    const Bytes archive = make("damage", "-m0=Copy -mhc=off");
    ASSERT_GT(archive.size(), 64u);
    // The start header stores the next header's offset at byte 12, counted from the end of the
    // 32-byte signature header, and its size at byte 20.
    const std::uint64_t header_offset = 32 + load_u64le(archive.data() + 12);
    const std::uint64_t header_size = load_u64le(archive.data() + 20);
    ASSERT_EQ(header_offset + header_size, archive.size());

    auto reseal = [&](Bytes& a) {
        // This order matters: the next header's CRC at byte 28 lies within bytes 12 to 31, which
        // the start header's CRC at byte 8 covers, so it must be stored first.
        store_u32le(a.data() + 28, crc32_of(std::span<const std::uint8_t>(a).subspan(header_offset)));
        store_u32le(a.data() + 8, crc32_of(std::span<const std::uint8_t>(a).subspan(12, 20)));
    };
    std::size_t opened = 0;
    for (std::uint64_t i = header_offset; i < archive.size(); ++i) {
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            // Starts from the intact archive each time, so exactly one header byte is damaged per
            // attempt.
            Bytes damaged = archive;
            damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ flip);
            reseal(damaged);
            auto r = ArchiveReader::open(damaged, {}, kQuota);
            if (!r.ok()) continue;
            ++opened;
            (void)read_everything(*r);
        }
    }
    // Some changes (names, times, attributes) leave a readable archive.
    EXPECT_GT(opened, 0u);

    // Stricter than the loop above: the header reaches the archive's last byte, so every shorter
    // prefix, the empty one included, must be refused at opening.
    for (std::size_t n = 0; n < archive.size(); ++n) {
        EXPECT_FALSE(ArchiveReader::open(std::span<const std::uint8_t>(archive).first(n), {}, kQuota).ok()) << n;
    }
}
