#include "sevenz/error.hpp"

namespace aw::sevenz {

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static const char* hexd = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 16) out += hexd[c >> 4];
                    out += hexd[c & 15];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string io_error_debug(const IoError& io) {
    return std::string("Custom { kind: ") + io_kind_name(io.kind) + ", error: " + quoted(io.to_string()) + " }";
}

std::string Error::to_string() const {
    switch (kind) {
        case Kind::BadSignature: {
            std::string s = "BadSignature([";
            for (std::size_t i = 0; i < signature.size(); ++i) {
                if (i) s += ", ";
                s += std::to_string(signature[i]);
            }
            return s + "])";
        }
        case Kind::UnsupportedVersion:
            return "UnsupportedVersion { major: " + std::to_string(major) + ", minor: " + std::to_string(minor) + " }";
        case Kind::ChecksumVerificationFailed: return "ChecksumVerificationFailed";
        case Kind::NextHeaderCrcMismatch: return "NextHeaderCrcMismatch";
        case Kind::Io: return "Io(" + io_error_debug(io) + ", " + quoted(text) + ")";
        case Kind::FileOpen: return "FileOpen(" + io_error_debug(io) + ", " + quoted(text) + ")";
        case Kind::Other: return "Other(" + quoted(text) + ")";
        case Kind::BadTerminatedStreamsInfo: return "BadTerminatedStreamsInfo(" + std::to_string(byte) + ")";
        case Kind::BadTerminatedUnpackInfo: return "BadTerminatedUnpackInfo";
        case Kind::BadTerminatedPackInfo: return "BadTerminatedPackInfo(" + std::to_string(byte) + ")";
        case Kind::BadTerminatedSubStreamsInfo: return "BadTerminatedSubStreamsInfo";
        case Kind::BadTerminatedHeader: return "BadTerminatedHeader(" + std::to_string(byte) + ")";
        case Kind::ExternalUnsupported: return "ExternalUnsupported";
        case Kind::UnsupportedCompressionMethod: return "UnsupportedCompressionMethod(" + quoted(text) + ")";
        case Kind::MaxMemLimited:
            return "MaxMemLimited { max_kb: " + std::to_string(max_kb) + ", actaul_kb: " + std::to_string(actual_kb) + " }";
        case Kind::PasswordRequired: return "PasswordRequired";
        case Kind::Unsupported: return "Unsupported(" + quoted(text) + ")";
        case Kind::MaybeBadPassword: return "MaybeBadPassword(" + io_error_debug(io) + ")";
        case Kind::FileNotFound: return "FileNotFound";
    }
    return "Other(\"\")";
}

Error bad_password(IoError io, bool has_password) {
    if (has_password) return Error::maybe_bad_password_of(std::move(io));
    return Error::io_error(std::move(io));
}

Error maybe_bad_password(Error e, bool has_password) {
    if (e.kind == Error::Kind::Io && e.text.empty() && has_password) return Error::maybe_bad_password_of(std::move(e.io));
    return e;
}

IoError to_io_error(Error e) { return IoError::with_cause(IoKind::Other, std::move(e)); }

Error error_from_io(IoError io) {
    if (auto* e = io.cause_as<Error>()) return *e;
    return Error::io_error(std::move(io));
}

IoError checksum_verification_failed() { return to_io_error(Error::of(Error::Kind::ChecksumVerificationFailed)); }

IoError already_failed(std::string_view codec) {
    return IoError::other(std::string(codec) + " decoder already failed");
}

IoError work_budget_exceeded() { return IoError::other("Quillnote decoded work budget exceeded"); }

}  // namespace aw::sevenz
