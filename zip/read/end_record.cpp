// Finding the end records: the backward search for end-of-central-directory signatures, the ZIP64
// locator and end record, and the checks that make an end record a candidate.
#include "zip/read/layout.hpp"
#include "zip/read/magic_finder.hpp"

namespace aw::zip::detail {

namespace {

// Walks back from the end of the archive, one signature hit at a time, until a hit both parses as
// an end record and passes the candidate checks. find_central_directory_end drives the search,
// parse_eocd32 reads the fixed fields and the comment, and check_candidate works out how far the
// archive is shifted inside the data: through the ZIP64 records when a locator is found, otherwise
// from the 32-bit fields. The OpenWork account is shared by the whole search, and passing its
// limit ends it with OpenWorkExceeded even if a candidate was just accepted.
Result<Eocd32, ZipError> parse_eocd32(std::span<const std::uint8_t> data, std::uint64_t pos) {
    auto block = fixed_block(data, pos, kEocdLen);
    if (!block) return err(ZipError::of(Fault::UnexpectedEndOfEocd));
    ByteCursor& c = *block;
    if (*c.u32() != kEocdSignature) return err(ZipError::of(Fault::InvalidEocdHeader));
    Eocd32 e;
    e.disk_number = *c.u16();
    e.disk_with_central_directory = *c.u16();
    e.number_of_files_on_this_disk = *c.u16();
    e.number_of_files = *c.u16();
    e.central_directory_size = *c.u32();
    e.central_directory_offset = *c.u32();
    const std::uint16_t comment_len = *c.u16();
    const std::uint64_t comment_at = pos + kEocdLen;
    // fixed_block has shown that the record's fixed part lies within data, so this subtraction
    // cannot wrap. Bytes after the comment are allowed; only a comment running past the end fails.
    if (data.size() - comment_at < comment_len) return err(ZipError::of(Fault::EocdCommentBeyondFile));
    e.comment = data.subspan(static_cast<std::size_t>(comment_at), comment_len);
    return e;
}

struct Zip64Locator {
    std::uint32_t disk_with_central_directory = 0;
    std::uint64_t end_of_central_directory_offset = 0;
    std::uint32_t number_of_disks = 0;
};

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

// The ZIP64 end record at `pos`, which should be `expected_len` bytes long (it ends at the locator).
Result<Zip64Eocd, ZipError> parse_zip64_eocd(std::span<const std::uint8_t> data, std::uint64_t pos,
                                             std::uint64_t expected_len) {
    auto block = fixed_block(data, pos, kZip64EocdLen);
    if (!block) return err(ZipError::of(Fault::UnexpectedEndOfZip64Eocd));
    ByteCursor& c = *block;
    if (*c.u32() != kZip64EocdSignature) return err(ZipError::of(Fault::InvalidZip64EocdHeader));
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
    if (e.record_size < kZip64MinRecordSize) return err(ZipError::of(Fault::LowZip64RecordSize));
    // The record's end is counted as record_size + 12, so a size of 44 ends 56 bytes after pos.
    // The sum saturates, so a huge size is rejected here instead of wrapping to a small number,
    // and check_candidate can later add the same 12 without overflow.
    if (sat_add(e.record_size, kZip64RecordSizeBase) > expected_len)
        return err(ZipError::of(Fault::Zip64EocdBeyondLocator));
    // Sizes from 40 to 44 leave extensible_data empty, and testing first keeps the subtraction
    // from wrapping. A size of 60 gives 60 - 44 = 16 bytes, starting right after the fixed block.
    if (e.record_size > kZip64FixedRecordSize) {
        const std::uint64_t ext_len = e.record_size - kZip64FixedRecordSize;
        const std::uint64_t ext_at = pos + kZip64EocdLen;
        if (ext_at > data.size() || data.size() - ext_at < ext_len)
            return err(ZipError::of(Fault::Zip64ExtensibleDataBeyondFile));
        e.extensible_data = data.subspan(static_cast<std::size_t>(ext_at), static_cast<std::size_t>(ext_len));
    }
    return e;
}

// The candidate checks after the end record at `pos` was parsed. Returns the candidate or the error that
// rejects it.
Result<Candidate, ZipError> check_candidate(std::span<const std::uint8_t> data, std::uint64_t pos, const Eocd32& eocd,
                                            OpenWork& work) {
    const std::uint64_t len = data.size();
    if (pos + eocd.comment.size() + kEocdLen > len) return err(ZipError::of(Fault::InvalidEocdCommentLength));

    Candidate cand;
    cand.position = pos;
    cand.eocd = eocd;

    // A marker is only a hint of ZIP64, since 65535 is also a possible entry count. Without a
    // locator directly before the end record, the 32-bit values are taken as they stand.
    const bool zip64_marked = eocd.number_of_files == kU16Marker || eocd.central_directory_size == kU32Marker ||
                              eocd.central_directory_offset == kU32Marker;
    std::optional<Zip64Locator> locator;
    if (zip64_marked && pos >= kZip64LocatorLen) locator = parse_zip64_locator(data, pos - kZip64LocatorLen);

    if (!locator) {
        const std::uint64_t rel = eocd.central_directory_offset;
        // An empty archive has no central header to look for, so its directory is taken to sit
        // right at the end record: pos 150 with rel 100 gives an archive_offset of 50. Here rel
        // may equal pos, which is rejected when there are entries.
        if (eocd.number_of_files == 0) {
            if (rel > pos) return err(ZipError::of(Fault::InvalidCdfhOffset));
            cand.archive_offset = pos - rel;
            return cand;
        }
        if (rel >= pos) return err(ZipError::of(Fault::InvalidCdfhOffset));
        // Stored offsets do not count bytes put in front of the archive. The search starts at rel,
        // and the distance to the first central signature is the length of that prefix: rel 1000
        // with a hit at 1200 gives 200.
        OptimisticMagicFinder finder(data, kCentralSignature, rel, pos);
        auto found = finder.next();
        work.charge(finder.examined());
        if (!found) return err(ZipError::of(Fault::NoCdfhFound));
        cand.archive_offset = *found - rel;
        return cand;
    }

    const std::uint64_t locator_pos = pos - kZip64LocatorLen;
    if (locator->end_of_central_directory_offset >= locator_pos)
        return err(ZipError::of(Fault::InvalidZip64LocatorOffset));
    if (locator->number_of_disks > 1) return err(ZipError::of(Fault::MultiDiskZip64));

    OptimisticMagicFinder finder(data, kZip64EocdSignature, locator->end_of_central_directory_offset, locator_pos);
    // A rejected hit does not end the search, because the signature bytes can also occur by chance
    // in other data. The latest reason is kept for the case that no hit passes.
    std::optional<ZipError> local_error;
    while (auto r_pos = finder.next()) {
        const std::uint64_t r = *r_pos;
        auto rec = parse_zip64_eocd(data, r, locator_pos - r);
        if (!rec.ok()) {
            local_error = std::move(rec).error();
            continue;
        }
        const Zip64Eocd& z = rec.value();
        if (z.disk_with_central_directory != locator->disk_with_central_directory) {
            local_error = ZipError::of(Fault::Zip64LocatorInconsistent);
            continue;
        }
        // The parser only rejected records reaching past the locator; here the record must end
        // exactly where the locator starts.
        if (z.record_size + kZip64RecordSizeBase != locator_pos - r) {
            local_error = ZipError::of(Fault::Zip64LengthInconsistent);
            continue;
        }
        // Count and offset together give the lowest position the record can have: 10 entries at
        // offset 1000 need r to be at least 1000 + 10 * 46 = 1460. Saturation makes absurd counts
        // fail this test rather than wrap past it.
        if (r < sat_add(sat_mul(z.number_of_files, kZip64BytesPerEntry), z.central_directory_offset)) {
            local_error = ZipError::of(Fault::Zip64CountInconsistent);
            continue;
        }
        work.charge(finder.examined());
        cand.zip64 = z;
        // The search started at the locator's offset, so r is never below it and the difference
        // cannot wrap.
        cand.archive_offset = r - locator->end_of_central_directory_offset;
        return cand;
    }
    work.charge(finder.examined());
    if (local_error) return err(std::move(*local_error));
    return err(ZipError::of(Fault::NoZip64Eocd));
}

}  // namespace

Result<Candidate, ZipError> find_central_directory_end(std::span<const std::uint8_t> data, std::uint64_t search_end,
                                                       OpenWork& work) {
    MagicFinder finder(data, kEocdSignature, MagicFinder::Direction::Backwards, 0, search_end);
    std::uint64_t charged = 0;
    auto charge_scan = [&] {
        // examined() is a running total, so only its growth is charged: totals of 1024 and then
        // 2048 cost 1024 each time. The result can be ignored because the exceeded state is sticky
        // and is tested later.
        work.charge(finder.examined() - charged);
        charged = finder.examined();
    };
    std::optional<ZipError> remembered;
    while (auto hit = finder.next()) {
        charge_scan();
        if (!work.charge(kOpenWorkPerCandidate)) return err(ZipError::of(Fault::OpenWorkExceeded));
        const std::uint64_t pos = *hit;
        auto eocd = parse_eocd32(data, pos);
        if (!eocd.ok()) {
            // A parse failure is kept only when nothing is remembered yet, while a failed
            // candidate check replaces whatever is there. The caller therefore sees the check
            // failure nearest the start of the data, or else the first parse failure met.
            if (!remembered) remembered = std::move(eocd).error();
            continue;
        }
        auto cand = check_candidate(data, pos, eocd.value(), work);
        if (work.exceeded()) return err(ZipError::of(Fault::OpenWorkExceeded));
        if (cand.ok()) return std::move(cand).value();
        remembered = std::move(cand).error();
    }
    // Windows read since the last hit, or all of them when there was none, have not been charged
    // yet.
    charge_scan();
    if (work.exceeded()) return err(ZipError::of(Fault::OpenWorkExceeded));
    if (remembered) return err(std::move(*remembered));
    return err(ZipError::of(Fault::NoEocd));
}

}  // namespace aw::zip::detail
