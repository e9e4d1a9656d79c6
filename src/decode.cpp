/*
 * Decodes ZIP and 7z archives held in memory into an index, one named resource or a batch of all
 * files. The leading bytes choose the format, and the entry list is validated before the data of
 * an entry is decoded. Entry data then runs through an EntrySession, which counts the work, and a
 * ratio check: per entry for ZIP, per block for 7z, where the entries of a block share one
 * RatioGroup. Kept bytes gather in a Retained map, from which the reply is built; an error at one
 * step ends the whole operation.
 */
#include "src/decode.hpp"

#include <unordered_map>
#include <unordered_set>

#include "sevenz/read/block.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/read/reader.hpp"
#include "zip/read.hpp"

namespace aw {

namespace {

// Bytes of decoded entries one operation may hold, and the ceiling of any decoding budget.
constexpr std::uint64_t kMaxRetainedBytes = ipc::kMaxWorkLimit;
constexpr std::uint64_t kMaxSessionLimit = ipc::kMaxWorkLimit;

constexpr std::uint8_t kSevenSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// ZIP file-type bits of a Unix mode, and the Windows reparse-point attribute.
constexpr std::uint32_t kModeTypeMask = 0xF000;
constexpr std::uint32_t kModeDirectory = 0x4000;
constexpr std::uint32_t kModeRegular = 0x8000;
constexpr std::uint32_t kReparsePoint = 0x400;

// WinZip AES adds salt, a 2-byte verifier and a 10-byte authentication code around the payload.
constexpr std::uint64_t kAesBaseOverhead = 20;
// The salt takes 8, 12 or 16 bytes for strengths 1 to 3, which makes the overhead 20, 24 or 28
// bytes.
constexpr std::uint64_t kAesOverheadPerStrength = 4;

bool is_zip(std::span<const std::uint8_t> a) { return a.size() >= 2 && a[0] == 0x50 && a[1] == 0x4B; }
bool is_seven(std::span<const std::uint8_t> a) {
    return a.size() >= 6 && std::equal(std::begin(kSevenSignature), std::end(kSevenSignature), a.begin());
}

// An empty password counts as none given. The result is a view, so the caller's text must outlive
// its use.
std::optional<std::span<const std::uint8_t>> zip_password(std::string_view password) {
    if (password.empty()) return std::nullopt;
    return as_bytes(password);
}

// The trailing separator of the raw name decides between folder and file, and the Unix type must
// then agree or be absent. Mode 0x41ED masks to 0x4000: "docs/" with it is a Directory, "docs"
// with it is Special. Link tests come first, so a link is reported as one whatever its name ends
// in.
IndexedKind classify_zip_entry(const zip::ZipFileEntry& e) {
    auto mode = e.unix_mode();
    std::uint32_t type = mode ? (*mode & kModeTypeMask) : 0;
    if (e.is_symlink()) return IndexedKind::Link;
    if (e.data().external_attributes & kReparsePoint) return IndexedKind::Link;
    std::string_view raw = e.raw_name();
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\'))
        return (type == 0 || type == kModeDirectory) ? IndexedKind::Directory : IndexedKind::Special;
    return (type == 0 || type == kModeRegular) ? IndexedKind::File : IndexedKind::Special;
}

// The ZIP listing: at most 10,000 entries, each classified and named, then validated in exact mode.
Result<ValidatedEntries, AnyError> zip_index(const zip::ZipArchive& zip) {
    const auto& meta = zip.metadata();
    // Checked before the reserve below, so an oversized directory costs no list.
    if (meta.len() > ipc::kMaxEntries) return err(other_error("Archive index rejected"));
    std::vector<EntryMetadata> list;
    list.reserve(meta.len());
    for (std::size_t i = 0; i < meta.len(); ++i) {
        auto entry = meta.entry(i);
        if (!entry.ok()) return err(AnyError(std::move(entry).error()));
        list.push_back(EntryMetadata{entry->name(), classify_zip_entry(entry.value())});
    }
    auto validated = ValidatedEntries::validate(std::move(list), true);
    if (!validated) return err(AnyError(IndexError{}));
    return std::move(*validated);
}

// Gives the number of packed bytes that reach the decompressor, the input side of the ratio check.
// With strength 3 and a compressed size of 128, the overhead is 28 and the span 100. The size test
// keeps the unsigned subtraction from wrapping.
Result<std::uint64_t, AnyError> zip_codec_span(const zip::ZipFileData& data) {
    std::uint64_t overhead = 0;
    if (auto* aes = data.aes_field()) {
        overhead = kAesOverheadPerStrength * (aes->strength - 1u) + kAesBaseOverhead;
    } else if (data.encrypted()) {
        // Traditional PKWARE encryption is never decoded by the pipelines.
        return err(other_error("Unsupported ZIP encryption"));
    }
    if (data.compressed_size < overhead) return err(other_error("Invalid ZIP encrypted payload size"));
    return data.compressed_size - overhead;
}

// The declared size of a ZIP entry, believed only as far as its packed bytes could honestly produce
// (the ratio rule's 1000:1): it sizes the entry's first buffer, and a lying size must not make every
// entry reserve, touch and wipe a large buffer for a few bytes.
std::uint64_t zip_size_hint(const zip::ZipFileData& data, std::uint64_t span) {
    // The division tests for overflow before multiplying, and the product saturates. A span of 50
    // makes at most 50,000 plausible: a declared 1,000,000 is cut to that, a declared 30,000
    // stays.
    std::uint64_t plausible = span > UINT64_MAX / kMaxRatio ? UINT64_MAX : span * kMaxRatio;
    return std::min(data.uncompressed_size, plausible);
}

// Reads one opened ZIP entry through its ratio guard and the capped reader.
Result<CappedRead, AnyError> read_zip_entry(EntrySession& session, zip::ZipFileReader& reader, std::uint64_t span,
                                            EntryKind kind, bool keep, std::uint64_t size_hint) {
    // Guard and callback both refer to reader, which must stay alive and in place until the read
    // ends.
    EntryRatioGuard guard(reader, [&reader] { return reader.consumed_input(); }, span);
    auto r = session.read_entry_capped(guard, kind, keep, kind.cap(), size_hint);
    if (!r.ok()) return err(AnyError(r.error()));
    return std::move(r.value());
}

Result<void, AnyError> retain(ipc::RetainedMap& map, std::uint64_t& total, const std::string& name,
                              ipc::RetainedBytes bytes, bool enforce_cap) {
    // t < total catches wrap-around and applies even without the cap. total changes only on
    // success, and it is not lowered when a value is replaced, so callers refuse duplicate names
    // before they get here.
    std::uint64_t t = total + bytes.size();
    if (t < total || (enforce_cap && t > kMaxRetainedBytes)) return err(other_error("Archive retained capacity exceeded"));
    total = t;
    map[name] = std::move(bytes);  // an older value is wiped on release
    return {};
}

// --- 7z -------------------------------------------------------------------------------------------------

enum class PrimaryCodec { Copy, Lzma, Lzma2 };

// The coder chain of a block that the ratio group can meter exactly: [AES] primary [filters...], walked
// from the coder that reads the packed stream towards the block's output.
std::optional<PrimaryCodec> meterable_chain(const sevenz::Block& block) {
    using namespace sevenz::method;
    // Accepted are, for example, LZMA2 alone, or AES then LZMA then a branch filter. Refused are
    // AES alone, LZMA followed by LZMA2, and AES behind the primary codec. The seen flags stop a
    // walk that comes back to a coder, and the length comparison after it refuses a block with
    // coders the walk never reached.
    std::vector<const sevenz::Coder*> walk;
    std::vector<bool> seen(block.coders.size(), false);
    sevenz::OrderedCoderIter it(block);
    while (auto step = it.next()) {
        if (step->first >= seen.size() || seen[step->first]) return std::nullopt;
        seen[step->first] = true;
        walk.push_back(step->second);
    }
    if (walk.empty() || walk.size() != block.coders.size()) return std::nullopt;
    std::size_t i = 0;
    if (sevenz::method_is(walk[0]->encoder_method_id(), AES256_SHA256)) ++i;
    if (i >= walk.size()) return std::nullopt;
    PrimaryCodec primary;
    auto id = walk[i]->encoder_method_id();
    if (sevenz::method_is(id, COPY)) primary = PrimaryCodec::Copy;
    else if (sevenz::method_is(id, LZMA)) primary = PrimaryCodec::Lzma;
    else if (sevenz::method_is(id, LZMA2)) primary = PrimaryCodec::Lzma2;
    else return std::nullopt;
    for (++i; i < walk.size(); ++i) {
        const sevenz::CoderMethod* m = sevenz::find_method(walk[i]->encoder_method_id());
        if (!m || !sevenz::is_branch_filter(m->kind)) return std::nullopt;
    }
    return primary;
}

// The block's last coder (the one that produces its output) is LZMA or LZMA2.
bool lzma_family_last(const sevenz::Block& block) {
    using namespace sevenz::method;
    // Tells whether the decoder's output is the block's output as it stands. With a filter behind
    // LZMA the answer is false: the filter changes the bytes, while the decoder still needs its
    // own unfiltered output as its window, so one buffer could not serve both. Call it only for a
    // block that meterable_chain accepted, since that walk establishes that the chain ends.
    const sevenz::Coder* last = nullptr;
    sevenz::OrderedCoderIter it(block);
    while (auto step = it.next()) last = step->second;
    return last && (sevenz::method_is(last->encoder_method_id(), LZMA) || sevenz::method_is(last->encoder_method_id(), LZMA2));
}

// Lets the consumption records of a decoded block be matched with the codec found in its chain.
sevenz::DecoderForm form_of(PrimaryCodec c) {
    switch (c) {
        case PrimaryCodec::Copy: return sevenz::DecoderForm::Copy;
        case PrimaryCodec::Lzma: return sevenz::DecoderForm::Lzma;
        case PrimaryCodec::Lzma2: return sevenz::DecoderForm::Lzma2;
    }
    return sevenz::DecoderForm::Copy;
}

// The per-entry step of a 7z read can only fail with a sevenz::Error, so ratio, capacity and index
// failures travel as I/O errors. Their text survives, their original type does not.
sevenz::Error entry_step_error(std::string text) { return sevenz::Error::io_error(IoError::other(std::move(text))); }

}  // namespace

std::string error_text(const AnyError& e) {
    return std::visit([](const auto& v) { return v.to_string(); }, e);
}

// For ZIP a wrong password counts as well as a missing one; for 7z only the PasswordRequired kind
// does. Other error types answer false.
bool password_required(const AnyError& error) {
    if (auto* z = std::get_if<zip::ZipError>(&error)) return z->is_invalid_password() || z->is_password_required();
    if (auto* s = std::get_if<sevenz::Error>(&error)) return s->kind == sevenz::Error::Kind::PasswordRequired;
    return false;
}

// Listing a ZIP decodes no entry, so its work is reported as 0 and neither password nor limit is
// used. Opening a 7z archive takes both, and the work spent by then is what the record reports.
// ZIP names are validated in exact mode, 7z names in relaxed mode.
Result<IndexRecords, AnyError> index_records(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t work_limit) {
    if (is_zip(archive)) {
        auto zip = zip::ZipArchive::open(archive);
        if (!zip.ok()) return err(AnyError(std::move(zip).error()));
        ValidatedEntries entries;
        AW_TRY_ASSIGN(entries, zip_index(zip.value()));
        return IndexRecords{std::move(entries), 0};
    }
    if (is_seven(archive)) {
        auto pw = sevenz::Password::from_text(password);
        auto reader = sevenz::ArchiveReader::open(archive, pw.bytes(), work_limit);
        if (!reader.ok()) return err(AnyError(std::move(reader).error()));
        const auto& files = reader->archive().files;
        auto validated = ValidatedEntries::validate(std::span<const sevenz::ArchiveEntry>(files), false);
        if (!validated) return err(AnyError(IndexError{}));
        return IndexRecords{std::move(*validated), reader->archive().decoded_work_bytes()};
    }
    return err(other_error("Unsupported archive signature"));
}

Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request& request) {
    IndexRecords records;
    AW_TRY_ASSIGN(records, index_records(request.archive_bytes(), request.password_text(), request.work_limit));
    ipc::IndexReply reply;
    reply.digest = request.archive_digest();
    if (records.decoded_work > ipc::kMaxWorkLimit) return err(AnyError(ipc::ProtocolError{}));
    reply.decoded_work = records.decoded_work;
    reply.entries = std::move(records.entries.entries);
    reply.accepted = true;
    return reply;
}

namespace {
// The caller drops the request once it is answered, and only the request holds its archive: nothing
// reads the archive's bytes after the decode.
bool may_release(const ipc::Request& request, ArchiveUse use) {
    // A count above 1 means another owner could still read the archive's bytes.
    return use == ArchiveUse::Dropped && request.archive.use_count() == 1;
}
}  // namespace

// A null wanted keeps every file; otherwise only that name is kept, but all other files are still
// decoded, so a fault in one of them fails the read. batch turns on the cap for the total of kept
// bytes; without it only overflow of that total is refused.
Result<Retained, AnyError> read_zip_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t limit, const std::string* wanted, bool batch) {
    auto opened = zip::ZipArchive::open(archive);
    if (!opened.ok()) return err(AnyError(std::move(opened).error()));
    const zip::ZipArchive& zip = opened.value();
    ValidatedEntries validated;
    AW_TRY_ASSIGN(validated, zip_index(zip));
    if (limit > kMaxSessionLimit) return err(AnyError(PolicyError{PolicyError::SessionLimit}));

    EntrySession session(limit);
    std::unordered_set<std::string> names_read;
    Retained out;
    std::uint64_t retained_total = 0;
    const auto pw = zip_password(password);
    const auto& entries = zip.metadata().entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::ZipFileData& data = entries[i].data;
        // Every entry is opened, folders and links included: an entry whose local header or
        // encryption cannot be opened fails the whole read.
        auto content = data.find_content(archive);
        if (!content.ok()) return err(AnyError(std::move(content).error()));
        auto reader = data.make_reader(std::move(content.value()), pw);
        if (!reader.ok()) return err(AnyError(std::move(reader).error()));
        // The validated list has one element per directory entry, in the same order, so one index
        // serves both.
        const IndexedEntry& ve = validated.entries[i];
        if (ve.kind != IndexedKind::File) continue;

        std::string name = zip::decode_entry_name(entries[i].raw_name);
        if (!names_read.insert(name).second) return err(other_error("Duplicate archive entry"));
        std::uint64_t span;
        AW_TRY_ASSIGN(span, zip_codec_span(data));
        EntryKind kind = EntryKind::from_name(ve.path);
        bool keep = !wanted || *wanted == name;
        CappedRead read;
        AW_TRY_ASSIGN(read, read_zip_entry(session, reader.value(), span, kind, keep, zip_size_hint(data, span)));
        if (read.bytes) AW_TRY(retain(out.map, retained_total, name, std::move(*read.bytes), batch));
    }
    if (wanted && !out.map.count(*wanted)) return err(other_error("Archive resource unavailable"));
    out.decoded = session.decoded();
    return out;
}

// Opens and validates the archive, then decodes it block by block, with step called for each entry
// and the block's totals checked afterwards. Entries without a block come last. As with ZIP, a
// wanted name limits what is kept and not what is decoded. Set release_input only when nobody
// reads the archive's bytes after this call, because the reader may then give them up as it goes.
Result<Retained, AnyError> read_seven_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                               std::uint64_t work_limit, const std::string* wanted, bool,
                                               bool release_input) {
    auto pw = sevenz::Password::from_text(password);
    auto opened = sevenz::ArchiveReader::open(archive, pw.bytes(), work_limit);
    if (!opened.ok()) return err(AnyError(std::move(opened).error()));
    sevenz::ArchiveReader& reader = opened.value();
    if (release_input) reader.release_consumed_input();
    const sevenz::Archive& arc = reader.archive();
    auto validated = ValidatedEntries::validate(std::span<const sevenz::ArchiveEntry>(arc.files), false);
    if (!validated) return err(AnyError(IndexError{}));
    // step receives archive entries, which carry no validated path, so the kind derived from that
    // path is looked up by the entry's name.
    std::unordered_map<std::string, EntryKind> kinds;
    for (auto& e : validated->entries)
        if (e.kind == IndexedKind::File) kinds[e.name] = EntryKind::from_name(e.path);

    // The 7z session budget is fixed: the request's work limit is enforced by the archive's meter.
    EntrySession session(kMaxSessionLimit);
    std::unordered_set<std::string> names_read;
    Retained out;
    std::uint64_t retained_total = 0;
    RatioGroup group;

    // A batch keeps every entry, so an LZMA or LZMA2 block is decoded into one buffer that holds its
    // entries and is also the decoder's window: no dictionary on top of the kept bytes.
    std::shared_ptr<WipedBlock> flat;
    std::size_t flat_pos = 0;

    // Runs inside for_each_entries and works on the group, flat and flat_pos of the current block
    // by reference, so these must be set up before that call. GroupMember ties the entry's reads
    // to the group, whose decoded count is compared with the decoder's own at the end of the
    // block.
    auto step = [&](const sevenz::ArchiveEntry& entry, Reader& r) -> Result<bool, sevenz::Error> {
        if (entry.is_directory) return true;
        if (!names_read.insert(entry.name).second) return err(entry_step_error("Duplicate archive entry"));
        auto kind = kinds.find(entry.name);
        if (kind == kinds.end()) return err(entry_step_error("Archive index rejected"));
        bool keep = !wanted || *wanted == entry.name;
        GroupMember member(r, group);
        std::span<std::uint8_t> into;
        // Hands over the rest of the block's buffer. Its spare byte keeps this span from being
        // empty: in a block of 1,000 bytes, an empty entry at position 1,000 still gets 1 byte of
        // room. The code below relies on that, reading an empty span as "flat is not in use".
        if (flat && keep) into = std::span<std::uint8_t>(flat->data() + flat_pos, flat->size() - flat_pos);
        auto read = session.read_entry_capped(member, kind->second, keep, kind->second.cap(), entry.size, into);
        if (!read.ok()) {
            // Running out of work makes the read fail in some way of its own, so the meter is
            // asked first and the budget is reported as the cause.
            if (arc.decoded_work_bytes() > work_limit)
                return err(entry_step_error("Quillnote decoded work budget exceeded"));
            return err(entry_step_error(read.error().to_string()));
        }
        // Bytes arrive in a buffer of their own or as a slice of flat that shares its ownership.
        // Entries of 300 and 200 bytes become slices (0, 300) and (300, 200), leaving flat_pos at
        // 500.
        std::optional<ipc::RetainedBytes> bytes;
        if (read->bytes) bytes = ipc::RetainedBytes(std::move(*read->bytes));
        else if (!into.empty()) bytes = ipc::RetainedBytes(flat, flat_pos, static_cast<std::size_t>(read->taken));
        if (!into.empty()) flat_pos += static_cast<std::size_t>(read->taken);
        if (bytes) {
            auto kept = retain(out.map, retained_total, entry.name, std::move(*bytes), true);
            if (!kept.ok()) return err(entry_step_error(error_text(kept.error())));
        }
        return true;
    };

    for (std::size_t b = 0; b < arc.blocks.size(); ++b) {
        const sevenz::Block& block = arc.blocks[b];
        auto primary = meterable_chain(block);
        if (!primary) return err(other_error("Group ratio telemetry unavailable for coder chain"));
        // A block missing from the map gets an index one past the last pack size, which the next
        // test refuses.
        std::uint64_t first_pack = b < arc.stream_map.first_pack_stream.size() ? arc.stream_map.first_pack_stream[b]
                                                                                : arc.pack_sizes.size();
        if (first_pack >= arc.pack_sizes.size())
            return err(other_error("Group ratio telemetry unavailable for coder chain"));

        // The totals must start afresh for each block, or the comparison after decoding would
        // include earlier blocks.
        group = RatioGroup{};
        group.packed = arc.pack_sizes[first_pack];
        flat.reset();
        flat_pos = 0;
        const std::uint64_t block_size = block.get_unpack_size();
        // The shared buffer is used only when all entries are kept, since a single wanted entry
        // would otherwise hold the whole block in memory. The size bound also keeps the + 1 below
        // from overflowing. When a condition fails, flat stays null and entries get buffers of
        // their own.
        if (!wanted && (*primary == PrimaryCodec::Lzma || *primary == PrimaryCodec::Lzma2) && lzma_family_last(block) &&
            block_size > 0 && block_size <= std::min(work_limit, sevenz::kMaxDecodedWorkQuota)) {
            try {
                // Address space for the whole block; memory only as it is decoded.
                flat = std::make_shared<WipedBlock>(static_cast<std::size_t>(block_size) + 1);
            } catch (const std::bad_alloc&) {
                flat.reset();  // decoded into buffers of their own instead
            }
        }
        sevenz::BlockOutcome decoded;
        AW_TRY_ASSIGN(decoded, reader.for_each_entries(b, step, flat));

        // The primary decoder's own count of what it took and gave: the chain holds exactly one.
        const sevenz::DecoderConsumption* primary_use = nullptr;
        std::size_t primaries = 0;
        for (const auto& use : decoded.consumption) {
            if (use.form != form_of(*primary)) continue;
            primary_use = &use;
            ++primaries;
        }
        // With no match there would be nothing to check, and with two it would be unclear which
        // count belongs to the ratio.
        if (primaries != 1) return err(other_error("Ambiguous group codec telemetry"));
        const auto& rec = *primary_use;
        // The decoder must have reached its end, and its output must equal what the entries read:
        // 5,000 bytes produced against 4,000 read fails, whatever the ratio. Branch filters keep
        // the length, so the equality holds with them too. Input above the packed size is refused,
        // as it would make the ratio look better than it is.
        bool passes = !group.failed && !group.closed && rec.finished && rec.output_bytes == group.decoded &&
                      rec.input_bytes <= group.packed && ratio_allows(rec.output_bytes, rec.input_bytes);
        if (!passes) {
            group.failed = true;
            return err(AnyError(ratio_violation()));
        }
        group.closed = true;
    }

    // Files outside all blocks have no data to decode, so they must declare size 0. They share
    // names_read with the decoded entries, which catches an empty file that repeats the name of a
    // full one. Kept ones enter the map as empty buffers and add nothing to the retained total.
    for (std::size_t i = 0; i < arc.files.size(); ++i) {
        const auto& e = arc.files[i];
        bool in_block = i < arc.stream_map.file_block.size() && arc.stream_map.file_block[i].has_value();
        if (in_block || e.is_directory) continue;
        if (e.size != 0) return err(other_error("Nonempty entry without packed group"));
        if (!names_read.insert(e.name).second) return err(other_error("Duplicate archive entry"));
        if (!wanted || *wanted == e.name) out.map[e.name] = SecureBytes();
    }
    if (wanted && !out.map.count(*wanted)) return err(other_error("Archive resource unavailable"));
    // Taken from the archive's meter and not from the session, so it includes what opening the
    // archive had already used.
    out.decoded = arc.decoded_work_bytes();
    return out;
}

// Without verified_zip the whole archive is decoded and the wanted entry picked from the result.
// With it, the full ZIP directory is validated but only the wanted entry is decoded, and
// decoded_work covers that entry alone. archive and password are views into the request, which
// must stay alive throughout.
Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest& request, ArchiveUse use) {
    const auto archive = request.request.archive_bytes();
    const auto password = request.request.password_text();
    const std::uint64_t work_limit = request.request.work_limit;

    if (!request.verified_zip) {
        if (archive.size() < 2) return err(other_error("Unsupported archive signature"));
        Retained retained;
        if (is_seven(archive)) {
            AW_TRY_ASSIGN(retained, read_seven_retained(archive, password, work_limit, &request.name, false,
                                                        may_release(request.request, use)));
        } else if (is_zip(archive)) {
            AW_TRY_ASSIGN(retained, read_zip_retained(archive, password, work_limit, &request.name, false));
        } else {
            return err(other_error("Unsupported archive signature"));
        }
        // Taking the node out of the map lets its bytes move into the reply.
        auto node = retained.map.extract(request.name);
        if (node.empty()) return err(other_error("Resource unavailable"));
        ipc::ResourceReply reply;
        reply.data = std::move(node.mapped()).take();
        reply.decoded_work = retained.decoded;
        reply.found = true;
        return reply;
    }

    // The verified-ZIP route: the whole directory is listed and validated, only the wanted entry decoded.
    if (!is_zip(archive)) return err(other_error("Verified ZIP route rejected"));
    auto opened = zip::ZipArchive::open(archive);
    if (!opened.ok()) return err(AnyError(std::move(opened).error()));
    const zip::ZipArchive& zip = opened.value();
    ValidatedEntries validated;
    AW_TRY_ASSIGN(validated, zip_index(zip));
    std::optional<std::size_t> index;
    // The position found here is also the entry's index in the ZIP directory, because validation
    // keeps the order.
    for (std::size_t i = 0; i < validated.entries.size(); ++i) {
        if (validated.entries[i].kind == IndexedKind::File && validated.entries[i].name == request.name) {
            index = i;
            break;
        }
    }
    if (!index) return err(other_error("Resource unavailable"));
    EntryKind kind = EntryKind::from_name(validated.entries[*index].path);
    auto file = zip.by_index_decrypt(*index, zip_password(password));
    if (!file.ok()) return err(AnyError(std::move(file).error()));
    std::uint64_t span;
    AW_TRY_ASSIGN(span, zip_codec_span(file->data()));
    if (work_limit > kMaxSessionLimit) return err(AnyError(PolicyError{PolicyError::SessionLimit}));
    EntrySession session(work_limit);
    zip::ZipFile& f = file.value();
    EntryRatioGuard guard(f, [&f] { return f.consumed_input(); }, span);
    // keep is true, which is why the bytes can be taken below without a test.
    auto read = session.read_entry_capped(guard, kind, true, kind.cap(), zip_size_hint(file->data(), span));
    if (!read.ok()) return err(AnyError(read.error()));
    ipc::ResourceReply reply;
    reply.data = std::move(*read->bytes);
    reply.decoded_work = session.decoded();
    reply.found = true;
    return reply;
}

Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request& request, ArchiveUse use) {
    const auto archive = request.archive_bytes();
    if (archive.size() < 2) return err(other_error("Unsupported batch archive"));
    // Taken before decoding, because the 7z route may give up the archive's bytes while it reads
    // them.
    const Sha256Digest digest = request.archive_digest();
    Retained retained;
    if (is_zip(archive)) {
        AW_TRY_ASSIGN(retained,
                      read_zip_retained(archive, request.password_text(), request.work_limit, nullptr, true));
    } else if (is_seven(archive)) {
        AW_TRY_ASSIGN(retained, read_seven_retained(archive, request.password_text(), request.work_limit, nullptr,
                                                    true, may_release(request, use)));
    } else {
        return err(other_error("Unsupported batch archive"));
    }
    ipc::BatchReply reply;
    // The map moves over whole; slices of a block's shared buffer keep that buffer alive after the
    // read.
    reply.entries = std::move(retained.map);
    reply.decoded_work = retained.decoded;
    reply.digest = digest;
    return reply;
}

}  // namespace aw
