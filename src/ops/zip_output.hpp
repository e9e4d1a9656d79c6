// The ZIP side of the writing sub-commands.
//
// rewrite_zip: the old archive's entries in directory order — the primary entry and entries replaced
// by a resource re-encoded (same method, times, attributes, comment and extra fields; AES when the
// source was encrypted), every other entry copied raw — then the new resources, stored, encrypted like
// the archive's other encrypted entries. Fails with "Archive password required" (an encrypted entry to
// re-encode and no password) and "Unsupported ZIP encryption" (traditional encryption anywhere).
//
// write_encrypted_zip_export: every entry of `entries` in order, stored and AES-256 encrypted (AE-2)
// with `password`, through the streaming writer.
//
// Both derive the key material of what they encrypt through `keys`, where the proof finds it again.
#pragma once

#include "common/bounded_output.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "src/ops/errors.hpp"
#include "src/ops/zip_container.hpp"

namespace aw {

// `old_archive`: the source archive, as the rewrite's read opened it.
Result<SecureBytes, AnyError> rewrite_zip(const ipc::RewriteRequest& request, const ZipContainer& old_archive,
                                          const ipc::RetainedMap& retained, zip::AesKeyMemo& keys);
Result<SecureBytes, AnyError> write_encrypted_zip_export(const ipc::RetainedMap& entries, std::string_view password,
                                                         zip::AesKeyMemo& keys);

}  // namespace aw
