// Writing a 7z archive into a seekable output.
//
// ArchiveWriter::create(output)
//   Borrows the output (which must outlive the writer) and sets its position to 32, leaving room for
//   the signature header. Never fails; should the output refuse that position, the first
//   push_archive_entry or finish returns its error as Io(error, "").
//   Content methods default to one LZMA2 configuration without options; header encryption defaults
//   to on (it only takes effect when the content methods contain AES256_SHA256).
//
// set_content_methods(list)
//   Replaces the chain used for entries pushed from then on; an empty list changes nothing. The first
//   configuration (m0) is applied last when writing and undone first when reading.
//
// push_archive_entry(entry, source)
//   Without a source, or for a directory entry: records the entry without a stream (has_stream
//   false, crc absent, size 0, compressed_size 0); nothing is written and the source is not read.
//   Otherwise reads the source in pieces of at most kEntryPieceSize bytes to its end through the
//   encoder chain into the output, as one block with one packed stream, and sets has_stream, size,
//   crc (of the data), compressed_size and compressed_crc (of the packed bytes). Returns the stored
//   entry.
//   Errors: the construction errors of add_encoder (encoder.hpp), unchanged; a failure of the source,
//   an encoder or the output: Io(that error, "Encode entry:{name}"). After an error the entry is not
//   recorded, but bytes already written stay in the output: discard writer and output.
//
// plain_header()
//   The plain header describing the entries pushed so far (what finish stores, or packs).
//
// std::move(writer).finish()
//   Writes the header after the last packed stream: plain, or packed into one block of LZMA (behind a
//   copy of the first AES256_SHA256 configuration when header encryption is on and the content
//   methods contain one). Without AES the packed form is used only when it saves more than
//   kPackedHeaderMinSaving bytes; with AES it is always used. Then writes the 32-byte signature
//   header at offset 0. Errors: encoder construction errors as above; output failures as
//   Io(error, ""). After an error, discard the output.
//
// Entry names are written as UTF-16LE (characters beyond the basic plane as surrogate pairs); a byte
// sequence that is not valid UTF-8 is written as U+FFFD.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/io.hpp"
#include "common/result.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/write/encoder.hpp"
#include "sevenz/write/encoder_options.hpp"
#include "sevenz/error.hpp"
#include "sevenz/write/unpack_info.hpp"

namespace aw::sevenz {

// Entry data is read and encoded in pieces of this size, never held whole.
inline constexpr std::size_t kEntryPieceSize = 4096;
// Header buffers start at this capacity and grow as needed.
inline constexpr std::size_t kHeaderInitialCapacity = 65536;
// A packed header needs its own pack and unpack records (about 20 bytes); packing that saves no more
// than this is not worth the extra decoding step.
inline constexpr std::size_t kPackedHeaderMinSaving = 20;

// Borrows a writer as an owned link of a chain.
class WriterRef final : public Writer {
public:
    explicit WriterRef(Writer& inner) : inner_(&inner) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override { return inner_->write(buf); }
    Result<void, IoError> flush() override { return inner_->flush(); }

private:
    Writer* inner_;
};

// Passes writes through and adds the accepted byte count to a counter the caller keeps.
class CountingWriter final : public Writer {
public:
    CountingWriter(std::unique_ptr<Writer> inner, std::shared_ptr<std::uint64_t> counter)
        : inner_(std::move(inner)), counter_(std::move(counter)) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override { return inner_->flush(); }

private:
    std::unique_ptr<Writer> inner_;
    std::shared_ptr<std::uint64_t> counter_;
};

// Passes writes through and keeps the count and the CRC-32 of the accepted bytes.
class CompressWrapWriter final : public Writer {
public:
    struct Totals {
        std::uint64_t bytes = 0;
        std::uint32_t crc = 0;
    };
    explicit CompressWrapWriter(std::unique_ptr<Writer> inner)
        : inner_(std::move(inner)), totals_(std::make_shared<Totals>()) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override { return inner_->flush(); }
    std::shared_ptr<const Totals> totals() const { return totals_; }

private:
    std::unique_ptr<Writer> inner_;
    std::shared_ptr<Totals> totals_;
};

class ArchiveWriter {
public:
    static ArchiveWriter create(SeekableWriter& output);

    ArchiveWriter& set_content_methods(std::vector<EncoderConfiguration> methods);
    const std::vector<EncoderConfiguration>& content_methods() const { return *content_methods_; }

    void set_encrypt_header(bool on) { encrypt_header_ = on; }
    bool encrypt_header() const { return encrypt_header_; }

    // Room for `entries` entries (each with a block of its own) before they are pushed.
    void reserve(std::size_t entries);

    Result<ArchiveEntry, Error> push_archive_entry(ArchiveEntry entry, Reader* source);

    const std::vector<ArchiveEntry>& files() const { return files_; }
    const PackInfo& pack_info() const { return pack_info_; }
    const UnpackInfo& unpack_info() const { return unpack_info_; }

    HeaderBuffer plain_header() const;

    Result<void, Error> finish() &&;

private:
    explicit ArchiveWriter(SeekableWriter& output);
    // The header finish stores: plain, or packed after the last packed stream (written there).
    Result<HeaderBuffer, Error> write_encoded_header(HeaderBuffer plain);

    SeekableWriter* output_;
    std::optional<IoError> setup_error_;
    SecureBytes piece_;  // entry data on its way to the encoders, reused from entry to entry
    std::vector<ArchiveEntry> files_;
    ContentMethods content_methods_;
    bool encrypt_header_ = true;
    PackInfo pack_info_;
    UnpackInfo unpack_info_;
};

}  // namespace aw::sevenz
