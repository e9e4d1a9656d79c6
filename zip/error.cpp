/*
 * Gives each ZipError its display text and lets it cross byte streams that report an IoError:
 * to_io_error picks a matching kind and stores the whole error as the cause, and zip_error_from_io
 * looks for that cause.
 */
#include "zip/error.hpp"

namespace aw::zip {

std::string ZipError::to_string() const {
    switch (kind) {
        case Kind::Io: return "i/o error: " + io.to_string();
        case Kind::InvalidArchive: return "invalid Zip archive: " + message;
        case Kind::UnsupportedArchive: return "unsupported Zip archive: " + message;
        case Kind::FileNotFound: return "specified file not found in archive";
        case Kind::InvalidPassword: return "provided password is incorrect";
        case Kind::CompressionMethodNotSupported: return "compression method not supported: " + std::to_string(method);
    }
    // Reached only when kind holds a value outside the enum, since each listed case returns.
    return "invalid Zip archive: " + message;
}

IoError to_io_error(ZipError e) {
    IoKind kind = IoKind::Other;
    switch (e.kind) {
        case ZipError::Kind::Io: kind = e.io.kind; break;
        case ZipError::Kind::InvalidArchive: kind = IoKind::InvalidData; break;
        case ZipError::Kind::UnsupportedArchive:
        case ZipError::Kind::CompressionMethodNotSupported: kind = IoKind::Unsupported; break;
        case ZipError::Kind::FileNotFound: kind = IoKind::NotFound; break;
        case ZipError::Kind::InvalidPassword: kind = IoKind::InvalidInput; break;
    }
    // The kind is worked out first because e is moved from here.
    return IoError::with_cause(kind, std::move(e));
}

std::optional<ZipError> zip_error_from_io(const IoError& e) {
    if (const ZipError* z = e.cause_as<ZipError>()) return *z;
    return std::nullopt;
}

}  // namespace aw::zip
