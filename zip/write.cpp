/*
 * Writes a ZIP archive entry by entry: each entry gets a local header, then its bytes, and
 * finish() adds the central directory and the end records. Data given to write() passes through an
 * optional DEFLATE layer, then an optional AES layer, then the output; raw copies bypass both
 * layers. Sizes and CRC are known only once an entry ends, so a seekable output is patched
 * backwards, while file entries on a stream get a trailing data descriptor. The entry records are
 * kept in memory until finish(), because the central directory repeats them. Starting an entry
 * finishes the previous one, so at most one is open.
 */
#include "zip/write.hpp"

#include <algorithm>
#include <cstdio>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "zip/zlib_wipe.hpp"

namespace aw::zip {

namespace {

// The signatures are stored little-endian through put32, so 0x04034b50 reaches the output as the
// bytes 50 4b 03 04.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kEocdSignature = 0x06054b50;
constexpr std::uint32_t kZip64EocdSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

constexpr std::uint64_t kLocalLen = 30;
// The offset is the sum of the fields before the CRC: signature 4, version 2, flags 2, method 2,
// time 2 and date 2 make 14. finish_file() seeks here to patch the CRC and both sizes in one
// write, so it must follow any change to the header layout.
constexpr std::uint64_t kLocalCrcOffset = 14;  // CRC-32, then the two sizes
constexpr std::uint64_t kMaxLocalBlock = 0xFFFE;     // local header + name + extra fields
// With no extra fields, a name of 0xFFE0 (65,504) bytes plus the 30-byte header comes to 65,534,
// which is exactly kMaxLocalBlock.
constexpr std::uint64_t kMaxNameWithoutExtra = 0xFFE0;
constexpr std::uint64_t kMaxU16Field = 0xFFFF;       // comments, extra-field totals
// 0xFFFFFFFF is also the marker a 32-bit field carries when the true value stands in the ZIP64
// field. The largest size that can be written plainly is therefore one less, kMaxPlainSize.
constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFF;  // sizes from here on need ZIP64
constexpr std::uint64_t kMaxPlainSize = 0xFFFFFFFE;
constexpr std::uint64_t kMaxU32Exclusive = 0x100000000ull;
// Counts the ZIP64 end record after its own signature and size field: two versions (2 + 2), two
// disk numbers (4 + 4), two entry counts (8 + 8), directory size (8) and directory start (8) give
// 44.
constexpr std::uint64_t kZip64RecordSize = 44;
constexpr std::size_t kMaxEocdEntries = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint32_t kRegularFile = 0100000;
constexpr std::uint32_t kPermissionBitsLimit = 01000;
constexpr std::uint32_t kDirectoryBit = 0040000;

// Below this many bytes an AES entry written by the seekable writer gets AE-2 (its CRC would give away
// too much about very short contents).
constexpr std::uint64_t kAe2Below = 20;
// Random salt bytes are requested in chunks of at most this size.
constexpr std::size_t kSaltChunk = 256;
// Compressed output is handed on in chunks of this size; raw copies use the copy buffer.
constexpr std::size_t kDeflateOutChunk = 16384;
constexpr std::size_t kRawCopyChunk = 8192;

IoError closed_error() { return IoError(IoKind::BrokenPipe, "ZipWriter was already closed"); }

bool has_non_ascii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
// Pure ASCII gives false although it is valid UTF-8, because it reads the same with or without the
// UTF-8 flag.
bool utf8_non_ascii(std::string_view s) { return has_non_ascii(s) && is_valid_utf8(s); }

// The name with its bytes escaped as ASCII (printable as is, \t \r \n \\ \' \", else \xNN).
std::string escape_ascii(std::string_view s) {
    // Used for the duplicate-name error, so that control characters and non-ASCII bytes of a name
    // cannot alter the message text. The byte 0xE9, for example, becomes the four characters \xe9.
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out.push_back(static_cast<char>(c));
                } else {
                    // Four characters for the escape and one for the terminating NUL that snprintf
                    // writes.
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
        }
    }
    return out;
}

// Appends the low byte first, as ZIP requires, independent of the host's byte order. put32 and
// put64 build on this by emitting their low half first.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v));
    put32(b, static_cast<std::uint32_t>(v >> 32));
}
void put_bytes(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }
void put_text(std::vector<std::uint8_t>& b, std::string_view s) { put_bytes(b, as_bytes(s)); }

// Gives the lowest "version needed" that the method alone demands, as ten times the version: 10 is
// 1.0, 20 is 2.0. start_entry() raises it for large-file and directory entries and does not
// consult it for AES entries.
std::uint16_t method_version(const CompressionMethod& m) {
    switch (m.kind) {
        case CompressionMethod::Kind::Stored: return 10;
        case CompressionMethod::Kind::Deflated: return 20;
        default: return 45;
    }
}

// The method number of the headers: 99 for an entry with an AES field, else the method's own number.
std::uint16_t extern_compression(const ZipFileData& d) { return d.aes_field() ? kAesMethod : d.compression_method.raw; }

// Flags as written: bits 0 and 3 of the record, bit 11 for a non-ASCII UTF-8 name (or an ASCII name
// with a non-ASCII comment).
std::uint16_t header_flags(std::string_view name, const ZipFileData& d) {
    // Bit 11 is worked out afresh from the name and comment rather than taken from the record. A
    // name that has non-ASCII bytes but is not valid UTF-8 leaves the bit clear, whatever the
    // comment holds, since the one bit covers both texts. The local and central headers both call
    // this, so their flags agree.
    std::uint16_t f = d.flags & (kFlagEncrypted | kFlagDescriptor);
    const bool name_utf8 = utf8_non_ascii(name);
    if (name_utf8 || (!has_non_ascii(name) && has_non_ascii(d.file_comment))) f |= kFlagUtf8;
    return f;
}

// A large-file entry gets the marker 0xFFFFFFFF here, and its real size goes in the ZIP64 field.
// Without that option a size of 2^32 or more is an error, because there is no other field to hold
// it.
Result<std::uint32_t, ZipError> clamp_size_field(std::uint64_t size, bool large_file) {
    if (large_file) return static_cast<std::uint32_t>(kZip64Threshold);
    if (size < kMaxPlainSize) return static_cast<std::uint32_t>(size);
    if (size < kMaxU32Exclusive) return static_cast<std::uint32_t>(kMaxPlainSize);
    return err(ZipError::io_error(
        IoError(IoKind::Other, "File size " + std::to_string(size) + " exceeds maximum size for non-ZIP64 files")));
}

// Converts the date and time to their MS-DOS words and back. A value that does not survive as a
// valid date is replaced by the default, so the headers never carry words that fail this check.
DateTime normalized_time(const DateTime& t) {
    return DateTime::try_from_msdos(t.datepart(), t.timepart()) ? t : DateTime::default_time();
}

}  // namespace

// ---- Extra fields and options -----------------------------------------------------------------------

void write_extra_field(const ExtraField& field, std::vector<std::uint8_t>& out, bool local) {
    auto header = [&](std::uint16_t tag, std::size_t len) {
        put16(out, tag);
        put16(out, static_cast<std::uint16_t>(len));
    };
    if (auto* z = std::get_if<Zip64ExtraField>(&field)) {
        const bool offset = !local && z->header_start;
        // Each value present adds 8 bytes, and absent ones leave no gap. Sizes without an offset
        // give length 16, while an offset alone gives length 8.
        const std::size_t n = (z->uncompressed_size ? 8u : 0u) + (z->compressed_size ? 8u : 0u) + (offset ? 8u : 0u);
        header(static_cast<std::uint16_t>(UsedExtraField::Zip64ExtendedInformation), n);
        // The order is uncompressed size, compressed size, offset. finish_file() overwrites the
        // first two in place in this same order, so both spots must change together.
        if (z->uncompressed_size) put64(out, *z->uncompressed_size);
        if (z->compressed_size) put64(out, *z->compressed_size);
        if (offset) put64(out, *z->header_start);
    } else if (auto* a = std::get_if<AesExtraField>(&field)) {
        // The content is vendor version 2, vendor id 2, strength 1 and method 2, which makes 7
        // bytes. Because the length is fixed, finish_file() can write the field again over itself
        // with another vendor version.
        header(static_cast<std::uint16_t>(UsedExtraField::AeXEncryption), 7);
        put16(out, a->vendor_version);
        put16(out, kAesVendorId);
        out.push_back(a->strength);
        // The true compression method is kept here, since the header's method field shows 99 for
        // an AES entry.
        put16(out, a->method.raw);
    } else if (auto* p = std::get_if<UnicodePathField>(&field)) {
        // The 5 bytes before the text are the version byte and the 32-bit CRC. The comment field
        // below has the same layout.
        header(static_cast<std::uint16_t>(UsedExtraField::UnicodePath), 5 + p->content.size());
        out.push_back(p->version);
        put32(out, p->crc);
        put_text(out, p->content);
    } else if (auto* u = std::get_if<UnicodeCommentField>(&field)) {
        header(static_cast<std::uint16_t>(UsedExtraField::UnicodeComment), 5 + u->content.size());
        out.push_back(u->version);
        put32(out, u->crc);
        put_text(out, u->content);
    } else if (auto* c = std::get_if<CustomExtraField>(&field)) {
        header(c->tag, c->content.size());
        put_bytes(out, c->content);
    }
    // NTFS and extended timestamp: nothing.
}

FileOptions& FileOptions::with_aes_encryption(std::uint8_t strength, std::span<const std::uint8_t> password) {
    AesEncryption e;
    e.strength = strength;
    // The options keep their own copy of the password, so the caller's buffer need not live until
    // the entry is started.
    e.password = secure_copy(password);
    encryption = std::move(e);
    return *this;
}

FileOptions& FileOptions::with_file_comment(std::string_view text) {
    comment = std::vector<std::uint8_t>(text.begin(), text.end());
    return *this;
}

Result<void, ZipError> FileOptions::add_extra_field(std::uint16_t tag, std::span<const std::uint8_t> content,
                                                    bool central_only) {
    // Every field costs 4 bytes of tag and length besides its content. As the first field, 65,531
    // content bytes reach exactly 65,535 and are accepted, and one more is refused. start_entry()
    // applies a tighter limit that also counts the local header and the name.
    std::size_t total = 4 + content.size();
    if (extra_data)
        for (const auto& f : *extra_data) total += 4 + f.content.size();
    if (total > kMaxU16Field) return err(ZipError::invalid("Extra data field would be longer than allowed"));
    // Copies of FileOptions can share one list through the pointer. Building a new list and then
    // swapping the pointer keeps an addition from appearing in other copies, and a refused field
    // leaves the old list untouched.
    auto list = extra_data ? std::make_shared<std::vector<ExtraDataField>>(*extra_data)
                           : std::make_shared<std::vector<ExtraDataField>>();
    list->push_back(ExtraDataField{tag, std::vector<std::uint8_t>(content.begin(), content.end()), central_only});
    extra_data = std::move(list);
    return {};
}

// Builds options that let raw_copy_file() reproduce an entry's headers. Compressed bytes are not
// involved: the sizes and CRC reach start_entry() separately through its raw argument.
FileOptions FileOptions::from_entry(const ZipFile& file) {
    const ZipFileData& d = file.data();
    FileOptions o;
    o.compression_method = d.compression_method;
    o.raw_external_attributes = d.external_attributes;
    o.system = d.system;
    o.last_modified_time = d.last_modified_time.value_or(DateTime::default_time());
    // True from 0xFFFFFFFF upwards for either size, the first value that a plain 32-bit field
    // cannot carry because it is the ZIP64 marker.
    o.large_file = std::max(d.compressed_size, d.uncompressed_size) > kMaxPlainSize;
    // Vendor version and strength are carried over but no password. start_entry() then writes the
    // AES field and the encrypted flag yet creates no Encryptor, which is what a raw copy needs,
    // as its bytes are already encrypted.
    if (const AesExtraField* a = d.aes_field()) {
        AesEncryption e;
        e.vendor_version = a->vendor_version;
        e.strength = a->strength;
        o.encryption = std::move(e);
    }
    o.with_file_comment(d.file_comment);
    auto list = std::make_shared<std::vector<ExtraDataField>>();
    for (const ExtraField& f : d.extra_fields) {
        // Both kinds are made anew for the output: the AES field from the encryption options, the
        // ZIP64 field from the sizes and offset. Copying them as well would give duplicates, and
        // the old offset would describe the source archive.
        if (std::holds_alternative<AesExtraField>(f) || std::holds_alternative<Zip64ExtraField>(f)) continue;
        std::vector<std::uint8_t> bytes;
        // Each field is serialized in its central form and split again into tag and content, so
        // that known kinds turn into plain custom fields. Kinds that write_extra_field() does not
        // serialize leave the buffer empty and are dropped by the length check.
        write_extra_field(f, bytes, false);
        if (bytes.size() < 4) continue;
        list->push_back(ExtraDataField{load_u16le(bytes.data()), std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()),
                                       false});
    }
    o.extra_data = std::move(list);
    return o;
}

// ---- Stream output ----------------------------------------------------------------------------------

Result<std::size_t, IoError> StreamWriter::write(std::span<const std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_->write(buf));
    // Counts only the bytes the inner writer accepted, so a short write keeps the position right.
    // Header offsets and compressed sizes are computed from this count.
    written_ += n;
    return n;
}

Result<std::uint64_t, IoError> StreamWriter::seek(SeekOrigin origin, std::int64_t offset) {
    // Bytes already handed on cannot be revisited, so the end of the output and the current
    // position are the same place. After 100 bytes, seeking to Start + 100 or to Current + 0
    // succeeds without doing anything, and any other target fails.
    std::int64_t target = offset;
    if (origin != SeekOrigin::Start) target += static_cast<std::int64_t>(written_);
    if (target == static_cast<std::int64_t>(written_)) return written_;
    return err(IoError(IoKind::Unsupported, "seek is not supported"));
}

// ---- Layers -----------------------------------------------------------------------------------------

// WinZip AES encryption of one entry: salt and verifier are written before the first ciphertext (or at
// the end when there is none), the authentication code at the end.
class ZipWriter::Encryptor {
public:
    static Result<std::unique_ptr<Encryptor>, ZipError> create(const AesEncryption& enc) {
        SecureBytes salt(aes_salt_len(enc.strength));
        if (enc.salt) {
            // A supplied salt must have the exact length for the key strength, since a reader
            // derives that length from the strength and would otherwise take the verifier from the
            // wrong place.
            if (enc.salt->size() != salt.size()) return err(ZipError::invalid("Invalid AES salt length"));
            std::copy(enc.salt->begin(), enc.salt->end(), salt.begin());
        } else {
            for (std::size_t at = 0; at < salt.size(); at += kSaltChunk) {
                const std::size_t n = std::min(kSaltChunk, salt.size() - at);
                if (!fill_random(std::span<std::uint8_t>(salt.data() + at, n)))
                    return err(ZipError::io_error(IoError(IoKind::Other, "failed to read random bytes")));
            }
        }
        AesKeyMaterial keys = derive_aes_key_material(*enc.password, salt, enc.strength);
        auto ctr = AesCtr::create(keys.aes_key());
        if (!ctr) return err(ZipError::invalid("Invalid AES encryption strength"));
        // Salt and verifier are joined into one block and held back until output begins. They are
        // neither encrypted nor fed to the authentication code.
        SecureBytes header(salt.begin(), salt.end());
        header.insert(header.end(), keys.verifier().begin(), keys.verifier().end());
        return std::unique_ptr<Encryptor>(new Encryptor(std::move(header), std::move(*ctr), keys.hmac_key()));
    }

    Result<void, IoError> write(ZipWriter& w, std::span<const std::uint8_t> data) {
        // Must come before any ciphertext, because the reader needs the salt to derive the keys.
        // After the first call it does nothing.
        AW_TRY(write_header(w));
        // Encryption works in place, so the caller's read-only data is copied first. The
        // authentication code is then updated with the ciphertext, not the plaintext, as WinZip
        // AES defines it; swapping the two calls would make every entry fail its check on reading.
        buffer_.assign(data.begin(), data.end());
        ctr_.apply(buffer_);
        mac_.update(buffer_);
        auto r = w.write_out(buffer_);
        secure_wipe(buffer_.data(), buffer_.size());
        return r;
    }

    Result<void, IoError> finish(ZipWriter& w) {
        // An entry without any data has not written its salt and verifier yet, so they go out here
        // ahead of the authentication code.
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
        header_written_ = true;
        // Goes straight to write_out(); emit() would lead back into this encryptor.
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
        // The object stays on the heap behind a pointer because zlib's internal state points back
        // to its z_stream and rejects one that has moved.
        std::unique_ptr<Compressor> c(new Compressor());
        c->zs_.zalloc = wiping_zalloc;
        c->zs_.zfree = wiping_zfree;
        // A negative window size selects raw DEFLATE without the zlib header and trailer, which is
        // the form ZIP stores.
        if (deflateInit2(&c->zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return err(ZipError::io_error(IoError(IoKind::Other, "deflate encoder unavailable")));
        // Set only after a successful initialization, so the destructor does not end a stream that
        // never began.
        c->ok_ = true;
        return c;
    }
    ~Compressor() {
        if (ok_) deflateEnd(&zs_);
    }

    Result<void, IoError> write(ZipWriter& w, std::span<const std::uint8_t> data) {
        // zlib's input pointer is not const in its interface, but deflate only reads from it. The
        // loop below runs until all input is consumed, so no pointer to the caller's buffer is
        // needed after the return. zlib may keep data inside, and a call can produce no output at
        // all.
        zs_.next_in = const_cast<std::uint8_t*>(data.data());
        zs_.avail_in = static_cast<uInt>(data.size());
        while (zs_.avail_in > 0) AW_TRY(run(w, Z_NO_FLUSH));
        return {};
    }

    Result<void, IoError> finish(ZipWriter& w) {
        // The last input belonged to a caller's buffer that may be gone, so the pointer is cleared
        // before flushing.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        // What zlib still holds may exceed one output chunk. Each turn offers a fresh 16,384-byte
        // buffer until zlib reports the end of the stream; stopping earlier would cut the DEFLATE
        // data short.
        for (;;) {
            AW_TRY_ASSIGN(int rc, run(w, Z_FINISH));
            if (rc == Z_STREAM_END) return {};
        }
    }

private:
    Compressor() : out_(kDeflateOutChunk) {}
    Result<int, IoError> run(ZipWriter& w, int flush) {
        // The output buffer is offered in full on each call, since everything the previous call
        // produced has already been passed on.
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        const int rc = deflate(&zs_, flush);
        // Other codes are not failures here. Z_BUF_ERROR, for instance, only says that no progress
        // was possible in this call.
        if (rc == Z_STREAM_ERROR) return err(IoError(IoKind::Other, "deflate failed"));
        const std::size_t produced = out_.size() - zs_.avail_out;
        // Output goes through emit(), so compressed bytes reach the encryptor when there is one.
        // Compression has to come first, as ciphertext hardly compresses.
        if (produced) AW_TRY(w.emit(std::span<const std::uint8_t>(out_.data(), produced)));
        return rc;
    }

    z_stream zs_{};
    bool ok_ = false;
    SecureBytes out_;
};

// ---- Writer -----------------------------------------------------------------------------------------

ZipWriter::ZipWriter(std::unique_ptr<StreamWriter> stream, SeekableWriter& out, bool seekable)
    : stream_(std::move(stream)), out_(&out), seekable_(seekable) {}

// Moving keeps out_ valid in stream mode, because it points to the StreamWriter on the heap, whose
// address does not change when stream_ is moved.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
// Released without finish(): nothing more is written.
ZipWriter::~ZipWriter() = default;

// The writer keeps only a pointer to the output, so the caller must keep it alive for as long as
// the ZipWriter is used.
ZipWriter ZipWriter::new_seekable(SeekableWriter& out) { return ZipWriter(nullptr, out, true); }

ZipWriter ZipWriter::new_stream(Writer& out) {
    auto stream = std::make_unique<StreamWriter>(out);
    // The reference is taken before the pointer is moved away; it names the same heap object
    // afterwards.
    StreamWriter& ref = *stream;
    return ZipWriter(std::move(stream), ref, false);
}

// The lowest step, used for headers, descriptors, raw copies and finished layer output. Nothing
// here is compressed, encrypted or counted into the CRC.
Result<void, IoError> ZipWriter::write_out(std::span<const std::uint8_t> bytes) { return write_all(*out_, bytes); }

// The entry point below compression: bytes are encrypted if the entry has an encryptor and
// otherwise written as they are.
Result<void, IoError> ZipWriter::emit(std::span<const std::uint8_t> bytes) {
    if (encryptor_) return encryptor_->write(*this, bytes);
    return write_out(bytes);
}

Result<void, IoError> ZipWriter::set_raw_comment(std::span<const std::uint8_t> comment) {
    // The end record has a 16-bit length for the comment. A longer one is still stored, cut to its
    // first 65,535 bytes, and the call also reports an error: 70,000 bytes leave 65,535 in place
    // and report 4,465 too many.
    const std::size_t keep = std::min<std::size_t>(comment.size(), kMaxU16Field);
    comment_.assign(comment.begin(), comment.begin() + static_cast<std::ptrdiff_t>(keep));
    if (comment.size() > kMaxU16Field)
        return err(IoError(IoKind::InvalidData, "Unexpected data comment - " +
                                                    std::to_string(comment.size() - kMaxU16Field) + " bytes too long"));
    return {};
}

Result<void, ZipError> ZipWriter::start_file(std::string_view name, FileOptions options) {
    return start_entry(std::string(name), std::move(options), std::nullopt);
}

// The common path of start_file() and raw_copy_file(); a record in raw marks a copy whose sizes
// and CRC are already known. The checks up to step 3 run before the open entry is finished, so
// failing them leaves it open. A failure after step 4 finds the previous entry already finished.
Result<void, ZipError> ZipWriter::start_entry(std::string name, FileOptions o, std::optional<ZipFileData> raw) {
    // 1. Normalize.
    o.last_modified_time = normalized_time(o.last_modified_time);
    // Bare permission bits get the regular-file type: 0644 becomes 0100644. Values of 01000 and
    // above are taken to carry what they need and stay unchanged.
    if (o.permissions && *o.permissions < kPermissionBitsLimit) *o.permissions |= kRegularFile;
    // 2-3. State and method.
    if (closed_) return err(ZipError::io_error(closed_error()));
    switch (o.compression_method.kind) {
        case CompressionMethod::Kind::Stored:
            if (o.compression_level) return err(ZipError::unsupported("Unsupported compression level"));
            break;
        case CompressionMethod::Kind::Deflated:
            if (o.compression_level && (*o.compression_level < 1 || *o.compression_level > 9))
                return err(ZipError::unsupported("Unsupported compression level"));
            break;
        case CompressionMethod::Kind::Aes:
            return err(ZipError::unsupported("AES encryption is enabled through FileOptions::with_aes_encryption"));
        case CompressionMethod::Kind::Unsupported: return err(ZipError::unsupported("Unsupported compression"));
    }
    if (o.encryption && !aes_strength_valid(o.encryption->strength))
        return err(ZipError::invalid("Invalid AES encryption strength"));
    // 4. Finish the entry in progress.
    AW_TRY(finish_file());
    // Read only after the previous entry is finished, since its last compressed bytes,
    // authentication code or descriptor still move the position.
    const std::uint64_t header_start = out_->position();
    // 5. Sizes.
    const ZipError too_long =
        ZipError::invalid("ZipLocalBlock + filename + extra fields must be less than 64KiB when combined");
    if (o.extra_data && !o.extra_data->empty()) {
        std::uint64_t extra_len = 0;
        for (const auto& f : *o.extra_data) extra_len += 4 + f.content.size();
        // Counts only the caller's fields. The ZIP64 and AES fields are added later and fall under
        // the separate 65,535-byte check in write_local_header().
        if (kLocalLen + name.size() + extra_len > kMaxLocalBlock) return err(too_long);
    } else if (name.size() > kMaxNameWithoutExtra) {
        return err(too_long);
    }
    if (o.comment && o.comment->size() > kMaxU16Field)
        return err(ZipError::invalid("File comment must be less than 64KiB"));

    // 6. The entry record.
    Entry e;
    e.name = std::move(name);
    ZipFileData& d = e.data;
    // Runs parallel to extra_fields, one flag per field, and every insertion or removal must touch
    // both. If they drift apart, the wrong fields are left out of the local header.
    std::vector<bool> central_only;
    if (o.extra_data)
        for (const auto& f : *o.extra_data) {
            d.extra_fields.emplace_back(CustomExtraField{f.tag, f.content});
            central_only.push_back(f.central_only);
        }
    if (o.encryption) {
        d.extra_fields.emplace_back(AesExtraField{o.encryption->vendor_version, o.encryption->strength,
                                                  o.compression_method});
        central_only.push_back(false);
        d.flags |= kFlagEncrypted;
    }
    if (utf8_non_ascii(e.name)) d.flags |= kFlagUtf8;
    if (o.raw_external_attributes) {
        d.system = o.system.value_or(kSystemUnix);
        d.external_attributes = *o.raw_external_attributes;
    } else {
        d.system = o.system.value_or(kSystemUnix);
        // Unix mode bits live in the upper 16 bits of the external attributes: 0100644 is 0x81A4
        // and gives 0x81A40000. Raw attributes, when given, take precedence over permissions.
        d.external_attributes = o.permissions.value_or(kDefaultPermissions) << 16;
    }
    d.compression_method = o.compression_method;
    d.last_modified_time = o.last_modified_time;
    d.large_file = o.large_file;
    // Known values go into the local header at once, because finish_file() does not go back to
    // patch a raw copy.
    if (raw) {
        d.crc32 = raw->crc32;
        d.compressed_size = raw->compressed_size;
        d.uncompressed_size = raw->uncompressed_size;
    }
    if (o.comment) d.file_comment.assign(o.comment->begin(), o.comment->end());
    d.header_start = header_start;
    const auto mode = unix_mode_of(d);
    if (o.encryption) {
        // WinZip AES entries need version 5.1, which is higher than anything the other branch
        // yields.
        e.version_needed = 51;
    } else {
        std::uint16_t method_v = method_version(d.compression_method);
        if (d.flags & kFlagEncrypted) method_v = std::max<std::uint16_t>(method_v, 20);
        // Large-file entries need 4.5 for their ZIP64 field, and directories need 2.0. A stored
        // regular file ends with 10, a deflated one with 20, and a deflated large-file entry with
        // 45.
        const std::uint16_t feature_v = d.large_file ? 45 : (mode && (*mode & kDirectoryBit)) ? 20 : 10;
        e.version_needed = std::max(method_v, feature_v);
    }
    d.version_made_by = static_cast<std::uint8_t>(e.version_needed);
    // 7. Data descriptors: streaming writer, file entries, not for raw copies (their sizes are known).
    if (!seekable_ && !raw && mode && !(*mode & kDirectoryBit)) d.flags |= kFlagDescriptor;
    // 8. Name.
    if (names_.count(e.name)) return err(ZipError::invalid("Duplicate filename: " + escape_ascii(e.name)));
    // 9. Local header.
    e.central_only_mask = std::move(central_only);
    AW_TRY(write_local_header(e));
    // The entry is registered only once its header has been written, so a failed header write
    // leaves neither a name nor a record behind. The name maps to the index that the next line
    // fills.
    names_.emplace(e.name, entries_.size());
    entries_.push_back(std::move(e));
    // 10. Layers.
    crc_ = 0;
    bytes_written_ = 0;
    writing_ = true;
    writing_raw_ = raw.has_value();
    if (!raw) {
        // Without a password no encryptor is made, even though the AES field is in the header.
        if (o.encryption && o.encryption->password) {
            AW_TRY_ASSIGN(encryptor_, Encryptor::create(*o.encryption));
        }
        // Only Deflated needs a layer. Stored data goes from write() straight to emit().
        if (o.compression_method.kind == CompressionMethod::Kind::Deflated) {
            const int level = static_cast<int>(o.compression_level.value_or(kDefaultDeflateLevel));
            AW_TRY_ASSIGN(compressor_, Compressor::create(level));
        }
    }
    return {};
}

Result<void, ZipError> ZipWriter::write_local_header(Entry& e) {
    ZipFileData& d = e.data;
    // 1. ZIP64 field first for a large-file entry (placeholder sizes unless known).
    for (std::size_t i = d.extra_fields.size(); i-- > 0;)
        if (std::holds_alternative<Zip64ExtraField>(d.extra_fields[i])) {
            // Removes any earlier ZIP64 field so that exactly one can be put in front. The loop
            // runs backwards so that erasing does not shift the indexes still to be visited.
            d.extra_fields.erase(d.extra_fields.begin() + static_cast<std::ptrdiff_t>(i));
            e.central_only_mask.erase(e.central_only_mask.begin() + static_cast<std::ptrdiff_t>(i));
        }
    if (d.large_file) {
        // It must be the first field, because finish_file() patches its sizes at a fixed distance
        // behind the name. Unless this is a raw copy, both sizes are still zero here and only
        // reserve the room.
        d.extra_fields.insert(d.extra_fields.begin(), Zip64ExtraField{d.uncompressed_size, d.compressed_size, {}});
        e.central_only_mask.insert(e.central_only_mask.begin(), false);
    }
    // 2. Size fields.
    std::uint32_t compressed32 = 0, uncompressed32 = 0;
    // With a data descriptor the real sizes follow the data, so both fields stay zero.
    if (!d.using_data_descriptor()) {
        AW_TRY_ASSIGN(compressed32, clamp_size_field(d.compressed_size, d.large_file));
        AW_TRY_ASSIGN(uncompressed32, clamp_size_field(d.uncompressed_size, d.large_file));
    }
    // Extra fields in their local form.
    std::vector<std::uint8_t> extra;
    std::optional<std::size_t> aes_at;
    for (std::size_t i = 0; i < d.extra_fields.size(); ++i) {
        if (e.central_only_mask[i]) continue;
        // Remembers where the AES field begins within the extra data, so that finish_file() can
        // rewrite it.
        if (std::holds_alternative<AesExtraField>(d.extra_fields[i])) aes_at = extra.size();
        write_extra_field(d.extra_fields[i], extra, true);
    }
    // 3-4.
    if (extra.size() > kMaxU16Field) return err(ZipError::invalid("Extra data field is too large"));
    // The data begins right behind the header. With the header at 100, a 5-byte name and only an
    // AES field (11 bytes), data_start is 100 + 30 + 5 + 11 = 146 and the AES field lies at 135. A
    // large-file entry has 20 bytes of ZIP64 field in front, which moves them to 166 and 155.
    d.data_start = d.header_start + kLocalLen + e.name.size() + extra.size();
    if (aes_at) e.aes_field_offset = d.header_start + kLocalLen + e.name.size() + *aes_at;
    // 5.
    std::vector<std::uint8_t> h;
    h.reserve(kLocalLen + e.name.size() + extra.size());
    put32(h, kLocalSignature);
    put16(h, e.version_needed);
    put16(h, header_flags(e.name, d));
    put16(h, extern_compression(d));
    const DateTime t = d.last_modified_time.value_or(DateTime::default_time());
    put16(h, t.timepart());
    put16(h, t.datepart());
    // Zero stands in for a CRC that is sent later in the descriptor. A seekable entry also holds
    // zero until finish_file() patches it, while a raw copy already has its final value.
    put32(h, d.using_data_descriptor() ? 0 : d.crc32);
    put32(h, compressed32);
    put32(h, uncompressed32);
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    put_text(h, e.name);
    put_bytes(h, extra);
    // The header leaves in one piece, built completely beforehand, so the size checks above fail
    // before any of its bytes are written.
    auto r = write_out(h);
    if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
    return {};
}

// Accepts the whole buffer or fails; it does not report a partial count. An empty buffer is a
// success that writes nothing, though it still requires an open entry.
Result<std::size_t, IoError> ZipWriter::write(std::span<const std::uint8_t> buf) {
    if (closed_) return err(IoError(IoKind::BrokenPipe, "write(): ZipWriter was already closed"));
    if (!writing_) return err(IoError(IoKind::Other, "No file has been started"));
    if (buf.empty()) return std::size_t{0};
    if (writing_raw_) {
        AW_TRY(write_out(buf));
    } else if (compressor_) {
        AW_TRY(compressor_->write(*this, buf));
    } else {
        AW_TRY(emit(buf));
    }
    // CRC and count cover the bytes as the caller gave them, before compression and encryption, as
    // ZIP defines the CRC and the uncompressed size.
    crc_ = crc32_update(crc_, buf);
    bytes_written_ += buf.size();
    // Checked after the bytes have been passed on. A total of 0xFFFFFFFE is still accepted; one
    // byte more drops the entry through abort_file(), and further writes then report that no file
    // has been started.
    if (!writing_raw_ && bytes_written_ >= kZip64Threshold && !entries_.back().data.large_file) {
        auto aborted = abort_file();
        if (!aborted.ok())
            return err(IoError(IoKind::Other, "Large file option has not been set and abort_file() failed: " +
                                                  aborted.error().to_string()));
        return err(IoError(IoKind::Other, "Large file option has not been set"));
    }
    return buf.size();
}

// The compressor must end first, because its last output still runs through the encryptor and has
// to be covered by the authentication code. Each layer is released before its result is checked,
// so a failed one is not finished a second time.
Result<void, ZipError> ZipWriter::finish_layers() {
    if (compressor_) {
        auto r = compressor_->finish(*this);
        compressor_.reset();
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
    }
    if (encryptor_) {
        auto r = encryptor_->finish(*this);
        encryptor_.reset();
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
    }
    return {};
}

// Does nothing when no entry is open, so start_entry() and finish() can call it without checking.
Result<void, ZipError> ZipWriter::finish_file() {
    if (!writing_) return {};
    if (closed_) return err(ZipError::io_error(closed_error()));
    AW_TRY(finish_layers());
    writing_ = false;
    // A raw copy wrote its final sizes and CRC in the header at the start, so there is nothing to
    // patch and no descriptor to add.
    if (writing_raw_) {
        writing_raw_ = false;
        return {};
    }
    // The open entry is the last one: start_entry() appends it, and abort_file(), which removes
    // the last, also closes it.
    Entry& e = entries_.back();
    ZipFileData& d = e.data;
    const std::uint64_t end = out_->position();
    d.uncompressed_size = bytes_written_;
    // Measured from output positions, so an AES entry's salt, verifier and authentication code are
    // included, as the format requires. The position therefore has to be read after
    // finish_layers() and before any descriptor.
    d.compressed_size = end - *d.data_start;
    const bool descriptor = d.using_data_descriptor();
    AesExtraField* aes = nullptr;
    for (auto& f : d.extra_fields)
        if (auto* a = std::get_if<AesExtraField>(&f)) aes = a;
    auto io = [](Result<void, IoError> r) -> Result<void, ZipError> {
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
        return {};
    };
    auto seek_to = [&](std::uint64_t pos) -> Result<void, ZipError> {
        auto r = out_->seek(SeekOrigin::Start, static_cast<std::int64_t>(pos));
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
        return {};
    };
    if (!descriptor && aes) {
        // The version depends on the final length, so it is settled only now: 19 bytes give AE-2
        // and 20 give AE-1. With a descriptor the version chosen in the options stays, because the
        // field has already been sent.
        aes->vendor_version = d.uncompressed_size < kAe2Below ? 2 : 1;
        if (!e.aes_field_offset) return err(ZipError::invalid("The AES extra field should have a known start"));
        std::vector<std::uint8_t> field;
        write_extra_field(*aes, field, true);
        // The field is overwritten in place and the position then returns to the end of the data.
        AW_TRY(seek_to(*e.aes_field_offset));
        AW_TRY(io(write_out(field)));
        AW_TRY(seek_to(end));
    }
    // AE-2 stores zero in place of the CRC and leaves integrity to the authentication code. This
    // follows the version choice above, as it reads the updated value.
    d.crc32 = (aes && aes->vendor_version == 2) ? 0 : crc_;
    std::vector<std::uint8_t> b;
    if (descriptor) {
        // The descriptor holds signature, CRC, compressed size and uncompressed size: 16 bytes in
        // all, or 24 with the 64-bit sizes of a large-file entry. The compressed size comes first
        // here, the reverse of the ZIP64 extra field.
        put32(b, kDescriptorSignature);
        put32(b, d.crc32);
        if (d.large_file) {
            put64(b, d.compressed_size);
            put64(b, d.uncompressed_size);
        } else if (d.compressed_size <= kMaxPlainSize && d.uncompressed_size < kZip64Threshold) {
            put32(b, static_cast<std::uint32_t>(d.compressed_size));
            put32(b, static_cast<std::uint32_t>(d.uncompressed_size));
        } else {
            return err(ZipError::io_error(
                IoError(IoKind::Other, "Large file option has not been set - use .large_file(true) in options")));
        }
        return io(write_out(b));
    }
    put32(b, d.crc32);
    // Both 32-bit fields keep the ZIP64 marker, and the real sizes go into the extra field further
    // down.
    if (d.large_file) {
        put32(b, static_cast<std::uint32_t>(kZip64Threshold));
        put32(b, static_cast<std::uint32_t>(kZip64Threshold));
    } else {
        // write() limits only the uncompressed total, so the stored form can still be too long
        // here. For example, 4,294,967,290 stored bytes pass there, but 20 bytes of AES overhead
        // bring them to 4,294,967,310, above the limit of 4,294,967,294.
        if (d.compressed_size > kMaxPlainSize || d.uncompressed_size > kMaxPlainSize)
            return err(ZipError::io_error(IoError(IoKind::Other, "large_file(true) option has not been set")));
        put32(b, static_cast<std::uint32_t>(d.compressed_size));
        put32(b, static_cast<std::uint32_t>(d.uncompressed_size));
    }
    AW_TRY(seek_to(d.header_start + kLocalCrcOffset));
    AW_TRY(io(write_out(b)));
    if (d.large_file) {
        if (d.extra_fields.empty() || !std::holds_alternative<Zip64ExtraField>(d.extra_fields.front()))
            return err(ZipError::io_error(IoError(IoKind::Other, "Attempted to update a nonexistent ZIP64 extra field")));
        auto& z = std::get<Zip64ExtraField>(d.extra_fields.front());
        // The record is updated along with the output, so both hold the same sizes.
        z.uncompressed_size = d.uncompressed_size;
        z.compressed_size = d.compressed_size;
        std::vector<std::uint8_t> sizes;
        put64(sizes, d.uncompressed_size);
        put64(sizes, d.compressed_size);
        // Skips the fixed header, the name and the 4 bytes of tag and length to reach the two
        // sizes. This holds only while the ZIP64 field is the first extra field.
        AW_TRY(seek_to(d.header_start + kLocalLen + e.name.size() + 4));
        AW_TRY(io(write_out(sizes)));
    }
    // Returns behind the data; otherwise the next header would be written over this entry.
    return seek_to(end);
}

// Copies an entry's stored bytes without decoding them. The file has to deliver raw content, as
// by_index_raw() does, because exactly compressed_size bytes are read and the source's CRC and
// sizes are written unchanged.
Result<void, ZipError> ZipWriter::raw_copy_file(ZipFile& file) {
    FileOptions o = FileOptions::from_entry(file);
    AW_TRY(start_entry(file.name(), std::move(o), file.data()));
    SecureBytes chunk(kRawCopyChunk);
    std::uint64_t left = file.data().compressed_size;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        auto r = read_exact(file, std::span<std::uint8_t>(chunk.data(), n));
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
        // Bypasses write(), so neither the CRC nor the byte count is touched; finish_file() does
        // not use them for a raw copy.
        auto w = write_out(std::span<const std::uint8_t>(chunk.data(), n));
        if (!w.ok()) return err(ZipError::io_error(std::move(w).error()));
        left -= n;
    }
    return finish_file();
}

// Drops the most recent entry, whether it is still open or already finished. Its name becomes free
// again, and the indexes in names_ stay right because only the last entry goes.
Result<void, ZipError> ZipWriter::abort_file() {
    if (entries_.empty()) return err(ZipError::file_not_found());
    Entry last = std::move(entries_.back());
    entries_.pop_back();
    names_.erase(last.name);
    // The layers are discarded without being finished, so no closing DEFLATE block or
    // authentication code is written.
    compressor_.reset();
    encryptor_.reset();
    writing_ = false;
    writing_raw_ = false;
    const bool last_in_output =
        std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.data.data_start.value_or(0) > last.data.header_start; });
    // Moving back to the dropped header lets the next output overwrite it. This is done only if no
    // remaining entry has data beyond that point. On a stream the bytes stay where they are, and
    // the central directory simply does not list them.
    if (last_in_output && seekable_) {
        auto r = out_->seek(SeekOrigin::Start, static_cast<std::int64_t>(last.data.header_start));
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
    }
    return {};
}

Result<void, ZipError> ZipWriter::finish() {
    // Completes the open entry first, so that its final sizes and CRC are in the record the
    // directory is built from. On a second call this does nothing, and the closed check then
    // reports the error.
    AW_TRY(finish_file());
    if (closed_) return err(ZipError::io_error(closed_error()));
    AW_TRY(write_central_and_footer());
    // Set before the flush, so that a failed flush cannot lead to a second directory being written
    // by another call.
    closed_ = true;
    auto f = out_->flush();
    if (!f.ok()) return err(ZipError::io_error(std::move(f).error()));
    return {};
}

Result<void, ZipError> ZipWriter::write_central_and_footer() {
    auto io = [](Result<void, IoError> r) -> Result<void, ZipError> {
        if (!r.ok()) return err(ZipError::io_error(std::move(r).error()));
        return {};
    };
    // The directory begins wherever the output stands, behind the last entry's data or descriptor.
    const std::uint64_t cd_start = out_->position();
    std::uint16_t highest_version = 10;
    for (Entry& e : entries_) {
        ZipFileData& d = e.data;
        // ZIP64 field: sizes when either reaches the threshold or the entry is large-file; the offset when
        // it does.
        for (std::size_t i = d.extra_fields.size(); i-- > 0;)
            if (std::holds_alternative<Zip64ExtraField>(d.extra_fields[i])) {
                // The local header's ZIP64 field is replaced by one decided for the directory,
                // which can also carry the header offset.
                d.extra_fields.erase(d.extra_fields.begin() + static_cast<std::ptrdiff_t>(i));
                e.central_only_mask.erase(e.central_only_mask.begin() + static_cast<std::ptrdiff_t>(i));
            }
        // If either size needs ZIP64, both are moved into the field and both 32-bit fields get the
        // marker. An entry with small sizes that starts at 5 GiB keeps its plain sizes and has a
        // ZIP64 field with just the 8-byte offset.
        const bool big_sizes =
            d.large_file || d.compressed_size >= kZip64Threshold || d.uncompressed_size >= kZip64Threshold;
        const bool big_offset = d.header_start >= kZip64Threshold;
        if (big_sizes || big_offset) {
            Zip64ExtraField z;
            if (big_sizes) {
                z.uncompressed_size = d.uncompressed_size;
                z.compressed_size = d.compressed_size;
            }
            if (big_offset) z.header_start = d.header_start;
            d.extra_fields.insert(d.extra_fields.begin(), z);
            e.central_only_mask.insert(e.central_only_mask.begin(), false);
        }
        std::vector<std::uint8_t> extra;
        // The central-only mask is not consulted here, so the directory holds all the fields,
        // including those left out of the local header.
        for (const ExtraField& f : d.extra_fields) write_extra_field(f, extra, false);
        if (extra.size() > kMaxU16Field)
            return err(ZipError::invalid("Extra field length in central directory exceeds 64KiB"));
        if (e.name.size() > kMaxU16Field || d.file_comment.size() > kMaxU16Field)
            return err(ZipError::io_error(IoError(IoKind::InvalidInput, "name or comment longer than 65,535 bytes")));
        std::vector<std::uint8_t> h;
        put32(h, kCentralSignature);
        // The upper byte is the system and the lower byte the version. System 3 with version 20,
        // for example, gives 0x0314.
        put16(h, static_cast<std::uint16_t>((d.system << 8) |
                                            std::max<std::uint16_t>(d.version_made_by, e.version_needed)));
        put16(h, e.version_needed);
        put16(h, header_flags(e.name, d));
        put16(h, extern_compression(d));
        const DateTime t = d.last_modified_time.value_or(DateTime::default_time());
        put16(h, t.timepart());
        put16(h, t.datepart());
        put32(h, d.crc32);
        // The marker and the ZIP64 field must go together: a reader looks for a 64-bit value only
        // where the 32-bit field shows 0xFFFFFFFF.
        put32(h, big_sizes ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(d.compressed_size));
        put32(h, big_sizes ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(d.uncompressed_size));
        put16(h, static_cast<std::uint16_t>(e.name.size()));
        put16(h, static_cast<std::uint16_t>(extra.size()));
        put16(h, static_cast<std::uint16_t>(d.file_comment.size()));
        put16(h, 0);  // disk number start
        put16(h, 0);  // internal attributes
        put32(h, d.external_attributes);
        put32(h, big_offset ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(d.header_start));
        put_text(h, e.name);
        put_bytes(h, extra);
        put_text(h, d.file_comment);
        AW_TRY(io(write_out(h)));
        // Collects the highest version any entry needs; the ZIP64 end record states it for the
        // archive as a whole.
        highest_version = std::max(highest_version, e.version_needed);
    }
    const std::uint64_t cd_end = out_->position();
    const std::uint64_t cd_size = cd_end - cd_start;
    // Any one of the three is enough: a directory of 4 GiB or more, one starting at or beyond 4
    // GiB, or more than 65,535 entries.
    const bool zip64 = cd_size >= kMaxU32Exclusive || cd_start >= kMaxU32Exclusive || entries_.size() > kMaxEocdEntries;
    std::vector<std::uint8_t> b;
    if (zip64) {
        put32(b, kZip64EocdSignature);
        put64(b, kZip64RecordSize);
        put16(b, highest_version);
        put16(b, highest_version);
        put32(b, 0);
        put32(b, 0);
        put64(b, entries_.size());
        put64(b, entries_.size());
        put64(b, cd_size);
        put64(b, cd_start);
        put32(b, kZip64LocatorSignature);
        put32(b, 0);
        // The locator gives the position of the ZIP64 end record. That record is the first thing
        // in this buffer, which is written exactly where the directory ended, so cd_end is its
        // offset.
        put64(b, cd_end);
        // The total number of disks, which is one because the archive is never split.
        put32(b, 1);
    }
    // With 70,000 entries the 16-bit count shows 65,535, and the true number stands in the ZIP64
    // end record written above.
    const auto n16 = static_cast<std::uint16_t>(std::min(entries_.size(), kMaxEocdEntries));
    put32(b, kEocdSignature);
    put16(b, 0);
    put16(b, 0);
    put16(b, n16);
    put16(b, n16);
    put32(b, zip64 ? static_cast<std::uint32_t>(kZip64Threshold) : static_cast<std::uint32_t>(cd_size));
    put32(b, cd_start >= kMaxU32Exclusive ? static_cast<std::uint32_t>(kZip64Threshold)
                                          : static_cast<std::uint32_t>(cd_start));
    // The length fits in 16 bits because set_raw_comment() has already cut the comment to 65,535
    // bytes.
    put16(b, static_cast<std::uint16_t>(comment_.size()));
    put_bytes(b, comment_);
    return io(write_out(b));
}

}  // namespace aw::zip
