// The 7z adapter of the container seam (container.hpp).
//
// Opening reads the header within the request's work limit (sevenz/read/reader.hpp). The listing
// classifies each entry (file, folder, link, or special from its flags and attribute word) and validates
// the names in folded mode. A read decodes every block once, in order, each block one ratio group: its
// entries are read through the capped reader, every member read is judged against the block's packed
// size, and after the block the primary decoder's own count of what it took and gave (the value the
// block decoder returns) must agree with what the members delivered. Only blocks whose coder chain can
// be metered that way are read: [AES] then COPY, LZMA or LZMA2, then branch filters. When every entry is
// kept, a block whose last coder is LZMA or LZMA2 is decoded into one buffer that holds its entries and
// is also the decoder's window. A read that fails after the archive's decoded work passed the work limit
// fails with the container's own budget error.
//
// The writing side (seven_output.cpp): `write_rewrite` writes every entry of the old archive again,
// stored (COPY), behind AES when the old archive was encrypted ("Archive password required" without the
// password), under its output name, then the new resources; the old archive's reader is released as
// soon as its entries are written, before the header is encoded. `write_seven_bundle` writes a new 7z
// archive of `entries`, in order, stored, behind AES with the header encrypted when a password is given.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sevenz/archive.hpp"
#include "sevenz/read/reader.hpp"
#include "src/ops/container.hpp"

namespace aw {

// Kind of a 7z entry from its flags and attribute word.
IndexedKind classify_seven_entry(const sevenz::ArchiveEntry& entry);

class SevenContainer final : public Container {
public:
    static Result<std::unique_ptr<SevenContainer>, AnyError> open(std::span<const std::uint8_t> archive,
                                                                  std::string_view password, const ContainerOptions& options);

    ArchiveFormat format() const override { return ArchiveFormat::SevenZip; }
    Result<IndexRecords, AnyError> index() override;
    Result<std::uint64_t, AnyError> read_entries(EntrySink& sink) override;
    Result<Rewritten, AnyError> write_rewrite(const ipc::RewriteRequest& request, const RetainedMap& entries,
                                              std::uint64_t budget) override;

private:
    SevenContainer(std::unique_ptr<sevenz::ArchiveReader> reader, std::string_view password, std::uint64_t work_limit)
        : reader_(std::move(reader)),
          password_(password),
          work_limit_(work_limit),
          header_work_(reader_->archive().decoded_work_bytes()) {}

    // The listing of the archive's entries, classified, validated in folded mode.
    Result<ValidatedEntries, AnyError> validated() const;
    // True when the header or any block is encrypted.
    bool encrypted() const;
    // The work that decoding the header cost (0 for a plain header). Opening the archive again with a
    // quota of `quota` would fail exactly when this is above it: that failure, or the work.
    Result<std::uint64_t, AnyError> header_work_within(std::uint64_t quota) const;

    std::unique_ptr<sevenz::ArchiveReader> reader_;  // released once a rewrite has written its entries
    std::string_view password_;
    std::uint64_t work_limit_;
    std::uint64_t header_work_;
};

Result<SecureBytes, AnyError> write_seven_bundle(const RetainedMap& entries, std::string_view password);

}  // namespace aw
