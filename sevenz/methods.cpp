#include "sevenz/methods.hpp"

#include <algorithm>

namespace aw::sevenz {

bool method_is(std::span<const std::uint8_t> id, std::span<const std::uint8_t> m) {
    return std::equal(id.begin(), id.end(), m.begin(), m.end());
}

const CoderMethod* find_method(std::span<const std::uint8_t> id) {
    for (const CoderMethod& m : methods::kAll)
        if (method_is(id, m.id)) return &m;
    return nullptr;
}

bool same_method(const CoderMethod& a, const CoderMethod& b) { return method_is(a.id, b.id); }

bool is_branch_filter(Method kind) {
    switch (kind) {
    case Method::BcjX86:
    case Method::BcjPpc:
    case Method::BcjIa64:
    case Method::BcjArm:
    case Method::BcjArm64:
    case Method::BcjArmThumb:
    case Method::BcjSparc:
    case Method::BcjRiscv:
    case Method::Delta: return true;
    default: return false;
    }
}

}  // namespace aw::sevenz
