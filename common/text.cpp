/*
 * Normalises text and builds caseless keys, with a byte-only path for ASCII and utf8proc for the
 * rest. Library calls go through one helper that hands back its input when utf8proc refuses it, so
 * callers get no error signal. No state is kept between calls.
 */
#include "common/text.hpp"

#include <cstdlib>

#include <utf8proc.h>

#include "common/secure_buffer.hpp"
#include "common/utf8.hpp"

namespace aw {

namespace {

std::string utf8proc_apply(std::string_view s, int options) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                          &out, static_cast<utf8proc_option_t>(options));
    // A negative count is utf8proc's error code, as for invalid UTF-8; no buffer is left to free
    // then.
    if (n < 0) return std::string(s);
    std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return r;
}

}  // namespace

bool is_ascii(std::string_view s) { return ascii_prefix(as_bytes(s)) == s.size(); }

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size()) {
            // C2 is never a continuation byte, so valid text cannot match here by accident: C2 85
            // is U+0085, while C2 A0 passes.
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

// ASCII text is its own normal form (nothing decomposes or composes), and its case folding is plain
// A-Z to a-z; most names are ASCII, so they skip the library.
std::string nfc(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    return utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string comparison_key(std::string_view s) {
    if (is_ascii(s)) {
        std::string key(s);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    // Full folding may turn one character into several, so a key can differ in length from its
    // name: "Straße" gives "strasse".
    std::string folded = utf8proc_apply(utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE),
                                        UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
    std::string lowered;
    lowered.reserve(folded.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(folded.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return folded;  // not reachable for valid UTF-8
        utf8proc_uint8_t enc[4];
        auto m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
        lowered.append(reinterpret_cast<char*>(enc), static_cast<std::size_t>(m));
        p += n;
        left -= n;
    }
    // Lowercasing ran after the last decomposition, so normalising again makes the key end in NFD
    // whatever the mapping produced.
    return utf8proc_apply(lowered, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}

}  // namespace aw
