// The in-memory model of an opened 7z archive: blocks (folders) of coders, packed streams, sub-streams
// and entries, plus the stream map that ties them together. Plain value types; the only shared part is
// the decoded-work meter, which every decoder built for the archive counts its output on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/sticky.hpp"
#include "sevenz/bitset.hpp"
#include "sevenz/consumption.hpp"
#include "sevenz/error.hpp"
#include "sevenz/format.hpp"

namespace aw::sevenz {

// The decoded-work meter of one archive: the bytes its decoders have produced, against the quota the
// archive was opened with. Shared by the archive and every decoder built for it; once a decoder fails,
// the quota is passed or a ratio rule refuses, it has failed (is tripped) for good, and every metered
// read refuses from then on.
struct DecodedWork {
    explicit DecodedWork(std::uint64_t quota) : limit(quota) {}
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    StickyFailure failure;
    std::size_t metered_decoders = 0;  // primary-codec decoders (COPY, LZMA, LZMA2) built so far
};

struct Coder {
    std::array<std::uint8_t, kMaxMethodIdSize> method_id_store{};
    std::size_t id_size = 0;
    std::uint64_t num_in_streams = 1;
    std::uint64_t num_out_streams = 1;
    std::vector<std::uint8_t> properties;

    std::span<const std::uint8_t> encoder_method_id() const { return {method_id_store.data(), id_size}; }
    std::span<std::uint8_t> decompression_method_id_mut() { return {method_id_store.data(), id_size}; }
};

struct BindPair {
    std::uint64_t in_index = 0;
    std::uint64_t out_index = 0;
};

struct Block {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint64_t> packed_streams;
    std::vector<std::uint64_t> unpack_sizes;
    std::optional<std::uint32_t> crc;
    std::uint64_t total_input_streams = 0;
    std::uint64_t total_output_streams = 0;
    std::uint64_t num_unpack_sub_streams = 1;

    std::uint64_t get_unpack_size() const;
    const BindPair* find_bind_pair_for_in_stream(std::uint64_t in_index) const;
    const BindPair* find_bind_pair_for_out_stream(std::uint64_t out_index) const;
};

struct SubStreamsInfo {
    std::vector<std::uint64_t> unpack_sizes;
    BitSet digests;
    std::vector<std::uint64_t> crcs;
};

struct ArchiveEntry {
    std::string name;
    bool has_stream = false;
    bool is_directory = false;
    bool is_anti_item = false;
    std::optional<std::uint64_t> creation_time;
    std::optional<std::uint64_t> access_time;
    std::optional<std::uint64_t> modified_time;
    std::optional<std::uint32_t> attributes;
    std::optional<std::uint32_t> crc;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;  // set by the stream map / the writer
    std::uint32_t compressed_crc = 0;   // set by the writer only
};

struct StreamMap {
    std::vector<std::uint64_t> first_pack_stream;          // per block
    std::vector<std::uint64_t> pack_offsets;               // per packed stream
    std::vector<std::uint64_t> first_sub_stream;           // per block
    std::vector<std::uint64_t> first_file;                 // per block
    std::vector<std::optional<std::uint64_t>> file_block;  // per entry
};

struct Archive {
    std::uint64_t pack_position = 0;
    std::vector<std::uint64_t> pack_sizes;
    BitSet pack_crcs_defined;
    std::vector<std::uint64_t> pack_crcs;
    std::vector<Block> blocks;
    std::vector<ArchiveEntry> files;
    StreamMap stream_map;
    std::optional<SubStreamsInfo> sub_streams;
    std::shared_ptr<DecodedWork> work_meter;
    // What the packed header's decoders consumed and produced (none for a plain header).
    std::vector<DecoderConsumption> header_consumption;
    bool header_encrypted = false;
    bool is_solid = false;

    // The bytes the archive's decoders have produced so far, the packed header's included.
    std::uint64_t decoded_work_bytes() const { return work_meter ? work_meter->used : 0; }
};

}  // namespace aw::sevenz
