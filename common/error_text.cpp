/*
 * Builds an error text by copying a template piecewise, with values in its holes.
 */
#include "common/error_text.hpp"

namespace aw {

std::string fill_text(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(text.size());
    auto next = values.begin();
    for (std::size_t at = 0;;) {
        const std::size_t hole = text.find("{}", at);
        if (hole == std::string_view::npos || next == values.end()) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, hole - at));
        out.append(*next++);
        // Only the template is searched, so a "{}" inside a value stays as text.
        at = hole + 2;
    }
}

}  // namespace aw
