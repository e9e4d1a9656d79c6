// capture: copies the regular file open on a descriptor to the output, framed by an identity stamp
// and its SHA-256, and refuses a file that changed while it was read.
//
// Reply: "QNSNAP01", the 56-byte stamp (device i64, inode u64, size u64, mtime s/ns, ctime s/ns, all
// little-endian), SHA-256 of the bytes (32), the bytes.
// Refused with "Archive descriptor rejected" (kind Other): not a regular file, larger than 128 MiB,
// more bytes than allowed, a byte count different from the stamp's size, or a stamp that changed
// during the read. Errors of fstat, lseek, read and write pass through.
#pragma once

#include <array>
#include <cstdint>

#include "common/io.hpp"

namespace aw {

struct DescriptorStamp {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;

    std::array<std::uint8_t, 56> encode() const;
    bool operator==(const DescriptorStamp&) const = default;
};

Result<DescriptorStamp, IoError> descriptor_stamp(int fd);

// Takes ownership of `fd` and closes it on every path.
Result<void, IoError> capture_checked(int fd, Writer& out);

}  // namespace aw
