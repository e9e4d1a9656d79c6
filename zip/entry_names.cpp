// Entry names and comments as text: UTF-8 where the entry says so (broken sequences replaced), code
// page 437 otherwise.
#include <string>

#include "common/secure_buffer.hpp"
#include "common/utf8.hpp"
#include "zip/entry.hpp"

namespace aw::zip {

// Bytes map one by one: values below 0x80 are copied, the rest index kHigh with b - 0x80, and the
// code point found there is encoded as UTF-8 by hand. The table has 128 entries, one per high
// byte, so the index stays in range.
std::string cp437_to_utf8(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        const std::uint16_t cp = kHigh[b - 0x80];
        // The table's code points lie between 0xA0 and 0xFFFF, so two or three bytes are enough.
        // Byte 0x80 gives U+00C7, written C3 87; byte 0x9E gives U+20A7, written E2 82 A7. The
        // final byte has the same form in both cases and is pushed after the branch.
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8_lead(c);
        const std::size_t len = lead.length;
        const std::uint8_t lo = lead.second_min, hi = lead.second_max;
        // A length of 0 marks a byte that cannot begin a sequence. It is replaced alone, so two
        // such bytes in a row give two replacements.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix of the sequence; a broken one becomes one replacement.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const std::uint8_t b = s[i + k];
            // Just the second byte has limits that depend on the lead; later ones take the full
            // range 0x80 to 0xBF.
            const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the loop advances. The byte that broke a sequence is not consumed:
        // E2 82 41 stops at k = 2, gives one U+FFFD, and 41 is then read as "A".
        i += k;
    }
    return out;
}

// The bytes alone decide, without the entry's UTF-8 flag, and for the name as a whole: one invalid
// sequence sends the full name through code page 437. Pure ASCII names come out the same either
// way.
std::string decode_entry_name(std::string_view raw) {
    auto bytes = as_bytes(raw);
    if (is_valid_utf8(bytes)) return std::string(raw);
    return cp437_to_utf8(bytes);
}

}  // namespace aw::zip
