/*
 * Looks up coder methods by their id bytes and prints ids for error texts, with every comparison
 * going through `method_is`.
 */
#include "sevenz/methods.hpp"

#include <algorithm>

namespace aw::sevenz {

bool method_is(std::span<const std::uint8_t> id, const CoderMethod& method) {
    const auto m = method.id();
    // Lengths are compared too, so the id {3} matches DELTA but not LZMA, whose id starts with 3.
    return std::equal(id.begin(), id.end(), m.begin(), m.end());
}

const CoderMethod* find_method(std::span<const std::uint8_t> id) {
    for (const CoderMethod* m : methods::kAll)
        if (method_is(id, *m)) return m;
    return nullptr;
}

bool same_method(const CoderMethod& a, const CoderMethod& b) { return method_is(a.id(), b); }

std::string method_id_text(std::span<const std::uint8_t> id) {
    std::string s = "[";
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(id[i]);
    }
    return s + "]";
}

}  // namespace aw::sevenz
