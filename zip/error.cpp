/*
 * Turns fault codes into errors and carries those errors across the byte-stream boundary and back.
 * One switch gives a code its kind, I/O kind and text, and the functions that start from a Fault
 * read that row, so a text or kind is changed in one place. From there an I/O row becomes an
 * IoError directly, while another row becomes a ZipError with a filled message. to_io_error wraps
 * a ZipError as the cause of an IoError, and zip_error_from_io takes it out again on the far side.
 * Nothing here keeps state between calls.
 */
#include "zip/error.hpp"

#include "common/error_text.hpp"

namespace aw::zip {

namespace {

using K = ZipError::Kind;
using Row = TextRow<K>;  // a fault: its kind of error and its text (common/error_text.hpp)

// The I/O kind in this row and in the unsupported one matches what to_io_error picks for the same
// ZipError kind. Keep the two in step: of and io_error_of build an I/O error from the row just for
// K::Io, and otherwise the mapping in to_io_error decides.
constexpr Row invalid(std::string_view text) { return {K::InvalidArchive, IoKind::InvalidData, text}; }
constexpr Row unsupported(std::string_view text) { return {K::UnsupportedArchive, IoKind::Unsupported, text}; }
constexpr Row io(IoKind kind, std::string_view text) { return {K::Io, kind, text}; }

// The table of the container's texts.
constexpr Row row_of(Fault f) {
    using F = Fault;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new Fault without a row. Without its row the code would fall through to the empty text
    // at the end.
    switch (f) {
        case F::UnexpectedEndOfEocd: return invalid("Unexpected end of aw::zip::Zip32CDEBlock");
        case F::UnexpectedEndOfZip64Eocd: return invalid("Unexpected end of aw::zip::Zip64CDEBlock");
        case F::InvalidEocdHeader: return invalid("Invalid Central Directory End header");
        case F::EocdCommentBeyondFile: return invalid("EOCD comment exceeds file boundary");
        case F::InvalidZip64EocdHeader: return invalid("Invalid ZIP64 Central Directory End header");
        case F::LowZip64RecordSize: return invalid("Low EOCD64 record size");
        case F::Zip64EocdBeyondLocator: return invalid("EOCD64 extends beyond EOCD64 locator");
        case F::Zip64ExtensibleDataBeyondFile: return invalid("EOCD64 extensible data sector exceeds file boundary");
        case F::InvalidEocdCommentLength: return invalid("Invalid EOCD comment length");
        case F::InvalidCdfhOffset: return invalid("Invalid CDFH offset in EOCD");
        case F::NoCdfhFound: return invalid("No CDFH found");
        case F::InvalidZip64LocatorOffset: return invalid("Invalid EOCD64 Locator CD offset");
        // The two multi-disk faults differ in kind: this one is an InvalidArchive and maps to
        // InvalidData, while MultiDisk is an UnsupportedArchive and maps to Unsupported. A caller
        // that branches on the kind sees them as different failures.
        case F::MultiDiskZip64: return invalid("Multi-disk ZIP files are not supported");
        case F::Zip64LocatorInconsistent: return invalid("Invalid EOCD64: inconsistency with Locator data");
        case F::Zip64LengthInconsistent: return invalid("Invalid EOCD64: inconsistent length");
        case F::Zip64CountInconsistent: return invalid("Invalid EOCD64: inconsistent number of files");
        case F::NoZip64Eocd: return invalid("Could not find EOCD64");
        case F::NoEocd: return invalid("Could not find EOCD");
        case F::OpenWorkExceeded: return invalid("Quillnote ZIP open work budget exceeded");

        case F::UnexpectedEndOfCentralHeader: return invalid("Unexpected end of aw::zip::ZipCentralEntryBlock");
        case F::FieldBeyondFile: return invalid("Variable-length field extends beyond file boundary");
        case F::HeaderStartTooLarge: return invalid("Archive header is too large");
        case F::Zip64MoreFilesOnDisk:
            return invalid("ZIP64 footer indicates more files on this disk than in the whole archive");
        case F::InvalidDirectoryBounds: return invalid("Invalid central directory size or offset");
        case F::EntryBudgetExceeded: return invalid("Quillnote ZIP entry budget exceeded");
        case F::MultiDisk: return unsupported("Support for multi-disk files is not implemented");
        case F::InvalidCentralHeader: return invalid("Invalid Central Directory header");
        case F::DuplicateCentralName: return invalid("Duplicate central directory name");
        case F::MetadataBudgetExceeded: return invalid("Quillnote ZIP metadata budget exceeded");

        case F::Zip64FieldTruncated: return invalid("ZIP64 extra field truncated");
        case F::Zip64FieldWrongLength: return invalid("ZIP64 extra-data field is the wrong length");
        case F::NtfsFieldLength: return unsupported("NTFS extra field has an unsupported length");
        case F::NtfsFieldTag: return unsupported("NTFS extra field has an unsupported attribute tag");
        case F::NtfsFieldSize: return unsupported("NTFS extra field has an unsupported attribute size");
        case F::TimestampFieldEmpty: return invalid("Extended timestamp field is empty");
        case F::TimestampFieldTruncated:
            return invalid("unexpected EOF in central header of Extended Timestamp extra field");
        case F::UnicodeFieldTooSmall: return invalid("Unicode extra field is too small");
        case F::AesFieldLength: return unsupported("AES extra data field has an unsupported length");
        case F::AesFieldTruncated: return invalid("AES extra field truncated");
        case F::InvalidAesVendor: return invalid("Invalid AES vendor");
        case F::InvalidAesVendorVersion: return invalid("Invalid AES vendor version");
        case F::InvalidAesStrength: return invalid("Invalid AES encryption strength");
        case F::ExtraFieldContentTruncated: return invalid("Extra field content truncated");
        // The "{}" stays in the row and is replaced by the detail when the error is made, so a
        // caller that raises this fault has to pass the tag.
        case F::ExtraFieldHeaderTruncated: return invalid("Extra field {} header truncated");

        case F::UnexpectedEndOfLocalHeader: return invalid("Unexpected end of aw::zip::ZipLocalEntryBlock");
        case F::InvalidLocalHeader: return invalid("Invalid local file header");
        case F::PasswordRequired: return unsupported("Password required to decrypt file");
        case F::InvalidAesSize: return invalid("Compressed size of AES data is invalid");
        // From here on, faults met while entry data is being read are mostly I/O rows, and their
        // I/O kinds differ on purpose of meaning: a bad checksum is InvalidData, a corrupt deflate
        // stream InvalidInput, and a stream that stops early UnexpectedEof. Changing a kind
        // changes what callers of the stream can tell apart.
        case F::InvalidChecksum: return io(IoKind::InvalidData, "Invalid checksum");
        case F::LargerThanDeclared: return io(IoKind::InvalidData, "File is larger than its declared uncompressed size");
        case F::InflaterUnavailable: return io(IoKind::Other, "deflate decoder unavailable");
        case F::CorruptDeflate: return io(IoKind::InvalidInput, "corrupt deflate stream");
        case F::IncompleteDeflate: return io(IoKind::UnexpectedEof, "incomplete deflate stream");
        case F::ReaderInvalidState: return io(IoKind::Other, "ZipFileReader was in an invalid state");
        case F::AesDataMissing:
            return io(IoKind::UnexpectedEof, "Read 0 bytes of AES data but still contains remaining data");
        // Although the text mentions the password, the resulting ZipError has kind Io, so
        // is_invalid_password() is false for it.
        case F::AesAuthenticationFailed:
            return io(IoKind::InvalidData,
                      "Invalid authentication code, this could be due to an invalid password or errors in the data");

        case F::WriterClosed: return io(IoKind::BrokenPipe, "ZipWriter was already closed");
        case F::WriteAfterClose: return io(IoKind::BrokenPipe, "write(): ZipWriter was already closed");
        case F::NoFileStarted: return io(IoKind::Other, "No file has been started");
        case F::InvalidAesSaltLength: return invalid("Invalid AES salt length");
        case F::RandomBytesFailed: return io(IoKind::Other, "failed to read random bytes");
        case F::DeflaterUnavailable: return io(IoKind::Other, "deflate encoder unavailable");
        case F::DeflateFailed: return io(IoKind::Other, "deflate failed");
        case F::UnsupportedCompressionLevel: return unsupported("Unsupported compression level");
        case F::AesThroughOptions:
            return unsupported("AES encryption is enabled through FileOptions::with_aes_encryption");
        case F::UnsupportedCompression: return unsupported("Unsupported compression");
        case F::LocalBlockTooLong:
            return invalid("ZipLocalBlock + filename + extra fields must be less than 64KiB when combined");
        case F::CommentTooLong: return invalid("File comment must be less than 64KiB");
        case F::DuplicateFilename: return invalid("Duplicate filename: {}");
        case F::LocalExtraTooLarge: return invalid("Extra data field is too large");
        case F::ExtraDataTooLong: return invalid("Extra data field would be longer than allowed");
        case F::CentralExtraTooLong: return invalid("Extra field length in central directory exceeds 64KiB");
        case F::NameOrCommentTooLong: return io(IoKind::InvalidInput, "name or comment longer than 65,535 bytes");
        case F::AesFieldStartUnknown: return invalid("The AES extra field should have a known start");
        case F::SizeNeedsZip64: return io(IoKind::Other, "File size {} exceeds maximum size for non-ZIP64 files");
        case F::LargeFileNotSet: return io(IoKind::Other, "Large file option has not been set");
        case F::LargeFileNotSetAbortFailed:
            return io(IoKind::Other, "Large file option has not been set and abort_file() failed: {}");
        case F::LargeFileNotSetForDescriptor:
            return io(IoKind::Other, "Large file option has not been set - use .large_file(true) in options");
        case F::LargeFileNotSetForHeader: return io(IoKind::Other, "large_file(true) option has not been set");
        case F::NoZip64FieldToUpdate: return io(IoKind::Other, "Attempted to update a nonexistent ZIP64 extra field");
        // The detail is the excess, not the full length: a comment of 65,540 bytes is 5 past the
        // limit of 65,535, and the text then reads "5 bytes too long".
        case F::ArchiveCommentTooLong: return io(IoKind::InvalidData, "Unexpected data comment - {} bytes too long");
        case F::SeekUnsupported: return io(IoKind::Unsupported, "seek is not supported");
    }
    // Reached when the value matches no case above. It gives an InvalidArchive row with an empty
    // text, so the function returns a row on every path.
    return invalid("");
}

}  // namespace

// The row is a temporary, but its text views a string literal, so the returned view stays valid
// after the call.
std::string_view fault_text(Fault f) { return row_of(f).text; }

// Branches on the row's kind: an I/O row puts its filled text inside the io member and leaves
// message empty, while the other rows fill message and leave io at its default. Code that wants
// the text for display should go through to_string(), which picks the right member.
ZipError ZipError::of(Fault f, std::string_view detail) {
    const Row row = row_of(f);
    ZipError z;
    if (row.kind == K::Io) {
        z = ZipError(row.io_error({detail}));
    } else {
        z.kind = row.kind;
        z.message = fill_text(row.text, {detail});
    }
    // Set last because the I/O branch assigns a whole new ZipError to z, which would wipe a fault
    // stored earlier.
    z.fault = f;
    return z;
}

// An I/O row is returned without a ZipError being built around it. Other rows take the longer way:
// InvalidLocalHeader becomes an InvalidArchive ZipError, then an IoError of kind InvalidData with
// that ZipError as its cause.
IoError io_error_of(Fault f, std::string_view detail) {
    const Row row = row_of(f);
    if (row.kind == K::Io) return row.io_error({detail});
    return to_io_error(ZipError::of(f, detail));
}

std::string ZipError::to_string() const {
    switch (kind) {
        case Kind::Io: return "i/o error: " + io.to_string();
        case Kind::InvalidArchive: return "invalid Zip archive: " + message;
        case Kind::UnsupportedArchive: return "unsupported Zip archive: " + message;
        case Kind::FileNotFound: return "specified file not found in archive";
        case Kind::InvalidPassword: return "provided password is incorrect";
        // The 16-bit number is promoted to an integer and printed in decimal, so method 99 ends
        // the text with "99".
        case Kind::CompressionMethodNotSupported: return "compression method not supported: " + std::to_string(method);
    }
    return "invalid Zip archive: " + message;
}

// Takes the error by value so that it can be moved into the result as the cause; a caller that
// still needs its own copy passes an lvalue.
IoError to_io_error(ZipError e) {
    IoKind kind = IoKind::Other;
    switch (e.kind) {
        // An Io error keeps the kind of the error inside it, so an UnexpectedEof from a lower
        // layer is still an UnexpectedEof after wrapping. The kind is copied out here, before e is
        // moved from below.
        case ZipError::Kind::Io: kind = e.io.kind; break;
        case ZipError::Kind::InvalidArchive: kind = IoKind::InvalidData; break;
        case ZipError::Kind::UnsupportedArchive:
        case ZipError::Kind::CompressionMethodNotSupported: kind = IoKind::Unsupported; break;
        case ZipError::Kind::FileNotFound: kind = IoKind::NotFound; break;
        case ZipError::Kind::InvalidPassword: kind = IoKind::InvalidInput; break;
    }
    return IoError::with_cause(kind, std::move(e));
}

std::optional<ZipError> zip_error_from_io(const IoError& e) {
    // The cause is copied out, so the returned ZipError does not depend on the lifetime of e. Its
    // fault, method and needs_password come along, which lets a caller still recognise a password
    // error after it has passed through a stream.
    if (const ZipError* z = e.cause_as<ZipError>()) return *z;
    return std::nullopt;
}

}  // namespace aw::zip
