// The fixed texts of the containers' errors: each container keeps its texts in one table, one row per
// code, and a text that names a value (a number, a name) holds "{}" where it goes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace aw {

// `text` with each "{}" replaced by the next of `values`, in order (a "{}" without a value stays as it
// is; values without a "{}" are dropped).
std::string fill_text(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace aw
