// What an entry record says: its compression method, DOS time, AES field and Unix mode.
#include "zip/entry.hpp"

#include "common/file_mode.hpp"
#include "zip/format.hpp"

namespace aw::zip {

using namespace format;

namespace {

// Unix mode pieces.
inline constexpr std::uint32_t kModeDosDirectory = file_mode::kDirectory | 0775;
inline constexpr std::uint32_t kModeDosFile = file_mode::kRegular | 0664;
// Clears the write bits and keeps the file type: 0664 becomes 0444 and 0775 becomes 0555.
inline constexpr std::uint32_t kModeDosReadOnlyMask = 0140555;
inline constexpr std::uint32_t kModeTypeAndPermissions = file_mode::kTypeMask | 0777;

}  // namespace

// The raw number is kept for every kind, so an unsupported method can still be told apart.
CompressionMethod CompressionMethod::from_u16(std::uint16_t v) {
    CompressionMethod m;
    m.raw = v;
    switch (v) {
        case kMethodStored: m.kind = Kind::Stored; break;
        case kMethodDeflated: m.kind = Kind::Deflated; break;
        case kMethodAes: m.kind = Kind::Aes; break;
        default: m.kind = Kind::Unsupported; break;
    }
    return m;
}

// Unpacks the bit fields and refuses values that are no real date or time. Time 0x645C gives hour
// 12, minute 34 and a seconds field of 28, which counts in twos and means 56.
std::optional<DateTime> DateTime::try_from_msdos(std::uint16_t date, std::uint16_t time) {
    constexpr std::uint16_t kDosEpochYear = 1980;
    DateTime t;
    t.year = static_cast<std::uint16_t>(kDosEpochYear + (date >> 9));
    t.month = static_cast<std::uint8_t>((date >> 5) & 0x0f);
    t.day = static_cast<std::uint8_t>(date & 0x1f);
    t.hour = static_cast<std::uint8_t>(time >> 11);
    t.minute = static_cast<std::uint8_t>((time >> 5) & 0x3f);
    unsigned second = (time & 0x1fu) * 2u;
    // A seconds field of 30 means 60 and is accepted, then lowered to 58 below; 31 means 62 and is
    // refused. The month must be checked here because it indexes kDays next.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour >= 24 || t.minute >= 60 || second >= 61)
        return std::nullopt;
    static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The seven year bits reach 2107, so the century rule matters: 2000 is a leap year, 2100 is
    // not.
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    const unsigned days = kDays[t.month - 1] + ((t.month == 2 && leap) ? 1u : 0u);
    if (t.day > days) return std::nullopt;
    if (second == 60) second = 58;
    t.second = static_cast<std::uint8_t>(second);
    return t;
}

// The year must lie in 1980 to 2107 to fit its seven bits.
std::uint16_t DateTime::datepart() const {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
std::uint16_t DateTime::timepart() const {
    // Halving drops an odd second: 57 is stored as 28 and reads back as 56.
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// If the field is repeated, the last one wins. The pointer leads into extra_fields, so it is valid
// only while that list is unchanged; null means no such field.
const AesExtraField* ZipFileData::aes_field() const {
    const AesExtraField* last = nullptr;
    for (const auto& f : extra_fields)
        if (auto* a = std::get_if<AesExtraField>(&f)) last = a;
    return last;
}

std::optional<std::uint32_t> unix_mode_of(const ZipFileData& d) {
    if (d.external_attributes == 0) return std::nullopt;
    const std::uint32_t upper = d.external_attributes >> 16;
    switch (d.system) {
        case kSystemDos: {
            std::uint32_t mode = (d.external_attributes & file_mode::kAttrDirectory) ? kModeDosDirectory : kModeDosFile;
            if (d.external_attributes & file_mode::kAttrReadOnly) mode &= kModeDosReadOnlyMask;
            return mode;
        }
        // Unix attributes hold the mode in the upper half: 0x81A40000 yields 0100644. An upper
        // half of zero yields mode 0 here, whereas the default case reports no mode.
        case kSystemUnix: return upper & kModeTypeAndPermissions;
        default:
            if (upper == 0) return std::nullopt;
            return upper & kModeTypeAndPermissions;
    }
}

bool ZipFileEntry::is_symlink() const {
    auto mode = unix_mode();
    // File type codes share bits, so the whole pattern is compared: a regular file, 0100000, has
    // one bit of the symlink type 0120000 and must not match.
    return mode && (*mode & file_mode::kSymlink) == file_mode::kSymlink;
}

}  // namespace aw::zip
