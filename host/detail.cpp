#include "host/detail.hpp"

#include <algorithm>
#include <cstring>

namespace aw::host {

namespace {

// Long enough for the longest text the library writes (a rule and a number or a path's reason).
constexpr std::size_t kDetailBytes = 512;
thread_local char g_detail[kDetailBytes] = {};

}  // namespace

void set_detail(std::string_view text) {
    const std::size_t n = std::min(text.size(), kDetailBytes - 1);
    std::memcpy(g_detail, text.data(), n);
    g_detail[n] = '\0';
}

const char* detail() { return g_detail; }

}  // namespace aw::host
