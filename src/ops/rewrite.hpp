// The rewrite operation.
//
// The old archive is read and checked whole (the batch operation); the primary entry gets the new text,
// resources are added (an existing name is refused, except "manifest.json", which is replaced) and, in a
// 7z archive, entries are renamed. The new archive has the old one's format and is written by that
// format's adapter (Container::write_rewrite): ZIP copies untouched entries raw; 7z writes every entry
// again, stored, behind AES when the old archive was encrypted. The new archive is read back and
// compared entry by entry before it is returned. Decoded work: the old archive's read, the header work
// of the 7z it writes from, and the proof's read.
// Errors: the old archive's read errors, "Archive primary missing",
// "Archive resource collision", "Archive work limit", "ZIP entry rename not supported", "Archive password
// required", "Archive entry missing", "Archive rename collision", "Archive rewrite content mismatch", and
// the writers' own.
#pragma once

#include "src/ops/errors.hpp"
#include "wire/archive_rewrite_ipc.hpp"

namespace aw {

// Takes the request's new text and resources over (they end up in the new archive); the caller releases
// the rest.
Result<ipc::RewriteReply, AnyError> rewrite(ipc::RewriteRequest& request);

}  // namespace aw
