// Text helpers over UTF-8, with one Unicode version throughout (the utf8proc library's): normal forms,
// the comparison key of names, and the control-character test that names of every kind must pass.
#pragma once

#include <string>
#include <string_view>

namespace aw {

// True when every byte is below 0x80. ASCII text is its own NFC form.
bool is_ascii(std::string_view s);

// The NFC form of valid UTF-8 text (the input unchanged if it is not valid UTF-8).
std::string nfc(std::string_view s);

// Case- and normalisation-insensitive key: NFD, full case folding, lowercase, NFD again.
std::string comparison_key(std::string_view s);

// True when the text holds a control character: U+0000..U+001F, U+007F, or U+0080..U+009F.
bool has_control_character(std::string_view s);

}  // namespace aw
