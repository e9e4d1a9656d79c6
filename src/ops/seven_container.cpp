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

namespace {

// One read of a 7z archive's entries (SevenContainer::read_entries): every block once, in order, each
// block one ratio group, then the empty entries that lie in no block.
class EntryRead {
public:
    EntryRead(sevenz::ArchiveReader& reader, const ValidatedEntries& listing, EntrySink& sink, std::uint64_t work_limit,
              bool has_password)
        : reader_(reader),
          arc_(reader.archive()),
          sink_(sink),
          work_limit_(work_limit),
          has_password_(has_password),
          kinds_(arc_.files.size()),
          read_once_(arc_.files.size()) {
        // By place in the archive's list (the validated list has the same order): each file entry's
        // class. The validation leaves no two file entries of one name, so a second read of a place is a
        // second read of its name.
        for (std::size_t i = 0; i < listing.entries.size() && i < kinds_.size(); ++i)
            if (listing.entries[i].kind == IndexedKind::File) kinds_[i] = EntryKind::from_name(listing.entries[i].path);
    }

    // Block `b`: its entries handed to the sink through its ratio group, then the group judged by the
    // primary decoder's own count of what it took and gave.
    Result<void, AnyError> read_block(std::size_t b) {
        const sevenz::Block& block = arc_.blocks[b];
        auto chain = sevenz::metered_chain(block);
        if (!chain) return err(failure(Failure::GroupTelemetryUnavailable));
        const std::uint64_t first_pack = b < arc_.stream_map.first_pack_stream.size()
                                             ? arc_.stream_map.first_pack_stream[b]
                                             : arc_.pack_sizes.size();
        if (first_pack >= arc_.pack_sizes.size()) return err(failure(Failure::GroupTelemetryUnavailable));

        group_ = RatioGroup{};
        group_.packed = arc_.pack_sizes[first_pack];
        flat_in(block, *chain);
        auto step = [&](const sevenz::ArchiveEntry& entry, Reader& r) -> Result<bool, sevenz::Error> {
            if (entry.is_directory) return true;
            GroupMember member(r, group_);
            // The entries are the archive's own: the place is the entry's index.
            auto handed = hand_over(static_cast<std::size_t>(&entry - arc_.files.data()), entry, member);
            if (handed.ok()) return true;
            stopped_ = std::move(handed).error();
            return false;  // stops the block
        };
        AW_TRY_ASSIGN(sevenz::BlockOutcome decoded, reader_.for_each_entries(b, step, flat_));
        if (stopped_) return err(std::move(*stopped_));
        return close_group(decoded, *chain);
    }

    // The entries that lie in no block: empty ones (an entry with bytes must have a block).
    Result<void, AnyError> read_entries_without_block() {
        for (std::size_t i = 0; i < arc_.files.size(); ++i) {
            const auto& e = arc_.files[i];
            const bool in_block = i < arc_.stream_map.file_block.size() && arc_.stream_map.file_block[i].has_value();
            if (in_block || e.is_directory) continue;
            if (e.size != 0) return err(failure(Failure::NonemptyEntryWithoutGroup));
            SliceReader nothing;
            flat_.reset();
            flat_pos_ = 0;
            AW_TRY(hand_over(i, e, nothing));
        }
        return {};
    }

private:
    // When every entry is kept, a block whose last coder decodes flat is decoded into one buffer that holds
    // its entries and is also the decoder's window (address space for the whole block; memory only as it
    // is decoded); without the room, into buffers of their own.
    void flat_in(const sevenz::Block& block, const sevenz::MeteredChain& chain) {
        flat_.reset();
        flat_pos_ = 0;
        const std::uint64_t block_size = block.get_unpack_size();
        if (!sink_.keeps_everything() || !chain.flat || block_size == 0 ||
            block_size > std::min(work_limit_, limits::kMaxWorkLimit))
            return;
        try {
            flat_ = std::make_shared<WipedBlock>(static_cast<std::size_t>(block_size) + 1);
        } catch (const std::bad_alloc&) {
            flat_.reset();
        }
    }

    // One entry, from its place in the archive's list: a second read of a place, or a place that is no
    // file entry, stops the read.
    Result<void, AnyError> hand_over(std::size_t at, const sevenz::ArchiveEntry& entry, Reader& bytes) {
        if (at >= kinds_.size() || !kinds_[at]) return err(IndexError{});
        if (read_once_[at]) return err(failure(Failure::DuplicateEntry));
        read_once_[at] = true;
        DecodedEntry decoded{entry.name, *kinds_[at], bytes, entry.size, flat_, flat_pos_};
        auto taken = sink_.take(decoded, session_);
        if (!taken.ok()) {
            if (arc_.decoded_work_bytes() > work_limit_) return err(work_budget_exceeded(has_password_));
            return err(std::move(taken).error());
        }
        if (flat_) flat_pos_ += static_cast<std::size_t>(*taken);
        return {};
    }

    // The block's ratio group, judged after its last entry: the chain's one primary decoder must have
    // finished, given exactly what the members delivered, taken no more than the packed size, within the
    // ratio rule.
    Result<void, AnyError> close_group(const sevenz::BlockOutcome& decoded, const sevenz::MeteredChain& chain) {
        const sevenz::DecoderConsumption* primary_use = nullptr;
        std::size_t primaries = 0;
        for (const auto& use : decoded.consumption) {
            if (use.form != chain.primary->form) continue;
            primary_use = &use;
            ++primaries;
        }
        if (primaries != 1) return err(failure(Failure::AmbiguousGroupTelemetry));
        const auto& rec = *primary_use;
        const bool passes = !group_.failure.failed() && !group_.closed && rec.finished &&
                            rec.output_bytes == group_.decoded && rec.input_bytes <= group_.packed &&
                            limits::ratio_allows(rec.output_bytes, rec.input_bytes);
        if (!passes) {
            group_.failure.fail();
            return err(AnyError(ratio_violation()));
        }
        group_.closed = true;
        return {};
    }

    sevenz::ArchiveReader& reader_;
    const sevenz::Archive& arc_;
    EntrySink& sink_;
    std::uint64_t work_limit_;
    bool has_password_;
    std::vector<std::optional<EntryKind>> kinds_;  // by place in the archive's list; none: no file entry
    std::vector<bool> read_once_;
    // The session's budget is the ceiling of every work limit: the request's own limit is enforced by the
    // archive's meter.
    EntrySession session_{limits::kMaxWorkLimit};
    RatioGroup group_;  // of the block being read
    // A block decoded into one buffer that holds its entries and is its decoder's window, and where the
    // next entry lies in it.
    std::shared_ptr<WipedBlock> flat_;
    std::size_t flat_pos_ = 0;
    // What ended the read inside a block: the sink's own error, or the listing's, with its type (the
    // block decoder only learns that the read stopped).
    std::optional<AnyError> stopped_;
};

}  // namespace

Result<std::uint64_t, AnyError> SevenContainer::read_entries(EntrySink& sink) {
    ValidatedEntries listing;
    AW_TRY_ASSIGN(listing, validated());
    EntryRead read(*reader_, listing, sink, work_limit_, !password_.empty());
    for (std::size_t b = 0; b < reader_->archive().blocks.size(); ++b) AW_TRY(read.read_block(b));
    AW_TRY(read.read_entries_without_block());
    return reader_->archive().decoded_work_bytes();
}

}  // namespace aw
