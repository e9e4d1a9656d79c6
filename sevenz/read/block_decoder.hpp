// Decoding one block of an opened archive and handing its entries out, each as a reader of its bytes.
//
// BlockDecoder::for_each_entries(callback)
//   Decodes one block and hands each of its entries, in header order, to the callback with a reader
//   that yields exactly that entry's bytes and checks its CRC-32 on the read that delivers the last
//   byte (an I/O error carrying ChecksumVerificationFailed, see error.hpp `error_from_io`). The
//   callback must read each reader to its end before it returns true; false stops the block (the
//   outcome's `completed` is then false). On success it returns what each primary decoder (COPY, LZMA,
//   LZMA2) of the block consumed and produced (BlockOutcome). Errors: Other("block index out of range"),
//   the decoder-memory and method errors of decoder.hpp, the range and graph errors of block.hpp,
//   Unsupported("Multi input/output stream coders are not supported") for a simple chain that meets a
//   multi-stream coder, and the callback's own errors (an Io error with an empty context becomes
//   MaybeBadPassword when a password was given).
//
// A block with one packed stream is decoded as a chain of single-stream coders (OrderedCoderIter); a
// block with more, as the coder graph of block.hpp (BCJ2). Every decoder is metered (decoder.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/result.hpp"
#include "common/secure_buffer.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/consumption.hpp"
#include "sevenz/error.hpp"
#include "sevenz/read/source.hpp"

namespace aw::sevenz {

// What decoding one block gave besides its entries.
struct BlockOutcome {
    bool completed = true;  // false: the callback stopped the block
    // Per COPY, LZMA or LZMA2 decoder of the block, from the packed side: what it consumed and produced.
    std::vector<DecoderConsumption> consumption;
};

class BlockDecoder {
public:
    using EntryCallback = std::function<Result<bool, Error>(const ArchiveEntry&, Reader&)>;

    // Borrows everything; all three must outlive the decoder.
    BlockDecoder(const Archive& archive, std::span<const std::uint8_t> password, ArchiveSource& source,
                 std::size_t block_index)
        : archive_(&archive), password_(password), source_(&source), block_(block_index) {}

    // Decodes the block and hands each of its entries to the callback in turn (see the contract above).
    Result<BlockOutcome, Error> for_each_entries(const EntryCallback& callback);

    // Decodes the block's whole output into `output` (at least its unpack size + 1 bytes) when its last
    // coder decodes flat (LZMA or LZMA2, the method table's `flat`): the output is then also the
    // decoder's window, and an entry read into `output` at its place in the block is decoded in place.
    // Other blocks ignore it.
    void set_flat_output(std::shared_ptr<WipedBlock> output) { flat_output_ = std::move(output); }

private:
    Result<std::unique_ptr<Reader>, Error> multi_stream_reader();
    Result<std::unique_ptr<Reader>, Error> simple_chain_reader();

    const Archive* archive_;
    std::span<const std::uint8_t> password_;
    ArchiveSource* source_;
    std::size_t block_;
    std::shared_ptr<WipedBlock> flat_output_;
    ConsumptionRecords records_;  // of the decoders built for the block
};

}  // namespace aw::sevenz
