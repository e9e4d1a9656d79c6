// Wire messages of the writing sub-commands and the bounded output the archive writers write into.
//
//   QNSAVED1  RewriteReply    decoded_work u64, archive length u64, SHA-256 of the archive, the archive
//
// BoundedOutput: an in-memory seekable output whose length and position never exceed 128 MiB.
// A write that would pass the bound fails with "Archive output limit" and changes nothing; a seek
// to a negative or too large position (or an overflowing one) fails with "Archive output seek limit"
// and leaves the position unchanged. Seeking past the end is allowed; the gap becomes zeros at the
// next write. The buffer wipes every block it releases.
#pragma once

#include <cstdint>

#include "common/io.hpp"
#include "common/secure_buffer.hpp"
#include "shared/archive_ipc.hpp"

namespace aw::ipc {

struct RewriteReply {
    SecureBytes archive;  // wiped on release
    std::uint64_t decoded_work = 0;

    Result<void, IoError> write(Writer& out) const;
};

class BoundedOutput final : public SeekableWriter {
public:
    static constexpr std::uint64_t kBound = kMaxArchiveBytes;

    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;
    std::uint64_t position() const override { return pos_; }

    const SecureBytes& bytes() const { return buf_; }
    SecureBytes take() && { return std::move(buf_); }

private:
    SecureBytes buf_;
    std::uint64_t pos_ = 0;
};

}  // namespace aw::ipc
