/*
 * Checks UTF-8 strictly and decodes it leniently. The validator skips ASCII runs, then takes each
 * sequence's length and second-byte range from its lead byte. The decoder does not use those
 * ranges: it assembles the code point first and tests the value afterwards.
 */
#include "common/utf8.hpp"

#include <cstring>

namespace aw {

Utf8Lead utf8_lead(std::uint8_t c) {
    if (c < 0x80) return {1, 0x80, 0xBF};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong 3-byte forms
        if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
        return {3, 0x80, 0xBF};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
        if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
        return {4, 0x80, 0xBF};
    }
    // Continuation bytes, C0, C1 and F5 to FF start no sequence; C1 BF would only spell U+007F in
    // two bytes.
    return {};
}

std::size_t ascii_prefix(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // The mask tests the top bit of all eight bytes, so byte order does not matter; the loop
        // below finds the exact position.
        if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && s[i] < 0x80) ++i;
    return i;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // Runs of ASCII, the bulk of a Markdown text, skipped eight bytes at a time.
        i += ascii_prefix(s.subspan(i));
        if (i == n) break;
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8_lead(c);
        const std::size_t len = lead.length;
        // Must come before the reads below: past it, len is at least 2 and the whole sequence lies
        // inside s.
        if (len == 0 || n - i < len) return false;
        if (s[i + 1] < lead.second_min || s[i + 1] > lead.second_max) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::pair<std::size_t, std::uint32_t> next_code_point(std::string_view s, std::size_t i) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {1, b0};
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return {1, kReplacement};
    }
    // Failure consumes one byte, so the caller resumes at the next: a trailing E2 82 gives U+FFFD
    // twice.
    if (s.size() - i < len) return {1, kReplacement};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {1, kReplacement};
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead masks above let overlong forms in; C0 80 yields 0, below its minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, kReplacement};
    return {len, cp};
}

}  // namespace aw
