#include "sevenz/write/writer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_text.hpp"
#include "common/secure_buffer.hpp"
#include "common/utf8.hpp"

namespace aw::sevenz {

namespace {

// Collects bytes in wiped memory.
class HeaderBufferWriter final : public Writer {
public:
    explicit HeaderBufferWriter(HeaderBuffer& out) : out_(&out) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override {
        out_->insert(out_->end(), buf.begin(), buf.end());
        return buf.size();
    }

private:
    HeaderBuffer* out_;
};

// An encoder chain for content methods m0..mk, from the data side to the sink:
// data wrap -> mk -> c(k-1) -> ... -> c0 -> m0 -> packed wrap -> sink.
struct EncoderChain {
    std::unique_ptr<Writer> top;
    std::shared_ptr<const CompressWrapWriter::Totals> data;
    std::shared_ptr<const CompressWrapWriter::Totals> packed;
    std::vector<std::shared_ptr<std::uint64_t>> counters;  // c0 .. c(k-1): bytes entering m0 .. m(k-1)

    // The unpack size of every coder's output, in coder order.
    std::vector<std::uint64_t> unpack_sizes() const {
        std::vector<std::uint64_t> sizes;
        for (const auto& c : counters) sizes.push_back(*c);
        sizes.push_back(data->bytes);
        return sizes;
    }
};

// `input_bytes`, when known, is what the chain will be written in all (see add_encoder).
Result<EncoderChain, Error> build_chain(Writer& sink, const std::vector<EncoderConfiguration>& methods,
                                        std::optional<std::uint64_t> input_bytes = std::nullopt) {
    EncoderChain chain;
    auto packed = std::make_unique<CompressWrapWriter>(std::make_unique<WriterRef>(sink));
    chain.packed = packed->totals();
    std::unique_ptr<Writer> w = std::move(packed);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (i > 0) {
            auto counter = std::make_shared<std::uint64_t>(0);
            chain.counters.push_back(counter);
            w = std::make_unique<CountingWriter>(std::move(w), std::move(counter));
        }
        const bool top = i + 1 == methods.size();
        AW_TRY_ASSIGN(w, add_encoder(std::move(w), methods[i], top ? input_bytes : std::nullopt));
    }
    auto top = std::make_unique<CompressWrapWriter>(std::move(w));
    chain.data = top->totals();
    chain.top = std::move(top);
    return chain;
}

// Writes `data` whole into the chain, flushes it, and finishes every encoder with an empty write.
Result<void, IoError> write_and_finish(Writer& top, std::span<const std::uint8_t> data) {
    AW_TRY(write_all(top, data));
    AW_TRY(top.flush());
    AW_TRY(top.write({}));
    return {};
}

// Reads `source` to its end into the chain through `piece`, then flushes and finishes it.
Result<void, IoError> stream_and_finish(Writer& top, Reader& source, std::span<std::uint8_t> piece) {
    for (;;) {
        AW_TRY_ASSIGN(std::size_t n, read_retry(source, piece));
        if (n == 0) break;
        AW_TRY(write_all(top, piece.first(n)));
    }
    AW_TRY(top.flush());
    AW_TRY(top.write({}));
    return {};
}

// The name as UTF-16LE followed by a zero unit.
void put_name(HeaderBuffer& out, const std::string& name) {
    append_utf16le(name, out);
    out.push_back(0);
    out.push_back(0);
}

// The bytes put_name writes for `name`.
std::size_t name_record_size(const std::string& name) {
    struct Count {
        std::size_t bytes = 0;
        void push_back(std::uint8_t) { ++bytes; }
    } count;
    append_utf16le(name, count);
    return count.bytes + 2;
}

// More than any entry's records take besides its name: a packed stream (size and CRC), a block of an
// AES and a COPY coder with its unpack sizes, its sub-stream CRC, three times and the attributes.
constexpr std::size_t kHeaderBytesPerEntry = 160;

std::uint64_t bit_vector_bytes(std::size_t bits) { return (static_cast<std::uint64_t>(bits) + 7) / 8; }

// A property whose body is a bit vector of `bits`.
void put_bit_vector_property(HeaderBuffer& header, std::uint8_t id, const BitSet& bits) {
    header.push_back(id);
    write_u64(header, bit_vector_bytes(bits.bit_len()));
    write_bit_set(header, bits);
}

// kCTime / kATime / kMTime / kWinAttributes: an all-or-bits vector, the external byte, and a value of
// `value_size` bytes for every entry that has one. Nothing when no entry has a value.
template <class Get>
void put_optional_values(HeaderBuffer& header, std::uint8_t id, const std::vector<ArchiveEntry>& files,
                         std::size_t value_size, Get get) {
    std::size_t defined = 0;
    for (const ArchiveEntry& f : files)
        if (get(f)) ++defined;
    if (defined == 0) return;
    const bool all = defined == files.size();
    header.push_back(id);
    write_u64(header, 1 + (all ? 0 : bit_vector_bytes(files.size())) + 1 + defined * value_size);
    if (all) {
        header.push_back(kAllDefined);
    } else {
        header.push_back(kSomeDefined);
        BitSet bits = BitSet::with_capacity(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            if (get(files[i])) bits.insert(i);
        write_bit_set(header, bits);
    }
    header.push_back(kNotExternal);
    for (const ArchiveEntry& f : files) {
        const auto v = get(f);
        if (!v) continue;
        if (value_size == kTimeSize)
            write_u64_le(header, static_cast<std::uint64_t>(*v));
        else
            write_u32_le(header, static_cast<std::uint32_t>(*v));
    }
}

}  // namespace

Result<std::size_t, IoError> CountingWriter::write(std::span<const std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_->write(buf));
    *counter_ += n;
    return n;
}

Result<std::size_t, IoError> CompressWrapWriter::write(std::span<const std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_->write(buf));
    totals_->bytes += n;
    totals_->crc = crc32_update(totals_->crc, buf.first(std::min(n, buf.size())));
    return n;
}

ArchiveWriter::ArchiveWriter(SeekableWriter& output)
    : output_(&output),
      content_methods_(std::make_shared<const std::vector<EncoderConfiguration>>(
          std::vector<EncoderConfiguration>{EncoderConfiguration::of(methods::LZMA2)})) {}

ArchiveWriter ArchiveWriter::create(SeekableWriter& output) {
    ArchiveWriter w(output);
    auto pos = output.seek(SeekOrigin::Start, static_cast<std::int64_t>(kSignatureHeaderSize));
    if (!pos.ok()) w.setup_error_ = std::move(pos).error();
    return w;
}

ArchiveWriter& ArchiveWriter::set_content_methods(std::vector<EncoderConfiguration> methods) {
    if (!methods.empty())
        content_methods_ = std::make_shared<const std::vector<EncoderConfiguration>>(std::move(methods));
    return *this;
}

void ArchiveWriter::reserve(std::size_t entries) {
    files_.reserve(entries);
    unpack_info_.blocks.reserve(entries);
    pack_info_.sizes.reserve(entries);
    pack_info_.crcs.reserve(entries);
}

Result<ArchiveEntry, Error> ArchiveWriter::push_archive_entry(ArchiveEntry entry, Reader* source) {
    if (setup_error_) return err(Error::io_error(*setup_error_));
    if (source == nullptr || entry.is_directory) {
        entry.has_stream = false;
        entry.crc.reset();
        entry.size = 0;
        entry.compressed_size = 0;
        files_.push_back(entry);
        return entry;
    }

    const ContentMethods methods = content_methods_;
    AW_TRY_ASSIGN(EncoderChain chain, build_chain(*output_, *methods));
    if (piece_.empty()) piece_.resize(kEntryPieceSize);
    auto encoded = stream_and_finish(*chain.top, *source, piece_);
    if (!encoded.ok())
        return err(Error::io_error(std::move(encoded).error(), fill_text(fault_text(Fault::EncodeEntry), {entry.name})));

    entry.has_stream = true;
    entry.size = chain.data->bytes;
    entry.crc = chain.data->crc;
    entry.compressed_crc = chain.packed->crc;
    entry.compressed_size = chain.packed->bytes;

    pack_info_.add_stream(entry.compressed_size, entry.compressed_crc);
    BlockInfo block;
    block.coders = methods;
    block.sizes = chain.unpack_sizes();
    block.num_sub_streams = 1;
    block.crc = chain.data->crc;
    unpack_info_.add(std::move(block));
    files_.push_back(entry);
    return entry;
}

HeaderBuffer ArchiveWriter::plain_header() const {
    std::uint64_t names_size = 0;
    for (const ArchiveEntry& f : files_) names_size += name_record_size(f.name);

    // Built in one buffer of more than its final size, on small pages so that only what is written
    // takes memory: a header of many entries is large (10,000 entries take some 550 KiB), and growing
    // it step by step would hold the old copy beside each new one.
    HeaderBuffer header;
    header.reserve(kHeaderInitialCapacity + names_size + files_.size() * kHeaderBytesPerEntry);
    block_prefer_small_pages(header.data(), header.capacity());
    header.push_back(prop::kHeader);

    header.push_back(prop::kMainStreamsInfo);
    if (!pack_info_.sizes.empty()) {
        pack_info_.write_to(header);
        unpack_info_.write_to(header);
    }
    unpack_info_.write_substreams(header);
    header.push_back(prop::kEnd);

    header.push_back(prop::kFilesInfo);
    write_u64(header, files_.size());

    std::size_t empty_streams = 0;
    bool any_empty_file = false;
    bool any_anti = false;
    for (const ArchiveEntry& f : files_) {
        if (f.has_stream) continue;
        ++empty_streams;
        any_empty_file = any_empty_file || !f.is_directory;
        any_anti = any_anti || f.is_anti_item;
    }
    if (empty_streams > 0) {
        BitSet empty_stream = BitSet::with_capacity(files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (!files_[i].has_stream) empty_stream.insert(i);
        put_bit_vector_property(header, prop::kEmptyStream, empty_stream);
    }
    // kEmptyFile and kAnti have one bit per entry without a stream, in entry order.
    auto per_empty_entry = [&](auto pick) {
        BitSet bits = BitSet::with_capacity(empty_streams);
        std::size_t e = 0;
        for (const ArchiveEntry& f : files_) {
            if (f.has_stream) continue;
            if (pick(f)) bits.insert(e);
            ++e;
        }
        return bits;
    };
    if (any_empty_file)
        put_bit_vector_property(header, prop::kEmptyFile, per_empty_entry([](const ArchiveEntry& f) { return !f.is_directory; }));
    if (any_anti)
        put_bit_vector_property(header, prop::kAnti, per_empty_entry([](const ArchiveEntry& f) { return f.is_anti_item; }));

    header.push_back(prop::kName);
    write_u64(header, 1 + names_size);
    header.push_back(kNotExternal);
    for (const ArchiveEntry& f : files_) put_name(header, f.name);

    put_optional_values(header, prop::kCTime, files_, kTimeSize, [](const ArchiveEntry& f) { return f.creation_time; });
    put_optional_values(header, prop::kATime, files_, kTimeSize, [](const ArchiveEntry& f) { return f.access_time; });
    put_optional_values(header, prop::kMTime, files_, kTimeSize, [](const ArchiveEntry& f) { return f.modified_time; });
    put_optional_values(header, prop::kWinAttributes, files_, kAttributesSize,
                        [](const ArchiveEntry& f) { return f.attributes; });

    header.push_back(prop::kEnd);  // files info
    header.push_back(prop::kEnd);  // header
    return header;
}

Result<HeaderBuffer, Error> ArchiveWriter::write_encoded_header(HeaderBuffer plain) {
    const std::uint32_t plain_crc = crc32_of(plain);
    const std::uint64_t pack_position = output_->position() - kSignatureHeaderSize;

    // The header is packed with LZMA, behind the content's own AES configuration when the header is
    // to be encrypted: the same password, salt and IV as the entries.
    std::vector<EncoderConfiguration> header_methods;
    bool encrypted = false;
    if (encrypt_header_) {
        for (const EncoderConfiguration& c : *content_methods_) {
            if (same_method(c.method(), methods::AES256_SHA256)) {
                header_methods.push_back(c);
                encrypted = true;
                break;
            }
        }
    }
    header_methods.push_back(EncoderConfiguration::of(methods::LZMA));

    HeaderBuffer packed;
    packed.reserve(kHeaderInitialCapacity);
    HeaderBufferWriter sink(packed);
    AW_TRY_ASSIGN(EncoderChain chain, build_chain(sink, header_methods, plain.size()));
    AW_TRY(write_and_finish(*chain.top, plain));

    if (!encrypted && plain.size() <= packed.size() + kPackedHeaderMinSaving) return plain;

    AW_TRY(write_all(*output_, packed));

    HeaderBuffer header;
    header.push_back(prop::kEncodedHeader);
    PackInfo pack;
    pack.pos = pack_position;
    pack.add_stream(packed.size(), crc32_of(packed));
    pack.write_to(header);
    UnpackInfo unpack;
    BlockInfo block;
    block.coders = std::make_shared<const std::vector<EncoderConfiguration>>(std::move(header_methods));
    block.sizes = chain.unpack_sizes();
    block.num_sub_streams = 1;
    block.crc = plain_crc;
    unpack.add(std::move(block));
    unpack.write_to(header);
    unpack.write_substreams(header);
    header.push_back(prop::kEnd);
    return header;
}

Result<void, Error> ArchiveWriter::finish() && {
    if (setup_error_) return err(Error::io_error(*setup_error_));
    HeaderBuffer plain = plain_header();
    // Every record of the entries is in the plain header now; they go before the header's encoder
    // takes its memory (with 10,000 entries they hold about 3 MiB).
    files_ = {};
    pack_info_ = {};
    unpack_info_ = {};
    AW_TRY_ASSIGN(HeaderBuffer header, write_encoded_header(std::move(plain)));

    const std::uint64_t header_position = output_->position();
    AW_TRY(write_all(*output_, header));

    std::array<std::uint8_t, kSignatureHeaderSize> sig{};
    std::copy(kSignature.begin(), kSignature.end(), sig.begin());
    sig[kVersionOffset] = kMajorVersion;
    sig[kVersionOffset + 1] = kMinorVersion;
    std::uint8_t* start = sig.data() + kStartHeaderOffset;
    store_u64le(start + kNextHeaderOffsetField, header_position - kSignatureHeaderSize);
    // The size field holds the header length modulo 2^32; headers stay far below that.
    store_u64le(start + kNextHeaderSizeField, static_cast<std::uint32_t>(header.size()));
    store_u32le(start + kNextHeaderCrcField, crc32_of(header));
    store_u32le(sig.data() + kStartHeaderCrcOffset, crc32_of({start, kStartHeaderSize}));

    AW_TRY(output_->seek(SeekOrigin::Start, 0));
    AW_TRY(write_all(*output_, sig));
    return {};
}

}  // namespace aw::sevenz
