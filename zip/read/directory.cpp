// The central directory: its headers, the entry list of an opened archive, and ZipArchive::open with its
// fallback from one end-record candidate to the next.
#include "zip/read/layout.hpp"

namespace aw::zip {

using namespace detail;

namespace {

// Parses the central header at `pos` (whose 46 bytes are known to be present and signed). On success the
// cursor stands after its variable part.
Result<void, ZipError> central_header_to_zip_file_inner(ByteCursor& archive, std::uint64_t archive_offset,
                                                        ZipFileData& d, std::string& raw_name) {
    // Taken before the cursor moves, because this position becomes central_header_start, which
    // counts from the first byte of the data, prepended bytes included.
    const std::uint64_t header_pos = archive.position();
    // The unchecked dereferences here and below rest on the caller having confirmed that all 46
    // fixed bytes are present. The separate cursor walks just those bytes, while `archive` already
    // stands at the name.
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
    // The braces evaluate left to right, so the cursor read in the third place yields the local
    // header offset, the last four of the 46 bytes.
    const Header32 h{uncompressed32, compressed32, *c.u32()};

    const ZipError beyond = ZipError::of(Fault::FieldBeyondFile);
    // Name, extra fields and comment follow the fixed part in this order, and each take moves the
    // cursor on, so a length that runs past the data fails here before anything is decoded.
    auto name = archive.take(name_len);
    if (!name) return err(beyond);
    auto extra = archive.take(extra_len);
    if (!extra) return err(beyond);
    auto comment = archive.take(comment_len);
    if (!comment) return err(beyond);
    raw_name.assign(reinterpret_cast<const char*>(name->data()), name->size());

    d.file_comment = (d.flags & kFlagUtf8) ? utf8_lossy(*comment) : cp437_to_utf8(*comment);
    d.version_made_by = static_cast<std::uint8_t>(version_made_by & 0xff);
    // The high byte is the host system and the low byte the version: 0x031E, if under the limit,
    // gives system 3 (Unix) and version 30. From the limit upwards the host counts as unknown.
    d.system = version_made_by < kVersionMadeBySystemLimit ? static_cast<std::uint8_t>(version_made_by >> 8)
                                                           : kSystemUnknown;
    // These 32-bit values are provisional, since a ZIP64 extra field may still replace those that
    // are 0xFFFFFFFF.
    d.compressed_size = h.compressed_size;
    d.uncompressed_size = h.uncompressed_size;
    d.header_start = h.header_start;
    d.central_header_start = header_pos;
    AW_TRY(parse_extra_fields(*extra, h, d.extra_fields));
    d.compression_method = CompressionMethod::from_u16(method);
    d.last_modified_time = DateTime::try_from_msdos(date, time);
    // Must come after the plain header values are stored, so that what the extra fields supply
    // wins over them. It can also change raw_name, which is why the caller indexes the name only
    // after this function returns.
    apply_extra_fields(d, raw_name, *comment);
    // Turns the offset relative to the archive proper into an absolute one, and must wait until
    // any ZIP64 value is in place. With 512 prepended bytes, a stored 100 becomes 612. The check
    // comes first because the sum could wrap.
    if (d.header_start > UINT64_MAX - archive_offset) return err(ZipError::of(Fault::HeaderStartTooLarge));
    d.header_start += archive_offset;
    return {};
}

}  // namespace

// The returned view points into entries_, so it must not outlive this metadata.
Result<ZipFileEntry, ZipError> ZipArchiveMetadata::entry(std::size_t index) const {
    if (index >= entries_.size()) return err(ZipError::file_not_found());
    return ZipFileEntry(entries_[index].raw_name, entries_[index].data);
}

// The map's transparent comparator lets the view be looked up without building a std::string.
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

// Settles count, start and disk numbers from the end records first, then walks the headers back to
// back, giving each entry the same position in entries_ and index_.
Result<std::shared_ptr<ZipArchiveMetadata>, ZipError> ZipArchiveBuilder::read_directory(
    std::span<const std::uint8_t> data, const Candidate& cand, OpenWork& work) {
    // Directory facts (CentralDirectoryInfo).
    std::uint64_t entry_count, relative_offset;
    std::uint32_t disk_number, disk_with_directory;
    // When a ZIP64 end record is present, all four facts come from it and none from the classic
    // record.
    if (cand.zip64) {
        const Zip64Eocd& z = *cand.zip64;
        if (z.number_of_files_on_this_disk > z.number_of_files)
            return err(ZipError::of(Fault::Zip64MoreFilesOnDisk));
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
    // Checked before adding, so a forged offset cannot wrap round to a small, plausible start.
    if (relative_offset > UINT64_MAX - cand.archive_offset)
        return err(ZipError::of(Fault::InvalidDirectoryBounds));
    const std::uint64_t directory_start = relative_offset + cand.archive_offset;
    if (entry_count > limits::kMaxEntries) return err(ZipError::of(Fault::EntryBudgetExceeded));
    if (disk_number != disk_with_directory)
        return err(ZipError::of(Fault::MultiDisk));

    auto meta = std::make_shared<ZipArchiveMetadata>();
    // A forged count cannot force a large reservation: it is at most limits::kMaxEntries here, and the list is
    // pre-sized only when the count could fit before the directory at all.
    if (entry_count <= directory_start) meta->entries_.reserve(static_cast<std::size_t>(entry_count));

    ByteCursor cursor(data);
    std::uint64_t charged = 0;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        // The cursor starts at 0, so the first header takes its position from the end record;
        // later ones begin where the previous entry's comment ended.
        const std::uint64_t pos = i == 0 ? directory_start : cursor.position();
        // The first test keeps the subtraction from wrapping. With 1,000 bytes of data and pos
        // 990, only 10 remain and the header is refused.
        if (pos > data.size() || data.size() - pos < kCentralLen) return err(ZipError::of(Fault::UnexpectedEndOfCentralHeader));
        cursor.seek(static_cast<std::size_t>(pos));
        if (load_u32le(data.data() + pos) != kCentralSignature)
            return err(ZipError::of(Fault::InvalidCentralHeader));
        ZipArchiveMetadata::Entry e;
        AW_TRY(central_header_to_zip_file_inner(cursor, cand.archive_offset, e.data, e.raw_name));
        // Directories are mostly written in name order: the end of the index is tried first, so such a
        // directory costs one comparison per name instead of a search.
        const std::size_t known = meta->index_.size();
        // The hinted try_emplace returns just an iterator, so a duplicate shows only as an
        // unchanged map size. The stored value is the index the entry gets when it is pushed
        // below.
        meta->index_.try_emplace(meta->index_.end(), e.raw_name, meta->entries_.size());
        if (meta->index_.size() == known) return err(ZipError::of(Fault::DuplicateCentralName));
        const std::uint64_t consumed = cursor.position() > directory_start ? cursor.position() - directory_start : 0;
        if (consumed > limits::kMaxMetadataBytes) return err(ZipError::of(Fault::MetadataBudgetExceeded));
        // Charges only the bytes added since the last entry: after entries of 60 and 80 bytes,
        // consumed is 140 and charged 60, so the second costs 80 + 2,048 = 2,128 units.
        if (!work.charge(consumed - charged + kOpenWorkPerEntry)) return err(ZipError::of(Fault::OpenWorkExceeded));
        charged = consumed;
        // The move comes last because the index needed its own copy of raw_name.
        meta->entries_.push_back(std::move(e));
    }

    meta->archive_offset = cand.archive_offset;
    meta->central_start = directory_start;
    meta->comment.assign(cand.eocd.comment.begin(), cand.eocd.comment.end());
    if (cand.zip64 && !cand.zip64->extensible_data.empty())
        meta->zip64_extensible_data.emplace(cand.zip64->extensible_data.begin(), cand.zip64->extensible_data.end());
    return meta;
}

Result<ZipArchive, ZipError> ZipArchive::open(std::span<const std::uint8_t> archive) {
    OpenWork work(archive.size());
    std::uint64_t search_end = archive.size();
    std::optional<ZipError> remembered;
    for (;;) {
        auto cand = find_central_directory_end(archive, search_end, work);
        if (!cand.ok()) {
            // An exhausted budget takes precedence over a remembered candidate error. Otherwise
            // the error of the candidate tried last is reported, since each failure overwrites the
            // one before.
            if (work.exceeded()) return err(std::move(cand).error());
            if (remembered) return err(std::move(*remembered));
            return err(std::move(cand).error());
        }
        auto meta = ZipArchiveBuilder::read_directory(archive, cand.value(), work);
        // Tested before the result is used, so running out of work ends the opening instead of
        // counting as one more failed candidate.
        if (work.exceeded()) return err(ZipError::of(Fault::OpenWorkExceeded));
        if (meta.ok()) return ZipArchive(archive, std::move(meta).value());
        remembered = std::move(meta).error();
        // The next search ends at the failed candidate, leaving the earlier part of the archive to
        // try.
        search_end = cand->position;
    }
}

std::string ZipFile::name() const { return decode_entry_name(raw_name()); }
// The view stays valid while the metadata lives, which this ZipFile shares. The index is not
// checked here; by_index_raw and by_index_decrypt check it before constructing one.
std::string_view ZipFile::raw_name() const { return meta_->entries()[index_].raw_name; }
const ZipFileData& ZipFile::data() const { return meta_->entries()[index_].data; }

Result<ZipFile, ZipError> ZipArchive::by_index_raw(std::size_t index) const {
    if (index >= meta_->len()) return err(ZipError::file_not_found());
    AW_TRY_ASSIGN(SliceReader content, meta_->entries()[index].data.find_content(bytes_));
    return ZipFile(meta_, index, ZipFileReader::raw(std::make_unique<SliceReader>(content)));
}

Result<ZipFile, ZipError> ZipArchive::by_index_decrypt(std::size_t index,
                                                       std::optional<std::span<const std::uint8_t>> password) const {
    if (index >= meta_->len()) return err(ZipError::file_not_found());
    const ZipFileData& data = meta_->entries()[index].data;
    AW_TRY_ASSIGN(SliceReader content, data.find_content(bytes_));
    // No state store or key memo is passed, so a DEFLATE decoder allocates its own state and an
    // AES layer derives its keys anew for each call.
    AW_TRY_ASSIGN(ZipFileReader reader, data.make_reader(content, password));
    return ZipFile(meta_, index, std::move(reader));
}

}  // namespace aw::zip
