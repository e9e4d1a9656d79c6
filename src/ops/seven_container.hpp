// The 7z adapter of the container seam (container.hpp).
//
// Opening reads the header within the request's work limit (sevenz/read/reader.hpp). The listing
// validates the names in folded mode. A retained read decodes every block once, in order, each block
// one ratio group: its entries are read through the capped reader, every member read is judged against
// the block's packed size, and after the block the primary decoder's own count of what it took and
// gave (the value the block decoder returns) must agree with what the members delivered. Only blocks
// whose coder chain can be metered that way are read: [AES] then COPY, LZMA or LZMA2, then branch
// filters. A batch decodes a block whose last coder is LZMA or LZMA2 into one buffer that holds its
// entries and is also the decoder's window.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sevenz/read/reader.hpp"
#include "src/ops/container.hpp"

namespace aw {

class SevenContainer final : public Container {
public:
    static Result<std::unique_ptr<SevenContainer>, AnyError> open(std::span<const std::uint8_t> archive,
                                                                  std::string_view password, std::uint64_t work_limit,
                                                                  bool release_input);

    ArchiveFormat format() const override { return ArchiveFormat::SevenZip; }
    Result<IndexRecords, AnyError> index() override;
    Result<Retained, AnyError> read_retained(const std::string* wanted, bool batch) override;
    Result<Compared, AnyError> read_compared(const ExpectedEntries& expected) override;
    SevenContainer* as_seven() override { return this; }

    const sevenz::Archive& archive() const { return reader_.archive(); }
    // True when the header or any block is encrypted.
    bool encrypted() const;
    // The work that decoding the header cost (0 for a plain header). Opening the archive again with a
    // quota of `quota` would fail exactly when this is above it: that failure, or the work.
    Result<std::uint64_t, AnyError> header_work_within(std::uint64_t quota) const;

private:
    // The one read behind both: keeping (comparison null) or comparing.
    Result<Retained, AnyError> read(const std::string* wanted, EntryComparison* comparison);

    SevenContainer(sevenz::ArchiveReader reader, std::uint64_t work_limit, bool has_password)
        : reader_(std::move(reader)),
          work_limit_(work_limit),
          header_work_(reader_.archive().decoded_work_bytes()),
          has_password_(has_password) {}

    sevenz::ArchiveReader reader_;
    std::uint64_t work_limit_;
    std::uint64_t header_work_;
    bool has_password_;
};

// The retained read of a 7z archive (the batch and resource operations): opens it with `work_limit` as
// its decoded-work quota and reads it as SevenContainer::read_retained does.
Result<Retained, AnyError> read_seven_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                               std::uint64_t work_limit, const std::string* wanted, bool batch,
                                               bool release_input = false);

}  // namespace aw
