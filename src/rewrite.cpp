#include "src/rewrite.hpp"

namespace aw {

Result<ipc::RewriteReply, AnyError> rewrite_from_input(Reader&) { return err(other_error("Archive rewrite unavailable")); }
Result<ipc::RewriteReply, AnyError> export_from_input(Reader&) { return err(other_error("Archive export unavailable")); }

}  // namespace aw
