// The extra fields of a central header: ZIP64 sizes, NTFS and extended timestamps, Unicode path and
// comment, WinZip AES; unknown ones are kept as they are.
#include <cstdio>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "zip/aes.hpp"
#include "zip/read/layout.hpp"

namespace aw::zip {

// Works in two passes over the extra bytes of a central header. parse_extra_fields cuts them into
// tag, length and content and hands each field to parse_extra_field, which picks a parser by tag;
// apply_extra_fields then writes the results over the record's own values. The parsers share one
// cursor, so each must leave it exactly len bytes further on, or the next tag would be read from
// the wrong place. An error from a parser ends the whole list.
std::string extra_field_display(std::uint16_t tag) {
    // Two characters of prefix, four hex digits and the terminator need 7 bytes, so 8 are enough
    // for any 16-bit tag. Tag 1 is shown as 0x0001.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(tag));
    return buf;
}

namespace detail {

namespace {

// Decides what a tag without a complete length means to parse_extra_fields: an error for the tags
// listed here, a quiet end of the list for others.
bool is_used_tag(std::uint16_t tag) {
    switch (static_cast<UsedExtraField>(tag)) {
        case UsedExtraField::Zip64ExtendedInformation:
        case UsedExtraField::Ntfs:
        case UsedExtraField::ExtendedTimestamp:
        case UsedExtraField::UnicodeComment:
        case UsedExtraField::UnicodePath:
        case UsedExtraField::AeXEncryption:
        case UsedExtraField::DataAlignment: return true;
    }
    return false;
}

// A value the cursor read, or the end-of-data error when the field ran out.
template <class T>
Result<T, ZipError> field(std::optional<T> v) {
    if (!v) return err(ZipError::unexpected_eof());
    return *v;
}

Result<ExtraField, ZipError> parse_zip64_field(ByteCursor& c, std::uint16_t len, const Header32& h) {
    const std::size_t start = c.position();
    Zip64ExtraField f;
    const ZipError truncated = ZipError::of(Fault::Zip64FieldTruncated);
    // Reads the next 64-bit value if it is present, but stores it only when the 32-bit value is
    // the marker. The calls must keep the order uncompressed size, compressed size, header start,
    // because the values carry no labels of their own.
    auto take = [&](std::uint32_t value32, std::optional<std::uint64_t>& out, bool always) -> bool {
        if (!always && value32 != kU32Marker) return true;
        auto v = c.u64();
        if (!v) return false;
        if (value32 == kU32Marker) out = *v;
        return true;
    };
    // A field of 24 bytes or more has room for all three values, so all are read, even those that
    // are not needed. A shorter one holds only the marked values: with len 8 and only
    // compressed_size marked, the single value read is the compressed size.
    const bool full = len >= 24;
    if (!take(h.uncompressed_size, f.uncompressed_size, full) || !take(h.compressed_size, f.compressed_size, full) ||
        !take(h.header_start, f.header_start, full))
        return err(truncated);
    const std::size_t consumed = c.position() - start;
    // Two marked values in a field of len 8 consume 16 bytes, running into whatever follows, and
    // are rejected here. The test also keeps the subtraction below from wrapping. A len of 28
    // leaves 4 bytes to skip.
    if (len < consumed) return err(ZipError::of(Fault::Zip64FieldWrongLength));
    if (!c.skip(len - consumed)) return err(truncated);
    return ExtraField(f);
}

Result<ExtraField, ZipError> parse_ntfs_field(ByteCursor& c, std::uint16_t len) {
    constexpr std::uint16_t kNtfsLen = 32;
    constexpr std::uint16_t kNtfsTimesTag = 1;
    constexpr std::uint16_t kNtfsTimesSize = 24;
    // Only one layout is accepted: 4 reserved bytes, 2 for the tag, 2 for the size and 24 for
    // three 8-byte times, together 32.
    if (len != kNtfsLen) return err(ZipError::of(Fault::NtfsFieldLength));
    if (!c.skip(4)) return err(ZipError::unexpected_eof());  // reserved
    AW_TRY_ASSIGN(std::uint16_t tag, field(c.u16()));
    if (tag != kNtfsTimesTag) return err(ZipError::of(Fault::NtfsFieldTag));
    AW_TRY_ASSIGN(std::uint16_t size, field(c.u16()));
    if (size != kNtfsTimesSize) return err(ZipError::of(Fault::NtfsFieldSize));
    NtfsExtraField f;
    AW_TRY_ASSIGN(f.mtime, field(c.u64()));
    AW_TRY_ASSIGN(f.atime, field(c.u64()));
    AW_TRY_ASSIGN(f.ctime, field(c.u64()));
    return ExtraField(f);
}

Result<ExtraField, ZipError> parse_timestamp_field(ByteCursor& c, std::uint16_t len) {
    if (len == 0) return err(ZipError::of(Fault::TimestampFieldEmpty));
    ExtendedTimestampField f;
    AW_TRY_ASSIGN(f.flags, field(c.u8()));
    std::uint16_t consumed = 1;
    // A len of 1 to 4 gives the flags alone. A len of 13 gives the flags and one time, and the
    // other 8 bytes are skipped; consumed never exceeds len.
    if (len >= 5) {
        AW_TRY_ASSIGN(std::uint32_t t, field(c.u32()));
        f.mod_time = t;
        consumed = 5;
    }
    if (!c.skip(len - consumed))
        return err(ZipError::of(Fault::TimestampFieldTruncated));
    return ExtraField(f);
}

template <class Field>
Result<ExtraField, ZipError> parse_unicode_field(ByteCursor& c, std::uint16_t len) {
    Field f;
    AW_TRY_ASSIGN(f.version, field(c.u8()));
    AW_TRY_ASSIGN(f.crc, field(c.u32()));
    // Must come before the subtraction below, which would otherwise go below zero for a field
    // shorter than its version and CRC. An empty text is accepted.
    if (len < kUnicodeFieldFixedLen) return err(ZipError::of(Fault::UnicodeFieldTooSmall));
    AW_TRY_ASSIGN(auto content, field(c.take(len - kUnicodeFieldFixedLen)));
    f.content.assign(reinterpret_cast<const char*>(content.data()), content.size());
    return ExtraField(std::move(f));
}

Result<ExtraField, ZipError> parse_aes_field(ByteCursor& c, std::uint16_t len) {
    if (len != kAesFieldLen) return err(ZipError::of(Fault::AesFieldLength));
    AesExtraField f;
    AW_TRY_ASSIGN(f.vendor_version, field(c.u16()));
    AW_TRY_ASSIGN(std::uint16_t vendor_id, field(c.u16()));
    // Read before the vendor checks, so a field cut off at this byte is reported as truncated even
    // if its vendor values are wrong too.
    auto strength = c.u8();
    if (!strength) return err(ZipError::of(Fault::AesFieldTruncated));
    if (vendor_id != kAesVendorId) return err(ZipError::of(Fault::InvalidAesVendor));
    if (f.vendor_version != 1 && f.vendor_version != 2) return err(ZipError::of(Fault::InvalidAesVendorVersion));
    if (!aes_strength_valid(*strength)) return err(ZipError::of(Fault::InvalidAesStrength));
    f.strength = *strength;
    AW_TRY_ASSIGN(std::uint16_t method, field(c.u16()));
    f.method = CompressionMethod::from_u16(method);
    return ExtraField(f);
}

Result<ExtraField, ZipError> parse_extra_field(ByteCursor& c, std::uint16_t tag, std::uint16_t len, const Header32& h) {
    switch (static_cast<UsedExtraField>(tag)) {
        case UsedExtraField::Zip64ExtendedInformation: return parse_zip64_field(c, len, h);
        case UsedExtraField::Ntfs: return parse_ntfs_field(c, len);
        case UsedExtraField::ExtendedTimestamp: return parse_timestamp_field(c, len);
        case UsedExtraField::UnicodeComment: return parse_unicode_field<UnicodeCommentField>(c, len);
        case UsedExtraField::UnicodePath: return parse_unicode_field<UnicodePathField>(c, len);
        case UsedExtraField::AeXEncryption: return parse_aes_field(c, len);
        case UsedExtraField::DataAlignment: break;  // kept as a custom field
    }
    // Unknown tags and DataAlignment end up here. The bytes are copied, so the stored field does
    // not depend on the archive's memory.
    auto content = c.take(len);
    if (!content) return err(ZipError::of(Fault::ExtraFieldContentTruncated));
    return ExtraField(CustomExtraField{tag, std::vector<std::uint8_t>(content->begin(), content->end())});
}

}  // namespace

Result<void, ZipError> parse_extra_fields(std::span<const std::uint8_t> extra, const Header32& h,
                                          std::vector<ExtraField>& out) {
    ByteCursor c(extra);
    // A single leftover byte cannot hold a tag and is ignored.
    while (c.remaining() >= 2) {
        const std::uint16_t tag = *c.u16();
        if (c.remaining() < 2) {
            if (is_used_tag(tag))
                return err(ZipError::of(Fault::ExtraFieldHeaderTruncated, extra_field_display(tag)));
            break;  // an unknown tag without room for its length ends the list
        }
        const std::uint16_t len = *c.u16();
        AW_TRY_ASSIGN(ExtraField field, parse_extra_field(c, tag, len, h));
        // Fields are kept in archive order, duplicates included. If a later one fails, those
        // already added stay in out.
        out.push_back(std::move(field));
    }
    return {};
}

namespace {
bool text_is_utf8(const std::string& s) { return is_valid_utf8(std::string_view(s)); }
}  // namespace

void apply_extra_fields(ZipFileData& d, std::string& raw_name, std::span<const std::uint8_t> raw_comment) {
    for (const ExtraField& f : d.extra_fields) {
        if (auto* z = std::get_if<Zip64ExtraField>(&f)) {
            d.large_file = true;
            // Each value is replaced only if the field supplied it, so a second ZIP64 field
            // without a compressed size leaves the earlier one in place.
            if (z->uncompressed_size) d.uncompressed_size = *z->uncompressed_size;
            if (z->compressed_size) d.compressed_size = *z->compressed_size;
            if (z->header_start) d.header_start = *z->header_start;
        } else if (auto* a = std::get_if<AesExtraField>(&f)) {
            // The header of an AES entry names AES as its method; the real compression method is
            // in this field, and make_reader needs it to choose the decoder.
            d.compression_method = a->method;
        } else if (auto* p = std::get_if<UnicodePathField>(&f)) {
            // The CRC ties the field to the name it was written for, so a tool that renamed the
            // entry but left the field behind does not bring the old name back. After a
            // replacement, a further path field is compared with the new name.
            if (crc32_of(as_bytes(raw_name)) == p->crc && text_is_utf8(p->content)) {
                raw_name = p->content;
                // The flag has to follow the name, whose bytes are now known to be UTF-8.
                d.flags |= kFlagUtf8;
            }
        } else if (auto* u = std::get_if<UnicodeCommentField>(&f)) {
            // Unlike the name, raw_comment stays unchanged here, so every comment field is
            // compared with the original bytes and the last match wins.
            if (crc32_of(raw_comment) == u->crc && text_is_utf8(u->content)) d.file_comment = u->content;
        }
    }
}

}  // namespace detail

}  // namespace aw::zip
