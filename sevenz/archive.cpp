#include "sevenz/archive.hpp"

#include <algorithm>
#include <functional>

namespace aw::sevenz {

std::uint64_t Block::get_unpack_size() const {
    if (total_output_streams == 0) return 0;
    // The highest output index no bind pair names. Sorting the bound indices keeps this linear in the
    // number of bind pairs, however many a hostile header declares.
    std::vector<std::uint64_t> bound;
    bound.reserve(bind_pairs.size());
    for (const BindPair& bp : bind_pairs) bound.push_back(bp.out_index);
    std::sort(bound.begin(), bound.end(), std::greater<>());
    bound.erase(std::unique(bound.begin(), bound.end()), bound.end());
    std::uint64_t candidate = total_output_streams - 1;
    for (std::uint64_t b : bound) {
        if (b > candidate) continue;
        if (b < candidate) break;
        if (candidate == 0) return 0;  // every output is bound
        --candidate;
    }
    return candidate < unpack_sizes.size() ? unpack_sizes[static_cast<std::size_t>(candidate)] : 0;
}

const BindPair* Block::find_bind_pair_for_in_stream(std::uint64_t in_index) const {
    for (const BindPair& bp : bind_pairs) {
        if (bp.in_index == in_index) return &bp;
    }
    return nullptr;
}

const BindPair* Block::find_bind_pair_for_out_stream(std::uint64_t out_index) const {
    for (const BindPair& bp : bind_pairs) {
        if (bp.out_index == out_index) return &bp;
    }
    return nullptr;
}

}  // namespace aw::sevenz
