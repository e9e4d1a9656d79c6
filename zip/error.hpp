// ZipError: the one error type of the ZIP container (reading, decryption and writing), and Fault: every
// fixed text the container reports, one code each, with its one table in error.cpp.
//
// Six variants, each with a fixed display text (`to_string()`):
//   Io                             "i/o error: " + the I/O error's text
//   InvalidArchive                 "invalid Zip archive: " + message
//   UnsupportedArchive             "unsupported Zip archive: " + message
//   FileNotFound                   "specified file not found in archive"
//   InvalidPassword                "provided password is incorrect"
//   CompressionMethodNotSupported  "compression method not supported: " + method in decimal
//
// A Fault's row says what it is: the message of an InvalidArchive or UnsupportedArchive error, or the
// text of an I/O error of a given kind that the container's readers and writer raise (carried as an Io
// ZipError where a ZipError is returned). `ZipError::of(fault)` makes the error a fault's row describes,
// `io_error_of(fault)` the IoError of an I/O row; a text that names a value takes it as `detail`. The
// fault stays in the error (`fault`), so an error is recognised by its code, never by its text.
//
// The pipelines recognise a missing or wrong password by type: `is_invalid_password()` (kind
// InvalidPassword), or `is_password_required()`: the UnsupportedArchive error `password_required()`
// makes for an encrypted entry opened without a password, marked as such (its fault is
// Fault::PasswordRequired, but a ZipError of that fault made otherwise is not marked).
//
// A ZipError that has to travel through a byte stream becomes an IoError (`to_io_error`) whose kind is
// the wrapped kind for Io, InvalidData for InvalidArchive, Unsupported for UnsupportedArchive and
// CompressionMethodNotSupported, NotFound for FileNotFound and InvalidInput for InvalidPassword; the
// ZipError rides along as the typed cause and `zip_error_from_io` gets it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace aw::zip {

// The container's fixed texts, grouped by where they arise; the table (error.cpp) gives each its kind
// and its text.
enum class Fault : std::uint8_t {
    // Opening: the end records (zip/read/end_record.cpp).
    UnexpectedEndOfEocd,
    UnexpectedEndOfZip64Eocd,
    InvalidEocdHeader,
    EocdCommentBeyondFile,
    InvalidZip64EocdHeader,
    LowZip64RecordSize,
    Zip64EocdBeyondLocator,
    Zip64ExtensibleDataBeyondFile,
    InvalidEocdCommentLength,
    InvalidCdfhOffset,
    NoCdfhFound,
    InvalidZip64LocatorOffset,
    MultiDiskZip64,
    Zip64LocatorInconsistent,
    Zip64LengthInconsistent,
    Zip64CountInconsistent,
    NoZip64Eocd,
    NoEocd,
    OpenWorkExceeded,
    // Opening: the central directory (zip/read/directory.cpp).
    UnexpectedEndOfCentralHeader,
    FieldBeyondFile,
    HeaderStartTooLarge,
    Zip64MoreFilesOnDisk,
    InvalidDirectoryBounds,
    EntryBudgetExceeded,
    MultiDisk,
    InvalidCentralHeader,
    DuplicateCentralName,
    MetadataBudgetExceeded,
    // Opening: the extra fields (zip/read/extra_fields.cpp).
    Zip64FieldTruncated,
    Zip64FieldWrongLength,
    NtfsFieldLength,
    NtfsFieldTag,
    NtfsFieldSize,
    TimestampFieldEmpty,
    TimestampFieldTruncated,
    UnicodeFieldTooSmall,
    AesFieldLength,
    AesFieldTruncated,
    InvalidAesVendor,
    InvalidAesVendorVersion,
    InvalidAesStrength,
    ExtraFieldContentTruncated,
    ExtraFieldHeaderTruncated,  // {}: the tag, as extra_field_display shows it
    // An entry's data (zip/read/entry_reader.cpp, zip/read/deflate.hpp, zip/aes.cpp).
    UnexpectedEndOfLocalHeader,
    InvalidLocalHeader,
    PasswordRequired,
    InvalidAesSize,
    InvalidChecksum,
    LargerThanDeclared,
    InflaterUnavailable,
    CorruptDeflate,
    IncompleteDeflate,
    ReaderInvalidState,
    AesDataMissing,
    AesAuthenticationFailed,
    // Writing (zip/write/).
    WriterClosed,
    WriteAfterClose,
    NoFileStarted,
    InvalidAesSaltLength,
    RandomBytesFailed,
    DeflaterUnavailable,
    DeflateFailed,
    UnsupportedCompressionLevel,
    AesThroughOptions,
    UnsupportedCompression,
    LocalBlockTooLong,
    CommentTooLong,
    DuplicateFilename,  // {}: the name, escaped as ASCII
    LocalExtraTooLarge,
    ExtraDataTooLong,
    CentralExtraTooLong,
    NameOrCommentTooLong,
    AesFieldStartUnknown,
    SizeNeedsZip64,                // {}: the size
    LargeFileNotSet,
    LargeFileNotSetAbortFailed,    // {}: the error of the abort
    LargeFileNotSetForDescriptor,
    LargeFileNotSetForHeader,
    NoZip64FieldToUpdate,
    ArchiveCommentTooLong,  // {}: the bytes past 65,535
    SeekUnsupported,
};

// The text of a fault as its row has it ("{}" where a detail goes).
std::string_view fault_text(Fault f);

struct ZipError {
    enum class Kind : std::uint8_t {
        Io,
        InvalidArchive,
        UnsupportedArchive,
        FileNotFound,
        InvalidPassword,
        CompressionMethodNotSupported,
    };

    Kind kind = Kind::InvalidArchive;
    IoError io;                   // Io
    std::string message;          // InvalidArchive, UnsupportedArchive: the fault's text, filled
    std::optional<Fault> fault;   // the row this error was made from (none: an I/O error from below, or a
                                  // kind whose text is fixed by the kind)
    std::uint16_t method = 0;     // CompressionMethodNotSupported
    bool needs_password = false;  // UnsupportedArchive: made by password_required()

    ZipError() = default;
    // An I/O error of a layer below, carried as this container's Io error with the cause inside; so an
    // I/O failure propagates into a ZipError result through the usual AW_TRY.
    ZipError(IoError e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT(google-explicit-constructor)

    // The error of a fault's row: InvalidArchive or UnsupportedArchive with its text as the message, or
    // Io with the row's I/O error.
    static ZipError of(Fault f, std::string_view detail = {});
    static ZipError io_error(IoError e) { return ZipError(std::move(e)); }
    static ZipError password_required() {
        ZipError z = of(Fault::PasswordRequired);
        z.needs_password = true;
        return z;
    }
    static ZipError file_not_found() { return kind_only(Kind::FileNotFound); }
    static ZipError invalid_password() { return kind_only(Kind::InvalidPassword); }
    static ZipError method_not_supported(std::uint16_t m) {
        ZipError z = kind_only(Kind::CompressionMethodNotSupported);
        z.method = m;
        return z;
    }
    // The `Io` error of a short read inside a variable part: UnexpectedEof "failed to fill whole buffer".
    static ZipError unexpected_eof() { return io_error(IoError::unexpected_eof()); }

    bool is_password_required() const { return kind == Kind::UnsupportedArchive && needs_password; }
    bool is_invalid_password() const { return kind == Kind::InvalidPassword; }

    std::string to_string() const;

private:
    static ZipError kind_only(Kind k) {
        ZipError z;
        z.kind = k;
        return z;
    }
};

// The I/O error of a fault whose row is one (its kind and text); for any other fault, the ZipError the
// row describes, carried as the cause (to_io_error).
IoError io_error_of(Fault f, std::string_view detail = {});

// The IoError of the mapped kind carrying `e` as its typed cause.
IoError to_io_error(ZipError e);
// The ZipError carried by an IoError made by `to_io_error`; nullopt for any other IoError.
std::optional<ZipError> zip_error_from_io(const IoError& e);

}  // namespace aw::zip
