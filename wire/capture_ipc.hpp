// The capture reply:
//   QNSNAP01  the stamp (56 bytes: device i64, inode u64, size u64, modification time seconds and
//             nanoseconds, status-change time seconds and nanoseconds, all little-endian), SHA-256 of
//             the bytes (32), the bytes
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/io.hpp"

namespace aw::ipc {

// The identity of a file as fstat reports it: where it lives, how large it is, when it changed.
struct DescriptorStamp {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;

    std::array<std::uint8_t, 56> encode() const;
    bool operator==(const DescriptorStamp&) const = default;
};

struct CaptureReply {
    DescriptorStamp stamp;
    std::span<const std::uint8_t> bytes;

    Result<void, IoError> write(Writer& out) const;
};

}  // namespace aw::ipc
