// The reading operations: `index`, `batch` and `resource` over ZIP and 7z archives, through the
// container seam (container.hpp). Each decides the archive's format once, from its signature, and opens
// it as that format.
//
// - `index_records(archive, password, work_limit)`: the validated listing; an archive of neither
//   format fails with "Unsupported archive signature".
// - `index_decode(request)`: the index reply: the listing, its decoded work (ProtocolError when above
//   the work limit's ceiling) and the archive's digest.
// - `batch_read(request, use, opened, keys)`: every file entry, decoded and kept, with the work it
//   cost; "Unsupported batch archive" for an archive of neither format. `opened`, when given, receives
//   the container the batch read, still open (the rewrite and export engines continue from it, and need
//   no digest of their source). `keys`, when given, is where the read's AES keys are remembered (a save
//   remembers them for the proof of its product).
// - `batch_decode(request, use)`: the batch reply: what batch_read keeps, and the archive's digest.
// - `resource_decode(request, use)`: one entry. QNARRSC1: the whole archive decoded, the wanted entry
//   kept ("Unsupported archive signature" for neither format). QNARRSC2: the verified-ZIP route of the
//   ZIP adapter's read_one ("Verified ZIP route rejected" for an archive without the ZIP signature).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/ops/container.hpp"
#include "src/ops/errors.hpp"
#include "wire/archive_ipc.hpp"

namespace aw {

Result<IndexRecords, AnyError> index_records(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t work_limit);
Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request& request);

// What the caller does with the request's archive after a batch or resource decode. With `Dropped`
// nothing reads it afterwards, and when nothing else shares it, a 7z archive's packed bytes give their
// memory back as they are decoded (they read as zeros afterwards). The reply's digest is taken before.
enum class ArchiveUse { Kept, Dropped };
Result<Retained, AnyError> batch_read(const ipc::Request& request, ArchiveUse use = ArchiveUse::Kept,
                                      std::unique_ptr<Container>* opened = nullptr, KeyMemo* keys = nullptr);
Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request& request, ArchiveUse use = ArchiveUse::Kept);
Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest& request,
                                                     ArchiveUse use = ArchiveUse::Kept);

}  // namespace aw
