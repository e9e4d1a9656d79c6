// The export operation.
//
// The ZIP archive is read and checked whole (the batch operation); its Markdown entries must be UTF-8.
// A plain export without a password returns the archive as it is; with a password, every entry stored
// and AES-256 encrypted in a new ZIP. The AME export writes a 7z bundle: the single document "index.md"
// as "mdz_contents/<name>.md", the pictures under "images/" in "mdz_contents/media_src/", encrypted
// (header included) when a password is given; the adapters write them (write_zip_export,
// write_seven_bundle). What is produced is read back and compared before it is returned. Errors: the
// archive's read errors, "stream did not contain valid UTF-8", "Export primary missing", "AME export
// requires a single document", "Export work limit", "Export verification mismatch", and the writers' own.
#pragma once

#include "src/ops/errors.hpp"
#include "wire/archive_export_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"

namespace aw {

Result<ipc::RewriteReply, AnyError> export_archive(const ipc::ExportRequest& request);

}  // namespace aw
