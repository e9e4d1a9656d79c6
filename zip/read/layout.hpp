// The record layouts of the ZIP format and what the parts of the reader share: record signatures and
// lengths, markers, the work account of one opening, the parsed end records. Internal to zip/read/.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/file_mode.hpp"
#include "common/result.hpp"
#include "zip/error.hpp"
#include "zip/format.hpp"
#include "zip/read/reader.hpp"

namespace aw::zip::detail {

using namespace format;


// ZIP64 end record: writers exist that store 40 as its record size (format.hpp: the fixed part is 44),
// so 40 is the smallest accepted value.
inline constexpr std::uint64_t kZip64MinRecordSize = 40;
// Bytes before the record-size field is counted from (signature and the field itself).
inline constexpr std::uint64_t kZip64RecordSizeBase = 12;
// The ZIP64 entry-count plausibility check assumes each entry takes at least a bare central header.
inline constexpr std::uint64_t kZip64BytesPerEntry = kCentralLen;


// Version-made-by values of 0x1400 and above do not name a host system in their high byte.
inline constexpr std::uint16_t kVersionMadeBySystemLimit = 0x1400;




// A fixed-size block at `pos`, or nullopt when the archive ends first.
inline std::optional<ByteCursor> fixed_block(std::span<const std::uint8_t> data, std::uint64_t pos, std::uint64_t len) {
    if (pos > data.size() || data.size() - pos < len) return std::nullopt;
    return ByteCursor(data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(len)));
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// The work budget of one opening.
class OpenWork {
public:
    explicit OpenWork(std::uint64_t archive_len)
        : limit_(sat_add(sat_mul(archive_len, kOpenWorkPerArchiveByte), kOpenWorkAllowance)) {}
    // False (sticky) once the total passes the limit.
    bool charge(std::uint64_t units) {
        used_ = sat_add(used_, units);
        if (used_ > limit_) exceeded_ = true;
        return !exceeded_;
    }
    bool exceeded() const { return exceeded_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool exceeded_ = false;
};

struct Eocd32 {
    std::uint16_t disk_number = 0;
    std::uint16_t disk_with_central_directory = 0;
    std::uint16_t number_of_files_on_this_disk = 0;
    std::uint16_t number_of_files = 0;
    std::uint32_t central_directory_size = 0;
    std::uint32_t central_directory_offset = 0;
    std::span<const std::uint8_t> comment;
};

struct Zip64Eocd {
    std::uint64_t record_size = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint32_t disk_number = 0;
    std::uint32_t disk_with_central_directory = 0;
    std::uint64_t number_of_files_on_this_disk = 0;
    std::uint64_t number_of_files = 0;
    std::uint64_t central_directory_size = 0;
    std::uint64_t central_directory_offset = 0;
    std::span<const std::uint8_t> extensible_data;
};

// An end-record candidate that passed the candidate checks.
struct Candidate {
    std::uint64_t position = 0;  // of the end record
    Eocd32 eocd;
    std::optional<Zip64Eocd> zip64;
    std::uint64_t archive_offset = 0;
};

// The header's 32-bit values that a ZIP64 extra field may replace.
struct Header32 {
    std::uint32_t uncompressed_size;
    std::uint32_t compressed_size;
    std::uint32_t header_start;
};

// The last end-record candidate before `search_end` that passes the candidate checks (end_record.cpp).
Result<Candidate, ZipError> find_central_directory_end(std::span<const std::uint8_t> data, std::uint64_t search_end,
                                                       OpenWork& work);
// Parses the extra bytes of one central header into `out`, and applies them to the record in order (a
// later field of the same kind wins) (extra_fields.cpp).
Result<void, ZipError> parse_extra_fields(std::span<const std::uint8_t> extra, const Header32& h,
                                          std::vector<ExtraField>& out);
void apply_extra_fields(ZipFileData& d, std::string& raw_name, std::span<const std::uint8_t> raw_comment);

}  // namespace aw::zip::detail
