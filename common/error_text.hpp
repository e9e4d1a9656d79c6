// The fixed texts of the containers' errors: each container keeps its texts in one table, one row per
// code, and a text that names a value (a number, a name) holds "{}" where it goes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace aw {

// `text` with each "{}" replaced by the next of `values`, in order (a "{}" without a value stays as it
// is; values without a "{}" are dropped).
std::string fill_text(std::string_view text, std::initializer_list<std::string_view> values);

// A row of a container's table: the kind of error its code is, and its text. A code that is an I/O error
// has the container's Io kind there, and the kind of its IoError in `io_kind`.
template <class Kind>
struct TextRow {
    Kind kind;
    IoKind io_kind;
    std::string_view text;

    // The IoError of an I/O row, its text filled with `values`.
    IoError io_error(std::initializer_list<std::string_view> values) const {
        return IoError(io_kind, fill_text(text, values));
    }
};

}  // namespace aw
