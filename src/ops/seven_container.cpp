#include "src/ops/seven_container.hpp"

#include <optional>
#include <vector>

#include "common/file_mode.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/read/block.hpp"
#include "sevenz/read/decoder.hpp"
#include "src/policy/ratio_policy.hpp"

namespace aw {

namespace {

// The failure of a read that passed the decoded-work quota, as every metered read past it fails: a
// possibly wrong password when one was given.
AnyError work_budget_exceeded(bool has_password) {
    return sevenz::bad_password(sevenz::work_budget_exceeded(), has_password);
}

}  // namespace

IndexedKind classify_seven_entry(const sevenz::ArchiveEntry& e) {
    const std::uint32_t a = e.attributes.value_or(0);
    // The high half of the attribute word is a Unix mode (when there is one, its type bits are set).
    const std::uint32_t type = file_mode::type_of(a >> file_mode::kUnixModeShift);
    if (e.is_anti_item) return IndexedKind::Special;
    if (type == file_mode::kSymlink || (a & file_mode::kAttrReparsePoint)) return IndexedKind::Link;
    if (e.is_directory) return type == 0 || type == file_mode::kDirectory ? IndexedKind::Directory : IndexedKind::Special;
    return type == 0 || type == file_mode::kRegular ? IndexedKind::File : IndexedKind::Special;
}

Result<std::unique_ptr<SevenContainer>, AnyError> SevenContainer::open(std::span<const std::uint8_t> archive,
                                                                       std::string_view password,
                                                                       const ContainerOptions& options) {
    auto pw = sevenz::Password::from_text(password);
    AW_TRY_ASSIGN(sevenz::ArchiveReader reader, sevenz::ArchiveReader::open(archive, pw.bytes(), options.work_limit));
    if (options.release_input) reader.release_consumed_input();
    return std::unique_ptr<SevenContainer>(
        new SevenContainer(std::make_unique<sevenz::ArchiveReader>(std::move(reader)), password, options.work_limit));
}

Result<ValidatedEntries, AnyError> SevenContainer::validated() const {
    const auto& files = reader_->archive().files;
    std::vector<EntryMetadata> list;
    list.reserve(files.size());
    for (const auto& e : files) list.push_back(EntryMetadata{e.name, classify_seven_entry(e)});
    auto validated = ValidatedEntries::validate(std::move(list), false);
    if (!validated) return err(IndexError{});
    return std::move(*validated);
}

Result<IndexRecords, AnyError> SevenContainer::index() {
    ValidatedEntries entries;
    AW_TRY_ASSIGN(entries, validated());
    return IndexRecords{std::move(entries), reader_->archive().decoded_work_bytes()};
}

bool SevenContainer::encrypted() const {
    const sevenz::Archive& a = reader_->archive();
    if (a.header_encrypted) return true;
    for (const auto& block : a.blocks)
        if (sevenz::block_encrypted(block)) return true;
    return false;
}

Result<std::uint64_t, AnyError> SevenContainer::header_work_within(std::uint64_t quota) const {
    if (header_work_ <= quota) return header_work_;
    // Unpacking the header would pass the quota: the read that does fails as every metered read past
    // the quota does.
    return err(work_budget_exceeded(!password_.empty()));
}

Result<std::uint64_t, AnyError> SevenContainer::read_entries(EntrySink& sink) {
    sevenz::ArchiveReader& reader = *reader_;
    const sevenz::Archive& arc = reader.archive();
    ValidatedEntries listing;
    AW_TRY_ASSIGN(listing, validated());
    // By place in the archive's list (the validated list has the same order): each file entry's class,
    // and whether it has been read. The validation leaves no two file entries of one name, so a second
    // read of a place is a second read of its name.
    std::vector<std::optional<EntryKind>> kinds(arc.files.size());
    for (std::size_t i = 0; i < listing.entries.size() && i < kinds.size(); ++i)
        if (listing.entries[i].kind == IndexedKind::File) kinds[i] = EntryKind::from_name(listing.entries[i].path);
    std::vector<bool> read_once(arc.files.size());

    // The session's budget is the ceiling of every work limit: the request's own limit is enforced by the
    // archive's meter.
    EntrySession session(limits::kMaxWorkLimit);
    RatioGroup group;
    // A block decoded into one buffer that holds its entries and is its decoder's window, and where the
    // next entry lies in it.
    std::shared_ptr<WipedBlock> flat;
    std::size_t flat_pos = 0;
    // What ended the read inside a block: the sink's own error, or the listing's, with its type (the
    // block decoder only learns that the read stopped).
    std::optional<AnyError> failure;

    // One entry, from its place in the archive's list: a second read of a place, or a place that is no
    // file entry, stops the read.
    auto hand_over = [&](std::size_t at, const sevenz::ArchiveEntry& entry, Reader& bytes) -> Result<void, AnyError> {
        if (at >= kinds.size() || !kinds[at]) return err(IndexError{});
        if (read_once[at]) return err(aw::failure(Failure::DuplicateEntry));
        read_once[at] = true;
        DecodedEntry decoded{entry.name, *kinds[at], bytes, entry.size, flat, flat_pos};
        auto taken = sink.take(decoded, session);
        if (!taken.ok()) {
            if (arc.decoded_work_bytes() > work_limit_) return err(work_budget_exceeded(!password_.empty()));
            return err(std::move(taken).error());
        }
        if (flat) flat_pos += static_cast<std::size_t>(*taken);
        return {};
    };
    auto step = [&](const sevenz::ArchiveEntry& entry, Reader& r) -> Result<bool, sevenz::Error> {
        if (entry.is_directory) return true;
        GroupMember member(r, group);
        auto handed = hand_over(static_cast<std::size_t>(&entry - arc.files.data()), entry, member);  // entries are the archive's own
        if (handed.ok()) return true;
        failure = std::move(handed).error();
        return false;  // stops the block
    };

    for (std::size_t b = 0; b < arc.blocks.size(); ++b) {
        const sevenz::Block& block = arc.blocks[b];
        auto chain = sevenz::metered_chain(block);
        if (!chain) return err(aw::failure(Failure::GroupTelemetryUnavailable));
        std::uint64_t first_pack = b < arc.stream_map.first_pack_stream.size() ? arc.stream_map.first_pack_stream[b]
                                                                                : arc.pack_sizes.size();
        if (first_pack >= arc.pack_sizes.size()) return err(aw::failure(Failure::GroupTelemetryUnavailable));

        group = RatioGroup{};
        group.packed = arc.pack_sizes[first_pack];
        flat.reset();
        flat_pos = 0;
        const std::uint64_t block_size = block.get_unpack_size();
        if (sink.keeps_everything() && chain->flat && block_size > 0 && block_size <= std::min(work_limit_, limits::kMaxWorkLimit)) {
            try {
                // Address space for the whole block; memory only as it is decoded.
                flat = std::make_shared<WipedBlock>(static_cast<std::size_t>(block_size) + 1);
            } catch (const std::bad_alloc&) {
                flat.reset();  // decoded into buffers of their own instead
            }
        }
        AW_TRY_ASSIGN(sevenz::BlockOutcome decoded, reader.for_each_entries(b, step, flat));
        if (failure) return err(std::move(*failure));

        // The primary decoder's own count of what it took and gave: the chain holds exactly one.
        const sevenz::DecoderConsumption* primary_use = nullptr;
        std::size_t primaries = 0;
        for (const auto& use : decoded.consumption) {
            if (use.form != chain->primary->form) continue;
            primary_use = &use;
            ++primaries;
        }
        if (primaries != 1) return err(aw::failure(Failure::AmbiguousGroupTelemetry));
        const auto& rec = *primary_use;
        bool passes = !group.failure.failed() && !group.closed && rec.finished && rec.output_bytes == group.decoded &&
                      rec.input_bytes <= group.packed && limits::ratio_allows(rec.output_bytes, rec.input_bytes);
        if (!passes) {
            group.failure.fail();
            return err(AnyError(ratio_violation()));
        }
        group.closed = true;
    }

    // The entries that lie in no block: empty ones (an entry with bytes must have a block).
    for (std::size_t i = 0; i < arc.files.size(); ++i) {
        const auto& e = arc.files[i];
        bool in_block = i < arc.stream_map.file_block.size() && arc.stream_map.file_block[i].has_value();
        if (in_block || e.is_directory) continue;
        if (e.size != 0) return err(aw::failure(Failure::NonemptyEntryWithoutGroup));
        SliceReader nothing;
        flat.reset();
        flat_pos = 0;
        AW_TRY(hand_over(i, e, nothing));
    }
    return arc.decoded_work_bytes();
}

}  // namespace aw
