// The encoders of the 7z writer: coder properties, refusals, what finishing and flushing do, and
// round trips through the reading side's decoders.

#include <gtest/gtest.h>

#include "sevenz/read/decoder.hpp"
#include "sevenz/write/encoder.hpp"
#include "sevenz/write/encoder_options.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "writer_test_util.hpp"

namespace {

using namespace writer_test;
using sz::EncoderConfiguration;

// Records what reaches the bottom of a chain: the bytes, every empty write, every flush, in order.
class RecordingWriter final : public aw::Writer {
public:
    // Held by shared pointer because the encoder takes ownership of the writer, while the test
    // still has to read what arrived.
    struct Log {
        Bytes bytes;
        std::vector<char> events;  // 'w' data, 'e' empty write, 'f' flush
    };
    explicit RecordingWriter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> buf) override {
        // An empty write is how the end of the data is signalled down a chain, so it gets a mark
        // of its own instead of being dropped as a write of nothing.
        log_->events.push_back(buf.empty() ? 'e' : 'w');
        log_->bytes.insert(log_->bytes.end(), buf.begin(), buf.end());
        // Reports the whole buffer as taken, so the encoders don't meet short writes here.
        return buf.size();
    }
    aw::Result<void, aw::IoError> flush() override {
        log_->events.push_back('f');
        return {};
    }

private:
    std::shared_ptr<Log> log_;
};

// The log is created together with the struct, and make_encoder hands a second reference to the
// writer at the bottom of the chain.
struct Encoded {
    std::shared_ptr<RecordingWriter::Log> log = std::make_shared<RecordingWriter::Log>();
    std::unique_ptr<sz::Encoder> encoder;
};

// A function that returns a value can't use ASSERT, so a failure is recorded with EXPECT and the
// encoder stays null. Callers must test it before use.
Encoded make_encoder(const EncoderConfiguration& c) {
    Encoded e;
    auto made = sz::add_encoder(std::make_unique<RecordingWriter>(e.log), c);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
    if (made.ok()) e.encoder = std::move(made).value();
    return e;
}

// Writes `data` in pieces of `piece` bytes and finishes; the bytes that reached the target.
Bytes encode(const EncoderConfiguration& c, const Bytes& data, std::size_t piece = 1000) {
    Encoded e = make_encoder(c);
    if (!e.encoder) return {};
    // With no data the loop does nothing and the finishing write below is the only call, which is
    // how the empty input is covered.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        auto w = e.encoder->write({data.data() + at, n});
        EXPECT_TRUE(w.ok() && *w == n);
    }
    // The log is complete only after this call, because an encoder may hold bytes back until it is
    // finished.
    EXPECT_TRUE(e.encoder->write({}).ok());
    return e.log->bytes;
}

// Builds the coder record a reader would find in an archive, with the method id and the properties
// of the same configuration. Any mismatch between the written properties and the encoder's real
// settings therefore shows up as a failed round trip.
sz::Coder coder_for(const EncoderConfiguration& c) {
    sz::Coder coder;
    const auto id = c.method().id();
    std::copy(id.begin(), id.end(), coder.method_id_store.begin());
    coder.id_size = id.size();
    coder.properties = sz::get_options_as_properties(c);
    return coder;
}

// Decodes with the reading side's decoder for the same coder; also returns its consumption record.
aw::Result<Bytes, sz::Error> decode(const EncoderConfiguration& c, const Bytes& packed, std::uint64_t size,
                                    const std::string& password,
                                    std::shared_ptr<sz::CodecConsumption>* record = nullptr) {
    const sz::Password pw = sz::Password::from_text(password);
    AW_TRY_ASSIGN(auto dec, sz::add_decoder(std::make_unique<BytesReader>(packed), size, coder_for(c), pw.bytes(),
                                            sz::kDecoderMemoryLimitKb));
    Bytes out;
    // The length is not a multiple of the 16-byte AES block, so reads also stop in the middle of a
    // block.
    std::uint8_t buf[777];
    // Stops once the declared size is reached or the decoder reports its end. For size 0 the
    // decoder is built but not read.
    while (out.size() < size) {
        auto n = dec->read(buf);
        if (!n.ok()) return aw::err(sz::Error::io_error(n.error()));
        if (*n == 0) break;
        out.insert(out.end(), buf, buf + *n);
    }
    // Taken after the loop, so the record covers all the reads.
    if (record) *record = dec->consumption();
    // AES plaintext keeps its zero padding; the unpack size says how much of it counts.
    if (sz::same_method(c.method(), sz::methods::AES256_SHA256) && out.size() > size) out.resize(size);
    return out;
}

const std::string kPassword = "s\xC3\xA9same \xF0\x9F\x94\x91";  // non-ASCII and a surrogate pair

// The labels are more than display text: the round-trip test picks its extra checks by comparing
// with "COPY" and by the prefixes "LZMA" and "LZMA2", so renaming an entry can switch a check off.
std::vector<std::pair<std::string, EncoderConfiguration>> all_encoders() {
    sz::LzmaOptions small = *sz::LzmaOptions::from_preset(1);
    small.lzma.lc = 0;
    small.lzma.lp = 2;
    small.lzma.pb = 0;
    small.lzma.dict_size = 65536;
    return {
        {"COPY", EncoderConfiguration::of(sz::methods::COPY)},
        {"LZMA", EncoderConfiguration::of(sz::methods::LZMA)},
        {"LZMA lc0 lp2 pb0 64K", EncoderConfiguration::lzma(small)},
        {"LZMA2", EncoderConfiguration::of(sz::methods::LZMA2)},
        {"LZMA2 preset 1", EncoderConfiguration::lzma2(*sz::Lzma2Options::from_preset(1))},
        {"DELTA", EncoderConfiguration::of(sz::methods::DELTA)},
        {"DELTA 4", EncoderConfiguration::delta(*sz::DeltaOptions::create(4))},
        {"DELTA 256", EncoderConfiguration::delta(*sz::DeltaOptions::create(256))},
        {"BCJ_X86", EncoderConfiguration::of(sz::methods::BCJ_X86)},
        {"BCJ_PPC", EncoderConfiguration::of(sz::methods::BCJ_PPC)},
        {"BCJ_IA64", EncoderConfiguration::of(sz::methods::BCJ_IA64)},
        {"BCJ_ARM", EncoderConfiguration::of(sz::methods::BCJ_ARM)},
        {"BCJ_ARM_THUMB", EncoderConfiguration::of(sz::methods::BCJ_ARM_THUMB)},
        {"BCJ_SPARC", EncoderConfiguration::of(sz::methods::BCJ_SPARC)},
        {"BCJ_ARM64", EncoderConfiguration::of(sz::methods::BCJ_ARM64)},
        {"AES256_SHA256", EncoderConfiguration::aes(fixed_aes_options(kPassword))},
    };
}

TEST(WriterEncoder, PropertiesOfEachConfiguration) {
    sz::LzmaOptions custom = sz::LzmaOptions::default_preset();
    custom.lzma.lc = 0;
    custom.lzma.lp = 2;
    custom.lzma.pb = 0;
    custom.lzma.dict_size = 65536;
    // An LZMA2 property byte p stands for the dictionary size (2 + p % 2) << (p / 2 + 11). That
    // makes 0 stand for 4096, 1 for 3 << 11 = 6144, and 0x13 = 19 for 3 << 20, which is 3 MiB.
    auto lzma2_dict = [](std::uint32_t d) {
        sz::Lzma2Options o = sz::Lzma2Options::default_preset();
        o.lzma.dict_size = d;
        return EncoderConfiguration::lzma2(o);
    };
    const sz::AesEncoderOptions aes = fixed_aes_options("pw");
    // The low six bits of the first byte hold the cycle power, 8, and its top two bits say that a
    // salt and an IV follow. The second byte holds the rest of both sizes, 15 + 1 = 16 bytes each.
    Bytes aes_props = {0xC8, 0xFF};
    aes_props.insert(aes_props.end(), aes.salt().begin(), aes.salt().end());
    aes_props.insert(aes_props.end(), aes.iv().begin(), aes.iv().end());

    // The first LZMA byte is (pb * 5 + lp) * 9 + lc. The usual lc 3, lp 0, pb 2 give 93 = 0x5D,
    // and lc 0, lp 2, pb 0 give 18 = 0x12. The dictionary size follows as four little-endian
    // bytes, so 65536 is 00 00 01 00. The delta byte is the distance less one, which is why 7
    // becomes 0x06.
    const struct {
        const char* what;
        EncoderConfiguration config;
        Bytes expected;
    } cases[] = {
        {"COPY", EncoderConfiguration::of(sz::methods::COPY), {}},
        {"LZMA preset 6", EncoderConfiguration::of(sz::methods::LZMA), {0x5D, 0x00, 0x00, 0x80, 0x00}},
        {"LZMA preset 1", EncoderConfiguration::lzma(*sz::LzmaOptions::from_preset(1)), {0x5D, 0x00, 0x00, 0x10, 0x00}},
        {"LZMA lc0 lp2 pb0", EncoderConfiguration::lzma(custom), {0x12, 0x00, 0x00, 0x01, 0x00}},
        {"LZMA2 preset 6", EncoderConfiguration::of(sz::methods::LZMA2), {0x16}},
        {"LZMA2 4 KiB", lzma2_dict(4096), {0x00}},
        {"LZMA2 6 KiB", lzma2_dict(6144), {0x01}},
        {"LZMA2 3 MiB", lzma2_dict(3u << 20), {0x13}},
        {"LZMA2 64 MiB", EncoderConfiguration::lzma2(*sz::Lzma2Options::from_preset(9)), {0x1C}},
        {"LZMA2 1 GiB - 1 rounds down", lzma2_dict(0x3FFFFFFF), {0x23}},
        {"DELTA default", EncoderConfiguration::of(sz::methods::DELTA), {0x00}},
        {"DELTA 7", EncoderConfiguration::delta(*sz::DeltaOptions::create(7)), {0x06}},
        {"DELTA 256", EncoderConfiguration::delta(*sz::DeltaOptions::create(256)), {0xFF}},
        {"BCJ_X86", EncoderConfiguration::of(sz::methods::BCJ_X86), {}},
        {"AES256_SHA256", EncoderConfiguration::aes(aes), aes_props},
        {"AES256_SHA256 without options", EncoderConfiguration::of(sz::methods::AES256_SHA256), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sz::get_options_as_properties(c.config), c.expected) << c.what;
}

// The distance is stored in one byte as distance - 1, so 1 to 256 is exactly what fits; 0 and 257
// have no encoding.
TEST(WriterEncoder, DeltaDistanceRange) {
    EXPECT_FALSE(sz::DeltaOptions::create(0).has_value());
    EXPECT_TRUE(sz::DeltaOptions::create(1).has_value());
    EXPECT_TRUE(sz::DeltaOptions::create(256).has_value());
    EXPECT_FALSE(sz::DeltaOptions::create(257).has_value());
}

// Both limits are inclusive: 4096 and 0x3FFFFFFF pass, and their outer neighbours fail. The
// message names only the maximum, even for sizes that are too small.
TEST(WriterEncoder, DictionarySizeLimits) {
    const struct {
        std::uint32_t size;
        bool ok;
    } cases[] = {{0, false}, {4095, false}, {4096, true}, {0x3FFFFFFF, true}, {0x40000000, false}, {UINT32_MAX, false}};
    for (const auto& c : cases) {
        auto r = sz::validate_lzma_dictionary_size(c.size);
        ASSERT_EQ(r.ok(), c.ok) << c.size;
        // The rest of the loop examines the error, which exists only for refused sizes.
        if (c.ok) continue;
        // The refusal is an I/O error of kind InvalidInput: its message sits in the nested io
        // part, and the outer text stays empty.
        EXPECT_EQ(r.error().kind, sz::Error::Kind::Io);
        EXPECT_EQ(r.error().io.kind, aw::IoKind::InvalidInput);
        EXPECT_EQ(r.error().io.message,
                  "unsupported LZMA dictionary size: " + std::to_string(c.size) + " (maximum 1073741823)");
        EXPECT_TRUE(r.error().text.empty());

        // Both LZMA encoders check it before starting.
        sz::LzmaOptions lzma = sz::LzmaOptions::default_preset();
        lzma.lzma.dict_size = c.size;
        sz::Lzma2Options lzma2 = sz::Lzma2Options::default_preset();
        lzma2.lzma.dict_size = c.size;
        // Comparing with the validator's own text proves that both encoders pass its error on
        // unchanged.
        for (const auto& config : {EncoderConfiguration::lzma(lzma), EncoderConfiguration::lzma2(lzma2)}) {
            auto made = sz::add_encoder(std::make_unique<aw::VectorWriter>(), config);
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().to_string(), r.error().to_string());
        }
    }
}

// A configuration can be made for any of these methods; it is add_encoder that refuses, and the
// error carries the method's name so a caller can tell which one was asked for.
TEST(WriterEncoder, MethodsWithoutEncoderAreRefusedByName) {
    for (const sz::CoderMethod& m : {sz::methods::BCJ2, sz::methods::PPMD, sz::methods::BZIP2, sz::methods::ZSTD,
                                     sz::methods::BROTLI, sz::methods::LZ4, sz::methods::LZS, sz::methods::LIZARD,
                                     sz::methods::DEFLATE, sz::methods::DEFLATE64, sz::methods::BCJ_RISCV}) {
        auto made = sz::add_encoder(std::make_unique<aw::VectorWriter>(), EncoderConfiguration::of(m));
        ASSERT_FALSE(made.ok()) << m.name;
        EXPECT_EQ(made.error().to_string(), "UnsupportedCompressionMethod(\"" + std::string(m.name) + "\")");
    }
}

// The first configuration names the method and carries no AES options, while the second does carry
// them. Both must be refused when the encoder is built, not at the first write.
TEST(WriterEncoder, AesNeedsOptionsAndAPassword) {
    for (const auto& config : {EncoderConfiguration::of(sz::methods::AES256_SHA256),
                               EncoderConfiguration::aes(fixed_aes_options(""))}) {
        auto made = sz::add_encoder(std::make_unique<aw::VectorWriter>(), config);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind, sz::Error::Kind::PasswordRequired);
    }
}

TEST(WriterEncoder, EveryEncoderRoundTripsThroughTheReadingSide) {
    // The empty and one-byte inputs reach the finishing code with almost nothing buffered, while
    // the large ones span many writes of 1000 bytes.
    const std::vector<Bytes> inputs = {{}, {0x42}, sample_bytes(100000, 7), sample_bytes(70000, 8, true)};
    for (const auto& [name, config] : all_encoders()) {
        for (const Bytes& data : inputs) {
            SCOPED_TRACE(name + " over " + std::to_string(data.size()) + " bytes");
            // Comparing this result with a second encoding works because the settings are fixed,
            // AES salt and IV included; with fresh random values the two would differ.
            const Bytes packed = encode(config, data);
            std::shared_ptr<sz::CodecConsumption> record;
            auto decoded = decode(config, packed, data.size(), kPassword, &record);
            ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, data);
            // The same bytes must come out however the input is cut.
            EXPECT_EQ(encode(config, data, 1), packed);
            // The checks below hold only for the largest input. An empty input, for example, can
            // come out of a filter unchanged.
            if (data.size() < 100000) continue;
            // On the large random input every coder except COPY changes the bytes (the branch
            // converters find call patterns in random data), so none can pass them through unchanged.
            if (name != "COPY") {
                EXPECT_NE(packed, data);
            }
            // LZMA writes no end marker: the decoder uses every packed byte to make the declared size.
            if (name.rfind("LZMA", 0) == 0 && name.rfind("LZMA2", 0) != 0) {
                ASSERT_TRUE(record);
                EXPECT_TRUE(record->finished);
                // If the decoder left a byte over, a reader that compares the consumed count with
                // the packed size would take a good stream for a damaged one.
                EXPECT_EQ(record->input_bytes, packed.size());
            }
        }
    }
}

// Two different calls are told apart here: an empty write ends the stream for good, while a flush
// in the middle must leave it open for more data.
TEST(WriterEncoder, EmptyWriteFinishesAndIsPassedOnFlushDoesNot) {
    const Bytes first = sample_bytes(3000, 3, true);
    const Bytes second = sample_bytes(5000, 4, true);
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    for (const auto& [name, config] : all_encoders()) {
        SCOPED_TRACE(name);
        Encoded e = make_encoder(config);
        ASSERT_TRUE(e.encoder);
        ASSERT_TRUE(e.encoder->write(first).ok());
        // Placed between two parts of the data, so an encoder that closed its stream on flush
        // would lose the second part or fail to decode below.
        ASSERT_TRUE(e.encoder->flush().ok());
        // A flush reaches the target but ends nothing.
        EXPECT_EQ(std::count(e.log->events.begin(), e.log->events.end(), 'f'), 1);
        // An empty write passed down at this point would tell the writers below that the data is
        // over.
        EXPECT_EQ(std::count(e.log->events.begin(), e.log->events.end(), 'e'), 0);
        ASSERT_TRUE(e.encoder->write(second).ok());
        auto fin = e.encoder->write({});
        ASSERT_TRUE(fin.ok());
        // Finishing takes no input bytes, so the count is 0 although the call may push buffered
        // output down.
        EXPECT_EQ(*fin, 0u);
        // Exactly one empty write reaches the target, after every byte of the encoder.
        ASSERT_FALSE(e.log->events.empty());
        EXPECT_EQ(e.log->events.back(), 'e');
        EXPECT_EQ(std::count(e.log->events.begin(), e.log->events.end(), 'e'), 1);
        // Nothing is accepted after finishing, and nothing more reaches the target.
        const auto events = e.log->events.size();
        // A write after the end succeeds with a count of 0 instead of failing, so a caller notices
        // it only by looking at the count.
        auto late = e.encoder->write(first);
        ASSERT_TRUE(late.ok());
        EXPECT_EQ(*late, 0u);
        // Finishing twice is harmless: the second empty write isn't passed on, which the unchanged
        // event count confirms.
        EXPECT_TRUE(e.encoder->write({}).ok());
        EXPECT_EQ(e.log->events.size(), events);
        // The flushed stream decodes to both parts, so the flush did not end it early.
        auto decoded = decode(config, e.log->bytes, whole.size(), kPassword);
        ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
        EXPECT_EQ(*decoded, whole);
    }
}

// The output is the input rounded up to a multiple of 16: 20 bytes become 32, and 33 become 48. An
// exact multiple gets no extra block, and empty input gives no output. The padding can't be
// recognised from the stream itself, so a reader needs the real size from elsewhere.
TEST(WriterEncoder, AesPadsToWholeBlocks) {
    const sz::AesEncoderOptions options = fixed_aes_options("pw");
    const struct {
        std::size_t plain;
        std::size_t cipher;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {20, 32}, {32, 32}, {33, 48}};
    for (const auto& c : cases) {
        const Bytes data = sample_bytes(c.plain, 11);
        Bytes reference;
        // The size 1000 must come first, because its output becomes the reference for the others.
        // It takes each input in one write, while pieces of 1 and 7 bytes leave partial blocks to
        // be carried from one write to the next.
        for (std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{7}, std::size_t{16}}) {
            // The encoder works on this writer without owning it. Being declared first, it is
            // destroyed after the encoder.
            aw::VectorWriter out;
            auto enc = sz::Aes256Sha256Encoder::create(out, options);
            ASSERT_TRUE(enc.ok());
            for (std::size_t at = 0; at < data.size(); at += piece)
                ASSERT_TRUE((*enc)->write({data.data() + at, std::min(piece, data.size() - at)}).ok());
            ASSERT_TRUE((*enc)->write({}).ok());
            EXPECT_EQ(out.bytes.size(), c.cipher) << c.plain;
            // The counter follows the encrypted bytes with their padding, not the plaintext handed
            // in.
            EXPECT_EQ((*enc)->bytes_written(), c.cipher);
            if (piece == 1000) reference = out.bytes;
            EXPECT_EQ(out.bytes, reference) << c.plain << " bytes in pieces of " << piece;
        }
    }
}

// Two option sets from the same password must differ in salt and IV; otherwise equal files would
// encrypt to equal bytes and share one key.
TEST(WriterEncoder, FreshAesOptions) {
    const sz::AesEncoderOptions a = sz::AesEncoderOptions::create(sz::Password::from_text("pw"));
    const sz::AesEncoderOptions b = sz::AesEncoderOptions::create(sz::Password::from_text("pw"));
    // The key derivation runs 2^8 = 256 rounds.
    EXPECT_EQ(a.cycles_power(), 8);
    EXPECT_NE(a.salt(), b.salt());
    EXPECT_NE(a.iv(), b.iv());
    EXPECT_NE(a.salt(), a.iv());
    const auto p = a.properties();
    EXPECT_EQ(p[0], 0xC8);
    EXPECT_EQ(p[1], 0xFF);
    // After the two header bytes come the salt at offsets 2 to 17 and the IV from offset 18.
    EXPECT_TRUE(std::equal(a.salt().begin(), a.salt().end(), p.begin() + 2));
    EXPECT_TRUE(std::equal(a.iv().begin(), a.iv().end(), p.begin() + 18));
    // The reading side understands the properties: salt and IV sizes 16 each, power 8.
    auto key = sz::get_aes_key(p, a.password().bytes());
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->iv, a.iv());
}

TEST(WriterEncoder, CopiedAesConfigurationsShareTheirOptions) {
    const EncoderConfiguration original = EncoderConfiguration::aes(sz::AesEncoderOptions::create(sz::Password::from_text("pw")));
    const EncoderConfiguration copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // The null check has to come first: two null pointers would also compare equal in the next
    // line.
    ASSERT_NE(copy.aes_options(), nullptr);
    EXPECT_EQ(copy.aes_options(), original.aes_options());
    // Encrypting through either gives the same bytes: same key, salt and IV.
    const Bytes data = sample_bytes(100, 5);
    // Salt and IV are fixed when the options are created, not for each encoder, so using one
    // configuration twice repeats the same ciphertext for the same data. Separate output needs
    // separate options.
    EXPECT_EQ(encode(original, data), encode(copy, data));
}

}  // namespace
