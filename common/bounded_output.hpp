// The output the archive writers write into: in memory, seekable, and bounded by the largest archive
// the worker may produce.
//
// Its length and position never exceed limits::kMaxArchiveBytes (128 MiB). A write that would pass the bound
// fails with "Archive output limit" and changes nothing; a seek to a negative or too large position (or
// an overflowing one) fails with "Archive output seek limit" and leaves the position unchanged. Seeking
// past the end is allowed; the gap becomes zeros at the next write. The buffer wipes every block it
// releases.
#pragma once

#include <cstdint>
#include <span>

#include "common/io.hpp"
#include "common/limits.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

class BoundedOutput final : public SeekableWriter {
public:
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;
    std::uint64_t position() const override { return pos_; }
    // Room for about this many bytes, taken at once (a large buffer takes address space, and memory only
    // as it is written): a writer that knows what it will write saves the copies of growing step by step.
    void expect(std::uint64_t bytes);
    // The same on small pages: memory only for the 4 KiB pages written, at a page fault each (some 5 us
    // here, against one fault per 2 MiB on huge pages), for an output that is small beside what is
    // held while it is written (a 7z header's encoder).
    void expect_on_small_pages(std::uint64_t bytes);

    const SecureBytes& bytes() const { return buf_; }
    SecureBytes take() && { return std::move(buf_); }

private:
    SecureBytes buf_;
    std::uint64_t pos_ = 0;
};

}  // namespace aw
