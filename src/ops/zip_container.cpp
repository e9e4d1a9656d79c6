#include "src/ops/zip_container.hpp"

#include "common/file_mode.hpp"
#include "src/policy/ratio_policy.hpp"

namespace aw {

namespace {

std::optional<std::span<const std::uint8_t>> zip_password(std::string_view password) {
    if (password.empty()) return std::nullopt;
    return as_bytes(password);
}

IndexedKind classify_zip_entry(const zip::ZipFileEntry& e) {
    auto mode = e.unix_mode();
    const std::uint32_t type = mode ? file_mode::type_of(*mode) : 0;
    if (e.is_symlink()) return IndexedKind::Link;
    if (e.data().external_attributes & file_mode::kAttrReparsePoint) return IndexedKind::Link;
    std::string_view raw = e.raw_name();
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\'))
        return (type == 0 || type == file_mode::kDirectory) ? IndexedKind::Directory : IndexedKind::Special;
    return (type == 0 || type == file_mode::kRegular) ? IndexedKind::File : IndexedKind::Special;
}

// The ZIP listing: at most 10,000 entries, each classified and named, then validated in exact mode.
Result<ValidatedEntries, AnyError> zip_index(const zip::ZipArchive& zip) {
    const auto& meta = zip.metadata();
    if (meta.len() > limits::kMaxEntries) return err(IndexError{});
    std::vector<EntryMetadata> list;
    list.reserve(meta.len());
    for (std::size_t i = 0; i < meta.len(); ++i) {
        AW_TRY_ASSIGN(zip::ZipFileEntry entry, meta.entry(i));
        list.push_back(EntryMetadata{entry.name(), classify_zip_entry(entry)});
    }
    auto validated = ValidatedEntries::validate(std::move(list), true);
    if (!validated) return err(IndexError{});
    return std::move(*validated);
}

// The packed bytes an entry's ratio is judged against.
Result<std::uint64_t, AnyError> zip_codec_span(const zip::ZipFileData& data) {
    std::uint64_t overhead = 0;
    if (auto* aes = data.aes_field()) {
        overhead = zip::aes_overhead(aes->strength);  // salt, verifier and authentication code
    } else if (data.encrypted()) {
        return err(failure(Failure::UnsupportedZipEncryption));
    }
    if (data.compressed_size < overhead) return err(failure(Failure::InvalidZipPayloadSize));
    return data.compressed_size - overhead;
}

// The declared size of a ZIP entry, believed only as far as its packed bytes could honestly produce
// (the ratio rule's 1000:1): it sizes the entry's first buffer, and a lying size must not make every
// entry reserve, touch and wipe a large buffer for a few bytes.
std::uint64_t zip_size_hint(const zip::ZipFileData& data, std::uint64_t span) {
    std::uint64_t plausible = span > UINT64_MAX / limits::kMaxRatio ? UINT64_MAX : span * limits::kMaxRatio;
    return std::min(data.uncompressed_size, plausible);
}

}  // namespace

Result<std::unique_ptr<ZipContainer>, AnyError> ZipContainer::open(std::span<const std::uint8_t> archive,
                                                                   std::string_view password,
                                                                   const ContainerOptions& options) {
    AW_TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(archive));
    return std::unique_ptr<ZipContainer>(new ZipContainer(archive, std::move(zip), password, options));
}

Result<IndexRecords, AnyError> ZipContainer::index() {
    ValidatedEntries entries;
    AW_TRY_ASSIGN(entries, zip_index(zip_));
    return IndexRecords{std::move(entries), 0};
}

Result<std::uint64_t, AnyError> ZipContainer::read_entries(EntrySink& sink) {
    ValidatedEntries validated;
    AW_TRY_ASSIGN(validated, zip_index(zip_));
    if (work_limit_ > limits::kMaxWorkLimit) return err(PolicyError{PolicyError::SessionLimit});

    EntrySession session(work_limit_);
    const auto pw = zip_password(password_);
    const auto& entries = zip_.metadata().entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::ZipFileData& data = entries[i].data;
        // Every entry is opened, folders and links included: an entry whose local header or encryption
        // cannot be opened fails the whole read.
        AW_TRY_ASSIGN(SliceReader content, data.find_content(archive_));
        AW_TRY_ASSIGN(zip::ZipFileReader reader, data.make_reader(std::move(content), pw, &inflate_states_, aes_keys()));
        const IndexedEntry& ve = validated.entries[i];
        if (ve.kind != IndexedKind::File) continue;
        AW_TRY_ASSIGN(std::uint64_t span, zip_codec_span(data));
        EntryRatioGuard guard(reader, [&reader] { return reader.consumed_input(); }, span);
        // The listing's name is the decoded one; the listing has refused any name given twice.
        DecodedEntry entry{ve.name, EntryKind::from_name(ve.path), guard, zip_size_hint(data, span), nullptr, 0};
        AW_TRY(sink.take(entry, session));
    }
    return session.decoded();
}

Result<ipc::ResourceReply, AnyError> ZipContainer::read_one(const std::string& name) {
    ValidatedEntries validated;
    AW_TRY_ASSIGN(validated, zip_index(zip_));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < validated.entries.size(); ++i) {
        if (validated.entries[i].kind == IndexedKind::File && validated.entries[i].name == name) {
            index = i;
            break;
        }
    }
    if (!index) return err(failure(Failure::ResourceUnavailable));
    EntryKind kind = EntryKind::from_name(validated.entries[*index].path);
    AW_TRY_ASSIGN(zip::ZipFile file, zip_.by_index_decrypt(*index, zip_password(password_)));
    std::uint64_t span;
    AW_TRY_ASSIGN(span, zip_codec_span(file.data()));
    if (work_limit_ > limits::kMaxWorkLimit) return err(PolicyError{PolicyError::SessionLimit});
    EntrySession session(work_limit_);
    EntryRatioGuard guard(file, [&file] { return file.consumed_input(); }, span);
    CappedRead read;
    AW_TRY_ASSIGN(read, session.read_entry_capped(guard, kind, true, kind.cap(), zip_size_hint(file.data(), span)));
    ipc::ResourceReply reply;
    reply.data = std::move(*read.bytes);
    reply.decoded_work = session.decoded();
    reply.found = true;
    return reply;
}

}  // namespace aw
