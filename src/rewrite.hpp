// The writing sub-commands: `rewrite` and `export`, each from reading its request on the input to the
// produced reply. The request (and its secrets) is released before the reply is returned.
#pragma once

#include "common/io.hpp"
#include "shared/archive_rewrite_ipc.hpp"
#include "src/decode.hpp"

namespace aw {

Result<ipc::RewriteReply, AnyError> rewrite_from_input(Reader& in);
Result<ipc::RewriteReply, AnyError> export_from_input(Reader& in);

}  // namespace aw
