// The records of the ZIP writer: field layout helpers, extra fields in their written form, entry
// options, and the output counter of the streaming writer.
#include "zip/write/records.hpp"

#include <algorithm>
#include <cstdio>

#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "zip/read/reader.hpp"
#include "zip/write/writer.hpp"

namespace aw::zip {

namespace detail {

// The string is plain ASCII exactly when its ASCII prefix covers all of it, so an empty string
// counts as ASCII.
bool has_non_ascii(std::string_view s) { return ascii_prefix(as_bytes(s)) != s.size(); }
bool utf8_non_ascii(std::string_view s) { return has_non_ascii(s) && is_valid_utf8(s); }

std::string escape_ascii(std::string_view s) {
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
                // Works on bytes, not characters: the two UTF-8 bytes 0xc3 0xa9 come out as the
                // eight characters \xc3\xa9.
                if (c >= 0x20 && c < 0x7f) {
                    out.push_back(static_cast<char>(c));
                } else {
                    // Room for the four characters of \xNN and the terminator that snprintf adds.
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
        }
    }
    return out;
}

std::uint16_t method_version(const CompressionMethod& m) {
    switch (m.kind) {
        case CompressionMethod::Kind::Stored: return kVersionStored;
        case CompressionMethod::Kind::Deflated: return kVersionDeflate;
        default: return kVersionZip64;  // a method this writer does not encode: the highest it names
    }
}

std::uint16_t extern_compression(const ZipFileData& d) { return d.aes_field() ? kMethodAes : d.compression_method.raw; }

std::uint16_t header_flags(std::string_view name, const ZipFileData& d) {
    // Bit 11 is not taken over from the record but worked out again from the name and comment. A
    // non-ASCII name that is not valid UTF-8 leaves it clear, whatever the comment holds.
    std::uint16_t f = d.flags & (kFlagEncrypted | kFlagDescriptor);
    const bool name_utf8 = utf8_non_ascii(name);
    if (name_utf8 || (!has_non_ascii(name) && has_non_ascii(d.file_comment))) f |= kFlagUtf8;
    return f;
}

Result<std::uint32_t, ZipError> clamp_size_field(std::uint64_t size, bool large_file) {
    if (large_file) return static_cast<std::uint32_t>(kZip64Threshold);
    if (size < kMaxPlainSize) return static_cast<std::uint32_t>(size);
    // Only 0xFFFFFFFE and 0xFFFFFFFF get here. Written as it is, 0xFFFFFFFF would read as the
    // ZIP64 marker, so it becomes 0xFFFFFFFE; 0x100000000 falls through to the error.
    if (size < kMaxU32Exclusive) return static_cast<std::uint32_t>(kMaxPlainSize);
    return err(ZipError::of(Fault::SizeNeedsZip64, std::to_string(size)));
}

DateTime normalized_time(const DateTime& t) {
    return DateTime::try_from_msdos(t.datepart(), t.timepart()) ? t : DateTime::default_time();
}

}  // namespace detail

using namespace detail;

// Appends one field as tag, 16-bit body length and body. The length is narrowed without a check,
// so callers have to bound the totals. A ZIP64 field with both sizes takes 4 + 16 = 20 bytes in a
// local header; with the offset as well, a central one takes 28.
void write_extra_field(const ExtraField& field, std::vector<std::uint8_t>& out, bool local) {
    auto header = [&](std::uint16_t tag, std::size_t len) {
        put16(out, tag);
        put16(out, static_cast<std::uint16_t>(len));
    };
    if (auto* z = std::get_if<Zip64ExtraField>(&field)) {
        // A local header does not state its own position, so the offset is for the central
        // directory only.
        const bool offset = !local && z->header_start;
        // The length has to count exactly the values put below, whose order is fixed: uncompressed
        // size, compressed size, offset.
        const std::size_t n = (z->uncompressed_size ? 8u : 0u) + (z->compressed_size ? 8u : 0u) + (offset ? 8u : 0u);
        header(static_cast<std::uint16_t>(UsedExtraField::Zip64ExtendedInformation), n);
        if (z->uncompressed_size) put64(out, *z->uncompressed_size);
        if (z->compressed_size) put64(out, *z->compressed_size);
        if (offset) put64(out, *z->header_start);
    } else if (auto* a = std::get_if<AesExtraField>(&field)) {
        // The body is 2 + 2 + 1 + 2 = 7 bytes. Its last value is the real compression method,
        // since the header's method field holds the AES number instead.
        header(static_cast<std::uint16_t>(UsedExtraField::AeXEncryption), kAesFieldLen);
        put16(out, a->vendor_version);
        put16(out, kAesVendorId);
        out.push_back(a->strength);
        put16(out, a->method.raw);
    } else if (auto* p = std::get_if<UnicodePathField>(&field)) {
        header(static_cast<std::uint16_t>(UsedExtraField::UnicodePath), kUnicodeFieldFixedLen + p->content.size());
        out.push_back(p->version);
        put32(out, p->crc);
        put_text(out, p->content);
    } else if (auto* u = std::get_if<UnicodeCommentField>(&field)) {
        header(static_cast<std::uint16_t>(UsedExtraField::UnicodeComment), kUnicodeFieldFixedLen + u->content.size());
        out.push_back(u->version);
        put32(out, u->crc);
        put_text(out, u->content);
    } else if (auto* c = std::get_if<CustomExtraField>(&field)) {
        header(c->tag, c->content.size());
        put_bytes(out, c->content);
    }
    // NTFS and extended timestamp: nothing.
}

// Replaces any encryption options set before, a salt or keys included. The strength is not checked
// here but when an entry is started with these options.
FileOptions& FileOptions::with_aes_encryption(std::uint8_t strength, std::span<const std::uint8_t> password) {
    AesEncryption e;
    e.strength = strength;
    e.password = secure_copy(password);
    encryption = std::move(e);
    return *this;
}

// The length is not checked here; starting an entry refuses a comment above 65535 bytes.
FileOptions& FileOptions::with_file_comment(std::string_view text) {
    comment = std::vector<std::uint8_t>(text.begin(), text.end());
    return *this;
}

// Adds a field if all fields together, each with its 4-byte header, still fit in 65535 bytes. With
// a 100-byte field present, a new one of 20 bytes makes 24 + 104 = 128. Central-only fields count
// too. On failure the options stay as they were.
Result<void, ZipError> FileOptions::add_extra_field(std::uint16_t tag, std::span<const std::uint8_t> content,
                                                    bool central_only) {
    std::size_t total = kExtraFieldHeaderLen + content.size();
    if (extra_data)
        for (const auto& f : *extra_data) total += kExtraFieldHeaderLen + f.content.size();
    if (total > kMaxU16Field) return err(ZipError::of(Fault::ExtraDataTooLong));
    // Copies of the options share one list through the pointer, so the field is added to a fresh
    // copy of the list and the other holders keep theirs unchanged.
    auto list = extra_data ? std::make_shared<std::vector<ExtraDataField>>(*extra_data)
                           : std::make_shared<std::vector<ExtraDataField>>();
    list->push_back(ExtraDataField{tag, std::vector<std::uint8_t>(content.begin(), content.end()), central_only});
    extra_data = std::move(list);
    return {};
}

FileOptions FileOptions::from_entry(const ZipFile& file) {
    const ZipFileData& d = file.data();
    FileOptions o;
    o.compression_method = d.compression_method;
    o.raw_external_attributes = d.external_attributes;
    o.system = d.system;
    o.last_modified_time = d.last_modified_time.value_or(DateTime::default_time());
    // From 0xFFFFFFFF up a size cannot stand in a plain 32-bit field, so either size reaching that
    // makes the copy a ZIP64 entry.
    o.large_file = std::max(d.compressed_size, d.uncompressed_size) > kMaxPlainSize;
    // No password is set: these options describe data that is already encrypted. The vendor
    // version is kept so that the copy declares the same AE variant as its source.
    if (const AesExtraField* a = d.aes_field()) {
        AesEncryption e;
        e.vendor_version = a->vendor_version;
        e.strength = a->strength;
        o.encryption = std::move(e);
    }
    o.with_file_comment(d.file_comment);
    std::vector<ExtraDataField> list;
    for (const ExtraField& f : d.extra_fields) {
        // The writer builds these two itself, from the encryption options and the sizes; carried
        // over here they would appear twice.
        if (std::holds_alternative<AesExtraField>(f) || std::holds_alternative<Zip64ExtraField>(f)) continue;
        std::vector<std::uint8_t> bytes;
        write_extra_field(f, bytes, false);
        // A kind that write_extra_field leaves out yields no bytes, so there is no tag to read and
        // the field is dropped.
        if (bytes.size() < kExtraFieldHeaderLen) continue;
        list.push_back(ExtraDataField{load_u16le(bytes.data()),
                                      std::vector<std::uint8_t>(bytes.begin() + kExtraFieldHeaderLen, bytes.end()),
                                      false});
    }
    if (!list.empty()) o.extra_data = std::make_shared<const std::vector<ExtraDataField>>(std::move(list));
    return o;
}

// ---- Stream output ----------------------------------------------------------------------------------

Result<std::size_t, IoError> StreamWriter::write(std::span<const std::uint8_t> buf) {
    // Counts what the inner writer accepted, which may be less than the whole buffer, so written_
    // stays equal to the real output position.
    AW_TRY_ASSIGN(std::size_t n, inner_->write(buf));
    written_ += n;
    return n;
}

// Succeeds only when the target is the current position. Any origin but Start counts from
// written_, as the end of a stream is where it stands. After 100 bytes, Start with 100 or an
// offset of 0 from the other origins works; Start with 30 fails.
Result<std::uint64_t, IoError> StreamWriter::seek(SeekOrigin origin, std::int64_t offset) {
    std::int64_t target = offset;
    if (origin != SeekOrigin::Start) target += static_cast<std::int64_t>(written_);
    if (target == static_cast<std::int64_t>(written_)) return written_;
    return err(io_error_of(Fault::SeekUnsupported));
}

}  // namespace aw::zip
