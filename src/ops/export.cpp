#include "src/ops/export.hpp"

#include "common/utf8.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/save.hpp"
#include "src/ops/seven_container.hpp"
#include "src/ops/zip_container.hpp"
#include "wire/archive_export_ipc.hpp"

namespace aw {

namespace {

// Where the AME layout keeps the document and its pictures, and where the editor keeps the pictures.
constexpr std::string_view kAmeRoot = "mdz_contents/";
constexpr std::string_view kAmeMedia = "mdz_contents/media_src/";
constexpr std::string_view kImages = "images/";

// The AME bundle of `m` (the entries of a single-document archive) as a 7z archive, and the entries it
// holds.
Result<SecureBytes, AnyError> write_ame(const ipc::ExportRequest& req, const RetainedMap& m, std::size_t documents,
                                        RetainedMap& bundle) {
    if (!m.count("index.md")) return err(failure(Failure::ExportPrimaryMissing));
    for (auto& [name, bytes] : m) {
        bool allowed = name == "manifest.json" || name == "index.md" || name.compare(0, kImages.size(), kImages) == 0;
        if (!allowed) return err(failure(Failure::ExportSingleDocument));
    }
    if (documents != 1) return err(failure(Failure::ExportSingleDocument));
    for (auto& [name, bytes] : m) {
        if (name == "index.md") bundle[std::string(kAmeRoot) + req.document_name + ".md"] = bytes;
        else if (name != "manifest.json") bundle[std::string(kAmeMedia) + name.substr(kImages.size())] = bytes;
    }
    return write_seven_bundle(bundle, req.request.password_text());
}

}  // namespace

Result<ipc::RewriteReply, AnyError> export_archive(const ipc::ExportRequest& req) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();

    // The key material of every AES entry read or written, for the proof.
    KeyMemo keys(password);
    AW_TRY_ASSIGN(Retained first, batch_read(req.request, ArchiveUse::Kept, nullptr, &keys));
    RetainedMap m = std::move(first.map);
    const std::uint64_t read_work = first.decoded;

    std::size_t documents = 0;
    for (auto& [name, bytes] : m) {
        if (EntryKind::from_name(name).value != EntryKind::Markdown) continue;  // a document: .md or .markdown
        if (!is_valid_utf8(bytes)) return err(failure(Failure::ExportDocumentNotUtf8));
        ++documents;
    }
    if (documents == 0) return err(failure(Failure::ExportPrimaryMissing));

    RetainedMap written;
    SecureBytes produced;
    if (req.ame) {
        AW_TRY_ASSIGN(produced, write_ame(req, m, documents, written));
    } else if (!password.empty()) {
        written = std::move(m);
        AW_TRY_ASSIGN(produced, write_zip_export(written, password, keys));
    } else {
        // A plain export without a password is the archive itself.
        ipc::RewriteReply same;
        same.archive = SecureBytes(archive.begin(), archive.end());
        same.decoded_work = read_work;
        return same;
    }

    // The proof: what was produced, read back, holds exactly what was written.
    if (req.request.work_limit < read_work) return err(failure(Failure::ExportWorkLimit));
    AW_TRY_ASSIGN(std::uint64_t proof_work, verify(produced, password, req.request.work_limit - read_work,
                                                   expected_entries(written), Failure::ExportVerificationMismatch, keys));
    std::uint64_t total;
    if (!checked_add(read_work, proof_work, total)) return err(failure(Failure::ExportWorkLimit));
    ipc::RewriteReply reply;
    reply.archive = std::move(produced);
    reply.decoded_work = total;
    return reply;
}

}  // namespace aw
