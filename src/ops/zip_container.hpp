// The ZIP adapter of the container seam (container.hpp).
//
// Opening reads the central directory (zip/read.hpp). The listing classifies each entry (file, folder,
// link, or special from its Unix mode, Windows reparse attribute and trailing slash) and validates the
// names in exact mode. A retained read opens every entry, folders and links included (an entry whose
// local header or encryption cannot be opened fails the read), and decodes every file entry through its
// own ratio guard, judged against its codec span: the compressed size less the WinZip AES salt,
// verifier and authentication code. Traditional encryption is never decoded here: an entry that uses
// it fails with "Unsupported ZIP encryption".
//
// `read_verified(name)` is the verified-ZIP resource route: the whole directory is listed and
// validated, and only the wanted entry decoded, with the request's work limit as its budget. Errors:
// those of the listing, "Resource unavailable" (no file of that name), the entry's own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/ops/container.hpp"
#include "zip/aes.hpp"
#include "zip/read.hpp"

namespace aw {

class ZipContainer final : public Container {
public:
    static Result<std::unique_ptr<ZipContainer>, AnyError> open(std::span<const std::uint8_t> archive,
                                                                std::string_view password, std::uint64_t work_limit);

    ArchiveFormat format() const override { return ArchiveFormat::Zip; }
    Result<IndexRecords, AnyError> index() override;
    Result<Retained, AnyError> read_retained(const std::string* wanted, bool batch) override;
    Result<Compared, AnyError> read_compared(const ExpectedEntries& expected) override;
    ZipContainer* as_zip() override { return this; }

    Result<ipc::ResourceReply, AnyError> read_verified(const std::string& name);

    const zip::ZipArchive& zip() const { return zip_; }
    std::string_view password() const { return password_; }
    // From now on the AES entries take their key material from `keys` (which must outlive the reads).
    void use_aes_keys(zip::AesKeyMemo* keys) { aes_keys_ = keys; }

private:
    // The one read behind both: keeping (comparison null) or comparing.
    Result<Retained, AnyError> read(const ReadMode& mode, bool batch, EntryComparison* comparison);

    ZipContainer(std::span<const std::uint8_t> archive, zip::ZipArchive zip, std::string_view password,
                 std::uint64_t work_limit)
        : archive_(archive), zip_(std::move(zip)), password_(password), work_limit_(work_limit) {}

    std::span<const std::uint8_t> archive_;
    zip::ZipArchive zip_;
    zip::InflateStateStore inflate_states_;  // shared by the DEFLATE entries of a read, one after another
    std::string_view password_;
    std::uint64_t work_limit_;
    zip::AesKeyMemo* aes_keys_ = nullptr;
};

// The retained read of a ZIP archive (the batch and resource operations): opens it and reads it as
// ZipContainer::read_retained does, with `limit` as the read's budget.
Result<Retained, AnyError> read_zip_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t limit, const std::string* wanted, bool batch);

}  // namespace aw
