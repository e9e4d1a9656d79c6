// The decode pipelines: `index`, `batch` and `resource` over ZIP and 7z archives, and the retained
// reads that rewrite and export build on.
//
// Errors leave the pipelines as `AnyError`, a value that keeps its concrete type: container errors
// pass through unchanged so that `password_required` can recognise a missing password by type.
// Errors raised by the pipelines themselves are IoErrors of kind Other with fixed texts
// ("Unsupported archive signature", "Archive resource unavailable", ...).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "sevenz/error.hpp"
#include "zip/error.hpp"
#include "shared/archive_ipc.hpp"
#include "src/archive_index.hpp"
#include "src/entry_policy.hpp"
#include "src/ratio_policy.hpp"

namespace aw {

using AnyError = std::variant<IoError, zip::ZipError, sevenz::Error, PolicyError, IndexError, ipc::ProtocolError, RatioViolation>;

std::string error_text(const AnyError& e);
inline AnyError other_error(std::string text) { return IoError(IoKind::Other, std::move(text)); }

Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request& request);
// What the caller does with the request's archive after a batch or resource decode. With `Dropped`
// nothing reads it afterwards, and when nothing else shares it, a 7z archive's packed bytes give their
// memory back as they are decoded (they read as zeros afterwards). The reply's digest is taken before.
enum class ArchiveUse { Kept, Dropped };
Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request& request, ArchiveUse use = ArchiveUse::Kept);
Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest& request,
                                                     ArchiveUse use = ArchiveUse::Kept);

// True exactly for the errors a password would cure: a ZIP InvalidPassword, a ZIP UnsupportedArchive
// "Password required to decrypt file", a 7z PasswordRequired (recognised by type, never wrapped).
bool password_required(const AnyError& error);

// The listing of an archive: validated entries and the decoding work the listing cost.
struct IndexRecords {
    ValidatedEntries entries;
    std::uint64_t decoded_work = 0;
};
Result<IndexRecords, AnyError> index_records(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t work_limit);

// The retained reads: every file entry is decoded under every check; the wanted entry (or, without
// one, every file entry) is kept. `decoded` is the work the read cost.
struct Retained {
    ipc::RetainedMap map;
    std::uint64_t decoded = 0;
};
Result<Retained, AnyError> read_zip_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                             std::uint64_t limit, const std::string* wanted, bool batch);
// `release_input`: the archive is read nowhere else and not after this call (see
// sevenz::ArchiveReader::release_consumed_input).
Result<Retained, AnyError> read_seven_retained(std::span<const std::uint8_t> archive, std::string_view password,
                                               std::uint64_t work_limit, const std::string* wanted, bool batch,
                                               bool release_input = false);

}  // namespace aw
