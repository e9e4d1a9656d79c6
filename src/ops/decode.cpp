#include "src/ops/decode.hpp"

#include "src/ops/open_container.hpp"

namespace aw {

namespace {

// The caller drops the request once it is answered, and only the request holds its archive: nothing
// reads the archive's bytes after the decode.
bool may_release(const ipc::Request& request, ArchiveUse use) {
    return use == ArchiveUse::Dropped && request.archive.use_count() == 1;
}

// The request's archive opened as the format its signature names; `unsupported` for neither format.
Result<std::unique_ptr<Container>, AnyError> open_request_archive(const ipc::Request& request, Failure unsupported,
                                                                  ArchiveUse use, KeyMemo* keys) {
    const auto archive = request.archive_bytes();
    const auto format = archive_format(archive);
    if (!format) return err(failure(unsupported));
    ContainerOptions options;
    options.work_limit = request.work_limit;
    options.release_input = may_release(request, use);
    options.keys = keys;
    return open_container(*format, archive, request.password_text(), options);
}

}  // namespace

Result<IndexRecords, AnyError> index_records(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t work_limit) {
    const auto format = archive_format(archive);
    if (!format) return err(failure(Failure::UnsupportedSignature));
    ContainerOptions options;
    options.work_limit = work_limit;
    AW_TRY_ASSIGN(auto container, open_container(*format, archive, password, options));
    return container->index();
}

Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request& request) {
    AW_TRY_ASSIGN(IndexRecords records,
                  index_records(request.archive_bytes(), request.password_text(), request.work_limit));
    ipc::IndexReply reply;
    reply.digest = request.archive_digest();
    if (records.decoded_work > limits::kMaxWorkLimit) return err(AnyError(ipc::ProtocolError{}));
    reply.decoded_work = records.decoded_work;
    reply.entries = std::move(records.entries.entries);
    reply.accepted = true;
    return reply;
}

Result<Retained, AnyError> batch_read(const ipc::Request& request, ArchiveUse use, std::unique_ptr<Container>* opened,
                                      KeyMemo* keys) {
    AW_TRY_ASSIGN(auto container, open_request_archive(request, Failure::UnsupportedBatchArchive, use, keys));
    AW_TRY_ASSIGN(Retained retained, keep_entries(*container));
    if (opened) *opened = std::move(container);
    return retained;
}

Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request& request, ArchiveUse use) {
    AW_TRY_ASSIGN(auto container, open_request_archive(request, Failure::UnsupportedBatchArchive, use, nullptr));
    // The digest before the entries: a dropped archive's bytes may be given back as they are decoded
    // (opening reads no more than the header, and gives nothing back).
    const Sha256Digest digest = request.archive_digest();
    AW_TRY_ASSIGN(Retained retained, keep_entries(*container));
    ipc::BatchReply reply;
    reply.entries = std::move(retained.map);
    reply.decoded_work = retained.decoded;
    reply.digest = digest;
    return reply;
}

Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest& request, ArchiveUse use) {
    const auto archive = request.request.archive_bytes();
    if (request.verified_zip) {
        // The verified-ZIP route: the whole directory is listed and validated, only the wanted entry decoded.
        if (!has_zip_signature(archive)) return err(failure(Failure::VerifiedZipRejected));
        ContainerOptions options;
        options.work_limit = request.request.work_limit;
        AW_TRY_ASSIGN(auto zip, open_container(ArchiveFormat::Zip, archive, request.request.password_text(), options));
        return zip->read_one(request.name);
    }
    // QNARRSC1: the whole archive decoded and checked, the wanted entry kept.
    AW_TRY_ASSIGN(auto container, open_request_archive(request.request, Failure::UnsupportedSignature, use, nullptr));
    return keep_one(*container, request.name);
}

}  // namespace aw
