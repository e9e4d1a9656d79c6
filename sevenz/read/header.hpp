// The grammar of a plain 7z header: the bytes after the kHeader byte (or, for a packed header, after
// the kEncodedHeader byte) turned into an Archive.
//
// Every read goes through a ByteCursor over the header bytes. Running out of bytes anywhere fails with
// Io(UnexpectedEof "failed to fill whole buffer").
//
// Budgets, fixed here and not adjustable by callers:
//   - at most kMaxBlocks blocks            -> Other("Quillnote block budget exceeded")
//   - at most kMaxCodersPerBlock coders    -> Other("Quillnote coder budget exceeded")
//   - at most kMaxEntries entries          -> Other("Quillnote entry budget exceeded")
// Count rule: every count or length that sizes an allocation or a skip is first compared with the
// `available` input (the byte length of the header being parsed); a larger value fails with
//   Other("{label} ({value}) exceeds the available input ({available} bytes)")
// before anything is allocated, and before the budget for the same count is tested.
//
// Structure errors: BadTerminatedHeader / BadTerminatedStreamsInfo / BadTerminatedPackInfo (carrying
// the unexpected byte), BadTerminatedUnpackInfo, BadTerminatedSubStreamsInfo, ExternalUnsupported, and
// the Other texts listed at each step in header.cpp. The first error ends the parse; the archive
// passed in is then in an unspecified state and must be discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/bitset.hpp"
#include "sevenz/error.hpp"

namespace aw::sevenz {

// A folder with more blocks than this is refused; it also bounds the per-block tables built later. (The
// same number as the entry budget, but a budget of its own.)
inline constexpr std::uint64_t kMaxBlocks = 10000;
// No real coder chain needs more; it keeps the coder graph and its fixed-size tables small.
inline constexpr std::uint64_t kMaxCodersPerBlock = 16;
// Entries: limits::kMaxEntries, the budget the rest of the worker applies to every archive.

// The 7z NUMBER encoding: the leading one bits of the first byte count the little-endian bytes that
// follow (up to eight); the remaining bits of the first byte are the value's high part.
Result<std::uint64_t, Error> read_variable_u64(ByteCursor& header);
// `n` bits packed most significant bit first.
Result<BitSet, Error> read_bits(ByteCursor& header, std::size_t n);
// One byte: non-zero means all `n` bits are set; zero is followed by a packed bit vector.
Result<BitSet, Error> read_all_or_bits(ByteCursor& header, std::size_t n);

// The count rule's check. Other("{label} ({value}) exceeds the available input ({available} bytes)").
Result<void, Error> check_count(const char* label, std::uint64_t value, std::uint64_t available);

// Parses a plain header positioned just after its kHeader byte into `archive` (blocks, pack info,
// sub-streams, entries), and, when the header has a files section, computes the stream map.
Result<void, Error> read_header(ByteCursor& header, Archive& archive, std::uint64_t available);

// Parses one streams-information record (pack info, unpack info, sub-streams info, kEnd). A packed
// header is exactly this record.
Result<void, Error> read_streams_info(ByteCursor& header, Archive& archive, std::uint64_t available);

// Reads NUL-terminated UTF-16LE names from the header cursor within a byte budget.
class NamesReader {
public:
    NamesReader(ByteCursor& header, std::uint64_t budget) : header_(&header), budget_(budget) {}
    // The next name; std::nullopt once the budget is used up. Errors: Io(UnexpectedEof) when the
    // header ends first, Other("invalid utf-16: lone surrogate found").
    Result<std::optional<std::string>, Error> next();

private:
    ByteCursor* header_;
    std::uint64_t budget_;
    std::vector<std::uint16_t> units_;  // of the name being read (kept between names: one allocation)
};

// The I/O error "failed to fill whole buffer" as a container Error.
Error header_eof();

}  // namespace aw::sevenz
