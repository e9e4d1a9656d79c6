#include "src/ops/decode.hpp"

#include "src/ops/seven_container.hpp"
#include "src/ops/zip_container.hpp"

namespace aw {

namespace {

// The caller drops the request once it is answered, and only the request holds its archive: nothing
// reads the archive's bytes after the decode.
bool may_release(const ipc::Request& request, ArchiveUse use) {
    return use == ArchiveUse::Dropped && request.archive.use_count() == 1;
}

}  // namespace

Result<IndexRecords, AnyError> index_records(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t work_limit) {
    const auto format = archive_format(archive);
    if (!format) return err(other_error("Unsupported archive signature"));
    AW_TRY_ASSIGN(auto container, open_container(*format, archive, password, work_limit));
    return container->index();
}

Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request& request) {
    AW_TRY_ASSIGN(IndexRecords records,
                  index_records(request.archive_bytes(), request.password_text(), request.work_limit));
    ipc::IndexReply reply;
    reply.digest = request.archive_digest();
    if (records.decoded_work > ipc::kMaxWorkLimit) return err(AnyError(ipc::ProtocolError{}));
    reply.decoded_work = records.decoded_work;
    reply.entries = std::move(records.entries.entries);
    reply.accepted = true;
    return reply;
}

Result<Retained, AnyError> batch_read(const ipc::Request& request, ArchiveUse use,
                                      std::unique_ptr<Container>* opened, zip::AesKeyMemo* aes_keys) {
    const auto archive = request.archive_bytes();
    const auto format = archive_format(archive);
    if (!format) return err(other_error("Unsupported batch archive"));
    AW_TRY_ASSIGN(auto container, open_container(*format, archive, request.password_text(), request.work_limit,
                                                 may_release(request, use)));
    if (ZipContainer* zip = container->as_zip(); zip && aes_keys) zip->use_aes_keys(aes_keys);
    AW_TRY_ASSIGN(Retained retained, container->read_retained(nullptr, true));
    if (opened) *opened = std::move(container);
    return retained;
}

Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request& request, ArchiveUse use) {
    // The digest first: a dropped archive's bytes may be given back as they are decoded. (An archive
    // that is no ZIP or 7z is refused before anything is hashed, as it always was.)
    if (!archive_format(request.archive_bytes())) return err(other_error("Unsupported batch archive"));
    const Sha256Digest digest = request.archive_digest();
    AW_TRY_ASSIGN(Retained retained, batch_read(request, use));
    ipc::BatchReply reply;
    reply.entries = std::move(retained.map);
    reply.decoded_work = retained.decoded;
    reply.digest = digest;
    return reply;
}

Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest& request, ArchiveUse use) {
    const auto archive = request.request.archive_bytes();
    const auto password = request.request.password_text();
    const std::uint64_t work_limit = request.request.work_limit;

    if (request.verified_zip) {
        // The verified-ZIP route: the whole directory is listed and validated, only the wanted entry decoded.
        if (!has_zip_signature(archive)) return err(other_error("Verified ZIP route rejected"));
        AW_TRY_ASSIGN(auto zip, ZipContainer::open(archive, password, work_limit));
        return zip->read_verified(request.name);
    }

    const auto format = archive_format(archive);
    if (!format) return err(other_error("Unsupported archive signature"));
    AW_TRY_ASSIGN(auto container, open_container(*format, archive, password, work_limit, may_release(request.request, use)));
    AW_TRY_ASSIGN(Retained retained, container->read_retained(&request.name, false));
    auto node = retained.map.extract(request.name);
    if (node.empty()) return err(other_error("Resource unavailable"));
    ipc::ResourceReply reply;
    reply.data = std::move(node.mapped()).take();
    reply.decoded_work = retained.decoded;
    reply.found = true;
    return reply;
}

}  // namespace aw
