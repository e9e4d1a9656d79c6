// How the operations report failure.
//
// Errors leave the operations as `AnyError`, a value that keeps its concrete type: the containers'
// errors pass through unchanged, so that `password_required` can recognise a missing password by
// type. The failures the operations raise themselves are the conditions of `Failure`, each with one fixed
// text (failure_text, their one table), carried as the Failure itself: a caller compares it by value
// until it makes the reply. Texts never leave the process; the host sees only replies and exit codes.
#pragma once

#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "sevenz/error.hpp"
#include "src/policy/entry_policy.hpp"
#include "src/policy/names.hpp"
#include "src/policy/ratio_policy.hpp"
#include "wire/archive_ipc.hpp"
#include "zip/error.hpp"

namespace aw {

// The failures of the operations themselves.
enum class Failure {
    // Reading
    UnsupportedSignature,        // index, resource: neither ZIP nor 7z
    UnsupportedBatchArchive,     // batch (and the reads of rewrite and export): neither ZIP nor 7z
    VerifiedZipRejected,         // a verified-ZIP resource request whose archive is not a ZIP
    ResourceUnavailable,         // the verified-ZIP route: no file entry of that name
    ArchiveResourceUnavailable,  // a read keeping one entry: no file entry of that name
    RetainedCapacity,            // a read keeping (or a comparison counting) more than 512 MiB
    DuplicateEntry,              // a 7z entry read twice
    UnsupportedZipEncryption,    // traditional ZIP encryption, which is never decoded or written
    InvalidZipPayloadSize,       // an AES entry smaller than its salt, verifier and authentication code
    GroupTelemetryUnavailable,   // a 7z block whose coder chain cannot be metered exactly
    AmbiguousGroupTelemetry,     // a 7z block with other than one primary decoder
    NonemptyEntryWithoutGroup,   // a 7z entry with bytes but in no block
    // Rewriting
    ArchivePasswordRequired,     // an encrypted archive to write again without the password
    ArchiveEntryMissing,         // a 7z entry to write that the read did not keep
    ZipRenameUnsupported,        // renames asked of a ZIP archive
    ArchivePrimaryMissing,       // the primary entry is no file of the archive
    ArchiveResourceCollision,    // an added resource under a name that exists (or twice)
    ArchiveRenameCollision,      // two entries renamed to one name
    ArchiveWorkLimit,            // the reads of a rewrite passed its work limit
    RewriteContentMismatch,      // the rewritten archive read back is not what was written
    // Exporting
    ExportPrimaryMissing,        // no document in the archive
    ExportSingleDocument,        // an AME bundle of an archive that is not one document with its media
    ExportWorkLimit,             // the reads of an export passed its work limit
    ExportVerificationMismatch,  // the export read back is not what was written
    ExportDocumentNotUtf8,       // a document of the archive to export is not UTF-8
};

const char* failure_text(Failure f);

using AnyError =
    std::variant<IoError, zip::ZipError, sevenz::Error, PolicyError, IndexError, ipc::ProtocolError, RatioViolation, Failure>;

// The text of any error (for diagnostics and tests): its own to_string, a Failure's failure_text.
std::string error_text(const AnyError& e);
inline AnyError failure(Failure f) { return f; }

// True exactly for the errors a password would cure: a ZIP InvalidPassword, a ZIP UnsupportedArchive
// made for an encrypted entry opened without a password, a 7z PasswordRequired (recognised by type,
// never wrapped).
bool password_required(const AnyError& error);

}  // namespace aw
