// UTF-8 validity: the strict form (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace aw {

// What a byte allows as the first of a UTF-8 sequence in the strict form: the sequence's length (0 when it
// starts none, 1 for ASCII) and the range of its second byte (every later byte is 0x80..0xBF).
struct Utf8Lead {
    std::uint8_t length = 0;
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
};
Utf8Lead utf8_lead(std::uint8_t byte);

// How many of the bytes, from the first on, are ASCII (checked eight at a time).
std::size_t ascii_prefix(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The code point of the UTF-8 sequence at s[i] and its length, or {1, U+FFFD} for a byte that does not
// start a valid sequence (overlong forms, surrogates and values above U+10FFFF included).
std::pair<std::size_t, std::uint32_t> next_code_point(std::string_view s, std::size_t i);

// Appends the UTF-16LE form of UTF-8 text to `out` (a byte container): characters beyond the basic plane
// as surrogate pairs, invalid bytes as U+FFFD.
template <class Out>
void append_utf16le(std::string_view text, Out& out) {
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        auto [len, cp] = next_code_point(text, i);
        i += len;
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(cp);
        }
    }
}

}  // namespace aw
