// The 7z header grammar (see header.hpp for the contract).
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sevenz/read/block.hpp"
#include "sevenz/read/header.hpp"

namespace aw::sevenz {

namespace {

// Turns header bytes into an Archive by recursive descent: read_header calls one reader per
// section, and these share a ByteCursor that moves forward over the input. Small readers at the
// bottom decode bytes, variable-length numbers and bit vectors, and turn a short input into an
// error that AW_TRY passes up. Sections are told apart by a one-byte id, so a reader that finds an
// optional record must then fetch the next id before testing for the following one. Order matters:
// blocks are read before the sub-streams that split them, and sub-streams before the entries that
// take sizes and checksums from them.
Error invalid_seek() {
    return Error::of(Fault::InvalidSeek);
}

// The names record holds fewer or more names than the archive has entries.
Error names_mismatch() { return Error::of(Fault::NamesMismatch); }
Error lone_surrogate() { return Error::of(Fault::LoneSurrogate); }

// Like its two siblings below, turns the cursor's empty result into header_eof, so callers can
// chain reads with AW_TRY_ASSIGN and need no end test of their own.
Result<std::uint8_t, Error> read_u8(ByteCursor& c) {
    auto v = c.u8();
    if (!v) return err(header_eof());
    return *v;
}

Result<std::uint32_t, Error> read_u32(ByteCursor& c) {
    auto v = c.u32();
    if (!v) return err(header_eof());
    return *v;
}

Result<std::uint64_t, Error> read_u64(ByteCursor& c) {
    auto v = c.u64();
    if (!v) return err(header_eof());
    return *v;
}

// Skips a property body whose size passed the count rule.
Result<void, Error> skip_bytes(ByteCursor& c, std::uint64_t n) {
    // Keeps position plus n within a signed 64-bit offset. The limit is written as a subtraction
    // because adding n to the position first could wrap and pass the test.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - c.position()) {
        return err(invalid_seek());
    }
    // A skip within the offset limit can still run past the bytes at hand, which is reported as a
    // short header and not as a bad seek.
    if (!c.skip(n)) return err(header_eof());
    return {};
}

// ---- pack info ------------------------------------------------------------------------------------

Result<void, Error> read_pack_info(ByteCursor& h, Archive& archive, std::uint64_t available) {
    AW_TRY_ASSIGN(archive.pack_position, read_variable_u64(h));
    std::uint64_t count = 0;
    AW_TRY_ASSIGN(count, read_variable_u64(h));
    // The comparison comes before the cast and the assign calls below, so n is bounded by the
    // header's length before it sizes anything.
    AW_TRY(check_count("num pack streams", count, available));
    const std::size_t n = static_cast<std::size_t>(count);

    std::uint8_t nid = 0;
    AW_TRY_ASSIGN(nid, read_u8(h));
    // Sizes and checksums are both optional but have a fixed order. Each branch ends by reading
    // the id that follows it, so the next test sees a fresh id whether or not the branch ran.
    if (nid == prop::kSize) {
        archive.pack_sizes.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) { AW_TRY_ASSIGN(archive.pack_sizes[i], read_variable_u64(h)); }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid == prop::kCRC) {
        AW_TRY_ASSIGN(archive.pack_crcs_defined, read_all_or_bits(h, n));
        archive.pack_crcs.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // Checksums are stored only for the defined streams, with no gaps. With streams 0 and
            // 2 of 3 defined, two values follow, and pack_crcs[1] stays 0 and counts as undefined.
            if (archive.pack_crcs_defined.contains(i)) { AW_TRY_ASSIGN(archive.pack_crcs[i], read_u32(h)); }
        }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid != prop::kEnd) return err(Error::bad_terminated(Error::Kind::BadTerminatedPackInfo, nid));
    return {};
}

// ---- unpack info ----------------------------------------------------------------------------------

// One coder of a block: flags, method id, stream counts (added to the block's totals, which may not pass
// the input left), properties.
Result<void, Error> read_coder(ByteCursor& h, Block& block, Coder& coder, std::uint64_t available) {
    std::uint8_t flags = 0;
    AW_TRY_ASSIGN(flags, read_u8(h));
    // The flags byte also holds the length of the method id, so the id can only be taken after
    // masking it out.
    coder.id_size = flags & kCoderIdSizeMask;
    auto id = h.take(coder.id_size);
    if (!id) return err(header_eof());
    std::copy(id->begin(), id->end(), coder.method_id_store.begin());

    if (flags & kCoderIsComplex) {
        AW_TRY_ASSIGN(coder.num_in_streams, read_variable_u64(h));
        AW_TRY_ASSIGN(coder.num_out_streams, read_variable_u64(h));
    } else {
        // A simple coder has no stream counts in the header. Setting one of each here lets the
        // totals below treat both kinds alike.
        coder.num_in_streams = 1;
        coder.num_out_streams = 1;
    }
    std::uint64_t in_total = 0, out_total = 0;
    // The sums go into temporaries, and the block's totals change only once both pass. The
    // overflow test has to come first, since a wrapped sum could look small enough. Bounding the
    // running totals, not just each coder's counts, also bounds the bind pair and packed stream
    // lists sized from them later.
    if (__builtin_add_overflow(block.total_input_streams, coder.num_in_streams, &in_total) ||
        __builtin_add_overflow(block.total_output_streams, coder.num_out_streams, &out_total) ||
        in_total > available || out_total > available) {
        return err(Error::of(Fault::CoderStreamsExceedInput));
    }
    block.total_input_streams = in_total;
    block.total_output_streams = out_total;

    if (flags & kCoderHasProperties) {
        std::uint64_t size = 0;
        AW_TRY_ASSIGN(size, read_variable_u64(h));
        // Checked before the take, so an oversized length gets the count error with its label; a
        // length that passes but exceeds what is left gives header_eof.
        AW_TRY(check_count("properties size", size, available));
        auto props = h.take(size);
        if (!props) return err(header_eof());
        coder.properties.assign(props->begin(), props->end());
    }
    if (flags & kCoderHasAlternatives) return err(Error::of(Fault::AlternativeMethods));
    return {};
}

// The bind pairs of a block: one fewer than its out-streams, each within the block's streams.
Result<void, Error> read_bind_pairs(ByteCursor& h, Block& block) {
    // Zero is refused before the subtraction below, which would otherwise wrap to the largest
    // 64-bit number and be used as a reservation.
    if (block.total_output_streams == 0) return err(Error::of(Fault::NoOutputStreams));
    // A block with four out-streams lists three pairs, and one with a single out-stream lists
    // none, which leaves one out-stream unbound when the pairs name different ones.
    const std::uint64_t num_bind_pairs = block.total_output_streams - 1;
    block.bind_pairs.reserve(static_cast<std::size_t>(num_bind_pairs));
    for (std::uint64_t i = 0; i < num_bind_pairs; ++i) {
        BindPair bp;
        AW_TRY_ASSIGN(bp.in_index, read_variable_u64(h));
        AW_TRY_ASSIGN(bp.out_index, read_variable_u64(h));
        if (bp.in_index >= block.total_input_streams || bp.out_index >= block.total_output_streams) {
            return err(Error::of(Fault::BindPairOutOfRange));
        }
        block.bind_pairs.push_back(bp);
    }
    return {};
}

// The packed streams of a block: the in-streams no bind pair feeds. One is implied (the lowest such
// in-stream); more are listed.
Result<void, Error> read_packed_streams(ByteCursor& h, Block& block) {
    const std::uint64_t num_bind_pairs = block.bind_pairs.size();
    // Guards the unsigned subtraction that follows. Equal counts pass and give zero packed
    // streams, so the list stays empty.
    if (block.total_input_streams < num_bind_pairs) return err(Error::of(Fault::FewerInputsThanBindPairs));
    const std::uint64_t num_packed = block.total_input_streams - num_bind_pairs;
    if (num_packed == 1) {
        // The lowest in-stream no bind pair consumes, found over the sorted bound indices so the cost
        // stays linear in the number of bind pairs.
        std::vector<std::uint64_t> bound;
        bound.reserve(block.bind_pairs.size());
        for (const BindPair& bp : block.bind_pairs) bound.push_back(bp.in_index);
        std::sort(bound.begin(), bound.end());
        // Duplicates must go, or the walk below stops too early: for bound indices 0, 0, 1 the
        // second 0 would differ from the expected 1 and give 1, though 1 is bound. Without the
        // repeat the walk gives 2.
        bound.erase(std::unique(bound.begin(), bound.end()), bound.end());
        std::uint64_t unbound = 0;
        // Counts up while the sorted indices have no gap and stops at the first one missing.
        // Indices 0, 1, 3 give 2; indices 0, 1, 2 run to the end and give 3.
        for (std::uint64_t b : bound) {
            if (b != unbound) break;
            ++unbound;
        }
        if (unbound >= block.total_input_streams) return err(Error::of(Fault::NoBindPairIndex));
        block.packed_streams.push_back(unbound);
        return {};
    }
    // num_packed <= total_input_streams, which passed the available-input test of the coders.
    block.packed_streams.reserve(static_cast<std::size_t>(num_packed));
    for (std::uint64_t i = 0; i < num_packed; ++i) {
        std::uint64_t index = 0;
        AW_TRY_ASSIGN(index, read_variable_u64(h));
        block.packed_streams.push_back(index);
    }
    return {};
}

// One block (folder): its coders, bind pairs and packed streams.
Result<Block, Error> read_block(ByteCursor& h, std::uint64_t available) {
    Block block;
    std::uint64_t num_coders = 0;
    AW_TRY_ASSIGN(num_coders, read_variable_u64(h));
    AW_TRY(check_count("num coders", num_coders, available));
    if (num_coders > kMaxCodersPerBlock) return err(Error::of(Fault::CoderBudgetExceeded));
    block.coders.resize(static_cast<std::size_t>(num_coders));
    // Each call adds its stream counts to the block, so the totals are complete only after this
    // loop. The bind pairs are counted from those totals and the packed streams from the totals
    // and the pairs, which fixes the order of the three steps.
    for (Coder& coder : block.coders) AW_TRY(read_coder(h, block, coder, available));
    AW_TRY(read_bind_pairs(h, block));
    AW_TRY(read_packed_streams(h, block));
    return block;
}

// Works in passes because the record groups its data by kind: first the description of every
// block, then the unpack sizes of them all, then the optional checksums. The blocks are collected
// in a local vector and reach the archive only when the closing byte is right.
Result<void, Error> read_unpack_info(ByteCursor& h, Archive& archive, std::uint64_t available) {
    std::uint8_t nid = 0;
    AW_TRY_ASSIGN(nid, read_u8(h));
    if (nid != prop::kFolder) return err(Error::of(Fault::ExpectedFolder, {std::to_string(nid)}));

    std::uint64_t num_blocks = 0;
    AW_TRY_ASSIGN(num_blocks, read_variable_u64(h));
    AW_TRY(check_count("num blocks", num_blocks, available));
    if (num_blocks > kMaxBlocks) return err(Error::of(Fault::BlockBudgetExceeded));

    std::uint8_t external = 0;
    AW_TRY_ASSIGN(external, read_u8(h));
    if (external != kNotExternal) return err(Error::of(Error::Kind::ExternalUnsupported));

    std::vector<Block> blocks;
    blocks.reserve(static_cast<std::size_t>(num_blocks));
    for (std::uint64_t i = 0; i < num_blocks; ++i) {
        Block block;
        AW_TRY_ASSIGN(block, read_block(h, available));
        blocks.push_back(std::move(block));
    }

    AW_TRY_ASSIGN(nid, read_u8(h));
    if (nid != prop::kCodersUnpackSize) return err(Error::of(Fault::ExpectedCodersUnpackSize, {std::to_string(nid)}));
    for (Block& block : blocks) {
        // total_output_streams passed the available-input test; the cap keeps the reservation honest.
        block.unpack_sizes.reserve(static_cast<std::size_t>(std::min(block.total_output_streams, available)));
        // One size per out-stream, in block order and with no count stored. The number to read
        // comes from the coders parsed above, so a wrong total there would misplace everything
        // after it.
        for (std::uint64_t i = 0; i < block.total_output_streams; ++i) {
            std::uint64_t size = 0;
            AW_TRY_ASSIGN(size, read_variable_u64(h));
            block.unpack_sizes.push_back(size);
        }
    }

    AW_TRY_ASSIGN(nid, read_u8(h));
    if (nid == prop::kCRC) {
        BitSet defined;
        AW_TRY_ASSIGN(defined, read_all_or_bits(h, blocks.size()));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (defined.contains(i)) {
                std::uint32_t crc = 0;
                AW_TRY_ASSIGN(crc, read_u32(h));
                // A block whose bit is clear keeps an empty crc. The sub-streams reader depends on
                // that difference to tell which checksums are listed again.
                blocks[i].crc = crc;
            }
        }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid != prop::kEnd) return err(Error::of(Error::Kind::BadTerminatedUnpackInfo));
    archive.blocks = std::move(blocks);
    return {};
}

// ---- sub-streams info -----------------------------------------------------------------------------

Result<void, Error> read_sub_streams_info(ByteCursor& h, Archive& archive, std::uint64_t available) {
    // One sub-stream per block is the default when the stream counts are left out, and total
    // starts to match it.
    for (Block& block : archive.blocks) block.num_unpack_sub_streams = 1;
    std::uint64_t total = archive.blocks.size();

    std::uint8_t nid = 0;
    AW_TRY_ASSIGN(nid, read_u8(h));
    if (nid == prop::kNumUnpackStream) {
        total = 0;
        for (Block& block : archive.blocks) {
            std::uint64_t n = 0;
            AW_TRY_ASSIGN(n, read_variable_u64(h));
            AW_TRY(check_count("numStreams", n, available));
            block.num_unpack_sub_streams = n;
            // The sum over the blocks is limited as well as each count, because many counts that
            // pass alone could together ask for a far larger table. A count of 0 is accepted and
            // adds no slots.
            if (__builtin_add_overflow(total, n, &total) || total > available) {
                return err(Error::of(Fault::UnpackStreamsExceedInput));
            }
        }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }

    const std::size_t count = static_cast<std::size_t>(total);
    SubStreamsInfo info;
    info.unpack_sizes.assign(count, 0);
    info.crcs.assign(count, 0);

    // Each block writes at most num_unpack_sub_streams sizes, so `next` never passes `count`.
    std::size_t next = 0;
    for (const Block& block : archive.blocks) {
        // A block without sub-streams owns no slot, so it must not write the remainder below.
        if (block.num_unpack_sub_streams == 0) continue;
        std::uint64_t sum = 0;
        if (nid == prop::kSize) {
            // Starts at 1 because the last size of a block is not stored. For a block of 100 bytes
            // with three sub-streams and listed sizes 30 and 50, sum is 80 and the last slot gets
            // 20.
            for (std::uint64_t i = 1; i < block.num_unpack_sub_streams; ++i) {
                std::uint64_t size = 0;
                AW_TRY_ASSIGN(size, read_variable_u64(h));
                info.unpack_sizes[next++] = size;
                if (__builtin_add_overflow(sum, size, &sum)) return err(Error::of(Fault::SubStreamSumOverflow));
            }
        }
        const std::uint64_t block_size = block.get_unpack_size();
        // Guards the unsigned subtraction below. A sum equal to the block's size is allowed and
        // makes the last sub-stream empty.
        if (sum > block_size) return err(Error::of(Fault::SubStreamSumExceedsBlock));
        info.unpack_sizes[next++] = block_size - sum;
    }
    // The id was kept unchanged through the loop because each block tests it. Only now that all
    // sizes are read may it be replaced.
    if (nid == prop::kSize) { AW_TRY_ASSIGN(nid, read_u8(h)); }

    // Counts the checksums the record lists. A block with exactly one sub-stream and a checksum of
    // its own is left out, since the block's value covers the same bytes.
    std::size_t num_digests = 0;
    for (const Block& block : archive.blocks) {
        if (block.num_unpack_sub_streams != 1 || !block.crc) {
            num_digests += static_cast<std::size_t>(block.num_unpack_sub_streams);
        }
    }

    if (nid == prop::kCRC) {
        BitSet defined;
        AW_TRY_ASSIGN(defined, read_all_or_bits(h, num_digests));
        std::vector<std::uint32_t> listed(num_digests, 0);
        for (std::size_t i = 0; i < num_digests; ++i) {
            if (defined.contains(i)) { AW_TRY_ASSIGN(listed[i], read_u32(h)); }
        }
        // Both counters stay below `count`: a block contributes at most num_unpack_sub_streams to each.
        std::size_t next_crc = 0, next_listed = 0;
        // Merges two sources in sub-stream order. With a first block of one sub-stream and its own
        // checksum, then a block of three, num_digests is 3: slot 0 takes the block's value and
        // slots 1 to 3 take listed values 0 to 2. Only next_crc moves for the first block, as
        // nothing was listed for it.
        for (const Block& block : archive.blocks) {
            if (block.num_unpack_sub_streams == 1 && block.crc) {
                info.digests.insert(next_crc);
                info.crcs[next_crc] = *block.crc;
                ++next_crc;
                continue;
            }
            for (std::uint64_t i = 0; i < block.num_unpack_sub_streams; ++i) {
                // An undefined checksum leaves its slot at 0 and out of digests, so readers must
                // test digests and not the value. Both counters still advance to keep later slots
                // aligned.
                if (defined.contains(next_listed)) {
                    info.digests.insert(next_crc);
                    info.crcs[next_crc] = listed[next_listed];
                }
                ++next_crc;
                ++next_listed;
            }
        }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid != prop::kEnd) return err(Error::of(Error::Kind::BadTerminatedSubStreamsInfo));
    archive.sub_streams = std::move(info);
    return {};
}

// ---- files info -----------------------------------------------------------------------------------

enum class TimeField { Creation, Access, Modified };

// Shared by the three time properties. The values follow the bit vector and the external byte with
// no gaps, so an entry whose bit is clear takes no bytes and its field is left alone.
Result<void, Error> read_times(ByteCursor& h, std::vector<ArchiveEntry>& files, TimeField field, const char* name) {
    BitSet defined;
    AW_TRY_ASSIGN(defined, read_all_or_bits(h, files.size()));
    std::uint8_t external = 0;
    AW_TRY_ASSIGN(external, read_u8(h));
    if (external != kNotExternal)
        return err(Error::of(Fault::ExternalUnimplemented, {name, std::to_string(external)}));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!defined.contains(i)) continue;
        std::uint64_t t = 0;
        AW_TRY_ASSIGN(t, read_u64(h));
        switch (field) {
            case TimeField::Creation: files[i].creation_time = t; break;
            case TimeField::Access: files[i].access_time = t; break;
            case TimeField::Modified: files[i].modified_time = t; break;
        }
    }
    return {};
}

// Same layout as the times, but each value is 32 bits wide.
Result<void, Error> read_attributes(ByteCursor& h, std::vector<ArchiveEntry>& files) {
    BitSet defined;
    AW_TRY_ASSIGN(defined, read_all_or_bits(h, files.size()));
    std::uint8_t external = 0;
    AW_TRY_ASSIGN(external, read_u8(h));
    if (external != kNotExternal) return err(Error::of(Fault::WinAttributesExternal, {std::to_string(external)}));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!defined.contains(i)) continue;
        std::uint32_t a = 0;
        AW_TRY_ASSIGN(a, read_u32(h));
        files[i].attributes = a;
    }
    return {};
}

// Assigns names to entries by position, and requires the record to hold exactly one per entry.
Result<void, Error> read_names(ByteCursor& h, std::vector<ArchiveEntry>& files, std::uint64_t size,
                               std::uint64_t available) {
    std::uint8_t external = 0;
    AW_TRY_ASSIGN(external, read_u8(h));
    if (external != kNotExternal) return err(Error::of(Fault::NamesExternal));
    // The size covers the external byte plus two bytes per UTF-16 unit, so a valid one is odd.
    // Names "a" and "b" take two units each with their terminators: 8 bytes plus 1 gives 9.
    if ((size & 1) == 0) return err(Error::of(Fault::NamesLengthInvalid));
    AW_TRY(check_count("file names length", size, available));

    // The external byte is already read, so the budget is the rest of the record. An odd size
    // makes it even, and whole units use it up exactly.
    NamesReader names(h, size - 1);
    for (ArchiveEntry& entry : files) {
        std::optional<std::string> name;
        AW_TRY_ASSIGN(name, names.next());
        if (!name) return err(names_mismatch());
        entry.name = std::move(*name);
    }
    // One more call after the last entry must find the budget spent. Any name still there, even an
    // empty one, means the counts disagree.
    std::optional<std::string> extra;
    AW_TRY_ASSIGN(extra, names.next());
    if (extra) return err(names_mismatch());
    return {};
}

// Reads the properties into a local vector until the end id, then makes a second pass to give the
// entries their sizes, checksums and kinds. The second pass has to wait because the bit vectors it
// combines arrive as separate properties.
Result<void, Error> read_files_info(ByteCursor& h, Archive& archive, std::uint64_t available) {
    std::uint64_t count = 0;
    AW_TRY_ASSIGN(count, read_variable_u64(h));
    AW_TRY(check_count("num files", count, available));
    if (count > limits::kMaxEntries) return err(Error::of(Fault::EntryBudgetExceeded));

    std::vector<ArchiveEntry> files(static_cast<std::size_t>(count));
    std::optional<BitSet> empty_streams, empty_files, anti;

    for (;;) {
        std::uint8_t type = 0;
        AW_TRY_ASSIGN(type, read_u8(h));
        if (type == prop::kEnd) break;
        std::uint64_t size = 0;
        AW_TRY_ASSIGN(size, read_variable_u64(h));
        switch (type) {
            case prop::kEmptyStream: {
                BitSet bits;
                AW_TRY_ASSIGN(bits, read_bits(h, files.size()));
                empty_streams = std::move(bits);
                break;
            }
            case prop::kEmptyFile:
            case prop::kAnti: {
                // These vectors cover only the entries without a stream, so their length comes
                // from the empty-stream record, which must have been read first.
                if (!empty_streams) {
                    return err(Error::of(Fault::EmptyFileBeforeEmptyStream));
                }
                BitSet bits;
                AW_TRY_ASSIGN(bits, read_bits(h, empty_streams->len()));
                (type == prop::kEmptyFile ? empty_files : anti) = std::move(bits);
                break;
            }
            case prop::kName: AW_TRY(read_names(h, files, size, available)); break;
            case prop::kCTime: AW_TRY(read_times(h, files, TimeField::Creation, "kCTime")); break;
            case prop::kATime: AW_TRY(read_times(h, files, TimeField::Access, "kATime")); break;
            case prop::kMTime: AW_TRY(read_times(h, files, TimeField::Modified, "kMTime")); break;
            case prop::kWinAttributes: AW_TRY(read_attributes(h, files)); break;
            case prop::kStartPos: return err(Error::of(Fault::StartPosUnsupported));
            // Types without a case are stepped over by their declared size, so a header that
            // carries them still parses.
            default:
                AW_TRY(check_count("files-info property size", size, available));
                AW_TRY(skip_bytes(h, size));
                break;
        }
    }

    // Two counters run beside i, one for each kind of entry. Take four entries where 1 and 2 have
    // no stream and the empty-file vector has bit 1 set: entry 1 is a directory (empty is 0),
    // entry 2 is an empty file (empty is 1), and entry 3 takes sub-stream 1, not 3.
    std::size_t streamed = 0, empty = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ArchiveEntry& entry = files[i];
        // Without an empty-stream record, every entry is taken to have data.
        entry.has_stream = !empty_streams || !empty_streams->contains(i);
        if (entry.has_stream) {
            if (!archive.sub_streams) return err(Error::of(Fault::StreamsWithoutSubStreams));
            const SubStreamsInfo& sub = *archive.sub_streams;
            // Tested before the lookups below, since the number of entries and the number of
            // sub-streams are read from different records and need not agree.
            if (streamed >= sub.unpack_sizes.size() || streamed >= sub.crcs.size()) {
                return err(Error::of(Fault::MoreStreamedFilesThanSubStreams));
            }
            entry.is_directory = false;
            entry.is_anti_item = false;
            if (sub.digests.contains(streamed)) entry.crc = static_cast<std::uint32_t>(sub.crcs[streamed]);
            entry.size = sub.unpack_sizes[streamed];
            ++streamed;
        } else {
            // A streamless entry is a directory unless the empty-file vector names it, so without
            // that vector all of them are directories.
            entry.is_directory = !empty_files || !empty_files->contains(empty);
            entry.is_anti_item = anti && anti->contains(empty);
            entry.crc.reset();
            entry.size = 0;
            ++empty;
        }
    }

    archive.files = std::move(files);
    // The map function is given only the archive, so the entries have to be moved in before this
    // call.
    return calculate_stream_map(archive);
}

// Converts UTF-16 code units to UTF-8; an unpaired surrogate is refused.
Result<std::string, Error> utf16_to_utf8(const std::vector<std::uint16_t>& units) {
    std::string out;
    // A lower bound that saves early growth: one unit gives one to three bytes, and a pair gives
    // four.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return err(lone_surrogate());
            }
            // Each half carries ten bits. D83D and DE00 give 10000 + F400 + 200 = 1F600 in hex,
            // written below as F0 9F 98 80. The extra step of i skips the second half, which would
            // otherwise be refused as unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err(lone_surrogate());
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes hold 4, 6 and 6 bits: hex 20AC becomes E2 82 AC. Surrogates cannot reach
            // this branch, as they were combined or refused above.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace

Error header_eof() { return Error::io_error(IoError::unexpected_eof()); }

Result<void, Error> check_count(const char* label, std::uint64_t value, std::uint64_t available) {
    // A value equal to the available input passes; only a larger one fails.
    if (value > available) {
        return err(Error::of(Fault::CountExceedsInput, {label, std::to_string(value), std::to_string(available)}));
    }
    return {};
}

Result<std::uint64_t, Error> read_variable_u64(ByteCursor& h) {
    std::uint8_t first = 0;
    AW_TRY_ASSIGN(first, read_u8(h));
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    // Walks the first byte from its top bit and reads one more byte for each set bit, lowest byte
    // first. If no clear bit turns up, the first byte adds nothing and the value is the tail bytes
    // alone.
    for (int i = 0; i < kMaxNumberTailBytes; ++i) {
        if ((first & mask) == 0) {
            // The bits below the first clear one belong above the bytes read so far. For 81 05 in
            // hex, one tail byte gives 5, mask is then 40, high is 1, and the result is 1 * 256 +
            // 5 = 261. A first byte below 80 is the value itself.
            const std::uint64_t high = first & (mask - 1u);
            return value | (high << (8 * i));
        }
        std::uint8_t b = 0;
        AW_TRY_ASSIGN(b, read_u8(h));
        value |= static_cast<std::uint64_t>(b) << (8 * i);
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return value;
}

Result<BitSet, Error> read_bits(ByteCursor& h, std::size_t n) {
    BitSet bits = BitSet::with_capacity(n);
    std::uint8_t cache = 0;
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A byte is fetched only when its first bit is needed, so n = 0 reads nothing and n = 10
        // reads two bytes, ignoring the last six bits. Hex A0 40 then sets bits 0, 2 and 9.
        if (mask == 0) {
            mask = 0x80;
            AW_TRY_ASSIGN(cache, read_u8(h));
        }
        if (cache & mask) bits.insert(i);
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return bits;
}

Result<BitSet, Error> read_all_or_bits(ByteCursor& h, std::size_t n) {
    std::uint8_t all = 0;
    // This byte is read even when n is 0, so the cursor moves past it in that case too.
    AW_TRY_ASSIGN(all, read_u8(h));
    if (all == kSomeDefined) return read_bits(h, n);
    BitSet bits = BitSet::with_capacity(n);
    for (std::size_t i = 0; i < n; ++i) bits.insert(i);
    return bits;
}

Result<std::optional<std::string>, Error> NamesReader::next() {
    // No value means that no whole unit is left, which differs from an empty name: two zero bytes
    // within the budget give an empty string.
    if (budget_ < 2) return std::optional<std::string>{};
    units_.clear();
    while (budget_ >= 2) {
        auto unit = header_->u16();
        if (!unit) return err(header_eof());
        // Charged before the zero test so that the terminator counts too. If the budget runs out
        // before a terminator, the units gathered so far become the name.
        budget_ -= 2;
        if (*unit == 0) break;
        units_.push_back(*unit);
    }
    std::string name;
    AW_TRY_ASSIGN(name, utf16_to_utf8(units_));
    return std::optional<std::string>(std::move(name));
}

Result<void, Error> read_streams_info(ByteCursor& h, Archive& archive, std::uint64_t available) {
    std::uint8_t nid = 0;
    AW_TRY_ASSIGN(nid, read_u8(h));
    if (nid == prop::kPackInfo) {
        AW_TRY(read_pack_info(h, archive, available));
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid == prop::kUnPackInfo) {
        AW_TRY(read_unpack_info(h, archive, available));
        AW_TRY_ASSIGN(nid, read_u8(h));
    } else {
        // Drops blocks the archive may already hold, so that a sub-streams record following here
        // is read against no blocks.
        archive.blocks.clear();
    }
    if (nid == prop::kSubStreamsInfo) {
        AW_TRY(read_sub_streams_info(h, archive, available));
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid != prop::kEnd) return err(Error::bad_terminated(Error::Kind::BadTerminatedStreamsInfo, nid));
    return {};
}

Result<void, Error> read_header(ByteCursor& h, Archive& archive, std::uint64_t available) {
    std::uint8_t nid = 0;
    AW_TRY_ASSIGN(nid, read_u8(h));
    // Archive properties are stepped over and none is kept, but their sizes still go through the
    // count check before each skip.
    if (nid == prop::kArchiveProperties) {
        for (;;) {
            std::uint8_t type = 0;
            AW_TRY_ASSIGN(type, read_u8(h));
            if (type == prop::kEnd) break;
            std::uint64_t size = 0;
            AW_TRY_ASSIGN(size, read_variable_u64(h));
            AW_TRY(check_count("propertySize", size, available));
            AW_TRY(skip_bytes(h, size));
        }
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid == prop::kAdditionalStreamsInfo) return err(Error::of(Fault::AdditionalStreams));
    // Must come before the files section, which looks up sizes and checksums in
    // archive.sub_streams. A header without this record can still list entries that have no
    // stream.
    if (nid == prop::kMainStreamsInfo) {
        AW_TRY(read_streams_info(h, archive, available));
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    if (nid == prop::kFilesInfo) {
        AW_TRY(read_files_info(h, archive, available));
        AW_TRY_ASSIGN(nid, read_u8(h));
    }
    // Holds the last id read, whichever optional sections were present. A section that is unknown,
    // repeated or out of order also ends up here and is reported with its id.
    if (nid != prop::kEnd) return err(Error::bad_terminated(Error::Kind::BadTerminatedHeader, nid));
    return {};
}

}  // namespace aw::sevenz
