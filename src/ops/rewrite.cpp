#include "src/ops/rewrite.hpp"

#include <string_view>
#include <unordered_set>

#include "src/ops/decode.hpp"
#include "src/ops/save.hpp"

namespace aw {

namespace {

SecureBytes copy_archive(std::span<const std::uint8_t> a) { return SecureBytes(a.begin(), a.end()); }

}  // namespace

Result<ipc::RewriteReply, AnyError> rewrite(ipc::RewriteRequest& req) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();

    // The key material of every AES entry read or written, for the proof.
    KeyMemo keys(password);
    // The old archive, read and checked whole; its container stays open for the writing.
    std::unique_ptr<Container> old_archive;
    AW_TRY_ASSIGN(Retained first, batch_read(req.request, ArchiveUse::Kept, &old_archive, &keys));
    RetainedMap m = std::move(first.map);
    const std::uint64_t read_work = first.decoded;
    auto primary = m.find(req.primary_name);
    if (primary == m.end()) return err(failure(Failure::ArchivePrimaryMissing));
    // Nothing changes: the archive is its own rewrite.
    if (primary->second == req.primary_text && req.renames.empty() && req.resources.empty()) {
        ipc::RewriteReply same;
        same.archive = copy_archive(archive);
        same.decoded_work = read_work;
        return same;
    }
    primary->second = std::move(req.primary_text);  // the old value is wiped as it is released

    std::unordered_set<std::string> seen;
    for (auto& r : req.resources) {
        bool collision = r.name == req.primary_name || !seen.insert(r.name).second ||
                         (m.count(r.name) && r.name != "manifest.json");
        if (collision) return err(failure(Failure::ArchiveResourceCollision));
        m[r.name] = std::move(r.data);  // only the name is needed from the request from now on
    }
    if (req.request.work_limit < read_work) return err(failure(Failure::ArchiveWorkLimit));
    const std::uint64_t budget = req.request.work_limit - read_work;

    // The new archive, in the old one's format, written by its adapter.
    Rewritten produced;
    AW_TRY_ASSIGN(produced, old_archive->write_rewrite(req, m, budget));
    old_archive.reset();  // nothing more is read from the old archive: its description goes before the proof

    // The proof: the new archive read back holds exactly the expected entries under their output names.
    ExpectedEntries expected;
    expected.reserve(m.size());
    for (auto& [name, bytes] : m) {
        if (!expected.emplace(req.output_name(name), &bytes).second) return err(failure(Failure::ArchiveRenameCollision));
    }
    AW_TRY_ASSIGN(std::uint64_t proof_work, verify(produced.archive, password, budget - produced.header_work, expected,
                                                   Failure::RewriteContentMismatch, keys));
    std::uint64_t total;
    if (!checked_add(produced.header_work, read_work, total) || !checked_add(total, proof_work, total))
        return err(failure(Failure::ArchiveWorkLimit));
    ipc::RewriteReply reply;
    reply.archive = std::move(produced.archive);
    reply.decoded_work = total;
    return reply;
}

}  // namespace aw
