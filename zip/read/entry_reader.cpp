// The readers of an entry's data: where it starts (the local header), and the chain that decrypts,
// inflates and checks it.
#include "common/crc32_reader.hpp"
#include "zip/aes.hpp"
#include "zip/read/deflate.hpp"
#include "zip/read/layout.hpp"
#include "zip/zipcrypto.hpp"

namespace aw::zip {

using namespace detail;

namespace {

// The CRC-32 layer's failures (common/crc32_reader.hpp).
IoError invalid_checksum() { return io_error_of(Fault::InvalidChecksum); }
IoError larger_than_declared() { return io_error_of(Fault::LargerThanDeclared); }

}  // namespace

ZipFileReader::ZipFileReader() = default;
ZipFileReader::~ZipFileReader() = default;
ZipFileReader::ZipFileReader(ZipFileReader&& o) noexcept { *this = std::move(o); }
// crc_ and deflate_ are borrowed pointers into the chain that top_ owns. Moving top_ hands over
// the heap objects without relocating them, so the copied pointers stay valid. The source is set
// to Invalid, so reading from it gives ReaderInvalidState instead of touching the chain it gave
// away.
ZipFileReader& ZipFileReader::operator=(ZipFileReader&& o) noexcept {
    state_ = o.state_;
    top_ = std::move(o.top_);
    crc_ = o.crc_;
    deflate_ = o.deflate_;
    finished_consumed_ = o.finished_consumed_;
    o.state_ = State::Invalid;
    o.crc_ = nullptr;
    o.deflate_ = nullptr;
    return *this;
}

ZipFileReader ZipFileReader::raw(std::unique_ptr<Reader> content) {
    ZipFileReader r;
    r.state_ = State::Raw;
    r.top_ = std::move(content);
    return r;
}

ZipFileReader ZipFileReader::stored(std::unique_ptr<Crc32CheckedReader> crc) {
    ZipFileReader r;
    r.state_ = State::Stored;
    // Taken before the move below, which leaves crc null.
    r.crc_ = crc.get();
    r.top_ = std::move(crc);
    return r;
}

// deflate must point to a reader inside the chain that crc owns, because it is kept as a plain
// pointer for as long as top_ holds that chain. The aes flag selects the state in which read does
// extra work at the end of the data.
ZipFileReader ZipFileReader::deflated(std::unique_ptr<Crc32CheckedReader> crc, DeflateReader* deflate, bool aes) {
    ZipFileReader r;
    r.state_ = aes ? State::DeflatedAes : State::Deflated;
    r.crc_ = crc.get();
    r.deflate_ = deflate;
    r.top_ = std::move(crc);
    return r;
}

Result<std::size_t, IoError> ZipFileReader::read(std::span<std::uint8_t> buf) {
    switch (state_) {
        case State::Invalid: return err(io_error_of(Fault::ReaderInvalidState));
        case State::Finished: return std::size_t{0};
        case State::Raw:
        case State::Stored:
        case State::Deflated: return top_->read(buf);
        case State::DeflatedAes: {
            AW_TRY_ASSIGN(std::size_t n, top_->read(buf));
            // A zero-length read also yields 0 without saying anything about the end of the data,
            // so only an empty result for a non-empty buffer goes on to the final step.
            if (n > 0 || buf.empty()) return n;
            // End of the decoded data, CRC verdict passed: let the AES layer verify all ciphertext.
            AW_TRY(deflate_->finish_and_drain());
            // The count has to be saved before top_.reset(), which destroys the reader deflate_
            // points to. If the drain fails, the function has already returned with the chain and
            // state still in place.
            finished_consumed_ = deflate_->consumed();
            state_ = State::Finished;
            top_.reset();
            crc_ = nullptr;
            deflate_ = nullptr;
            return std::size_t{0};
        }
    }
    return err(io_error_of(Fault::ReaderInvalidState));
}

// In the Finished state the chain is gone, so the number saved by read is returned. Raw content
// yields no count.
std::optional<std::uint64_t> ZipFileReader::consumed_input() const {
    switch (state_) {
        case State::Stored: return crc_->delivered();
        case State::Deflated:
        case State::DeflatedAes: return deflate_->consumed();
        case State::Finished: return finished_consumed_;
        case State::Raw:
        case State::Invalid: return std::nullopt;
    }
    return std::nullopt;
}

Result<SliceReader, ZipError> ZipFileData::find_content(std::span<const std::uint8_t> archive) const {
    // The local header is read only until data_start is known; later calls reuse the stored
    // position, so they must pass the same archive.
    if (!data_start) {
        auto block = fixed_block(archive, header_start, kLocalLen);
        if (!block) return err(ZipError::of(Fault::UnexpectedEndOfLocalHeader));
        ByteCursor& c = *block;
        if (*c.u32() != kLocalSignature) return err(ZipError::of(Fault::InvalidLocalHeader));
        // Version, flags, method, time, date, CRC-32 and sizes are skipped: the central directory rules.
        c.skip(kLocalNameLengthOffset - sizeof(std::uint32_t));
        const std::uint16_t name_len = *c.u16();
        const std::uint16_t extra_len = *c.u16();
        // The lengths come from the local header because its name and extra field can differ from
        // the central ones. A header at 500 with an 8-byte name and 20 extra bytes puts the data
        // at 500 + 30 + 8 + 20 = 558.
        data_start = header_start + kLocalLen + name_len + extra_len;
    }
    // Both ends are clamped, so a truncated archive gives a short or empty slice rather than an
    // error here. With 1000 archive bytes, data at 900 and a compressed size of 300, the slice
    // holds 100 bytes.
    const std::uint64_t start = std::min<std::uint64_t>(*data_start, archive.size());
    const std::uint64_t len = std::min<std::uint64_t>(compressed_size, archive.size() - start);
    return SliceReader(archive.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len)));
}

Result<ZipFileReader, ZipError> ZipFileData::make_reader(SliceReader content,
                                                         std::optional<std::span<const std::uint8_t>> password,
                                                         InflateStateStore* states, AesKeyMemo* aes_keys) const {
    if (encrypted() && !password) return err(ZipError::password_required());
    if (compression_method.kind == CompressionMethod::Kind::Unsupported)
        return err(ZipError::method_not_supported(compression_method.raw));

    // A password supplied for an entry that is not encrypted is ignored.
    const bool usable_password = password && encrypted();
    const AesExtraField* aes = aes_field();
    std::unique_ptr<Reader> inner = std::make_unique<SliceReader>(content);
    if (aes) {
        // Reached when an AES field is present but the entry does not count as encrypted; an
        // encrypted entry without a password was turned away earlier.
        if (!usable_password) return err(ZipError::invalid_password());
        AW_TRY_ASSIGN(inner, AesReaderValid::validate(std::move(inner), aes->strength, compressed_size, *password,
                                                                aes_keys));
    } else if (usable_password) {
        // The check byte: high byte of the DOS time with a data descriptor, else of the CRC-32.
        const std::uint8_t check =
            using_data_descriptor()
                ? static_cast<std::uint8_t>(last_modified_time ? last_modified_time->timepart() >> 8 : 0)
                : static_cast<std::uint8_t>(crc32 >> 24);
        // With a CRC-32 of 0x12345678 and no data descriptor, check is 0x12. A single byte lets
        // about 1 in 256 wrong passwords through, so the CRC-32 at the end still matters.
        AW_TRY_ASSIGN(inner, ZipCryptoReader::validate(std::move(inner), *password, check));
    }

    // The integrity layer: the declared size as a ceiling, and the CRC-32 at the end (AE-2 entries
    // carry none).
    const std::optional<std::uint32_t> expected_crc =
        aes && aes->vendor_version == 2 ? std::nullopt : std::optional<std::uint32_t>(crc32);
    auto checked = [&](std::unique_ptr<Reader> decoded) {
        return Crc32CheckedReader::until_end(std::move(decoded), expected_crc, uncompressed_size, invalid_checksum,
                                             larger_than_declared);
    };
    switch (compression_method.kind) {
        case CompressionMethod::Kind::Stored: return ZipFileReader::stored(checked(std::move(inner)));
        case CompressionMethod::Kind::Deflated: {
            auto deflate = std::make_unique<DeflateReader>(std::move(inner), states);
            // The pointer is taken first because ownership moves into the CRC layer in the same
            // call that passes it on.
            DeflateReader* raw = deflate.get();
            return ZipFileReader::deflated(checked(std::move(deflate)), raw, aes != nullptr);
        }
        // Aes is still the method here when no AES field replaced it in apply_extra_fields, so the
        // real compression is unknown.
        case CompressionMethod::Kind::Aes:
        case CompressionMethod::Kind::Unsupported: break;
    }
    return err(ZipError::method_not_supported(compression_method.raw));
}

}  // namespace aw::zip
