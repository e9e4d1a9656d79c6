/*
 * Turns the error values of the operations into text and picks out those a password would cure.
 * Rendering dispatches on the type the variant holds: the enum goes through a switch of fixed
 * strings, and the other alternatives render themselves through to_string(). The password check
 * looks at the concrete type instead of the text, so a container error must reach it unwrapped.
 */
#include "src/ops/errors.hpp"

#include <type_traits>

namespace aw {

std::string error_text(const AnyError& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            // Here v is a const reference, so decay_t strips that before the comparison; the
            // branch not taken is discarded at compile time, which matters because an enum has no
            // to_string() to call.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Failure>) return failure_text(v);
            else return v.to_string();
        },
        e);
}

const char* failure_text(Failure f) {
    switch (f) {
        case Failure::UnsupportedSignature: return "Unsupported archive signature";
        case Failure::UnsupportedBatchArchive: return "Unsupported batch archive";
        case Failure::VerifiedZipRejected: return "Verified ZIP route rejected";
        case Failure::ResourceUnavailable: return "Resource unavailable";
        case Failure::ArchiveResourceUnavailable: return "Archive resource unavailable";
        case Failure::RetainedCapacity: return "Archive retained capacity exceeded";
        case Failure::DuplicateEntry: return "Duplicate archive entry";
        case Failure::UnsupportedZipEncryption: return "Unsupported ZIP encryption";
        case Failure::InvalidZipPayloadSize: return "Invalid ZIP encrypted payload size";
        case Failure::GroupTelemetryUnavailable: return "Group ratio telemetry unavailable for coder chain";
        case Failure::AmbiguousGroupTelemetry: return "Ambiguous group codec telemetry";
        case Failure::NonemptyEntryWithoutGroup: return "Nonempty entry without packed group";
        case Failure::ArchivePasswordRequired: return "Archive password required";
        case Failure::ArchiveEntryMissing: return "Archive entry missing";
        case Failure::ZipRenameUnsupported: return "ZIP entry rename not supported";
        case Failure::ArchivePrimaryMissing: return "Archive primary missing";
        case Failure::ArchiveResourceCollision: return "Archive resource collision";
        case Failure::ArchiveRenameCollision: return "Archive rename collision";
        case Failure::ArchiveWorkLimit: return "Archive work limit";
        case Failure::RewriteContentMismatch: return "Archive rewrite content mismatch";
        case Failure::ExportPrimaryMissing: return "Export primary missing";
        case Failure::ExportSingleDocument: return "AME export requires a single document";
        case Failure::ExportWorkLimit: return "Export work limit";
        case Failure::ExportVerificationMismatch: return "Export verification mismatch";
        case Failure::ExportDocumentNotUtf8: return "stream did not contain valid UTF-8";
    }
    // Reached only by a value with no case above, such as one cast from an integer; with no
    // default label, compilers can warn about a forgotten enumerator.
    return "Archive operation failed";
}

bool password_required(const AnyError& error) {
    if (auto* z = std::get_if<zip::ZipError>(&error)) return z->is_invalid_password() || z->is_password_required();
    if (auto* s = std::get_if<sevenz::Error>(&error)) return s->kind == sevenz::Error::Kind::PasswordRequired;
    // Every other alternative ends here, even Failure::ArchivePasswordRequired, whose text also
    // speaks of a password.
    return false;
}

}  // namespace aw
