// The records a 7z writer keeps about its packed streams and blocks, and their header encodings.
//
// Contract (all writers append to a header buffer and cannot fail):
// - `write_u64`: one 7z NUMBER: the count of leading one bits of the first byte is the count of
//   little-endian bytes that follow (0..8); the remaining low bits of the first byte hold the value's
//   high part; 0xFF is followed by all eight bytes.
// - `write_bit_set`: a BitSet's first bit_len() bits, most significant bit first, the last byte padded
//   with zero bits; an empty set writes nothing.
// - `PackInfo::write_to`: kPackInfo, position, stream count, kSize and the sizes, kCRC with either
//   0x01 and every CRC (when none is 0) or 0x00, a bit vector of the non-zero CRCs and those CRCs;
//   then kEnd. A CRC of 0 means "no CRC recorded".
// - `UnpackInfo::write_to`: kUnPackInfo, kFolder, block count, external 0; per block its coders
//   (flag byte = id length | 0x20 when there are properties; id; property length as one byte and the
//   properties) and the bind pairs (i + 1, i) chaining coder i + 1 into coder i; kCodersUnpackSize
//   and every block's unpack sizes; kEnd. Block CRCs are not written here.
// - `UnpackInfo::write_substreams`: kSubStreamsInfo, kNumUnpackStream only when some block's count
//   is not 1, kSize only for blocks with more than one sub-stream size, kCRC 0x01 and the digest list
//   when it is not empty, kEnd.
// Coder property strings longer than kMaxCoderPropertiesSize cannot be described by the one length
// byte; no configuration of encoder_options.hpp produces one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/secure_buffer.hpp"
#include "sevenz/bitset.hpp"
#include "sevenz/write/encoder_options.hpp"

namespace aw::sevenz {

// The property-length field of a coder record is one byte.
inline constexpr std::size_t kMaxCoderPropertiesSize = 255;

// Header bytes are built in wiped memory: an encrypted archive's header holds its entry names.
using HeaderBuffer = SecureBytes;

void write_u64(HeaderBuffer& out, std::uint64_t value);
void write_u32_le(HeaderBuffer& out, std::uint32_t value);
void write_u64_le(HeaderBuffer& out, std::uint64_t value);
void write_bit_set(HeaderBuffer& out, const BitSet& bits);

struct PackInfo {
    std::uint64_t pos = 0;  // offset of the first packed stream, counted from byte 32
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint32_t> crcs;  // 0: no CRC recorded

    void add_stream(std::uint64_t size, std::uint32_t crc) {
        sizes.push_back(size);
        crcs.push_back(crc);
    }
    void write_to(HeaderBuffer& header) const;
};

using ContentMethods = std::shared_ptr<const std::vector<EncoderConfiguration>>;

// One block of one packed stream.
struct BlockInfo {
    ContentMethods coders;              // the coder list, m0 first (m0 reads the packed stream)
    std::vector<std::uint64_t> sizes;   // unpack size of every coder's output, in coder order
    std::uint64_t num_sub_streams = 1;
    std::vector<std::uint64_t> sub_stream_sizes;
    std::vector<std::uint32_t> sub_stream_crcs;
    std::uint32_t crc = 0;              // CRC-32 of the block's final output
};

struct UnpackInfo {
    std::vector<BlockInfo> blocks;

    void add(BlockInfo block) { blocks.push_back(std::move(block)); }
    void write_to(HeaderBuffer& header) const;
    void write_substreams(HeaderBuffer& header) const;
};

}  // namespace aw::sevenz
