#include "src/ops/seven_container.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sevenz/aes_key.hpp"
#include "sevenz/read/block.hpp"
#include "sevenz/read/decoder.hpp"
#include "src/policy/entry_policy.hpp"
#include "src/policy/ratio_policy.hpp"

namespace aw {

namespace {

// The 7z read budget of the entry session is fixed: the request's work limit is enforced by the
// archive's own meter.
constexpr std::uint64_t kMaxSessionLimit = limits::kMaxWorkLimit;

// The decoder that produces a meterable block's data, with the form of its consumption record.
enum class PrimaryCodec { Copy, Lzma, Lzma2 };

sevenz::DecoderForm form_of(PrimaryCodec c) {
    switch (c) {
        case PrimaryCodec::Copy: return sevenz::DecoderForm::Copy;
        case PrimaryCodec::Lzma: return sevenz::DecoderForm::Lzma;
        case PrimaryCodec::Lzma2: return sevenz::DecoderForm::Lzma2;
    }
    return sevenz::DecoderForm::Copy;
}

// The coder chain of a block that the ratio group can meter exactly: [AES] primary [filters...], walked
// from the coder that reads the packed stream towards the block's output.
std::optional<PrimaryCodec> meterable_chain(const sevenz::Block& block) {
    using namespace sevenz::method;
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
    const sevenz::Coder* last = nullptr;
    sevenz::OrderedCoderIter it(block);
    while (auto step = it.next()) last = step->second;
    return last && (sevenz::method_is(last->encoder_method_id(), LZMA) || sevenz::method_is(last->encoder_method_id(), LZMA2));
}

// The block reader's callback reports failure in the container's own error type: an I/O error that a
// failure inside a block with a password given is reported as (a possibly wrong password,
// MaybeBadPassword). A policy or ratio failure of an entry is therefore carried to the pipeline as
// that error, with its text.
sevenz::Error entry_step_error(std::string text) { return sevenz::Error::io_error(IoError::other(std::move(text))); }

}  // namespace

Result<std::unique_ptr<SevenContainer>, AnyError> SevenContainer::open(std::span<const std::uint8_t> archive,
                                                                       std::string_view password,
                                                                       std::uint64_t work_limit, bool release_input) {
    auto pw = sevenz::Password::from_text(password);
    AW_TRY_ASSIGN(sevenz::ArchiveReader reader, sevenz::ArchiveReader::open(archive, pw.bytes(), work_limit));
    if (release_input) reader.release_consumed_input();
    return std::unique_ptr<SevenContainer>(new SevenContainer(std::move(reader), work_limit, !password.empty()));
}

Result<IndexRecords, AnyError> SevenContainer::index() {
    const auto& files = reader_.archive().files;
    auto validated = ValidatedEntries::validate(std::span<const sevenz::ArchiveEntry>(files), false);
    if (!validated) return err(IndexError{});
    return IndexRecords{std::move(*validated), reader_.archive().decoded_work_bytes()};
}

bool SevenContainer::encrypted() const {
    const sevenz::Archive& a = reader_.archive();
    if (a.header_encrypted) return true;
    for (const auto& block : a.blocks)
        for (const auto& coder : block.coders)
            if (sevenz::method_is(coder.encoder_method_id(), sevenz::method::AES256_SHA256)) return true;
    return false;
}

Result<std::uint64_t, AnyError> SevenContainer::header_work_within(std::uint64_t quota) const {
    if (header_work_ <= quota) return header_work_;
    // Unpacking the header would pass the quota: the read that does fails as every metered read past
    // the quota does, and unpacking reports it as a possibly wrong password when one was given.
    return err(sevenz::bad_password(IoError::other("Quillnote decoded work budget exceeded"), has_password_));
}

Result<Retained, AnyError> SevenContainer::read_retained(const std::string* wanted, bool) {
    return read(wanted, nullptr);
}

Result<Compared, AnyError> SevenContainer::read_compared(const ExpectedEntries& expected) {
    EntryComparison comparison(expected);
    AW_TRY_ASSIGN(Retained read_out, read(nullptr, &comparison));
    return Compared{comparison.same(), read_out.decoded};
}

Result<Retained, AnyError> SevenContainer::read(const std::string* wanted, EntryComparison* comparison) {
    sevenz::ArchiveReader& reader = reader_;
    const sevenz::Archive& arc = reader.archive();
    const std::uint64_t work_limit = work_limit_;
    auto validated = ValidatedEntries::validate(std::span<const sevenz::ArchiveEntry>(arc.files), false);
    if (!validated) return err(IndexError{});
    // By place in the archive's list (the validated list has the same order): each file entry's class,
    // and whether it has been read. The validation leaves no two file entries of one name, so a second
    // read of a place is a second read of its name.
    std::vector<std::optional<EntryKind>> kinds(arc.files.size());
    for (std::size_t i = 0; i < validated->entries.size() && i < kinds.size(); ++i)
        if (validated->entries[i].kind == IndexedKind::File) kinds[i] = EntryKind::from_name(validated->entries[i].path);
    std::vector<bool> read_once(arc.files.size());
    auto first_read = [&read_once](std::size_t at) {
        if (read_once[at]) return false;
        read_once[at] = true;
        return true;
    };

    EntrySession session(kMaxSessionLimit);
    Retained out;
    std::uint64_t retained_total = 0;
    RatioGroup group;

    // A batch keeps every entry, so an LZMA or LZMA2 block is decoded into one buffer that holds its
    // entries and is also the decoder's window: no dictionary on top of the kept bytes.
    std::shared_ptr<WipedBlock> flat;
    std::size_t flat_pos = 0;

    auto step = [&](const sevenz::ArchiveEntry& entry, Reader& r) -> Result<bool, sevenz::Error> {
        if (entry.is_directory) return true;
        const auto at = static_cast<std::size_t>(&entry - arc.files.data());  // entries are the archive's own
        if (at >= kinds.size()) return err(entry_step_error("Archive index rejected"));
        if (!first_read(at)) return err(entry_step_error("Duplicate archive entry"));
        const std::optional<EntryKind> kind = kinds[at];
        if (!kind) return err(entry_step_error("Archive index rejected"));
        GroupMember member(r, group);
        if (comparison) {
            ComparingReader compare(member, comparison->expect(entry.name));
            auto read = session.read_entry_capped(compare, *kind, false, kind->cap(), entry.size);
            if (!read.ok()) {
                if (arc.decoded_work_bytes() > work_limit)
                    return err(entry_step_error("Quillnote decoded work budget exceeded"));
                return err(entry_step_error(read.error().to_string()));
            }
            comparison->record(compare.same());
            auto counted = count_retained(retained_total, read->taken, true);
            if (!counted.ok()) return err(entry_step_error(error_text(counted.error())));
            return true;
        }
        bool keep = !wanted || *wanted == entry.name;
        std::span<std::uint8_t> into;
        if (flat && keep) into = std::span<std::uint8_t>(flat->data() + flat_pos, flat->size() - flat_pos);
        auto read = session.read_entry_capped(member, *kind, keep, kind->cap(), entry.size, into);
        if (!read.ok()) {
            if (arc.decoded_work_bytes() > work_limit)
                return err(entry_step_error("Quillnote decoded work budget exceeded"));
            return err(entry_step_error(read.error().to_string()));
        }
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
        std::uint64_t first_pack = b < arc.stream_map.first_pack_stream.size() ? arc.stream_map.first_pack_stream[b]
                                                                                : arc.pack_sizes.size();
        if (first_pack >= arc.pack_sizes.size())
            return err(other_error("Group ratio telemetry unavailable for coder chain"));

        group = RatioGroup{};
        group.packed = arc.pack_sizes[first_pack];
        flat.reset();
        flat_pos = 0;
        const std::uint64_t block_size = block.get_unpack_size();
        if (!wanted && !comparison && (*primary == PrimaryCodec::Lzma || *primary == PrimaryCodec::Lzma2) && lzma_family_last(block) &&
            block_size > 0 && block_size <= std::min(work_limit, sevenz::kMaxDecodedWorkQuota)) {
            try {
                // Address space for the whole block; memory only as it is decoded.
                flat = std::make_shared<WipedBlock>(static_cast<std::size_t>(block_size) + 1);
            } catch (const std::bad_alloc&) {
                flat.reset();  // decoded into buffers of their own instead
            }
        }
        AW_TRY_ASSIGN(sevenz::BlockOutcome decoded, reader.for_each_entries(b, step, flat));

        // The primary decoder's own count of what it took and gave: the chain holds exactly one.
        const sevenz::DecoderConsumption* primary_use = nullptr;
        std::size_t primaries = 0;
        for (const auto& use : decoded.consumption) {
            if (use.form != form_of(*primary)) continue;
            primary_use = &use;
            ++primaries;
        }
        if (primaries != 1) return err(other_error("Ambiguous group codec telemetry"));
        const auto& rec = *primary_use;
        bool passes = !group.failed && !group.closed && rec.finished && rec.output_bytes == group.decoded &&
                      rec.input_bytes <= group.packed && ratio_allows(rec.output_bytes, rec.input_bytes);
        if (!passes) {
            group.failed = true;
            return err(AnyError(ratio_violation()));
        }
        group.closed = true;
    }

    for (std::size_t i = 0; i < arc.files.size(); ++i) {
        const auto& e = arc.files[i];
        bool in_block = i < arc.stream_map.file_block.size() && arc.stream_map.file_block[i].has_value();
        if (in_block || e.is_directory) continue;
        if (e.size != 0) return err(other_error("Nonempty entry without packed group"));
        if (!first_read(i)) return err(other_error("Duplicate archive entry"));
        if (comparison) {
            static const ipc::RetainedBytes kNothing;
            const ipc::RetainedBytes* want = comparison->expect(e.name);
            comparison->record(want && *want == kNothing);
        } else if (!wanted || *wanted == e.name) {
            out.map[e.name] = SecureBytes();
        }
    }
    if (wanted && !out.map.count(*wanted)) return err(other_error("Archive resource unavailable"));
    out.decoded = arc.decoded_work_bytes();
    return out;
}

Result<Retained, AnyError> read_seven_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                               std::uint64_t work_limit, const std::string* wanted, bool batch,
                                               bool release_input) {
    AW_TRY_ASSIGN(auto seven, SevenContainer::open(archive, password, work_limit, release_input));
    return seven->read_retained(wanted, batch);
}

}  // namespace aw
