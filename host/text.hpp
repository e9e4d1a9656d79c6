// UTF-8 as the protocol takes it: every name and text is strict UTF-8 (shortest forms only, no
// surrogates, nothing above U+10FFFF), checked by the setters before a request is sent and by the reply
// parser before a name reaches the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace aw::host {

// Calls f(code point) for each character of a strict UTF-8 string; false when it is not one.
template <class F>
bool each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte (Unicode table 3-7)
        if (c < 0x80) {
            f(std::uint32_t{c});
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0Fu;
            if (c == 0xE0) lo = 0xA0;        // no overlong forms
            else if (c == 0xED) hi = 0x9F;   // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07u;
            if (c == 0xF0) lo = 0x90;        // no overlong forms
            else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        const auto second = static_cast<std::uint8_t>(s[i + 1]);
        if (second < lo || second > hi) return false;
        cp = (cp << 6) | (second & 0x3Fu);
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        f(cp);
        i += len;
    }
    return true;
}

inline bool is_valid_utf8(std::string_view s) {
    return each_code_point(s, [](std::uint32_t) {});
}

inline bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
    return size == 0 || is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace aw::host
