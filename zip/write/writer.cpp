/*
 * Writes a ZIP archive entry by entry. Starting an entry closes the one before it and puts out a
 * local header; data passed to write() then goes through the compressor, if any, to emit(),
 * through the encryptor, if any, and on to write_out(). Closing an entry drains these layers in
 * the same order, then patches the header on seekable output or appends a data descriptor on a
 * stream. finish() adds the central directory and end records. While writing_ is set, the open
 * entry is entries_.back(); entries_ and the name list grow and shrink together, and header
 * buffers are reused between records.
 */
#include "zip/write/writer.hpp"

#include "zip/read/reader.hpp"

#include <cstring>

#include <algorithm>
#include <cstdio>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "zip/write/records.hpp"
#include "zip/zlib_wipe.hpp"

namespace aw::zip {

using namespace detail;

// ---- Layers -----------------------------------------------------------------------------------------

// WinZip AES encryption of one entry: salt and verifier are written before the first ciphertext (or at
// the end when there is none), the authentication code at the end.
class ZipWriter::Encryptor {
public:
    // Prepares salt, keys, cipher and MAC but writes nothing yet. enc.password must be set, as it
    // is dereferenced unchecked; start_layers tests it before calling.
    static Result<std::unique_ptr<Encryptor>, ZipError> create(const AesEncryption& enc) {
        SecureBytes salt(aes_salt_len(enc.strength));
        // A given salt is used only if it has the exact length that the strength asks for.
        if (enc.salt) {
            if (enc.salt->size() != salt.size()) return err(ZipError::of(Fault::InvalidAesSaltLength));
            std::copy(enc.salt->begin(), enc.salt->end(), salt.begin());
        } else {
            for (std::size_t at = 0; at < salt.size(); at += kSaltChunk) {
                const std::size_t n = std::min(kSaltChunk, salt.size() - at);
                // One failed request ends creation, so a partly filled salt is never used.
                if (!fill_random(std::span<std::uint8_t>(salt.data() + at, n)))
                    return err(ZipError::of(Fault::RandomBytesFailed));
            }
        }
        AesKeyMaterial keys = enc.keys ? enc.keys->derive(*enc.password, salt, enc.strength)
                                       : derive_aes_key_material(*enc.password, salt, enc.strength);
        auto ctr = AesCtr::create(keys.aes_key());
        if (!ctr) return err(ZipError::of(Fault::InvalidAesStrength));
        // The salt comes first, then the password verifier: the order in which they precede the
        // ciphertext.
        SecureBytes header(salt.begin(), salt.end());
        header.insert(header.end(), keys.verifier().begin(), keys.verifier().end());
        return std::unique_ptr<Encryptor>(new Encryptor(std::move(header), std::move(*ctr), keys.hmac_key()));
    }

    // Encrypts a private copy, as the input is read-only, and passes it on. Cipher and MAC keep
    // running state from call to call, so pieces must arrive in stream order.
    Result<void, IoError> write(ZipWriter& w, std::span<const std::uint8_t> data) {
        AW_TRY(write_header(w));
        buffer_.resize(data.size());  // (a range assign would copy byte by byte with this allocator)
        if (!data.empty()) std::memcpy(buffer_.data(), data.data(), data.size());
        // Encrypt first, then update the MAC: the authentication code covers the ciphertext, not
        // the plain bytes.
        ctr_.apply(buffer_);
        mac_.update(buffer_);
        auto r = w.write_out(buffer_);
        // Wiped before the result is returned, so this happens on a failed write too.
        secure_wipe(buffer_.data(), buffer_.size());
        return r;
    }

    // Called once, after the last data. An entry without data still gets its salt and verifier
    // here, followed by the code.
    Result<void, IoError> finish(ZipWriter& w) {
        AW_TRY(write_header(w));
        WipedArray<kAesAuthCodeLen> code;
        mac_.auth_code(code.data);
        return w.write_out(code.span());
    }

private:
    Encryptor(SecureBytes header, AesCtr ctr, std::span<const std::uint8_t> hmac_key)
        : header_(std::move(header)), ctr_(std::move(ctr)), mac_(hmac_key) {}
    Result<void, IoError> write_header(ZipWriter& w) {
        if (header_written_) return {};
        // Set before the write, so that a failed attempt is not repeated by a later call, which
        // could put part of the header out twice.
        header_written_ = true;
        return w.write_out(header_);
    }

    SecureBytes header_;  // salt and verifier, pending until the first write
    bool header_written_ = false;
    AesCtr ctr_;
    HmacSha1 mac_;
    SecureBytes buffer_;
};

// Raw DEFLATE compression (zlib, windowBits −15) handing its output to the next layer in chunks.
class ZipWriter::Compressor {
public:
    static Result<std::unique_ptr<Compressor>, ZipError> create(int level) {
        std::unique_ptr<Compressor> c(new Compressor());
        // The allocators have to be in place before deflateInit2, which already allocates through
        // them.
        c->zs_.zalloc = wiping_zalloc;
        c->zs_.zfree = wiping_zfree;
        if (deflateInit2(&c->zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return err(ZipError::of(Fault::DeflaterUnavailable));
        // From here on the destructor must release zlib's state; if initialisation failed, it
        // leaves the stream alone.
        c->ok_ = true;
        return c;
    }
    ~Compressor() {
        if (ok_) deflateEnd(&zs_);
    }

    // Returns once zlib has taken in all of the input, which it may still hold back without
    // producing output. The pointer to the caller's data is therefore not needed after the call.
    // The cast is there for zlib's non-const field; deflate does not write to its input.
    Result<void, IoError> write(ZipWriter& w, std::span<const std::uint8_t> data) {
        zs_.next_in = const_cast<std::uint8_t*>(data.data());
        zs_.avail_in = static_cast<uInt>(data.size());
        while (zs_.avail_in > 0) AW_TRY(run(w, Z_NO_FLUSH));
        return {};
    }

    // Z_FINISH is repeated until zlib reports the end of the stream, as what it held back may need
    // more than one 16384-byte output chunk. Even an entry without data yields a short DEFLATE
    // stream this way.
    Result<void, IoError> finish(ZipWriter& w) {
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        for (;;) {
            AW_TRY_ASSIGN(int rc, run(w, Z_FINISH));
            if (rc == Z_STREAM_END) return {};
        }
    }

private:
    Compressor() : out_(kDeflateOutChunk) {}
    // One deflate call into an empty output chunk, with whatever it produced passed to emit(). If
    // 16000 of the 16384 bytes are still free afterwards, 384 are handed on. Only Z_STREAM_ERROR
    // counts as failure; other codes go back to the caller, which loops on remaining input or on
    // the end of the stream.
    Result<int, IoError> run(ZipWriter& w, int flush) {
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        const int rc = deflate(&zs_, flush);
        if (rc == Z_STREAM_ERROR) return err(io_error_of(Fault::DeflateFailed));
        const std::size_t produced = out_.size() - zs_.avail_out;
        if (produced) AW_TRY(w.emit(std::span<const std::uint8_t>(out_.data(), produced)));
        return rc;
    }

    // zlib's state keeps a pointer back to this struct, so it must not change its address once
    // initialised. The Compressor is held by unique_ptr, which keeps it in place when the pointer
    // moves.
    z_stream zs_{};
    bool ok_ = false;
    SecureBytes out_;
};

// ---- Writer -----------------------------------------------------------------------------------------

ZipWriter::ZipWriter(std::unique_ptr<StreamWriter> stream, SeekableWriter& out, bool seekable)
    : stream_(std::move(stream)), out_(&out), seekable_(seekable) {}

// For a streaming writer out_ points at the heap object that stream_ owns. Moving stream_ does not
// relocate that object, so the copied pointer stays valid.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
// Released without finish(): nothing more is written.
ZipWriter::~ZipWriter() = default;

// The writer keeps only a pointer to the output, which has to outlive it.
ZipWriter ZipWriter::new_seekable(SeekableWriter& out) { return ZipWriter(nullptr, out, true); }

ZipWriter ZipWriter::new_stream(Writer& out) {
    auto stream = std::make_unique<StreamWriter>(out);
    // The reference is taken before stream is moved from; the object it names stays where it is on
    // the heap.
    StreamWriter& ref = *stream;
    return ZipWriter(std::move(stream), ref, false);
}

// The lowest layer: headers, entry data and end records all reach the output through here.
Result<void, IoError> ZipWriter::write_out(std::span<const std::uint8_t> bytes) { return write_all(*out_, bytes); }

// Takes what compression has produced, or the plain bytes of a stored entry. Encryption has to
// come after compression, because ciphertext hardly compresses.
Result<void, IoError> ZipWriter::emit(std::span<const std::uint8_t> bytes) {
    if (encryptor_) return encryptor_->write(*this, bytes);
    return write_out(bytes);
}

// A comment that is too long is cut and kept, and an error is returned as well: of 65540 bytes the
// first 65535 stay and the error reports the excess, 5.
Result<void, IoError> ZipWriter::set_raw_comment(std::span<const std::uint8_t> comment) {
    const std::size_t keep = std::min<std::size_t>(comment.size(), kMaxU16Field);
    comment_.assign(comment.begin(), comment.begin() + static_cast<std::ptrdiff_t>(keep));
    if (comment.size() > kMaxU16Field)
        return err(io_error_of(Fault::ArchiveCommentTooLong, std::to_string(comment.size() - kMaxU16Field)));
    return {};
}

void ZipWriter::reserve(std::size_t entries) { entries_.reserve(entries); }

// Stores a name and returns a view of the kept copy, or nothing for a duplicate. While names
// arrive in strictly rising order, comparing with the last one rules out duplicates and no index
// is needed. After a, b, d the name c breaks the order: the three are indexed, c is looked up and
// added, and from then on each name goes through the index.
std::optional<std::string_view> ZipWriter::Names::insert(std::string_view name) {
    if (ordered_) {
        if (names_.empty() || std::string_view(names_.back()) < name)
            return std::string_view(names_.emplace_back(name));
        for (const std::string& n : names_) index_.insert(n);
        ordered_ = false;
    }
    if (index_.count(name)) return std::nullopt;
    // The index and the entries hold views of this string, so the container must not relocate its
    // elements as it grows.
    const std::string_view kept = names_.emplace_back(name);
    index_.insert(kept);
    return kept;
}

// Undoes the latest insert. The index entry goes first, since it is a view of the string that
// pop_back destroys.
void ZipWriter::Names::erase_last() {
    if (!ordered_) index_.erase(names_.back());
    names_.pop_back();
}

Result<void, ZipError> ZipWriter::start_file(std::string_view name, FileOptions options) {
    return start_entry(std::string(name), std::move(options), nullptr);
}

// What a new entry must pass before anything is written: an open writer, a method and level this writer
// can produce, a valid AES strength.
Result<void, ZipError> ZipWriter::check_options(const FileOptions& o) const {
    if (closed_) return err(ZipError::of(Fault::WriterClosed));
    switch (o.compression_method.kind) {
        case CompressionMethod::Kind::Stored:
            // Stored has no levels, so any given level is refused.
            if (o.compression_level) return err(ZipError::of(Fault::UnsupportedCompressionLevel));
            break;
        case CompressionMethod::Kind::Deflated:
            // Level 0 is refused too; without a level, start_layers picks the default.
            if (o.compression_level && (*o.compression_level < 1 || *o.compression_level > 9))
                return err(ZipError::of(Fault::UnsupportedCompressionLevel));
            break;
        // AES is asked for through the encryption options, with the real compression method beside
        // it.
        case CompressionMethod::Kind::Aes: return err(ZipError::of(Fault::AesThroughOptions));
        case CompressionMethod::Kind::Unsupported: return err(ZipError::of(Fault::UnsupportedCompression));
    }
    if (o.encryption && !aes_strength_valid(o.encryption->strength)) return err(ZipError::of(Fault::InvalidAesStrength));
    return {};
}

namespace {

// Name, extra fields and comment must fit their 16-bit length fields.
Result<void, ZipError> check_lengths(std::string_view name, const FileOptions& o) {
    // The fixed local header is 30 bytes, so both branches set the same limit: 30 + 0xFFE0 =
    // 0xFFFE. A 100-byte name with one 20-byte extra field counts 30 + 100 + 24 = 154.
    // Central-only fields are included, but the ZIP64 and AES fields the writer adds are not;
    // write_local_header checks the total with them.
    if (o.extra_data && !o.extra_data->empty()) {
        std::uint64_t extra_len = 0;
        for (const auto& f : *o.extra_data) extra_len += kExtraFieldHeaderLen + f.content.size();
        if (kLocalLen + name.size() + extra_len > kMaxLocalBlock) return err(ZipError::of(Fault::LocalBlockTooLong));
    } else if (name.size() > kMaxNameWithoutExtra) {
        return err(ZipError::of(Fault::LocalBlockTooLong));
    }
    if (o.comment && o.comment->size() > kMaxU16Field) return err(ZipError::of(Fault::CommentTooLong));
    return {};
}

// The "version needed to extract" of an entry: AES entries 5.1; otherwise the higher of what its method
// needs (2.0 at least when encrypted) and what its features need (ZIP64 4.5, a folder 2.0).
std::uint16_t version_needed(const ZipFileData& d, bool aes, std::optional<std::uint32_t> mode) {
    if (aes) return kVersionAes;
    std::uint16_t method_v = method_version(d.compression_method);
    if (d.flags & kFlagEncrypted) method_v = std::max(method_v, kVersionDeflate);
    // ZIP64 is tested before the folder bit, as it needs the higher version. A stored folder ends
    // at 2.0, a deflated ZIP64 file at 4.5.
    const std::uint16_t feature_v =
        d.large_file ? kVersionZip64 : (mode && (*mode & file_mode::kDirectory)) ? kVersionDeflate : kVersionStored;
    return std::max(method_v, feature_v);
}

}  // namespace

// The entry's record as the central directory will describe it (its name is set once it is kept).
ZipWriter::Entry ZipWriter::entry_record(std::string_view name, const FileOptions& o, const ZipFileData* raw,
                                         std::uint64_t header_start) const {
    // extra_fields and central_only_mask run in parallel: index i of the mask belongs to field i.
    // Whatever adds or removes a field has to do the same to the mask.
    Entry e;
    ZipFileData& d = e.data;
    if (o.extra_data)
        for (const auto& f : *o.extra_data) {
            d.extra_fields.emplace_back(CustomExtraField{f.tag, f.content});
            e.central_only_mask.push_back(f.central_only);
        }
    // Depends on the encryption options alone, not on a password, so a raw copy of an AES entry
    // gets its field and flag as well.
    if (o.encryption) {
        d.extra_fields.emplace_back(AesExtraField{o.encryption->vendor_version, o.encryption->strength,
                                                  o.compression_method});
        e.central_only_mask.push_back(false);
        d.flags |= kFlagEncrypted;
    }
    if (utf8_non_ascii(name)) d.flags |= kFlagUtf8;
    d.system = o.system.value_or(kSystemUnix);
    // Raw attributes win over permissions; permissions, or the default ones, are shifted to where
    // the Unix mode sits in the attribute field.
    d.external_attributes = o.raw_external_attributes
                                ? *o.raw_external_attributes
                                : o.permissions.value_or(kDefaultPermissions) << file_mode::kUnixModeShift;
    d.compression_method = o.compression_method;
    d.last_modified_time = o.last_modified_time;
    d.large_file = o.large_file;
    // A raw copy takes over CRC and sizes, so its local header is final when first written. For
    // other entries they are unknown until finish_file.
    if (raw) {
        d.crc32 = raw->crc32;
        d.compressed_size = raw->compressed_size;
        d.uncompressed_size = raw->uncompressed_size;
    }
    if (o.comment) d.file_comment.assign(o.comment->begin(), o.comment->end());
    d.header_start = header_start;
    // Read from the record, so it has to follow the lines that set system and attributes.
    const auto mode = unix_mode_of(d);
    e.version_needed = version_needed(d, o.encryption.has_value(), mode);
    d.version_made_by = static_cast<std::uint8_t>(e.version_needed);
    // A streaming writer cannot go back to fill in sizes: its file entries carry a data descriptor (raw
    // copies know their sizes already).
    if (!seekable_ && !raw && mode && !(*mode & file_mode::kDirectory)) d.flags |= kFlagDescriptor;
    return e;
}

// Fresh layers for an entry's data: CRC and count, then encryption and compression as the options ask
// (a raw copy passes its bytes as they are).
Result<void, ZipError> ZipWriter::start_layers(const FileOptions& o, bool raw) {
    // Both count the data of one entry as the caller passes it in, before compression.
    crc_ = 0;
    bytes_written_ = 0;
    writing_ = true;
    writing_raw_ = raw;
    if (raw) return {};
    if (o.encryption && o.encryption->password) {
        AW_TRY_ASSIGN(encryptor_, Encryptor::create(*o.encryption));
    }
    if (o.compression_method.kind == CompressionMethod::Kind::Deflated) {
        const int level = static_cast<int>(o.compression_level.value_or(kDefaultDeflateLevel));
        AW_TRY_ASSIGN(compressor_, Compressor::create(level));
    }
    return {};
}

// Opens an entry for written data, or for a raw copy when raw is given. The order matters: options
// are checked before the current entry is closed, so bad options leave it open, while a name
// refused for its length or as a duplicate is noticed after that entry was closed.
Result<void, ZipError> ZipWriter::start_entry(std::string name, FileOptions o, const ZipFileData* raw) {
    // Times that DOS fields cannot hold become the default time; bare permission bits mean a file.
    o.last_modified_time = normalized_time(o.last_modified_time);
    // Permissions of 0644, below 01000, gain the regular-file type; a value that already carries a
    // type is left alone.
    if (o.permissions && *o.permissions < kPermissionBitsLimit) *o.permissions |= file_mode::kRegular;
    AW_TRY(check_options(o));
    // The entry in progress is finished first: the new one starts where it ends.
    AW_TRY(finish_file());
    // Read only after finish_file, which may still have put out compressed data, an authentication
    // code or a descriptor.
    const std::uint64_t header_start = out_->position();
    AW_TRY(check_lengths(name, o));
    Entry e = entry_record(name, o, raw, header_start);
    // Two entries of the same name make an archive that readers disagree about.
    const std::optional<std::string_view> named = names_.insert(name);
    if (!named) return err(ZipError::of(Fault::DuplicateFilename, escape_ascii(name)));
    // The local header goes out now; the entry is listed for the central directory.
    e.name = *named;
    auto written = write_local_header(e);
    if (!written.ok()) {
        // The entry is not listed yet, so its name has to go too; otherwise the two lists would
        // differ and a retry would be refused as a duplicate.
        names_.erase_last();
        return written;
    }
    entries_.push_back(std::move(e));
    return start_layers(o, raw != nullptr);
}

// The entry's ZIP64 field is `z` alone, first among its extra fields (none when `z` is nothing).
void ZipWriter::place_zip64_field(Entry& e, std::optional<Zip64ExtraField> z) {
    auto& fields = e.data.extra_fields;
    // Runs backwards, so erasing at i does not shift the fields still to be visited.
    for (std::size_t i = fields.size(); i-- > 0;)
        if (std::holds_alternative<Zip64ExtraField>(fields[i])) {
            fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(i));
            e.central_only_mask.erase(e.central_only_mask.begin() + static_cast<std::ptrdiff_t>(i));
        }
    if (!z) return;
    // finish_file overwrites the sizes at a fixed distance behind the name, which holds only while
    // this field comes first.
    fields.insert(fields.begin(), *z);
    e.central_only_mask.insert(e.central_only_mask.begin(), false);
}

// The fields the local and the central header share, in their order, from the version needed to the
// extra-field length; the two headers differ in the values of the CRC-32 and size fields.
void ZipWriter::put_shared_fields(std::vector<std::uint8_t>& h, const Entry& e, std::uint32_t crc,
                                  std::uint32_t compressed, std::uint32_t uncompressed, std::size_t extra_len) {
    // Puts 26 bytes: five 16-bit fields, three 32-bit ones and two 16-bit lengths. The entry's
    // name must be set already, as its length and the UTF-8 flag come from it.
    const ZipFileData& d = e.data;
    put16(h, e.version_needed);
    put16(h, header_flags(e.name, d));
    put16(h, extern_compression(d));
    const DateTime t = d.last_modified_time.value_or(DateTime::default_time());
    put16(h, t.timepart());
    put16(h, t.datepart());
    put32(h, crc);
    put32(h, compressed);
    put32(h, uncompressed);
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, static_cast<std::uint16_t>(extra_len));
}

// Writes the header at the current position, which must be d.header_start, and records where the
// data and the AES field begin. On seekable output the sizes of a new entry are placeholders that
// finish_file overwrites in place, so the layout may not change afterwards.
Result<void, ZipError> ZipWriter::write_local_header(Entry& e) {
    ZipFileData& d = e.data;
    // A large-file entry carries its ZIP64 field first (placeholder sizes unless they are known).
    place_zip64_field(e, d.large_file ? std::optional(Zip64ExtraField{d.uncompressed_size, d.compressed_size, {}})
                                      : std::nullopt);
    // The size fields: known sizes, or zeros when a data descriptor will carry them.
    std::uint32_t compressed32 = 0, uncompressed32 = 0;
    if (!d.using_data_descriptor()) {
        AW_TRY_ASSIGN(compressed32, clamp_size_field(d.compressed_size, d.large_file));
        AW_TRY_ASSIGN(uncompressed32, clamp_size_field(d.uncompressed_size, d.large_file));
    }
    // Extra fields in their local form.
    std::vector<std::uint8_t>& extra = extra_;
    extra.clear();
    std::optional<std::size_t> aes_at;
    for (std::size_t i = 0; i < d.extra_fields.size(); ++i) {
        if (e.central_only_mask[i]) continue;
        // The offset is taken before the field is appended, so it marks the field's tag within the
        // block.
        if (std::holds_alternative<AesExtraField>(d.extra_fields[i])) aes_at = extra.size();
        write_extra_field(d.extra_fields[i], extra, true);
    }
    // The extra fields' total must fit its 16-bit length; the data starts after them. The AES field's
    // place is remembered so that finishing the entry can rewrite it (AE-1 or AE-2).
    if (extra.size() > kMaxU16Field) return err(ZipError::of(Fault::LocalExtraTooLarge));
    // With the header at 1000, a 5-byte name and a 20-byte ZIP64 field, the data starts at 1000 +
    // 30 + 5 + 20 = 1055. An 11-byte AES field after the ZIP64 one would itself start at 1055 and
    // move the data to 1066.
    d.data_start = d.header_start + kLocalLen + e.name.size() + extra.size();
    if (aes_at) e.aes_field_offset = d.header_start + kLocalLen + e.name.size() + *aes_at;
    // The header itself.
    std::vector<std::uint8_t>& h = record_;
    h.clear();
    put32(h, kLocalSignature);
    // With a data descriptor the CRC is zero here as well and follows after the data.
    put_shared_fields(h, e, d.using_data_descriptor() ? 0 : d.crc32, compressed32, uncompressed32, extra.size());
    put_text(h, e.name);
    put_bytes(h, extra);
    AW_TRY(write_out(h));
    return {};
}

// Takes all of buf or fails; there are no short counts. An empty buffer is accepted without
// reaching the layers, but only while an entry is open.
Result<std::size_t, IoError> ZipWriter::write(std::span<const std::uint8_t> buf) {
    if (closed_) return err(io_error_of(Fault::WriteAfterClose));
    if (!writing_) return err(io_error_of(Fault::NoFileStarted));
    if (buf.empty()) return std::size_t{0};
    if (writing_raw_) {
        AW_TRY(write_out(buf));
    } else if (compressor_) {
        AW_TRY(compressor_->write(*this, buf));
    } else {
        AW_TRY(emit(buf));
    }
    // Updated from the caller's bytes once they were passed on, so CRC and count describe the
    // uncompressed content.
    crc_ = crc32_update(crc_, buf);
    bytes_written_ += buf.size();
    // An entry not marked large may hold up to 0xFFFFFFFE bytes. The byte that makes it 0xFFFFFFFF
    // removes the whole entry, after which another write fails until a new one is started. Raw
    // copies are exempt, their sizes being known from the start.
    if (!writing_raw_ && bytes_written_ >= kZip64Threshold && !entries_.back().data.large_file) {
        auto aborted = abort_file();
        if (!aborted.ok())
            return err(io_error_of(Fault::LargeFileNotSetAbortFailed, aborted.error().to_string()));
        return err(io_error_of(Fault::LargeFileNotSet));
    }
    return buf.size();
}

// The compressor goes first: its last output still has to be encrypted and authenticated before
// the encryptor adds the code.
Result<void, ZipError> ZipWriter::finish_layers() {
    if (compressor_) {
        auto r = compressor_->finish(*this);
        // Released before the result is looked at, so a failed finish is not tried again.
        compressor_.reset();
        AW_TRY(r);
    }
    if (encryptor_) {
        auto r = encryptor_->finish(*this);
        encryptor_.reset();
        AW_TRY(r);
    }
    return {};
}

// Closes the open entry, if there is one; without one it succeeds and does nothing, so it can be
// called at any time.
Result<void, ZipError> ZipWriter::finish_file() {
    if (!writing_) return {};
    if (closed_) return err(ZipError::of(Fault::WriterClosed));
    AW_TRY(finish_layers());
    writing_ = false;
    // A raw copy's header was complete from the start, so nothing is patched.
    if (writing_raw_) {
        writing_raw_ = false;
        return {};
    }
    Entry& e = entries_.back();
    ZipFileData& d = e.data;
    // Taken after the layers are drained, so the compressed size includes salt, verifier and
    // authentication code. Data from 1055 to 1355 makes 300 bytes.
    const std::uint64_t end = out_->position();
    d.uncompressed_size = bytes_written_;
    d.compressed_size = end - *d.data_start;
    const bool descriptor = d.using_data_descriptor();
    AesExtraField* aes = nullptr;
    for (auto& f : d.extra_fields)
        if (auto* a = std::get_if<AesExtraField>(&f)) aes = a;
    auto seek_to = [&](std::uint64_t pos) -> Result<void, ZipError> {
        AW_TRY(out_->seek(SeekOrigin::Start, static_cast<std::int64_t>(pos)));
        return {};
    };
    if (!descriptor && aes) {
        // 19 bytes give AE-2, 20 give AE-1. This is possible only where the header can be
        // rewritten; with a descriptor the version from the options stands.
        aes->vendor_version = d.uncompressed_size < kAe2Below ? 2 : 1;
        if (!e.aes_field_offset) return err(ZipError::of(Fault::AesFieldStartUnknown));
        std::vector<std::uint8_t> field;
        write_extra_field(*aes, field, true);
        // The new field is as long as the old one, so it replaces it exactly and the data behind
        // it stays intact.
        AW_TRY(seek_to(*e.aes_field_offset));
        AW_TRY(write_out(field));
        AW_TRY(seek_to(end));
    }
    // AE-2 entries carry a zero CRC and rely on the authentication code. The field's version has
    // to be settled before this.
    d.crc32 = (aes && aes->vendor_version == 2) ? 0 : crc_;
    std::vector<std::uint8_t> b;
    if (descriptor) {
        put32(b, kDescriptorSignature);
        put32(b, d.crc32);
        // Large entries get 8-byte sizes, which makes the descriptor 24 bytes rather than 16.
        if (d.large_file) {
            put64(b, d.compressed_size);
            put64(b, d.uncompressed_size);
        } else if (d.compressed_size <= kMaxPlainSize && d.uncompressed_size < kZip64Threshold) {
            put32(b, static_cast<std::uint32_t>(d.compressed_size));
            put32(b, static_cast<std::uint32_t>(d.uncompressed_size));
        } else {
            return err(ZipError::io_error(
                io_error_of(Fault::LargeFileNotSetForDescriptor)));
        }
        AW_TRY(write_out(b));
        return {};
    }
    // CRC, compressed and uncompressed size are adjacent in the local header, so one 12-byte write
    // replaces all three.
    put32(b, d.crc32);
    if (d.large_file) {
        put32(b, static_cast<std::uint32_t>(kZip64Threshold));
        put32(b, static_cast<std::uint32_t>(kZip64Threshold));
    } else {
        // Checked again because the compressed size can exceed the limit when the uncompressed one
        // does not: encryption adds bytes, and so can DEFLATE on data that does not compress.
        if (d.compressed_size > kMaxPlainSize || d.uncompressed_size > kMaxPlainSize)
            return err(ZipError::of(Fault::LargeFileNotSetForHeader));
        put32(b, static_cast<std::uint32_t>(d.compressed_size));
        put32(b, static_cast<std::uint32_t>(d.uncompressed_size));
    }
    AW_TRY(seek_to(d.header_start + kLocalCrcOffset));
    AW_TRY(write_out(b));
    if (d.large_file) {
        if (d.extra_fields.empty() || !std::holds_alternative<Zip64ExtraField>(d.extra_fields.front()))
            return err(ZipError::of(Fault::NoZip64FieldToUpdate));
        auto& z = std::get<Zip64ExtraField>(d.extra_fields.front());
        z.uncompressed_size = d.uncompressed_size;
        z.compressed_size = d.compressed_size;
        std::vector<std::uint8_t> sizes;
        put64(sizes, d.uncompressed_size);
        put64(sizes, d.compressed_size);
        // Skips the field's 4-byte tag and length: for a header at 1000 and a 5-byte name, the
        // sizes are at 1000 + 30 + 5 + 4 = 1039.
        AW_TRY(seek_to(d.header_start + kLocalLen + e.name.size() + kExtraFieldHeaderLen));  // its sizes
        AW_TRY(write_out(sizes));
    }
    // Back behind the data, or the next header would overwrite this entry.
    return seek_to(end);
}

// Copies an entry without decoding it. The bytes go out as read, so file has to deliver its
// compressed_size stored bytes, not the unpacked content.
Result<void, ZipError> ZipWriter::raw_copy_file(ZipFile& file) {
    FileOptions o = FileOptions::from_entry(file);
    AW_TRY(start_entry(file.name(), std::move(o), &file.data()));
    SecureBytes& chunk = raw_chunk_;
    if (chunk.empty()) chunk.resize(kRawCopyChunk);
    std::uint64_t left = file.data().compressed_size;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        AW_TRY(read_exact(file, std::span<std::uint8_t>(chunk.data(), n)));
        // Goes straight to the output, past write() and its CRC and count; the record already has
        // the source's values.
        AW_TRY(write_out(std::span<const std::uint8_t>(chunk.data(), n)));
        left -= n;
    }
    return finish_file();
}

// Drops the last entry and its name, whether it is still open or already finished. The layers are
// discarded without being drained, so no closing bytes are written.
Result<void, ZipError> ZipWriter::abort_file() {
    if (entries_.empty()) return err(ZipError::file_not_found());
    Entry last = std::move(entries_.back());
    entries_.pop_back();
    names_.erase_last();
    compressor_.reset();
    encryptor_.reset();
    writing_ = false;
    writing_raw_ = false;
    // The output goes back only if no other entry's data starts behind this header; later output
    // then overwrites the dropped entry. On a stream its bytes stay but are not listed.
    const bool last_in_output =
        std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.data.data_start.value_or(0) > last.data.header_start; });
    if (last_in_output && seekable_) {
        AW_TRY(out_->seek(SeekOrigin::Start, static_cast<std::int64_t>(last.data.header_start)));
    }
    return {};
}

Result<void, ZipError> ZipWriter::finish() {
    AW_TRY(finish_file());
    if (closed_) return err(ZipError::of(Fault::WriterClosed));
    AW_TRY(write_central_and_footer());
    // Set before the flush, so a failed flush still leaves the writer closed and a second finish()
    // cannot write another directory.
    closed_ = true;
    AW_TRY(out_->flush());
    return {};
}

Result<void, ZipError> ZipWriter::write_central_and_footer() {
    // Both ends of the directory are measured as output positions, so nothing else may be written
    // between them.
    const std::uint64_t cd_start = out_->position();
    std::uint16_t highest_version = kVersionStored;
    for (Entry& e : entries_) {
        AW_TRY(write_central_header(e));
        highest_version = std::max(highest_version, e.version_needed);
    }
    return write_end_records(cd_start, out_->position(), highest_version);
}

Result<void, ZipError> ZipWriter::write_central_header(Entry& e) {
    ZipFileData& d = e.data;
    // ZIP64 field: sizes when either reaches the threshold or the entry is large-file; the offset when
    // it does.
    const bool big_sizes = d.large_file || d.compressed_size >= kZip64Threshold || d.uncompressed_size >= kZip64Threshold;
    const bool big_offset = d.header_start >= kZip64Threshold;
    std::optional<Zip64ExtraField> z;
    if (big_sizes || big_offset) {
        z.emplace();
        if (big_sizes) {
            z->uncompressed_size = d.uncompressed_size;
            z->compressed_size = d.compressed_size;
        }
        if (big_offset) z->header_start = d.header_start;
    }
    // Replaces the field of the local header, which never held an offset and may not be needed
    // here.
    place_zip64_field(e, z);
    std::vector<std::uint8_t>& extra = extra_;
    extra.clear();
    // Central-only fields are included here, so the block can be longer than the local one and its
    // total is checked anew.
    for (const ExtraField& f : d.extra_fields) write_extra_field(f, extra, false);
    if (extra.size() > kMaxU16Field) return err(ZipError::of(Fault::CentralExtraTooLong));
    if (e.name.size() > kMaxU16Field || d.file_comment.size() > kMaxU16Field)
        return err(ZipError::of(Fault::NameOrCommentTooLong));
    // A field is marked exactly when its value is in the ZIP64 field; readers use the markers to
    // tell which values to expect there.
    const auto field32 = [](bool marked, std::uint64_t v) {
        return marked ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(v);
    };
    std::vector<std::uint8_t>& h = record_;
    h.clear();
    put32(h, kCentralSignature);
    // The system is the high byte and the version the low one: system 3 with version 45 gives
    // 0x032D.
    put16(h, static_cast<std::uint16_t>((d.system << 8) | std::max<std::uint16_t>(d.version_made_by, e.version_needed)));
    put_shared_fields(h, e, d.crc32, field32(big_sizes, d.compressed_size), field32(big_sizes, d.uncompressed_size),
                      extra.size());
    put16(h, static_cast<std::uint16_t>(d.file_comment.size()));
    put16(h, 0);  // disk number start
    put16(h, 0);  // internal attributes
    put32(h, d.external_attributes);
    put32(h, field32(big_offset, d.header_start));
    put_text(h, e.name);
    put_bytes(h, extra);
    put_text(h, d.file_comment);
    AW_TRY(write_out(h));
    return {};
}

// The end records after the central directory [cd_start, cd_end): the ZIP64 end record and its locator
// when the directory's size, start or entry count needs them, then the end record.
Result<void, ZipError> ZipWriter::write_end_records(std::uint64_t cd_start, std::uint64_t cd_end,
                                                     std::uint16_t highest_version) {
    const std::uint64_t cd_size = cd_end - cd_start;
    // One oversized value is enough. 70000 entries, for example, bring in the ZIP64 records even
    // for a small directory.
    const bool zip64 = cd_size >= kMaxU32Exclusive || cd_start >= kMaxU32Exclusive || entries_.size() > kMaxEocdEntries;
    std::vector<std::uint8_t> b;
    if (zip64) {
        put32(b, kZip64EocdSignature);
        // The record size leaves out the signature and itself; what follows is 2 + 2 + 4 + 4 + 4 ×
        // 8 = 44 bytes.
        put64(b, kZip64FixedRecordSize);
        put16(b, highest_version);  // version made by
        put16(b, highest_version);  // version needed
        put32(b, 0);                // this disk
        put32(b, 0);                // the disk of the directory
        put64(b, entries_.size());  // entries on this disk
        put64(b, entries_.size());  // entries
        put64(b, cd_size);
        put64(b, cd_start);
        put32(b, kZip64LocatorSignature);
        put32(b, 0);       // the disk of the ZIP64 end record
        put64(b, cd_end);  // where the ZIP64 end record starts
        put32(b, 1);       // disks
    }
    // Capped at 65535: with 70000 entries both 16-bit counts show 65535 and the real number is in
    // the ZIP64 record.
    const auto n16 = static_cast<std::uint16_t>(std::min(entries_.size(), kMaxEocdEntries));
    put32(b, kEocdSignature);
    put16(b, 0);  // this disk
    put16(b, 0);  // the disk of the directory
    put16(b, n16);
    put16(b, n16);
    // The size is marked whenever ZIP64 records are present, whichever value called for them,
    // while the start is marked only when it is too large itself.
    put32(b, zip64 ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(cd_size));
    put32(b, cd_start >= kMaxU32Exclusive ? static_cast<std::uint32_t>(kZip64Threshold)
                                          : static_cast<std::uint32_t>(cd_start));
    put16(b, static_cast<std::uint16_t>(comment_.size()));
    put_bytes(b, comment_);
    AW_TRY(write_out(b));
    return {};
}

}  // namespace aw::zip
