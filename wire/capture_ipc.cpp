/*
 * Encodes a capture reply: write hashes the bytes, puts the encoded stamp and the digest into one
 * head, and sends the bytes after it.
 */
#include "wire/capture_ipc.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "common/crypto.hpp"

namespace aw::ipc {

// Seven fields of 8 bytes each. The casts keep the two's complement bits, so a time of -1 becomes
// eight 0xFF bytes.
std::array<std::uint8_t, 56> DescriptorStamp::encode() const {
    std::array<std::uint8_t, 56> b{};
    store_u64le(b.data(), static_cast<std::uint64_t>(device));
    store_u64le(b.data() + 8, inode);
    store_u64le(b.data() + 16, size);
    store_u64le(b.data() + 24, static_cast<std::uint64_t>(mtime_sec));
    store_u64le(b.data() + 32, static_cast<std::uint64_t>(mtime_nsec));
    store_u64le(b.data() + 40, static_cast<std::uint64_t>(ctime_sec));
    store_u64le(b.data() + 48, static_cast<std::uint64_t>(ctime_nsec));
    return b;
}

Result<void, IoError> CaptureReply::write(Writer& out) const {
    const Sha256Digest digest = sha256(bytes);
    // 8 bytes of tag, 56 of stamp and 32 of digest make 96.
    std::uint8_t head[96];
    std::memcpy(head, "QNSNAP01", 8);
    const auto encoded = stamp.encode();
    std::memcpy(head + 8, encoded.data(), encoded.size());
    std::memcpy(head + 64, digest.data(), digest.size());
    AW_TRY(write_all(out, head));
    return write_all(out, bytes);
}

}  // namespace aw::ipc
