// The 7z container's error type, shared by every module of the container, and Fault: every fixed text
// the container reports, one code each, with its one table in error.cpp.
//
// A tagged value; `to_string()` gives its text form, the variant name followed by its payload, e.g.
// `Other("Quillnote metadata budget exceeded")`, `UnsupportedVersion { major: 1, minor: 0 }`,
// `BadTerminatedHeader(5)`, `MaxMemLimited { max_kb: 98304, actaul_kb: 131240 }`.
// An I/O error inside (`Io`, `FileOpen`, `MaybeBadPassword`) shows as
// `Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }`.
//
// A Fault's row says what it is: the text of an Other or Unsupported error, or of an I/O error of a given
// kind that the decoders, filters and encoders raise (carried as an Io Error where an Error is
// returned). `Error::of(fault, values)` makes the error a row describes, `io_error_of(fault, values)` the
// IoError of an I/O row; the values fill the "{}" of a text that names them, in order. The fault stays
// in the error (`fault`), so an error is recognised by its code, never by its text.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace aw::sevenz {

// The container's fixed texts, grouped by where they arise; the table (error.cpp) gives each its kind
// and its text.
enum class Fault : std::uint8_t {
    // Opening (read/reader.cpp).
    InvalidQuota,
    InputBudgetExceeded,
    StartHeaderCorrupt,
    NextHeaderTooLarge,  // {}: the next header's size
    NextHeaderOffsetOutOfRange,
    NoHeader,
    NoBlocksForHeader,
    NoPackedStreamsForHeader,
    HeaderMultiStreamCoders,
    MetadataBudgetExceeded,
    MetadataRatioExceeded,
    PackedHeaderEndedEarly,
    // The header grammar (read/header.cpp).
    InvalidSeek,
    NamesMismatch,
    LoneSurrogate,
    CoderBudgetExceeded,
    CoderStreamsExceedInput,
    AlternativeMethods,
    NoOutputStreams,
    BindPairOutOfRange,
    FewerInputsThanBindPairs,
    NoBindPairIndex,
    ExpectedFolder,  // {}: the property id met
    BlockBudgetExceeded,
    ExpectedCodersUnpackSize,  // {}: the property id met
    UnpackStreamsExceedInput,
    SubStreamSumOverflow,
    SubStreamSumExceedsBlock,
    ExternalUnimplemented,  // {}: the property, {}: its external byte
    WinAttributesExternal,  // {}: the external byte
    NamesExternal,
    NamesLengthInvalid,
    EntryBudgetExceeded,
    EmptyFileBeforeEmptyStream,
    StartPosUnsupported,
    StreamsWithoutSubStreams,
    MoreStreamedFilesThanSubStreams,
    CountExceedsInput,  // {}: what is counted, {}: the count, {}: the bytes left
    AdditionalStreams,
    // The stream map and the coder graph (read/block.cpp).
    OutputConsumedTwice,
    PackStreamsBeyondSizes,
    SubStreamIndexOverflow,
    PackStreamOffsetOverflow,
    TooFewBlocks,
    BlockFileSpanOverflow,
    MoreSubStreamsThanFiles,
    BlockNotInStreamMap,
    BlockWithoutPackedStream,
    BlockOffsetOutOfRange,
    PackIndexBeyondSizes,
    PackPositionOutOfRange,
    PackStreamOffsetOutOfRange,
    PackStreamSizeOutOfRange,
    CyclicBindPairs,
    InStreamIndexOutOfRange,
    UnsupportedMultiInputCoder,  // {}: the method id
    Bcj2InputCount,
    NoBindPairForStream,  // {}: the stream
    BindPairOutIndex,
    // Block decoding (read/block_decoder.cpp).
    MultiStreamCoders,
    BlockIndexOutOfRange,
    BlockLongerThanDeclared,
    // The decoders and their method rows (read/decoder.cpp, read/method_rows.cpp, the codecs, aes_key.cpp).
    UnsupportedMemoryAccounting,
    MeterMissing,
    DecoderMemoryOverflow,
    TelemetryCapacityExceeded,
    Lzma2PropertiesTooShort,
    Lzma2PropertyBits,
    DictionaryTooLarge,
    LzmaPropertiesTooShort,
    DecoderFailed,           // {}: the codec
    WorkBudgetExceeded,
    EndedEarly,              // {}: the codec
    InvalidInputMeter,
    Lzma2LengthMismatch,
    Lzma2NoProgress,
    Lzma2ExtraOutput,
    Lzma2UnfinishedOrExtra,
    DataCorrupt,             // {}: the codec (a decoder's or an encoder's)
    FormatNotRecognised,     // {}: the codec
    OptionsUnsupported,      // {}: the codec
    OutOfMemory,             // {}: the codec
    MemoryLimitReached,      // {}: the codec
    InputTruncated,          // {}: the codec
    DecoderError,            // {}: the codec
    BcjNoProgress,
    Bcj2MainTruncated,
    Bcj2CallTruncated,
    Bcj2JumpTruncated,
    Bcj2RangeCoderTruncated,
    IllegalBlockSize,
    KeyDerivationBudgetExceeded,
    AesPropertiesTooShort,
    SaltIvTooLong,
    AesCyclesPowerTooLarge,
    // Writing (write/).
    EncoderOptionsUnsupported,  // {}: the codec
    EncoderOutOfMemory,         // {}: the codec
    EncoderMisuse,              // {}: the codec
    EncoderError,               // {}: the codec
    DictionaryUnsupported,      // {}: the size, {}: the largest
    EncodeEntry,                // the context of an entry's Io error; {}: its name
};

// The text of a fault as its row has it ("{}" where a value goes).
std::string_view fault_text(Fault f);

struct Error {
    enum class Kind : std::uint8_t {
        BadSignature,
        UnsupportedVersion,
        ChecksumVerificationFailed,
        NextHeaderCrcMismatch,
        Io,
        FileOpen,
        Other,
        BadTerminatedStreamsInfo,
        BadTerminatedUnpackInfo,
        BadTerminatedPackInfo,
        BadTerminatedSubStreamsInfo,
        BadTerminatedHeader,
        ExternalUnsupported,
        UnsupportedCompressionMethod,
        MaxMemLimited,
        PasswordRequired,
        Unsupported,
        MaybeBadPassword,
        FileNotFound,
    };

    Kind kind = Kind::Other;
    std::array<std::uint8_t, 6> signature{};  // BadSignature
    std::uint8_t major = 0, minor = 0;        // UnsupportedVersion
    std::uint8_t byte = 0;                    // BadTerminated{StreamsInfo,PackInfo,Header}
    IoError io;                               // Io, FileOpen, MaybeBadPassword
    std::string text;                         // Io/FileOpen context or path; Other, Unsupported: the
                                              // fault's text, filled; UnsupportedCompressionMethod: the
                                              // method's name
    std::optional<Fault> fault;               // the row this error was made from (none: made otherwise)
    std::uint64_t max_kb = 0, actual_kb = 0;  // MaxMemLimited

    Error() = default;
    // An I/O error of a layer below, carried as this container's Io error with the cause inside (and no
    // context); so an I/O failure propagates into an Error result through the usual AW_TRY.
    Error(IoError e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT(google-explicit-constructor)

    static Error of(Kind k) {
        Error e;
        e.kind = k;
        return e;
    }
    // The error of a fault's row: Other or Unsupported with its text, or Io with the row's I/O error.
    static Error of(Fault f, std::initializer_list<std::string_view> values = {});
    static Error unsupported_method(std::string t) {
        Error e = of(Kind::UnsupportedCompressionMethod);
        e.text = std::move(t);
        return e;
    }
    static Error io_error(IoError io, std::string context = {}) {
        Error e = of(Kind::Io);
        e.io = std::move(io);
        e.text = std::move(context);
        return e;
    }
    static Error maybe_bad_password_of(IoError io) {
        Error e = of(Kind::MaybeBadPassword);
        e.io = std::move(io);
        return e;
    }
    static Error bad_signature(const std::array<std::uint8_t, 6>& sig) {
        Error e = of(Kind::BadSignature);
        e.signature = sig;
        return e;
    }
    static Error unsupported_version(std::uint8_t major, std::uint8_t minor) {
        Error e = of(Kind::UnsupportedVersion);
        e.major = major;
        e.minor = minor;
        return e;
    }
    static Error bad_terminated(Kind k, std::uint8_t b) {
        Error e = of(k);
        e.byte = b;
        return e;
    }
    static Error max_mem_limited(std::uint64_t max_kb, std::uint64_t actual_kb) {
        Error e = of(Kind::MaxMemLimited);
        e.max_kb = max_kb;
        e.actual_kb = actual_kb;
        return e;
    }

    std::string to_string() const;
};

// The text form of an I/O error inside a 7z Error: `Custom { kind: K, error: "message" }`.
std::string io_error_debug(const IoError& io);

// `MaybeBadPassword(io)` when a non-empty password was supplied, else `Io(io, "")`.
Error bad_password(IoError io, bool has_password);
// Turns an `Io` error with an empty context into `MaybeBadPassword` under the same condition; every
// other error passes through.
Error maybe_bad_password(Error e, bool has_password);

// An I/O error that carries a 7z Error as its typed cause (kind Other), for errors that must travel
// through a byte stream. `error_from_io` unwraps such a cause again, or makes `Io(io, "")`.
IoError to_io_error(Error e);
Error error_from_io(IoError io);

// The I/O error of a stream whose CRC-32 differs from the one declared: ChecksumVerificationFailed as its
// cause (the mismatch of common/crc32_reader.hpp's counted reader).
IoError checksum_verification_failed();

// The I/O error of a fault whose row is one (its kind and text); for any other fault, the Error the row
// describes, carried as the cause (to_io_error).
IoError io_error_of(Fault f, std::initializer_list<std::string_view> values = {});

// A decoder that has failed (on any error but Interrupted) refuses every later read with this:
// "<codec> decoder already failed" (kind Other).
IoError already_failed(std::string_view codec);

// The decoded-work quota of an archive is spent: the metered read that passes it fails with this, and
// so does every metered read of the archive after it (read/decoder.hpp). A caller that finds the quota
// spent by other means reports the same.
IoError work_budget_exceeded();

}  // namespace aw::sevenz
