/*
 * Opens a ZIP archive held in memory and builds the reader chain that decodes one entry.
 * ZipArchive::open looks backwards for an end record, checks it, and has ZipArchiveBuilder parse
 * the central directory into metadata; when either step rejects a candidate, the search goes on
 * before it. One OpenWork budget is shared by all these attempts, so retries cannot multiply the
 * cost. For an entry, find_content uses the local header to locate the data, then make_reader
 * stacks slice, optional decryption, optional inflater and Crc32Reader. ZipFileReader owns that
 * chain and runs its end-of-data steps.
 */
#include "zip/read.hpp"

#include <algorithm>
#include <cstdio>

#include <isa-l/igzip_lib.h>
#include <memory>
#include <zlib.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/secure_buffer.hpp"
#include "common/utf8.hpp"
#include "zip/aes.hpp"
#include "zip/crc32.hpp"
#include "zip/read/magic_finder.hpp"
#include "zip/zipcrypto.hpp"
#include "zip/zlib_wipe.hpp"

namespace aw::zip {

namespace {

// ---- Record layouts ---------------------------------------------------------------------------------

constexpr std::uint32_t kEocdSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EocdSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// The parsers dereference cursor reads without testing them, which holds only while each length
// equals the sum of the fields read. For the end record that is 4 + 4 x 2 + 2 x 4 + 2 = 22.
constexpr std::uint64_t kEocdLen = 22;
constexpr std::uint64_t kZip64LocatorLen = 20;
constexpr std::uint64_t kZip64EocdLen = 56;
constexpr std::uint64_t kCentralLen = 46;
constexpr std::uint64_t kLocalLen = 30;

// ZIP64 end record: the record-size field counts the bytes after itself (fixed part: 44). Writers exist
// that store 40, so 40 is the smallest accepted value; more than 44 means extensible data follows.
constexpr std::uint64_t kZip64MinRecordSize = 40;
constexpr std::uint64_t kZip64FixedRecordSize = 44;
// Bytes before the record-size field is counted from (signature and the field itself).
constexpr std::uint64_t kZip64RecordSizeBase = 12;
// The ZIP64 entry-count plausibility check assumes each entry takes at least a bare central header.
constexpr std::uint64_t kZip64BytesPerEntry = 46;

constexpr std::uint32_t kU32Marker = 0xFFFFFFFFu;  // "see the ZIP64 record / extra field"
constexpr std::uint16_t kU16Marker = 0xFFFF;

// Version-made-by values of 0x1400 and above do not name a host system in their high byte.
constexpr std::uint16_t kVersionMadeBySystemLimit = 0x1400;

constexpr std::uint16_t kFlagUtf8 = 0x0800;

// The 16-bit AES method marker and the other methods' numbers.
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kMethodAes = 99;

// Input buffer between the decryption layer and the DEFLATE decoder.
constexpr std::size_t kDeflateInputBuffer = 8192;
// Scratch buffer used to read an AES layer to its end.
constexpr std::size_t kDrainBuffer = 8192;

// Unix mode pieces.
constexpr std::uint32_t kModeDosDirectory = 0040775;
constexpr std::uint32_t kModeDosFile = 0100664;
// Keeps the type bits and clears the write bits: 0100664 becomes 0100444 and 0040775 becomes
// 0040555.
constexpr std::uint32_t kModeDosReadOnlyMask = 0140555;
constexpr std::uint32_t kModeTypeAndPermissions = 0170777;
constexpr std::uint32_t kModeSymlink = 0120000;
constexpr std::uint32_t kDosAttrReadOnly = 0x01;
constexpr std::uint32_t kDosAttrDirectory = 0x10;

// The qualified block names printed by "Unexpected end of ...".
constexpr const char* kCentralBlockName = "aw::zip::ZipCentralEntryBlock";
constexpr const char* kEocdBlockName = "aw::zip::Zip32CDEBlock";
constexpr const char* kZip64EocdBlockName = "aw::zip::Zip64CDEBlock";
constexpr const char* kLocalBlockName = "aw::zip::ZipLocalEntryBlock";

ZipError unexpected_end(const char* block) { return ZipError::invalid(std::string("Unexpected end of ") + block); }

// A fixed-size block at `pos`, or nullopt when the archive ends first.
std::optional<ByteCursor> fixed_block(std::span<const std::uint8_t> data, std::uint64_t pos, std::uint64_t len) {
    // The position is tested first so that the subtraction cannot wrap. A block that ends exactly
    // at the end of the data is accepted.
    if (pos > data.size() || data.size() - pos < len) return std::nullopt;
    return ByteCursor(data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(len)));
}

// Sizes and counts come from the archive and can be near 2^64; a saturated result compares as too
// large, where a wrapped one could pass a limit check.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// ---- Work budget of one opening ---------------------------------------------------------------------

class OpenWork {
public:
    // The limit grows linearly with the archive size plus a fixed allowance, and saturates for
    // huge sizes. Create one object per opening: a new one per candidate would let repeated
    // retries escape the bound.
    explicit OpenWork(std::uint64_t archive_len)
        : limit_(sat_add(sat_mul(archive_len, kOpenWorkPerArchiveByte), kOpenWorkAllowance)) {}
    // False (sticky) once the total passes the limit.
    bool charge(std::uint64_t units) {
        // Reaching the limit exactly is still allowed. Some callers ignore the result and rely on
        // a later exceeded() test, which works because the flag is never reset.
        used_ = sat_add(used_, units);
        if (used_ > limit_) exceeded_ = true;
        return !exceeded_;
    }
    bool exceeded() const { return exceeded_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool exceeded_ = false;
};

// ---- End records ------------------------------------------------------------------------------------

struct Eocd32 {
    std::uint16_t disk_number = 0;
    std::uint16_t disk_with_central_directory = 0;
    // Without a ZIP64 record, read_directory loops over this count, while number_of_files decides
    // the ZIP64 marker and the empty-archive case in check_candidate.
    std::uint16_t number_of_files_on_this_disk = 0;
    std::uint16_t number_of_files = 0;
    std::uint32_t central_directory_size = 0;
    std::uint32_t central_directory_offset = 0;
    std::span<const std::uint8_t> comment;
};

Result<Eocd32, ZipError> parse_eocd32(std::span<const std::uint8_t> data, std::uint64_t pos) {
    auto block = fixed_block(data, pos, kEocdLen);
    if (!block) return err(unexpected_end(kEocdBlockName));
    ByteCursor& c = *block;
    if (*c.u32() != kEocdSignature) return err(ZipError::invalid("Invalid Central Directory End header"));
    Eocd32 e;
    e.disk_number = *c.u16();
    e.disk_with_central_directory = *c.u16();
    e.number_of_files_on_this_disk = *c.u16();
    e.number_of_files = *c.u16();
    e.central_directory_size = *c.u32();
    e.central_directory_offset = *c.u32();
    const std::uint16_t comment_len = *c.u16();
    const std::uint64_t comment_at = pos + kEocdLen;
    if (data.size() - comment_at < comment_len) return err(ZipError::invalid("EOCD comment exceeds file boundary"));
    e.comment = data.subspan(static_cast<std::size_t>(comment_at), comment_len);
    return e;
}

struct Zip64Locator {
    std::uint32_t disk_with_central_directory = 0;
    std::uint64_t end_of_central_directory_offset = 0;
    std::uint32_t number_of_disks = 0;
};

// A nullopt result sends check_candidate down the 32-bit path, so a file whose real values happen
// to equal the markers can still open.
std::optional<Zip64Locator> parse_zip64_locator(std::span<const std::uint8_t> data, std::uint64_t pos) {
    auto block = fixed_block(data, pos, kZip64LocatorLen);
    if (!block) return std::nullopt;  // a missing or unreadable locator is not an error
    ByteCursor& c = *block;
    if (*c.u32() != kZip64LocatorSignature) return std::nullopt;
    Zip64Locator l;
    l.disk_with_central_directory = *c.u32();
    l.end_of_central_directory_offset = *c.u64();
    l.number_of_disks = *c.u32();
    return l;
}

struct Zip64Eocd {
    std::uint64_t record_size = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint32_t disk_number = 0;
    std::uint32_t disk_with_central_directory = 0;
    std::uint64_t number_of_files_on_this_disk = 0;
    std::uint64_t number_of_files = 0;
    std::uint64_t central_directory_size = 0;
    std::uint64_t central_directory_offset = 0;
    std::span<const std::uint8_t> extensible_data;
};

// The ZIP64 end record at `pos`, which should be `expected_len` bytes long (it ends at the locator).
Result<Zip64Eocd, ZipError> parse_zip64_eocd(std::span<const std::uint8_t> data, std::uint64_t pos,
                                             std::uint64_t expected_len) {
    auto block = fixed_block(data, pos, kZip64EocdLen);
    if (!block) return err(unexpected_end(kZip64EocdBlockName));
    ByteCursor& c = *block;
    if (*c.u32() != kZip64EocdSignature) return err(ZipError::invalid("Invalid ZIP64 Central Directory End header"));
    Zip64Eocd e;
    e.record_size = *c.u64();
    e.version_made_by = *c.u16();
    e.version_needed = *c.u16();
    e.disk_number = *c.u32();
    e.disk_with_central_directory = *c.u32();
    e.number_of_files_on_this_disk = *c.u64();
    e.number_of_files = *c.u64();
    e.central_directory_size = *c.u64();
    e.central_directory_offset = *c.u64();
    if (e.record_size < kZip64MinRecordSize) return err(ZipError::invalid("Low EOCD64 record size"));
    // The saturating sum keeps a size near 2^64 from wrapping to a small one. With the record at
    // 1000 and the locator at 1056, expected_len is 56: a size of 44 fits, 45 does not.
    if (sat_add(e.record_size, kZip64RecordSizeBase) > expected_len)
        return err(ZipError::invalid("EOCD64 extends beyond EOCD64 locator"));
    if (e.record_size > kZip64FixedRecordSize) {
        const std::uint64_t ext_len = e.record_size - kZip64FixedRecordSize;
        const std::uint64_t ext_at = pos + kZip64EocdLen;
        if (ext_at > data.size() || data.size() - ext_at < ext_len)
            return err(ZipError::invalid("EOCD64 extensible data sector exceeds file boundary"));
        e.extensible_data = data.subspan(static_cast<std::size_t>(ext_at), static_cast<std::size_t>(ext_len));
    }
    return e;
}

// An end-record candidate that passed the candidate checks.
struct Candidate {
    std::uint64_t position = 0;  // of the end record
    Eocd32 eocd;
    std::optional<Zip64Eocd> zip64;
    // Bytes in front of the archive, such as a self-extractor stub. Stored offsets are relative to
    // the archive, so this is added to them before they are used as positions in the data.
    std::uint64_t archive_offset = 0;
};

// The candidate checks after the end record at `pos` was parsed. Returns the candidate or the error that
// rejects it.
Result<Candidate, ZipError> check_candidate(std::span<const std::uint8_t> data, std::uint64_t pos, const Eocd32& eocd,
                                            OpenWork& work) {
    // The archive offset is derived by comparing a stored offset with the place where the record
    // is found: the first central header on the 32-bit path, the ZIP64 end record when a locator
    // exists.
    const std::uint64_t len = data.size();
    if (pos + eocd.comment.size() + kEocdLen > len) return err(ZipError::invalid("Invalid EOCD comment length"));

    Candidate cand;
    cand.position = pos;
    cand.eocd = eocd;

    // One marked field of the three is enough to look for a locator. The marks alone prove
    // nothing, because 65535 is also a possible real file count.
    const bool zip64_marked = eocd.number_of_files == kU16Marker || eocd.central_directory_size == kU32Marker ||
                              eocd.central_directory_offset == kU32Marker;
    std::optional<Zip64Locator> locator;
    // The locator must end exactly where the end record begins. The position test keeps the
    // subtraction from wrapping for an end record in the first 20 bytes.
    if (zip64_marked && pos >= kZip64LocatorLen) locator = parse_zip64_locator(data, pos - kZip64LocatorLen);

    if (!locator) {
        const std::uint64_t rel = eocd.central_directory_offset;
        // An empty archive has no central header to search for, so the directory is taken to sit
        // right before the end record. With pos 100 and rel 0 the archive offset is 100.
        if (eocd.number_of_files == 0) {
            if (rel > pos) return err(ZipError::invalid("Invalid CDFH offset in EOCD"));
            cand.archive_offset = pos - rel;
            return cand;
        }
        if (rel >= pos) return err(ZipError::invalid("Invalid CDFH offset in EOCD"));
        OptimisticMagicFinder finder(data, kCentralSignature, rel, pos);
        auto found = finder.next();
        work.charge(finder.examined());
        if (!found) return err(ZipError::invalid("No CDFH found"));
        // With a declared offset of 1000 and the signature found at 1512, 512 bytes precede the
        // archive.
        cand.archive_offset = *found - rel;
        return cand;
    }

    const std::uint64_t locator_pos = pos - kZip64LocatorLen;
    if (locator->end_of_central_directory_offset >= locator_pos)
        return err(ZipError::invalid("Invalid EOCD64 Locator CD offset"));
    if (locator->number_of_disks > 1) return err(ZipError::invalid("Multi-disk ZIP files are not supported"));

    OptimisticMagicFinder finder(data, kZip64EocdSignature, locator->end_of_central_directory_offset, locator_pos);
    std::optional<ZipError> local_error;
    // A record that fails a check does not end the search: its error is kept and the next
    // signature match is tried. The last such error is the one returned.
    while (auto r_pos = finder.next()) {
        const std::uint64_t r = *r_pos;
        auto rec = parse_zip64_eocd(data, r, locator_pos - r);
        if (!rec.ok()) {
            local_error = std::move(rec).error();
            continue;
        }
        const Zip64Eocd& z = rec.value();
        if (z.disk_with_central_directory != locator->disk_with_central_directory) {
            local_error = ZipError::invalid("Invalid EOCD64: inconsistency with Locator data");
            continue;
        }
        // parse_zip64_eocd only demanded that the record not pass the locator; here it must end
        // exactly at it. That earlier test also bounds this sum, so it cannot wrap.
        if (z.record_size + kZip64RecordSizeBase != locator_pos - r) {
            local_error = ZipError::invalid("Invalid EOCD64: inconsistent length");
            continue;
        }
        // Each entry needs at least 46 bytes of directory. With 10 files and an offset of 1000, a
        // record before position 1460 cannot have that directory in front of it; saturation makes
        // absurd counts fail too.
        if (r < sat_add(sat_mul(z.number_of_files, kZip64BytesPerEntry), z.central_directory_offset)) {
            local_error = ZipError::invalid("Invalid EOCD64: inconsistent number of files");
            continue;
        }
        work.charge(finder.examined());
        cand.zip64 = z;
        cand.archive_offset = r - locator->end_of_central_directory_offset;
        return cand;
    }
    // examined() is charged once on either way out of the search, since charging the total in each
    // pass would count the same work again.
    work.charge(finder.examined());
    if (local_error) return err(std::move(*local_error));
    return err(ZipError::invalid("Could not find EOCD64"));
}

// The last candidate before `search_end` that passes the candidate checks (`find_central_directory_end`).
Result<Candidate, ZipError> find_central_directory_end(std::span<const std::uint8_t> data, std::uint64_t search_end,
                                                       OpenWork& work) {
    MagicFinder finder(data, kEocdSignature, MagicFinder::Direction::Backwards, 0, search_end);
    std::uint64_t charged = 0;
    // examined() is a running total, so only its growth is charged: after totals of 100 and then
    // 250, the second charge is 150.
    auto charge_scan = [&] {
        work.charge(finder.examined() - charged);
        charged = finder.examined();
    };
    std::optional<ZipError> remembered;
    while (auto hit = finder.next()) {
        charge_scan();
        // A flat charge per signature match, on top of the scan, bounds files packed with
        // signatures that each start a costly check.
        if (!work.charge(kOpenWorkPerCandidate)) return err(ZipError::invalid(kOpenWorkExceeded));
        const std::uint64_t pos = *hit;
        auto eocd = parse_eocd32(data, pos);
        if (!eocd.ok()) {
            // A parse error is kept only when nothing was remembered, whereas a failed candidate
            // check below replaces what was there. The error returned therefore comes from the
            // last candidate that parsed, if one did.
            if (!remembered) remembered = std::move(eocd).error();
            continue;
        }
        auto cand = check_candidate(data, pos, eocd.value(), work);
        if (work.exceeded()) return err(ZipError::invalid(kOpenWorkExceeded));
        if (cand.ok()) return std::move(cand).value();
        remembered = std::move(cand).error();
    }
    charge_scan();
    if (work.exceeded()) return err(ZipError::invalid(kOpenWorkExceeded));
    if (remembered) return err(std::move(*remembered));
    return err(ZipError::invalid("Could not find EOCD"));
}

// ---- Extra fields -----------------------------------------------------------------------------------

// The header's 32-bit values that a ZIP64 extra field may replace.
struct Header32 {
    // The members follow the order of the values in the ZIP64 field.
    // central_header_to_zip_file_inner fills this struct by position, so reordering them would
    // swap values silently.
    std::uint32_t uncompressed_size;
    std::uint32_t compressed_size;
    std::uint32_t header_start;
};

// Decides only how a tag cut off before its length is treated: for these tags it is an error, for
// others the list just ends.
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

// Returns an unexpected-EOF error from the calling function when the read yields nothing. It
// expands to several statements, so it cannot be the body of an if without braces, and two uses on
// one line would clash over the variable name.
#define ZIP_TRY_READ(lhs, expr)                                     \
    auto AW_CONCAT(zip_read_, __LINE__) = (expr);                   \
    if (!AW_CONCAT(zip_read_, __LINE__)) return err(ZipError::unexpected_eof()); \
    lhs = *AW_CONCAT(zip_read_, __LINE__)

// A short field holds only the values whose 32-bit counterparts are marked. If just the compressed
// size is marked, a length of 8 holds that one value; a length of 24 or more holds all three, and
// the unmarked ones are read past.
Result<ExtraField, ZipError> parse_zip64_field(ByteCursor& c, std::uint16_t len, const Header32& h) {
    const std::size_t start = c.position();
    Zip64ExtraField f;
    const ZipError truncated = ZipError::invalid("ZIP64 extra field truncated");
    auto take = [&](std::uint32_t value32, std::optional<std::uint64_t>& out, bool always) -> bool {
        if (!always && value32 != kU32Marker) return true;
        auto v = c.u64();
        if (!v) return false;
        if (value32 == kU32Marker) out = *v;
        return true;
    };
    const bool full = len >= 24;
    if (!take(h.uncompressed_size, f.uncompressed_size, full) || !take(h.compressed_size, f.compressed_size, full) ||
        !take(h.header_start, f.header_start, full))
        return err(truncated);
    const std::size_t consumed = c.position() - start;
    // Two marked sizes with a length of 8 consume 16 bytes, which is caught here before the
    // subtraction below could go wrong.
    if (len < consumed) return err(ZipError::invalid("ZIP64 extra-data field is the wrong length"));
    if (!c.skip(len - consumed)) return err(truncated);
    return ExtraField(f);
}

Result<ExtraField, ZipError> parse_ntfs_field(ByteCursor& c, std::uint16_t len) {
    constexpr std::uint16_t kNtfsLen = 32;
    constexpr std::uint16_t kNtfsTimesTag = 1;
    constexpr std::uint16_t kNtfsTimesSize = 24;
    // 32 is 4 reserved bytes, 2 for the tag, 2 for the size and 24 for three 8-byte times. Another
    // layout fails the whole header, not just this field.
    if (len != kNtfsLen) return err(ZipError::unsupported("NTFS extra field has an unsupported length"));
    if (!c.skip(4)) return err(ZipError::unexpected_eof());  // reserved
    ZIP_TRY_READ(std::uint16_t tag, c.u16());
    if (tag != kNtfsTimesTag) return err(ZipError::unsupported("NTFS extra field has an unsupported attribute tag"));
    ZIP_TRY_READ(std::uint16_t size, c.u16());
    if (size != kNtfsTimesSize) return err(ZipError::unsupported("NTFS extra field has an unsupported attribute size"));
    NtfsExtraField f;
    ZIP_TRY_READ(f.mtime, c.u64());
    ZIP_TRY_READ(f.atime, c.u64());
    ZIP_TRY_READ(f.ctime, c.u64());
    return ExtraField(f);
}

Result<ExtraField, ZipError> parse_timestamp_field(ByteCursor& c, std::uint16_t len) {
    if (len == 0) return err(ZipError::invalid("Extended timestamp field is empty"));
    ExtendedTimestampField f;
    ZIP_TRY_READ(f.flags, c.u8());
    std::uint16_t consumed = 1;
    // The length, not the flags, decides whether a time is read. A length of 13 reads 5 bytes and
    // skips 8; a length of 3 reads the flags, skips 2 and does not set mod_time.
    if (len >= 5) {
        ZIP_TRY_READ(std::uint32_t t, c.u32());
        f.mod_time = t;
        consumed = 5;
    }
    if (!c.skip(len - consumed))
        return err(ZipError::invalid("unexpected EOF in central header of Extended Timestamp extra field"));
    return ExtraField(f);
}

// Comment and path fields share one layout: a version byte, a CRC-32 and the text. The CRC and the
// text are not judged here; apply_extra_fields does that once the extra fields are parsed.
template <class Field>
Result<ExtraField, ZipError> parse_unicode_field(ByteCursor& c, std::uint16_t len) {
    Field f;
    ZIP_TRY_READ(f.version, c.u8());
    ZIP_TRY_READ(f.crc, c.u32());
    // Must come before len - 5u, which is unsigned and would wrap for a length of 4.
    if (len < 5) return err(ZipError::invalid("Unicode extra field is too small"));
    ZIP_TRY_READ(auto content, c.take(len - 5u));
    f.content.assign(reinterpret_cast<const char*>(content.data()), content.size());
    return ExtraField(std::move(f));
}

Result<ExtraField, ZipError> parse_aes_field(ByteCursor& c, std::uint16_t len) {
    constexpr std::uint16_t kAesFieldLen = 7;
    if (len != kAesFieldLen) return err(ZipError::unsupported("AES extra data field has an unsupported length"));
    AesExtraField f;
    ZIP_TRY_READ(f.vendor_version, c.u16());
    ZIP_TRY_READ(std::uint16_t vendor_id, c.u16());
    auto strength = c.u8();
    if (!strength) return err(ZipError::invalid("AES extra field truncated"));
    if (vendor_id != kAesVendorId) return err(ZipError::invalid("Invalid AES vendor"));
    if (f.vendor_version != 1 && f.vendor_version != 2) return err(ZipError::invalid("Invalid AES vendor version"));
    if (!aes_strength_valid(*strength)) return err(ZipError::invalid("Invalid AES encryption strength"));
    f.strength = *strength;
    ZIP_TRY_READ(std::uint16_t method, c.u16());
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
    auto content = c.take(len);
    if (!content) return err(ZipError::invalid("Extra field content truncated"));
    return ExtraField(CustomExtraField{tag, std::vector<std::uint8_t>(content->begin(), content->end())});
}

// Parses the extra bytes of one central header into `out`.
Result<void, ZipError> parse_extra_fields(std::span<const std::uint8_t> extra, const Header32& h,
                                          std::vector<ExtraField>& out) {
    ByteCursor c(extra);
    while (c.remaining() >= 2) {
        const std::uint16_t tag = *c.u16();
        if (c.remaining() < 2) {
            if (is_used_tag(tag))
                return err(ZipError::invalid("Extra field " + extra_field_display(tag) + " header truncated"));
            break;  // an unknown tag without room for its length ends the list
        }
        const std::uint16_t len = *c.u16();
        // Each parser consumes exactly len bytes on success, which is what puts the cursor on the
        // next tag. A new parser must keep to that.
        AW_TRY_ASSIGN(ExtraField field, parse_extra_field(c, tag, len, h));
        out.push_back(std::move(field));
    }
    return {};
}

bool text_is_utf8(const std::string& s) { return is_valid_utf8(std::string_view(s)); }

// Applies the parsed fields in order (a later field of the same kind wins).
void apply_extra_fields(ZipFileData& d, std::string& raw_name, std::span<const std::uint8_t> raw_comment) {
    for (const ExtraField& f : d.extra_fields) {
        if (auto* z = std::get_if<Zip64ExtraField>(&f)) {
            d.large_file = true;
            if (z->uncompressed_size) d.uncompressed_size = *z->uncompressed_size;
            if (z->compressed_size) d.compressed_size = *z->compressed_size;
            if (z->header_start) d.header_start = *z->header_start;
        } else if (auto* a = std::get_if<AesExtraField>(&f)) {
            d.compression_method = a->method;
        } else if (auto* p = std::get_if<UnicodePathField>(&f)) {
            // The CRC ties the field to the name it was made for: if a tool renamed the entry and
            // left the field behind, it no longer matches and is ignored. A later path field is
            // compared with the name already replaced here.
            if (crc32_of(as_bytes(raw_name)) == p->crc && text_is_utf8(p->content)) {
                raw_name = p->content;
                d.flags |= kFlagUtf8;
            }
        } else if (auto* u = std::get_if<UnicodeCommentField>(&f)) {
            if (crc32_of(raw_comment) == u->crc && text_is_utf8(u->content)) d.file_comment = u->content;
        }
    }
}

// ---- Central headers --------------------------------------------------------------------------------

// Parses the central header at `pos` (whose 46 bytes are known to be present and signed). On success the
// cursor stands after its variable part.
Result<void, ZipError> central_header_to_zip_file_inner(ByteCursor& archive, std::uint64_t archive_offset,
                                                        ZipFileData& d, std::string& raw_name) {
    const std::uint64_t header_pos = archive.position();
    // The caller has checked that 46 bytes remain, so the result is dereferenced directly. Fixed
    // fields are read through c, while archive moves on to the variable part.
    ByteCursor c(*archive.take(kCentralLen));
    c.skip(4);  // signature, checked by the caller
    const std::uint16_t version_made_by = *c.u16();
    c.skip(2);  // version needed
    d.flags = *c.u16();
    const std::uint16_t method = *c.u16();
    const std::uint16_t time = *c.u16();
    const std::uint16_t date = *c.u16();
    d.crc32 = *c.u32();
    const std::uint32_t compressed32 = *c.u32();
    const std::uint32_t uncompressed32 = *c.u32();
    const std::uint16_t name_len = *c.u16();
    const std::uint16_t extra_len = *c.u16();
    const std::uint16_t comment_len = *c.u16();
    c.skip(2 + 2);  // disk number start, internal attributes
    d.external_attributes = *c.u32();
    const Header32 h{uncompressed32, compressed32, *c.u32()};

    const ZipError beyond = ZipError::invalid("Variable-length field extends beyond file boundary");
    auto name = archive.take(name_len);
    if (!name) return err(beyond);
    auto extra = archive.take(extra_len);
    if (!extra) return err(beyond);
    auto comment = archive.take(comment_len);
    if (!comment) return err(beyond);
    raw_name.assign(reinterpret_cast<const char*>(name->data()), name->size());

    // The flag selects the comment's encoding, while the name stays as raw bytes, since lookup and
    // the Unicode path CRC work on those.
    d.file_comment = (d.flags & kFlagUtf8) ? utf8_lossy(*comment) : cp437_to_utf8(*comment);
    d.version_made_by = static_cast<std::uint8_t>(version_made_by & 0xff);
    // A value of 0x0314 splits into system 3 and version 0x14, which is 20. From 0x1400 on, the
    // high byte is dropped and the system is reported as unknown.
    d.system = version_made_by < kVersionMadeBySystemLimit ? static_cast<std::uint8_t>(version_made_by >> 8)
                                                           : kSystemUnknown;
    d.compressed_size = h.compressed_size;
    d.uncompressed_size = h.uncompressed_size;
    d.header_start = h.header_start;
    d.central_header_start = header_pos;
    AW_TRY(parse_extra_fields(*extra, h, d.extra_fields));
    // Has to be set before apply_extra_fields, which replaces method 99 by the AES field's real
    // method; the other order would undo that.
    d.compression_method = CompressionMethod::from_u16(method);
    d.last_modified_time = DateTime::try_from_msdos(date, time);
    apply_extra_fields(d, raw_name, *comment);
    // Checked after the ZIP64 offset is in place, as that one can be near 2^64. Once the sum is
    // made, header_start is a position in the data.
    if (d.header_start > UINT64_MAX - archive_offset) return err(ZipError::invalid("Archive header is too large"));
    d.header_start += archive_offset;
    return {};
}

}  // namespace

// ---- Public helpers ---------------------------------------------------------------------------------

CompressionMethod CompressionMethod::from_u16(std::uint16_t v) {
    CompressionMethod m;
    m.raw = v;
    switch (v) {
        case kMethodStored: m.kind = Kind::Stored; break;
        case kMethodDeflated: m.kind = Kind::Deflated; break;
        case kMethodAes: m.kind = Kind::Aes; break;
        default: m.kind = Kind::Unsupported; break;
    }
    return m;
}

std::optional<DateTime> DateTime::try_from_msdos(std::uint16_t date, std::uint16_t time) {
    constexpr std::uint16_t kDosEpochYear = 1980;
    DateTime t;
    // The date packs 7 bits of year, 4 of month and 5 of day. 0x5921 gives 44, 9 and 1, so the
    // year is 1980 + 44 = 2024.
    t.year = static_cast<std::uint16_t>(kDosEpochYear + (date >> 9));
    t.month = static_cast<std::uint8_t>((date >> 5) & 0x0f);
    t.day = static_cast<std::uint8_t>(date & 0x1f);
    t.hour = static_cast<std::uint8_t>(time >> 11);
    t.minute = static_cast<std::uint8_t>((time >> 5) & 0x3f);
    // Stored in units of two seconds: 30 gives 60, which is accepted and later lowered to 58,
    // while 31 gives 62 and is rejected.
    unsigned second = (time & 0x1fu) * 2u;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour >= 24 || t.minute >= 60 || second >= 61)
        return std::nullopt;
    static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    const unsigned days = kDays[t.month - 1] + ((t.month == 2 && leap) ? 1u : 0u);
    if (t.day > days) return std::nullopt;
    if (second == 60) second = 58;
    t.second = static_cast<std::uint8_t>(second);
    return t;
}

std::uint16_t DateTime::datepart() const {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
std::uint16_t DateTime::timepart() const {
    // Halving drops an odd second: 31 is stored as 15 and reads back as 30. The high byte also
    // serves make_reader as a password check byte.
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

std::string extra_field_display(std::uint16_t tag) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(tag));
    return buf;
}

// Takes the last AES field, the same one whose method wins in apply_extra_fields, so strength and
// method come from one field. The pointer goes into extra_fields and lasts until that vector
// changes.
const AesExtraField* ZipFileData::aes_field() const {
    const AesExtraField* last = nullptr;
    for (const auto& f : extra_fields)
        if (auto* a = std::get_if<AesExtraField>(&f)) last = a;
    return last;
}

std::optional<std::uint32_t> unix_mode_of(const ZipFileData& d) {
    if (d.external_attributes == 0) return std::nullopt;
    const std::uint32_t upper = d.external_attributes >> 16;
    switch (d.system) {
        case kSystemDos: {
            // The DOS case uses only the attribute bits and makes a mode up from them: 0x11, a
            // read-only directory, gives 0040775 masked to 0040555.
            std::uint32_t mode = (d.external_attributes & kDosAttrDirectory) ? kModeDosDirectory : kModeDosFile;
            if (d.external_attributes & kDosAttrReadOnly) mode &= kModeDosReadOnlyMask;
            return mode;
        }
        case kSystemUnix: return upper & kModeTypeAndPermissions;
        default:
            if (upper == 0) return std::nullopt;
            return upper & kModeTypeAndPermissions;
    }
}

bool ZipFileEntry::is_symlink() const {
    auto mode = unix_mode();
    // 0120777 passes; a regular file, 0100644, leaves only 0100000 and fails. An entry without a
    // mode is not a symlink.
    return mode && (*mode & kModeSymlink) == kModeSymlink;
}

std::string cp437_to_utf8(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        const std::uint16_t cp = kHigh[b - 0x80];
        // Code points below 0x800 take two bytes: 0x00E9 becomes C3 A9. The rest of the table fits
        // in three: 0x2591 becomes E2 96 91.
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Copies valid sequences and puts U+FFFD in place of broken ones, so the result is valid UTF-8
// whatever the input.
std::string utf8_lossy(std::span<const std::uint8_t> s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len;
        // Bounds for the second byte only. They narrow for four lead bytes: E0 and F0 to refuse
        // overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out since they could only start overlong forms; they fall to the last
        // branch, like stray continuation bytes and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix of the sequence; a broken one becomes one replacement.
        std::size_t k = 1;
        // E2 82 41 stops at 41 with k = 2: one replacement covers E2 82, and 41 is then read as a
        // letter of its own. k starts at 1, so i always advances.
        while (k < len && i + k < n) {
            const std::uint8_t b = s[i + k];
            const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

std::string decode_entry_name(std::string_view raw) {
    auto bytes = as_bytes(raw);
    // The UTF-8 flag is not consulted: valid UTF-8 is taken as such, and the rest is read as
    // CP437, where each byte has a character.
    if (is_valid_utf8(bytes)) return std::string(raw);
    return cp437_to_utf8(bytes);
}

// ---- Metadata ---------------------------------------------------------------------------------------

Result<ZipFileEntry, ZipError> ZipArchiveMetadata::entry(std::size_t index) const {
    if (index >= entries_.size()) return err(ZipError::file_not_found());
    return ZipFileEntry(entries_[index].raw_name, entries_[index].data);
}

// Looks up the raw name as it stands after Unicode path handling, not the decoded text from
// decode_entry_name; the two can differ for CP437 names.
std::optional<std::size_t> ZipArchiveMetadata::index_of(std::string_view raw_name) const {
    auto it = index_.find(raw_name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// Builds the metadata of one candidate; discarded whole when the candidate fails.
class ZipArchiveBuilder {
public:
    static Result<std::shared_ptr<ZipArchiveMetadata>, ZipError> read_directory(std::span<const std::uint8_t> data,
                                                                                const Candidate& cand,
                                                                                OpenWork& work);
};

Result<std::shared_ptr<ZipArchiveMetadata>, ZipError> ZipArchiveBuilder::read_directory(
    std::span<const std::uint8_t> data, const Candidate& cand, OpenWork& work) {
    // Directory facts (CentralDirectoryInfo).
    std::uint64_t entry_count, relative_offset;
    std::uint32_t disk_number, disk_with_directory;
    if (cand.zip64) {
        const Zip64Eocd& z = *cand.zip64;
        if (z.number_of_files_on_this_disk > z.number_of_files)
            return err(ZipError::invalid("ZIP64 footer indicates more files on this disk than in the whole archive"));
        entry_count = z.number_of_files;
        relative_offset = z.central_directory_offset;
        disk_number = z.disk_number;
        disk_with_directory = z.disk_with_central_directory;
    } else {
        entry_count = cand.eocd.number_of_files_on_this_disk;
        relative_offset = cand.eocd.central_directory_offset;
        disk_number = cand.eocd.disk_number;
        disk_with_directory = cand.eocd.disk_with_central_directory;
    }
    if (relative_offset > UINT64_MAX - cand.archive_offset)
        return err(ZipError::invalid("Invalid central directory size or offset"));
    const std::uint64_t directory_start = relative_offset + cand.archive_offset;
    if (entry_count > kMaxEntries) return err(ZipError::invalid("Quillnote ZIP entry budget exceeded"));
    if (disk_number != disk_with_directory)
        return err(ZipError::unsupported("Support for multi-disk files is not implemented"));

    auto meta = std::make_shared<ZipArchiveMetadata>();
    // A forged count cannot force a large reservation: it is at most kMaxEntries here, and the list is
    // pre-sized only when the count could fit before the directory at all.
    if (entry_count <= directory_start) meta->entries_.reserve(static_cast<std::size_t>(entry_count));

    ByteCursor cursor(data);
    std::uint64_t charged = 0;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        const std::uint64_t pos = i == 0 ? directory_start : cursor.position();
        if (pos > data.size() || data.size() - pos < kCentralLen) return err(unexpected_end(kCentralBlockName));
        cursor.seek(static_cast<std::size_t>(pos));
        if (load_u32le(data.data() + pos) != kCentralSignature)
            return err(ZipError::invalid("Invalid Central Directory header"));
        ZipArchiveMetadata::Entry e;
        AW_TRY(central_header_to_zip_file_inner(cursor, cand.archive_offset, e.data, e.raw_name));
        // The index stored is the slot e gets from the push_back below, so nothing may be appended
        // in between. Names are compared after Unicode path replacement; two entries that end up
        // alike reject the directory.
        if (!meta->index_.try_emplace(e.raw_name, meta->entries_.size()).second)
            return err(ZipError::invalid("Duplicate central directory name"));
        const std::uint64_t consumed = cursor.position() > directory_start ? cursor.position() - directory_start : 0;
        if (consumed > kMaxMetadataBytes) return err(ZipError::invalid("Quillnote ZIP metadata budget exceeded"));
        // Charges the growth since the last entry plus a flat amount; a first header with a
        // 10-byte name and nothing else adds 46 + 10 = 56 to it.
        if (!work.charge(consumed - charged + kOpenWorkPerEntry)) return err(ZipError::invalid(kOpenWorkExceeded));
        charged = consumed;
        meta->entries_.push_back(std::move(e));
    }

    meta->archive_offset = cand.archive_offset;
    meta->central_start = directory_start;
    meta->comment.assign(cand.eocd.comment.begin(), cand.eocd.comment.end());
    if (cand.zip64 && !cand.zip64->extensible_data.empty())
        meta->zip64_extensible_data.emplace(cand.zip64->extensible_data.begin(), cand.zip64->extensible_data.end());
    return meta;
}

// Tries candidates from the end of the data towards its start until one has a readable directory.
// The first success wins, so an end record that only looks right does not hide a real one before
// it.
Result<ZipArchive, ZipError> ZipArchive::open(std::span<const std::uint8_t> archive) {
    OpenWork work(archive.size());
    std::uint64_t search_end = archive.size();
    std::optional<ZipError> remembered;
    for (;;) {
        auto cand = find_central_directory_end(archive, search_end, work);
        if (!cand.ok()) {
            // An exhausted budget is reported ahead of everything else, then the last directory
            // error, and the search's own error only when no candidate got as far as its
            // directory.
            if (work.exceeded()) return err(std::move(cand).error());
            if (remembered) return err(std::move(*remembered));
            return err(std::move(cand).error());
        }
        auto meta = ZipArchiveBuilder::read_directory(archive, cand.value(), work);
        if (work.exceeded()) return err(ZipError::invalid(kOpenWorkExceeded));
        if (meta.ok()) return ZipArchive(archive, std::move(meta).value());
        remembered = std::move(meta).error();
        // The next search ends where this record starts, so each round covers less data and the
        // loop must finish.
        search_end = cand->position;
    }
}

// ---- Entry data -------------------------------------------------------------------------------------

voidpf wiping_zalloc(voidpf, uInt items, uInt size) {
    // The block size is kept in front of the block, so that zfree can wipe it whole.
    const std::size_t bytes = static_cast<std::size_t>(items) * size;
    // The prefix is sizeof(max_align_t) rather than sizeof(size_t) so that the block handed out
    // keeps its alignment. The nothrow form is used because zlib expects Z_NULL on failure, and an
    // exception must not cross its C code.
    auto* p = static_cast<std::uint8_t*>(::operator new(bytes + sizeof(std::max_align_t), std::nothrow));
    if (!p) return Z_NULL;
    *reinterpret_cast<std::size_t*>(p) = bytes;
    return p + sizeof(std::max_align_t);
}

// Only for blocks from wiping_zalloc: it steps back to the stored size, and has to wipe before the
// delete, after which the memory may not be touched.
void wiping_zfree(voidpf, voidpf block) {
    if (!block) return;
    auto* base = static_cast<std::uint8_t*>(block) - sizeof(std::max_align_t);
    secure_wipe(block, *reinterpret_cast<std::size_t*>(base));
    ::operator delete(base);
}

// Raw DEFLATE decoding (the ISA-L library's inflater; its state, which holds decoded bytes, lives in a
// wiped block). Input comes straight from the archive's memory when the layer below is a plain slice of
// it, else through an 8,192-byte input buffer (the decryption layer). Corrupt input: InvalidInput
// "corrupt deflate stream"; input ending before the final block: UnexpectedEof "incomplete deflate
// stream"; after the final block every read returns 0 and any bytes left in the input are ignored.
// Counts the compressed bytes the decoder consumed.
class DeflateReader final : public Reader {
public:
    // slice_ is read from inner_, so inner_ must stay declared before it: members are initialised
    // in declaration order.
    explicit DeflateReader(std::unique_ptr<Reader> inner)
        : inner_(std::move(inner)), slice_(dynamic_cast<SliceReader*>(inner_.get())) {
        try {
            state_.resize(sizeof(inflate_state) + alignof(inflate_state));
            if (!slice_) input_.resize(kDeflateInputBuffer);
        } catch (const std::bad_alloc&) {
            // An allocation failure is not thrown on; ok_ stays false and the first read reports
            // it.
            return;
        }
        isal_inflate_init(state());
        state()->crc_flag = ISAL_DEFLATE;
        ok_ = true;
    }
    DeflateReader(const DeflateReader&) = delete;
    DeflateReader& operator=(const DeflateReader&) = delete;

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (!ok_) return err(IoError(IoKind::Other, "deflate decoder unavailable"));
        if (buf.empty() || stream_end_) return std::size_t{0};
        inflate_state* st = state();
        // One call may take input and produce nothing, and returning 0 then would look like the
        // end, so the loop runs until there is output, an end or an error.
        for (;;) {
            if (slice_) {
                auto rest = slice_->rest();
                st->next_in = const_cast<std::uint8_t*>(rest.data());
                // The decoder counts in 32 bits, so a larger slice is offered in parts; skip()
                // below moves the slice on by what was taken.
                st->avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(rest.size(), UINT32_MAX));
                if (rest.empty()) input_eof_ = true;
            } else if (st->avail_in == 0 && !input_eof_) {
                // Refilled only once the buffer is used up: next_in still points into input_, and
                // a new read would overwrite bytes not yet decoded.
                AW_TRY_ASSIGN(std::size_t n, read_retry(*inner_, input_));
                if (n == 0) input_eof_ = true;
                st->next_in = input_.data();
                st->avail_in = static_cast<std::uint32_t>(n);
            }
            const std::uint32_t out_len = static_cast<std::uint32_t>(std::min<std::size_t>(buf.size(), UINT32_MAX));
            st->next_out = buf.data();
            st->avail_out = out_len;
            const std::uint32_t in_before = st->avail_in;
            const int rc = isal_inflate(st);
            const std::uint32_t taken = in_before - st->avail_in;
            consumed_ += taken;
            if (slice_) slice_->skip(taken);
            const std::size_t produced = out_len - st->avail_out;
            if (rc < 0 || rc == ISAL_NEED_DICT) return err(IoError(IoKind::InvalidInput, "corrupt deflate stream"));
            // Tested before the end-of-input checks, since the final block may finish with no
            // output and no input left, which is a normal end.
            if (st->block_state == ISAL_BLOCK_FINISH) {
                // The decoder reads ahead into a bit buffer; whole bytes still in it at the end are not part
                // of the stream.
                std::uint64_t unused = static_cast<std::uint64_t>(std::max(st->read_in_length, 0)) / 8;
                // 19 bits left over are 2 whole bytes plus 3 bits of the last byte used, so
                // consumed_ drops by 2.
                consumed_ -= std::min(unused, consumed_);
                stream_end_ = true;
                return produced;
            }
            if (produced > 0) return produced;
            if (st->avail_in == 0 && input_eof_)
                return err(IoError(IoKind::UnexpectedEof, "incomplete deflate stream"));
            if (slice_ && taken == 0)  // all input offered and nothing taken or made: the stream is cut short
                return err(IoError(IoKind::UnexpectedEof, "incomplete deflate stream"));
        }
    }

    std::uint64_t consumed() const { return consumed_; }

    // Drops the decoder and reads the decryption layer to its end, discarding the bytes (this makes an
    // AES layer check its authentication code over all ciphertext).
    Result<void, IoError> finish_and_drain() {
        // Makes later reads fail, because the state block is about to go. consumed_ stays, does
        // not grow by the drained bytes, and is read by ZipFileReader afterwards.
        ok_ = false;
        SecureBytes().swap(state_);
        SecureBytes scratch(kDrainBuffer);
        for (;;) {
            AW_TRY_ASSIGN(std::size_t n, read_retry(*inner_, scratch));
            if (n == 0) return {};
        }
    }

private:
    inflate_state* state() {
        void* p = state_.data();
        std::size_t space = state_.size();
        return static_cast<inflate_state*>(std::align(alignof(inflate_state), sizeof(inflate_state), p, space));
    }

    std::unique_ptr<Reader> inner_;
    SliceReader* slice_;  // inner_ when it is a slice of memory, else null
    SecureBytes state_;   // the decoder's state: its history window holds decoded bytes
    SecureBytes input_;
    bool ok_ = false;
    bool input_eof_ = false;
    bool stream_end_ = false;
    std::uint64_t consumed_ = 0;
};

ZipFileReader::ZipFileReader() = default;
ZipFileReader::~ZipFileReader() = default;
ZipFileReader::ZipFileReader(ZipFileReader&& o) noexcept { *this = std::move(o); }
// crc_ and deflate_ point into the chain that top_ owns; moving the unique_ptr leaves those
// objects where they are, so copying the pointers is enough. The source becomes Invalid and loses
// its pointers, so that its reads fail.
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

ZipFileReader ZipFileReader::stored(std::unique_ptr<Crc32Reader> crc) {
    ZipFileReader r;
    r.state_ = State::Stored;
    r.crc_ = crc.get();
    r.top_ = std::move(crc);
    return r;
}

// deflate must be the decoder inside crc, since it is used for as long as top_ lives. The aes flag
// selects the state whose read() drains the ciphertext at the end.
ZipFileReader ZipFileReader::deflated(std::unique_ptr<Crc32Reader> crc, DeflateReader* deflate, bool aes) {
    ZipFileReader r;
    r.state_ = aes ? State::DeflatedAes : State::Deflated;
    r.crc_ = crc.get();
    r.deflate_ = deflate;
    r.top_ = std::move(crc);
    return r;
}

Result<std::size_t, IoError> ZipFileReader::read(std::span<std::uint8_t> buf) {
    switch (state_) {
        case State::Invalid: return err(IoError(IoKind::Other, "ZipFileReader was in an invalid state"));
        case State::Finished: return std::size_t{0};
        case State::Raw:
        case State::Stored:
        case State::Deflated: return top_->read(buf);
        case State::DeflatedAes: {
            AW_TRY_ASSIGN(std::size_t n, top_->read(buf));
            // A read into an empty buffer also gives 0 and must not start the end-of-data steps.
            // If the drain fails, the state stays as it is and the disabled decoder makes later
            // reads fail too.
            if (n > 0 || buf.empty()) return n;
            // End of the decoded data, CRC verdict passed: let the AES layer verify all ciphertext.
            AW_TRY(deflate_->finish_and_drain());
            // Saved before top_.reset(), which destroys the decoder that holds the count.
            finished_consumed_ = deflate_->consumed();
            state_ = State::Finished;
            top_.reset();
            crc_ = nullptr;
            deflate_ = nullptr;
            return std::size_t{0};
        }
    }
    return err(IoError(IoKind::Other, "ZipFileReader was in an invalid state"));
}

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
    // The position is worked out once and kept. The local header is read for its own name and
    // extra lengths, as they may differ from the central ones.
    if (!data_start) {
        auto block = fixed_block(archive, header_start, kLocalLen);
        if (!block) return err(unexpected_end(kLocalBlockName));
        ByteCursor& c = *block;
        if (*c.u32() != kLocalSignature) return err(ZipError::invalid("Invalid local file header"));
        c.skip(22);  // version, flags, method, time, date, CRC-32, sizes: the central directory rules
        const std::uint16_t name_len = *c.u16();
        const std::uint16_t extra_len = *c.u16();
        // A header at 100 with an 8-byte name and 20 extra bytes puts the data at 100 + 30 + 8 +
        // 20 = 158.
        data_start = header_start + kLocalLen + name_len + extra_len;
    }
    // Start and length are cut to the archive, so data that runs past its end yields a short or
    // empty slice here and is left for the readers above to notice.
    const std::uint64_t start = std::min<std::uint64_t>(*data_start, archive.size());
    const std::uint64_t len = std::min<std::uint64_t>(compressed_size, archive.size() - start);
    return SliceReader(archive.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len)));
}

Result<ZipFileReader, ZipError> ZipFileData::make_reader(SliceReader content,
                                                         std::optional<std::span<const std::uint8_t>> password) const {
    if (encrypted() && !password) return err(ZipError::unsupported(ZipError::kPasswordRequired));
    if (compression_method.kind == CompressionMethod::Kind::Unsupported)
        return err(ZipError::method_not_supported(compression_method.raw));

    const bool usable_password = password && encrypted();
    const AesExtraField* aes = aes_field();
    std::unique_ptr<Reader> inner = std::make_unique<SliceReader>(content);
    if (aes) {
        if (!usable_password) return err(ZipError::invalid_password());
        AW_TRY_ASSIGN(inner, AesReaderValid::validate(std::move(inner), aes->strength, compressed_size, *password));
    } else if (usable_password) {
        // The check byte: high byte of the DOS time with a data descriptor, else of the CRC-32.
        const std::uint8_t check =
            using_data_descriptor()
                ? static_cast<std::uint8_t>(last_modified_time ? last_modified_time->timepart() >> 8 : 0)
                : static_cast<std::uint8_t>(crc32 >> 24);
        // One check byte lets about one wrong password in 256 through; such a case usually shows
        // up later as corrupt data or a CRC mismatch.
        AW_TRY_ASSIGN(inner, ZipCryptoReader::validate(std::move(inner), *password, check));
    }

    // Version 2 of the WinZip AES format does not store a usable CRC and depends on the
    // authentication code instead; other entries are checked.
    const bool check_crc = !(aes && aes->vendor_version == 2);
    switch (compression_method.kind) {
        case CompressionMethod::Kind::Stored:
            return ZipFileReader::stored(
                std::make_unique<Crc32Reader>(std::move(inner), crc32, check_crc, uncompressed_size, true));
        case CompressionMethod::Kind::Deflated: {
            auto deflate = std::make_unique<DeflateReader>(std::move(inner));
            // Kept because the decoder vanishes behind Crc32Reader, yet ZipFileReader still needs
            // to ask it for its count and for the final drain.
            DeflateReader* raw = deflate.get();
            return ZipFileReader::deflated(
                std::make_unique<Crc32Reader>(std::move(deflate), crc32, check_crc, uncompressed_size, true), raw,
                aes != nullptr);
        }
        // Aes is left over when the header says 99 and no AES field has replaced it, or when the
        // field itself names 99.
        case CompressionMethod::Kind::Aes:
        case CompressionMethod::Kind::Unsupported: break;
    }
    return err(ZipError::method_not_supported(compression_method.raw));
}

// ---- Archive operations -----------------------------------------------------------------------------

std::string ZipFile::name() const { return decode_entry_name(raw_name()); }
std::string_view ZipFile::raw_name() const { return meta_->entries()[index_].raw_name; }
const ZipFileData& ZipFile::data() const { return meta_->entries()[index_].data; }

// Gives the entry's bytes as stored, still compressed and encrypted, with no password, size or CRC
// checks. consumed_input() has no value for such a reader.
Result<ZipFile, ZipError> ZipArchive::by_index_raw(std::size_t index) const {
    if (index >= meta_->len()) return err(ZipError::file_not_found());
    AW_TRY_ASSIGN(SliceReader content, meta_->entries()[index].data.find_content(bytes_));
    return ZipFile(meta_, index, ZipFileReader::raw(std::make_unique<SliceReader>(content)));
}

// The index is tested before the entry is touched. Data is located first and the chain built
// second, so a damaged local header is reported ahead of a password error.
Result<ZipFile, ZipError> ZipArchive::by_index_decrypt(std::size_t index,
                                                       std::optional<std::span<const std::uint8_t>> password) const {
    if (index >= meta_->len()) return err(ZipError::file_not_found());
    const ZipFileData& data = meta_->entries()[index].data;
    AW_TRY_ASSIGN(SliceReader content, data.find_content(bytes_));
    AW_TRY_ASSIGN(ZipFileReader reader, data.make_reader(content, password));
    return ZipFile(meta_, index, std::move(reader));
}

}  // namespace aw::zip
