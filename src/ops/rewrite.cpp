#include "src/ops/rewrite.hpp"

#include <string_view>
#include <unordered_set>

#include "common/bounded_output.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/save.hpp"
#include "src/ops/seven_container.hpp"
#include "src/ops/zip_output.hpp"

namespace aw {

namespace {

using ipc::RetainedMap;

// Below this a written 7z archive is small beside its header's encoder.
constexpr std::uint64_t kSmallArchive = 16u << 20;

SecureBytes copy_archive(std::span<const std::uint8_t> a) { return SecureBytes(a.begin(), a.end()); }

// The 7z side: every entry of the old archive is written again, stored (COPY), behind AES when the old
// archive was encrypted, under its output name; then the new resources. The old archive's container is
// released as soon as its entries are written, before the header is encoded.
Result<SecureBytes, AnyError> rewrite_seven(const ipc::RewriteRequest& req, std::unique_ptr<Container> old_container,
                                            const RetainedMap& m) {
    const auto password = req.request.password_text();
    const SevenContainer& old_archive = *old_container->as_seven();
    const sevenz::Archive& old = old_archive.archive();
    const bool encrypted = old_archive.encrypted();
    if (encrypted && password.empty()) return err(other_error("Archive password required"));

    // A small archive is written on small pages: beside it the header's encoder takes the most memory
    // (some 8 MiB for 10,000 entries), and huge pages half used would add up to 2 MiB more. A large
    // one keeps huge pages, which spare it a page fault per 4 KiB.
    BoundedOutput out;
    const std::uint64_t estimate = archive_size_estimate(m);
    if (estimate < kSmallArchive)
        out.expect_on_small_pages(estimate);
    else
        out.expect(estimate);
    {
        auto w = sevenz::ArchiveWriter::create(out);
        w.set_content_methods(seven_methods(password, encrypted));
        w.set_encrypt_header(old.header_encrypted);
        w.reserve(old.files.size() + req.resources.size());
        // A resource under an old entry's name replaces it in place (the manifest); the others follow.
        std::unordered_set<std::string_view> resource_names;
        for (auto& r : req.resources) resource_names.insert(r.name);
        std::unordered_set<std::string_view> replaced;
        for (auto& e : old.files) {
            if (!resource_names.empty()) {
                auto r = resource_names.find(e.name);
                if (r != resource_names.end()) replaced.insert(*r);
            }
            sevenz::ArchiveEntry entry = e;
            entry.name = req.output_name(e.name);
            if (e.is_directory) {
                AW_TRY(push_seven(w, std::move(entry), nullptr));
                continue;
            }
            auto it = m.find(e.name);
            if (it == m.end()) return err(other_error("Archive entry missing"));
            AW_TRY(push_seven(w, std::move(entry), &it->second));
        }
        old_container.reset();
        for (auto& r : req.resources) {
            if (replaced.count(r.name)) continue;
            sevenz::ArchiveEntry entry;
            entry.name = req.output_name(r.name);
            AW_TRY(push_seven(w, std::move(entry), &m.at(r.name)));
        }
        AW_TRY(std::move(w).finish());
    }
    return std::move(out).take();
}

}  // namespace

Result<ipc::RewriteReply, AnyError> rewrite(ipc::RewriteRequest& req) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();

    // The key material of every AES entry read or written, for the proof.
    zip::AesKeyMemo aes_keys(as_bytes(password));
    // The old archive, read and checked whole; its container stays open for the writing.
    std::unique_ptr<Container> old_archive;
    AW_TRY_ASSIGN(Retained first, batch_read(req.request, ArchiveUse::Kept, &old_archive, &aes_keys));
    RetainedMap m = std::move(first.map);
    const std::uint64_t read_work = first.decoded;
    auto primary = m.find(req.primary_name);
    if (primary == m.end()) return err(other_error("Archive primary missing"));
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
        if (collision) return err(other_error("Archive resource collision"));
        m[r.name] = std::move(r.data);  // only the name is needed from the request from now on
    }
    if (req.request.work_limit < read_work) return err(other_error("Archive work limit"));
    const std::uint64_t budget = req.request.work_limit - read_work;

    // The new archive, in the old one's format. Writing a 7z archive counts the work of decoding the
    // old header once more (what reading the old archive's description costs the writer), within the
    // budget that is left.
    SecureBytes produced;
    std::uint64_t header_work = 0;
    if (ZipContainer* zip = old_archive->as_zip()) {
        if (!req.renames.empty()) return err(other_error("ZIP entry rename not supported"));
        AW_TRY_ASSIGN(produced, rewrite_zip(req, *zip, m, aes_keys));
    } else {
        AW_TRY_ASSIGN(header_work, old_archive->as_seven()->header_work_within(budget));
        AW_TRY_ASSIGN(produced, rewrite_seven(req, std::move(old_archive), m));
    }

    old_archive.reset();  // nothing more is read from the old archive: its description goes before the proof

    // The proof: the new archive read back holds exactly the expected entries under their output names.
    ExpectedEntries expected;
    expected.reserve(m.size());
    for (auto& [name, bytes] : m) {
        if (!expected.emplace(req.output_name(name), &bytes).second) return err(other_error("Archive rename collision"));
    }
    AW_TRY_ASSIGN(std::uint64_t proof_work,
                  verify(produced, password, budget - header_work, expected, "Archive rewrite content mismatch",
                         aes_keys));
    std::uint64_t total;
    if (!checked_add(header_work, read_work, total) || !checked_add(total, proof_work, total))
        return err(other_error("Archive work limit"));
    ipc::RewriteReply reply;
    reply.archive = std::move(produced);
    reply.decoded_work = total;
    return reply;
}

}  // namespace aw
