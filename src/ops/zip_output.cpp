// The writing side of the ZIP adapter (zip_container.hpp).
#include <string_view>
#include <unordered_set>

#include "common/bounded_output.hpp"
#include "src/ops/save.hpp"
#include "src/ops/zip_container.hpp"
#include "zip/write/writer.hpp"

namespace aw {

namespace {

// AES-256, the strength of every encrypted export entry.
constexpr std::uint8_t kExportAesStrength = 3;
// Entries the program encrypts are written as AE-2 (the seekable writer turns short ones into AE-1 by
// size as the format asks).
constexpr std::uint16_t kAesVendorVersion2 = 2;

Result<void, AnyError> write_data(zip::ZipWriter& w, std::span<const std::uint8_t> data) {
    AW_TRY(write_all(w, data));
    return {};
}

zip::AesEncryption aes(std::uint8_t strength, std::string_view password, zip::AesKeyMemo& keys) {
    zip::AesEncryption e;
    e.vendor_version = kAesVendorVersion2;
    e.strength = strength;
    e.password = secure_copy(password);
    e.keys = &keys;
    return e;
}

// Re-encodes one entry of the old archive with new data, keeping everything the entry says about
// itself: method, time, attributes, host, comment, extra fields, and AES (now AE-2) when encrypted.
Result<void, AnyError> reencode(zip::ZipWriter& w, zip::ZipFile& file, std::span<const std::uint8_t> data,
                                std::string_view password, zip::AesKeyMemo& keys) {
    const zip::ZipFileData& d = file.data();
    zip::FileOptions options = zip::FileOptions::from_entry(file);
    if (d.encrypted()) {
        if (password.empty()) return err(failure(Failure::ArchivePasswordRequired));
        const zip::AesExtraField* field = d.aes_field();
        if (!field) return err(failure(Failure::UnsupportedZipEncryption));
        options.encryption = aes(field->strength, password, keys);
    }
    AW_TRY(w.start_file(file.name(), std::move(options)));
    return write_data(w, data);
}

}  // namespace

Result<Rewritten, AnyError> ZipContainer::write_rewrite(const ipc::RewriteRequest& req, const RetainedMap& m,
                                                       std::uint64_t) {
    if (!req.renames.empty()) return err(failure(Failure::ZipRenameUnsupported));
    const std::string_view password = password_;
    const zip::ZipArchive& old = zip_;
    KeyMemo own(password);  // when the caller keeps none
    zip::AesKeyMemo& keys = keys_ ? keys_->zip_aes() : own.zip_aes();

    BoundedOutput out;
    // The old archive's bytes, copied raw, and at most every retained entry written anew.
    out.expect(archive_.size() + archive_size_estimate(m));
    {
        zip::ZipWriter w = zip::ZipWriter::new_seekable(out);
        AW_TRY(w.set_raw_comment(old.comment()));
        w.reserve(old.len() + req.resources.size());
        // A resource under an old entry's name is written in that entry's place (the manifest); the
        // others follow the old entries.
        std::unordered_set<std::string_view> replaced;
        for (std::size_t i = 0; i < old.len(); ++i) {
            AW_TRY_ASSIGN(zip::ZipFile file, old.by_index_raw(i));
            const std::string name = file.name();
            bool renewed = name == req.primary_name;
            for (auto& r : req.resources)
                if (r.name == name) {
                    renewed = true;
                    replaced.insert(r.name);
                }
            if (renewed) {
                AW_TRY(reencode(w, file, m.at(name), password, keys));
            } else {
                AW_TRY(w.raw_copy_file(file));
            }
        }

        // New resources are encrypted like the archive: with the primary's strength when the primary is
        // encrypted, else with the first encrypted entry's.
        std::optional<std::uint8_t> strength;
        std::optional<std::uint8_t> primary_strength;
        for (std::size_t i = 0; i < old.len(); ++i) {
            AW_TRY_ASSIGN(zip::ZipFileEntry entry, old.metadata().entry(i));
            const zip::ZipFileData& d = entry.data();
            if (!d.encrypted()) continue;
            const zip::AesExtraField* field = d.aes_field();
            if (!field) return err(failure(Failure::UnsupportedZipEncryption));
            if (!strength) strength = field->strength;
            if (entry.name() == req.primary_name) primary_strength = field->strength;
        }
        if (primary_strength) strength = primary_strength;

        for (auto& r : req.resources) {
            if (replaced.count(r.name)) continue;
            zip::FileOptions options;
            options.compression_method = zip::CompressionMethod::stored();
            if (strength) options.encryption = aes(*strength, password, keys);
            AW_TRY(w.start_file(r.name, std::move(options)));
            AW_TRY(write_data(w, m.at(r.name)));
        }
        AW_TRY(w.finish());
    }
    return Rewritten{std::move(out).take(), 0};
}

Result<SecureBytes, AnyError> write_zip_export(const RetainedMap& entries, std::string_view password, KeyMemo& memo) {
    zip::AesKeyMemo& keys = memo.zip_aes();
    BoundedOutput out;
    out.expect(archive_size_estimate(entries));
    {
        zip::ZipWriter w = zip::ZipWriter::new_stream(out);
        w.reserve(entries.size());
        for (auto& [name, bytes] : entries) {
            zip::FileOptions options;
            options.compression_method = zip::CompressionMethod::stored();
            options.encryption = aes(kExportAesStrength, password, keys);
            AW_TRY(w.start_file(name, std::move(options)));
            AW_TRY(write_data(w, bytes));
        }
        AW_TRY(w.finish());
    }
    return std::move(out).take();
}

}  // namespace aw
