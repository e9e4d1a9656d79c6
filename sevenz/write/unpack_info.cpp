/*
 * Turns the writer's records of packed streams and blocks into 7z header bytes, appended to a
 * buffer the caller owns. The pack record goes first, then the coder record, then the sub-stream
 * record, because a reader interprets each one using counts from those before it. Nearly all
 * counts and sizes pass through the variable-length number encoding, while CRCs are fixed
 * four-byte values. Block CRCs appear only in the sub-stream record, so the coder record alone
 * leaves the content without a checksum.
 */
#include "sevenz/write/unpack_info.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "sevenz/format.hpp"

namespace aw::sevenz {

// Tries tail lengths from zero upwards, so the shortest form wins. For 300, tail 0 holds only
// values below 128, so the first byte becomes 0x80; tail 1 holds values below 16384, so 300 >> 8 =
// 1 is merged in and the output is 81 2C.
void write_u64(HeaderBuffer& out, std::uint64_t value) {
    std::uint8_t first = 0;
    std::uint8_t mask = 0x80;
    int tail = 0;
    for (; tail < kMaxNumberTailBytes; ++tail) {
        // With `tail` bytes after the first, the value has 7 * (tail + 1) bits of room.
        if (value < (std::uint64_t{1} << (7 * (tail + 1)))) {
            // The bound just tested keeps these high bits below the zero bit that ends the run of
            // ones, so the prefix stays readable.
            first = static_cast<std::uint8_t>(first | (value >> (8 * tail)));
            break;
        }
        first = static_cast<std::uint8_t>(first | mask);
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    out.push_back(first);
    for (int i = 0; i < tail; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void write_u32_le(HeaderBuffer& out, std::uint32_t value) {
    std::uint8_t b[4];
    store_u32le(b, value);
    out.insert(out.end(), b, b + 4);
}

void write_u64_le(HeaderBuffer& out, std::uint64_t value) {
    std::uint8_t b[8];
    store_u64le(b, value);
    out.insert(out.end(), b, b + 8);
}

void write_bit_set(HeaderBuffer& out, const BitSet& bits) {
    std::vector<std::uint8_t> packed;
    bits.write_to(packed);
    out.insert(out.end(), packed.begin(), packed.end());
}

void PackInfo::write_to(HeaderBuffer& header) const {
    header.push_back(prop::kPackInfo);
    write_u64(header, pos);
    write_u64(header, sizes.size());
    header.push_back(prop::kSize);
    for (std::uint64_t s : sizes) write_u64(header, s);
    header.push_back(prop::kCRC);
    // An empty list also takes this branch and writes no digests.
    if (std::all_of(crcs.begin(), crcs.end(), [](std::uint32_t c) { return c != 0; })) {
        header.push_back(kAllDefined);
    } else {
        header.push_back(kSomeDefined);
        // CRCs 5, 0, 7 give the bit byte A0, followed by only 5 and 7.
        BitSet defined = BitSet::with_capacity(crcs.size());
        for (std::size_t i = 0; i < crcs.size(); ++i)
            if (crcs[i] != 0) defined.insert(i);
        write_bit_set(header, defined);
    }
    for (std::uint32_t c : crcs)
        if (c != 0) write_u32_le(header, c);
    header.push_back(prop::kEnd);
}

void UnpackInfo::write_to(HeaderBuffer& header) const {
    header.push_back(prop::kUnPackInfo);
    header.push_back(prop::kFolder);
    write_u64(header, blocks.size());
    header.push_back(kNotExternal);
    for (const BlockInfo& block : blocks) {
        const auto& coders = *block.coders;
        write_u64(header, coders.size());
        for (const EncoderConfiguration& c : coders) {
            const auto id = c.method().id();
            const std::vector<std::uint8_t> props = get_options_as_properties(c);
            // A three-byte id with properties gives 0x23.
            std::uint8_t flags = static_cast<std::uint8_t>(id.size());
            if (!props.empty()) flags = static_cast<std::uint8_t>(flags | kCoderHasProperties);
            header.push_back(flags);
            header.insert(header.end(), id.begin(), id.end());
            if (!props.empty()) {
                header.push_back(static_cast<std::uint8_t>(props.size()));
                header.insert(header.end(), props.begin(), props.end());
            }
        }
        // Coder i + 1 reads the output of coder i; coder 0 reads the packed stream.
        for (std::size_t i = 0; i + 1 < coders.size(); ++i) {
            // Three coders give the pairs (1, 0) and (2, 1); a single coder gives none.
            write_u64(header, i + 1);
            write_u64(header, i);
        }
    }
    header.push_back(prop::kCodersUnpackSize);
    // No count is written, so each block must hold exactly one size per coder.
    for (const BlockInfo& block : blocks)
        for (std::uint64_t s : block.sizes) write_u64(header, s);
    header.push_back(prop::kEnd);
}

void UnpackInfo::write_substreams(HeaderBuffer& header) const {
    header.push_back(prop::kSubStreamsInfo);
    if (std::any_of(blocks.begin(), blocks.end(), [](const BlockInfo& b) { return b.num_sub_streams != 1; })) {
        header.push_back(prop::kNumUnpackStream);
        for (const BlockInfo& b : blocks) write_u64(header, b.num_sub_streams);
    }
    if (std::any_of(blocks.begin(), blocks.end(), [](const BlockInfo& b) { return b.sub_stream_sizes.size() > 1; })) {
        header.push_back(prop::kSize);
        // The last size is left out because it is the block's unpack size minus the others: 10,
        // 20, 30 in a block of 60 writes 10 and 20.
        for (const BlockInfo& b : blocks)
            if (b.sub_stream_sizes.size() > 1)
                for (std::size_t i = 0; i + 1 < b.sub_stream_sizes.size(); ++i) write_u64(header, b.sub_stream_sizes[i]);
    }
    std::vector<std::uint32_t> digests;
    for (const BlockInfo& b : blocks) {
        // A single sub-stream without its own CRC uses the block's, and a block with no
        // sub-streams adds nothing. Unlike in the pack record, a CRC of 0 is written as a real
        // value.
        if (b.num_sub_streams >= 2)
            digests.insert(digests.end(), b.sub_stream_crcs.begin(), b.sub_stream_crcs.end());
        else if (b.num_sub_streams == 1)
            digests.push_back(b.sub_stream_crcs.empty() ? b.crc : b.sub_stream_crcs.front());
    }
    if (!digests.empty()) {
        header.push_back(prop::kCRC);
        header.push_back(kAllDefined);
        for (std::uint32_t c : digests) write_u32_le(header, c);
    }
    header.push_back(prop::kEnd);
}

}  // namespace aw::sevenz
