// The ZIP adapter of the container seam (container.hpp).
//
// Opening reads the central directory (zip/read/reader.hpp). The listing takes at most 10,000 entries,
// classifies each (file, folder, link, or special from its Unix mode, Windows reparse attribute and
// trailing slash) and validates the names in exact mode. A read opens every entry, folders and links
// included (an entry whose local header or encryption cannot be opened fails the read), and decodes every
// file entry through its own ratio guard, judged against its codec span: the compressed size less the
// WinZip AES salt, verifier and authentication code. Traditional encryption is never decoded here: an
// entry that uses it fails with "Unsupported ZIP encryption". The read's budget is the work limit.
//
// `read_one(name)` is the verified-ZIP route: the whole directory is listed and validated, and only the
// wanted entry decoded.
//
// The writing side (zip_output.cpp): `write_rewrite` writes the old archive's entries in directory order
// — the primary entry and entries replaced by a resource re-encoded (same method, times, attributes,
// comment and extra fields; AES when the source was encrypted), every other entry copied raw — then the
// new resources, stored, encrypted like the archive's other encrypted entries. It refuses renames ("ZIP
// entry rename not supported") and fails with "Archive password required" (an encrypted entry to
// re-encode and no password) and "Unsupported ZIP encryption" (traditional encryption anywhere).
// `write_zip_export` writes every entry of `entries` in order, stored and AES-256 encrypted (AE-2) with
// `password`, through the streaming writer. Both derive the key material of what they encrypt through the
// save's KeyMemo, where the proof finds it again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/ops/container.hpp"
#include "zip/aes.hpp"
#include "zip/read/reader.hpp"

namespace aw {

class ZipContainer final : public Container {
public:
    static Result<std::unique_ptr<ZipContainer>, AnyError> open(std::span<const std::uint8_t> archive,
                                                                std::string_view password, const ContainerOptions& options);

    ArchiveFormat format() const override { return ArchiveFormat::Zip; }
    Result<IndexRecords, AnyError> index() override;
    Result<std::uint64_t, AnyError> read_entries(EntrySink& sink) override;
    Result<ipc::ResourceReply, AnyError> read_one(const std::string& name) override;
    Result<Rewritten, AnyError> write_rewrite(const ipc::RewriteRequest& request, const RetainedMap& entries,
                                              std::uint64_t budget) override;

private:
    ZipContainer(std::span<const std::uint8_t> archive, zip::ZipArchive zip, std::string_view password,
                 const ContainerOptions& options)
        : archive_(archive), zip_(std::move(zip)), password_(password), work_limit_(options.work_limit), keys_(options.keys) {}

    zip::AesKeyMemo* aes_keys() const { return keys_ ? &keys_->zip_aes() : nullptr; }

    std::span<const std::uint8_t> archive_;
    zip::ZipArchive zip_;
    zip::InflateStateStore inflate_states_;  // shared by the DEFLATE entries of a read, one after another
    std::string_view password_;
    std::uint64_t work_limit_;
    KeyMemo* keys_;
};

Result<SecureBytes, AnyError> write_zip_export(const RetainedMap& entries, std::string_view password, KeyMemo& keys);

}  // namespace aw
