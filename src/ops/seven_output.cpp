// The writing side of the 7z adapter (seven_container.hpp).
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/bounded_output.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "sevenz/write/encoder_options.hpp"
#include "sevenz/write/writer.hpp"
#include "src/ops/save.hpp"
#include "src/ops/seven_container.hpp"

namespace aw {

namespace {

// Below this a written 7z archive is small beside its header's encoder.
constexpr std::uint64_t kSmallArchive = 16u << 20;

// The content methods of a written archive: COPY, behind AES-256 (fresh salt and IV) when encrypted.
std::vector<sevenz::EncoderConfiguration> content_methods(std::string_view password, bool encrypted) {
    std::vector<sevenz::EncoderConfiguration> m;
    if (encrypted)
        m.push_back(sevenz::EncoderConfiguration::aes(sevenz::AesEncoderOptions::create(sevenz::Password::from_text(password))));
    m.push_back(sevenz::EncoderConfiguration::of(sevenz::methods::COPY));
    return m;
}

// Adds one entry: with the given bytes, or (data null) without a stream.
Result<void, AnyError> push(sevenz::ArchiveWriter& w, sevenz::ArchiveEntry entry, const RetainedBytes* data) {
    if (!data) {
        AW_TRY(w.push_archive_entry(std::move(entry), nullptr));
        return {};
    }
    SliceReader source(data->span());
    AW_TRY(w.push_archive_entry(std::move(entry), &source));
    return {};
}

}  // namespace

Result<Rewritten, AnyError> SevenContainer::write_rewrite(const ipc::RewriteRequest& req, const RetainedMap& m,
                                                          std::uint64_t budget) {
    // Writing the archive again counts the work of decoding the old header once more (what reading the
    // old archive's description costs the writer), within the budget that is left.
    std::uint64_t header_work = 0;
    AW_TRY_ASSIGN(header_work, header_work_within(budget));
    const sevenz::Archive& old = reader_->archive();
    const bool encrypted = this->encrypted();
    if (encrypted && password_.empty()) return err(failure(Failure::ArchivePasswordRequired));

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
        w.set_content_methods(content_methods(password_, encrypted));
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
                AW_TRY(push(w, std::move(entry), nullptr));
                continue;
            }
            auto it = m.find(e.name);
            if (it == m.end()) return err(failure(Failure::ArchiveEntryMissing));
            AW_TRY(push(w, std::move(entry), &it->second));
        }
        reader_.reset();  // the old archive's description goes before the header is encoded
        for (auto& r : req.resources) {
            if (replaced.count(r.name)) continue;
            sevenz::ArchiveEntry entry;
            entry.name = req.output_name(r.name);
            AW_TRY(push(w, std::move(entry), &m.at(r.name)));
        }
        AW_TRY(std::move(w).finish());
    }
    return Rewritten{std::move(out).take(), header_work};
}

Result<SecureBytes, AnyError> write_seven_bundle(const RetainedMap& entries, std::string_view password) {
    BoundedOutput out;
    out.expect(archive_size_estimate(entries));
    auto w = sevenz::ArchiveWriter::create(out);
    w.set_content_methods(content_methods(password, !password.empty()));
    w.set_encrypt_header(!password.empty());
    for (auto& [name, bytes] : entries) {
        sevenz::ArchiveEntry entry;
        entry.name = name;
        AW_TRY(push(w, std::move(entry), &bytes));
    }
    AW_TRY(std::move(w).finish());
    return std::move(out).take();
}

}  // namespace aw
