/*
 * Turns the container's faults into errors, and errors into text. One switch gives a Fault its
 * error kind, I/O kind and message. `Error::of` and `io_error_of` both start from that row, so a
 * fault has the same wording whichever of the two raises it. The remaining functions carry errors
 * across code that passes only IoError: `to_io_error` stores an Error as the cause of an IoError,
 * and `error_from_io` takes it out again. `Error::to_string` renders the debug form, with message
 * strings escaped by `quoted`. Nothing here keeps state between calls.
 */
#include "sevenz/error.hpp"

#include "common/error_text.hpp"

namespace aw::sevenz {

namespace {

using K = Error::Kind;
using Row = TextRow<K>;  // a fault: its kind of error and its text (common/error_text.hpp)

// The IoKind in this row and in `unsupported` rows is only a filler: the lookups below use a row's
// I/O kind only when its kind is K::Io.
constexpr Row other(std::string_view text) { return {K::Other, IoKind::Other, text}; }
constexpr Row unsupported(std::string_view text) { return {K::Unsupported, IoKind::Other, text}; }
// The only helper whose IoKind counts. Choosing it instead of `other` also changes the shape of
// the result: the message then lives in the error's `io` part and is not put into `text` by
// `Error::of`.
constexpr Row io(IoKind kind, std::string_view text) { return {K::Io, kind, text}; }

// The table of the container's texts.
constexpr Row row_of(Fault f) {
    using F = Fault;
    using enum IoKind;
    // There is no default case, so a compiler that checks enum switches can report an enumerator
    // added without a text. Because of the `using enum` above, a bare `Other` in these rows means
    // IoKind::Other, while the error kind of the same name is written K::Other inside the helpers.
    // Each `{}` in a text stands for one value that the caller of `Error::of` or `io_error_of` has
    // to supply.
    switch (f) {
        case F::InvalidQuota: return other("Invalid decoded work quota");
        case F::InputBudgetExceeded: return other("Quillnote input budget exceeded");
        case F::StartHeaderCorrupt: return other("Start header corrupt and unable to guess end header");
        case F::NextHeaderTooLarge: return other("Cannot handle next_header_size {}");
        case F::NextHeaderOffsetOutOfRange: return other("next header offset out of range");
        case F::NoHeader: return other("Broken or unsupported archive: no Header");
        case F::NoBlocksForHeader: return other("no blocks, can't read encoded header");
        case F::NoPackedStreamsForHeader: return other("no packed streams, can't read encoded header");
        case F::HeaderMultiStreamCoders: return other("Multi input/output stream coders are not yet supported");
        case F::MetadataBudgetExceeded: return other("Quillnote metadata budget exceeded");
        case F::MetadataRatioExceeded:
            return other("Quillnote metadata compression ratio limit exceeded or unavailable");
        // An Io row among Other rows: a packed header that stops short is reported as an
        // unexpected end of input, so callers that look at the kind see Kind::Io here.
        case F::PackedHeaderEndedEarly: return io(UnexpectedEof, "packed header ended before its declared size");

        case F::InvalidSeek: return io(InvalidInput, "invalid seek to a negative or overflowing position");
        case F::NamesMismatch: return other("Error parsing file names");
        case F::LoneSurrogate: return other("invalid utf-16: lone surrogate found");
        case F::CoderBudgetExceeded: return other("Quillnote coder budget exceeded");
        case F::CoderStreamsExceedInput: return other("coder stream counts exceed available input");
        case F::AlternativeMethods:
            return other("Alternative methods are unsupported, please report. The reference implementation "
                         "doesn't support them either.");
        case F::NoOutputStreams: return other("Total output streams can't be 0");
        case F::BindPairOutOfRange: return other("bind pair references an out-of-range stream");
        case F::FewerInputsThanBindPairs: return other("Total input streams can't be less than the number of bind pairs");
        case F::NoBindPairIndex: return other("Couldn't find stream's bind pair index");
        case F::ExpectedFolder: return other("Expected kFolder, got {}");
        case F::BlockBudgetExceeded: return other("Quillnote block budget exceeded");
        case F::ExpectedCodersUnpackSize: return other("Expected kCodersUnpackSize, got {}");
        case F::UnpackStreamsExceedInput: return other("total unpack streams exceeds available input");
        case F::SubStreamSumOverflow: return other("sub-stream size sum overflow");
        case F::SubStreamSumExceedsBlock: return other("sum of unpack sizes of block exceeds total unpack size");
        // Takes two values, the second being the `external` number, so one text serves several
        // properties. The next row has its property name written in and takes only the number.
        case F::ExternalUnimplemented: return other("{} Unimplemented:external={}");
        case F::WinAttributesExternal: return other("kWinAttributes Unimplemented:external={}");
        case F::NamesExternal: return other("Not implemented:external != 0");
        case F::NamesLengthInvalid: return other("file names length invalid");
        case F::EntryBudgetExceeded: return other("Quillnote entry budget exceeded");
        case F::EmptyFileBeforeEmptyStream:
            return other("Header format error: kEmptyStream must appear before kEmptyFile");
        case F::StartPosUnsupported: return other("kStartPos is unsupported, please report");
        case F::StreamsWithoutSubStreams: return other("Archive contains file with streams but no subStreamsInfo");
        case F::MoreStreamedFilesThanSubStreams: return other("Archive declares more streamed files than sub-streams");
        // Takes three values: what is counted, the declared count and the bytes available. With
        // "files", "900" and "40" the text reads: files (900) exceeds the available input (40
        // bytes).
        case F::CountExceedsInput: return other("{} ({}) exceeds the available input ({} bytes)");
        case F::AdditionalStreams: return other("Additional streams unsupported");

        case F::OutputConsumedTwice: return other("coder output consumed more than once");
        case F::PackStreamsBeyondSizes: return other("block references pack streams beyond the available pack sizes");
        case F::SubStreamIndexOverflow: return other("sub-stream index overflow");
        case F::PackStreamOffsetOverflow: return other("pack stream offset overflow");
        case F::TooFewBlocks: return other("Too few blocks in archive");
        case F::BlockFileSpanOverflow: return other("block file span overflow");
        case F::MoreSubStreamsThanFiles: return other("block declares more sub-streams than the archive has files");
        case F::BlockNotInStreamMap: return other("block is not in the stream map");
        case F::BlockWithoutPackedStream: return other("block has no packed stream to read");
        case F::BlockOffsetOutOfRange: return other("block offset out of range");
        case F::PackIndexBeyondSizes: return other("block references a pack stream index beyond pack_sizes");
        case F::PackPositionOutOfRange: return other("pack position out of range");
        case F::PackStreamOffsetOutOfRange: return other("pack stream offset out of range");
        case F::PackStreamSizeOutOfRange: return other("pack stream size out of range");
        case F::CyclicBindPairs: return other("cyclic coder bind-pair graph");
        case F::InStreamIndexOutOfRange: return other("in_stream_index out of range");
        case F::UnsupportedMultiInputCoder: return unsupported("Unsupported multi-input coder: {}");
        case F::Bcj2InputCount: return other("BCJ2 coder must declare exactly four input streams");
        case F::NoBindPairForStream: return other("Couldn't find bind pair for stream {}");
        case F::BindPairOutIndex: return other("bind pair out index exceeds coder count");

        // Close in wording to HeaderMultiStreamCoders but of another kind: this one is
        // Kind::Unsupported, the header's is Kind::Other. A caller that tells them apart by kind
        // depends on that difference.
        case F::MultiStreamCoders: return unsupported("Multi input/output stream coders are not supported");
        case F::BlockIndexOutOfRange: return other("block index out of range");
        case F::BlockLongerThanDeclared: return other("block decodes to more than its declared size");

        case F::UnsupportedMemoryAccounting: return unsupported("Quillnote unsupported decoder memory accounting");
        case F::MeterMissing: return other("work meter missing");
        case F::DecoderMemoryOverflow: return other("Quillnote decoder memory overflow");
        case F::TelemetryCapacityExceeded: return other("Quillnote decoder telemetry capacity exceeded");
        case F::Lzma2PropertiesTooShort: return other("LZMA2 properties too short");
        case F::Lzma2PropertyBits: return other("Unsupported LZMA2 property bits");
        case F::DictionaryTooLarge: return other("Dictionary larger than 4GiB maximum size");
        case F::LzmaPropertiesTooShort: return other("LZMA properties too short");
        case F::DecoderFailed: return io(Other, "{} decoder already failed");
        case F::WorkBudgetExceeded: return io(Other, "Quillnote decoded work budget exceeded");
        // With the value "LZMA2" this gives exactly the text of Lzma2LengthMismatch below, but as
        // UnexpectedEof instead of Other. The text alone can't tell the two faults apart; the I/O
        // kind can.
        case F::EndedEarly: return io(UnexpectedEof, "{} decoded length mismatch");
        case F::InvalidInputMeter: return io(Other, "Invalid LZMA input meter");
        case F::Lzma2LengthMismatch: return io(Other, "LZMA2 decoded length mismatch");
        case F::Lzma2NoProgress: return io(UnexpectedEof, "LZMA2 decoder made no progress");
        case F::Lzma2ExtraOutput: return io(Other, "LZMA2 extra decoded output");
        case F::Lzma2UnfinishedOrExtra: return io(Other, "LZMA2 unfinished or extra decoded output");
        case F::DataCorrupt: return io(InvalidData, "{} data corrupt");
        case F::FormatNotRecognised: return io(InvalidData, "{} format not recognised");
        case F::OptionsUnsupported: return io(InvalidInput, "{} options unsupported");
        case F::OutOfMemory: return io(Other, "{} out of memory");
        case F::MemoryLimitReached: return io(Other, "{} memory limit reached");
        case F::InputTruncated: return io(UnexpectedEof, "{} input truncated");
        case F::DecoderError: return io(Other, "{} decoder error");
        case F::BcjNoProgress: return io(UnexpectedEof, "BCJ filter made no progress");
        case F::Bcj2MainTruncated: return io(UnexpectedEof, "BCJ2 main stream truncated");
        case F::Bcj2CallTruncated: return io(UnexpectedEof, "BCJ2 call stream truncated");
        case F::Bcj2JumpTruncated: return io(UnexpectedEof, "BCJ2 jump stream truncated");
        case F::Bcj2RangeCoderTruncated: return io(UnexpectedEof, "BCJ2 range coder stream truncated");
        case F::IllegalBlockSize: return io(InvalidData, "IllegalBlockSize");
        // This row and the three after it are the texts that the contract in aes_key.hpp quotes,
        // so a change of wording belongs in both places. The remaining refusal listed there, an
        // empty password, has no row among them because it is a kind of its own, PasswordRequired.
        case F::KeyDerivationBudgetExceeded: return other("Quillnote key derivation budget exceeded");
        case F::AesPropertiesTooShort: return other("AES256 properties too short");
        case F::SaltIvTooLong: return other("Salt size + IV size too long");
        case F::AesCyclesPowerTooLarge: return other("AES num_cycles_power exceeds the supported maximum");

        case F::EncoderOptionsUnsupported: return io(InvalidInput, "{} encoder options unsupported");
        case F::EncoderOutOfMemory: return io(Other, "{} encoder out of memory");
        case F::EncoderMisuse: return io(Other, "{} encoder misuse");
        case F::EncoderError: return io(Other, "{} encoder error");
        case F::DictionaryUnsupported: return io(InvalidInput, "unsupported LZMA dictionary size: {} (maximum {})");
        case F::EncodeEntry: return io(Other, "Encode entry:{}");
    }
    // Reached only for a Fault value that matches no case. Without this return the function would
    // run off its end, which is undefined behaviour for a function that returns a value.
    return other("");
}

// Wraps `s` in double quotes and escapes what would break the quoting or the line. The loop
// variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be negative, pass
// the `c < 0x20` test and be escaped. As written they are copied unchanged, so UTF-8 text stays
// readable.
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

// The message goes through `quoted`, so a quote or line break inside it can't be mistaken for the
// end of the `error` field.
std::string io_error_debug(const IoError& io) {
    return std::string("Custom { kind: ") + io_kind_name(io.kind) + ", error: " + quoted(io.to_string()) + " }";
}

// Reads only the fields that belong to the error's kind; `fault` is never printed. Io and FileOpen
// print both the I/O error and `text`, so one with no text still ends in an empty pair of quotes.
std::string Error::to_string() const {
    switch (kind) {
        case Kind::BadSignature: {
            std::string s = "BadSignature([";
            for (std::size_t i = 0; i < signature.size(); ++i) {
                // The separator goes before every element except the first, which leaves no
                // trailing comma: elements 55 and 122 print as [55, 122].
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
    // Reached only for a kind outside the cases above; the result equals that of Kind::Other with
    // an empty text.
    return "Other(\"\")";
}

// Returns the raw text with its `{}` placeholders unfilled. The view stays valid after the row is
// gone, because it points at a string literal.
std::string_view fault_text(Fault f) { return row_of(f).text; }

// For an Io row the values go into the IoError's message and `text` is not touched here; for other
// rows they fill `text`. For example, NoBindPairForStream with "3" gives Kind::Other and "Couldn't
// find bind pair for stream 3". The fault is recorded in both cases, so a caller can compare
// `fault` instead of matching text.
Error Error::of(Fault f, std::initializer_list<std::string_view> values) {
    const Row row = row_of(f);
    Error e = row.kind == K::Io ? io_error(row.io_error(values)) : of(row.kind);
    if (row.kind != K::Io) e.text = fill_text(row.text, values);
    e.fault = f;
    return e;
}

// An Io row becomes an IoError directly and keeps its own I/O kind. Other rows are built as an
// Error first and wrapped, so `error_from_io` can later recover the kind and the fault.
IoError io_error_of(Fault f, std::initializer_list<std::string_view> values) {
    const Row row = row_of(f);
    if (row.kind == K::Io) return row.io_error(values);
    return to_io_error(Error::of(f, values));
}

// A wrong password decrypts to garbage, which tends to surface later as a read or decode failure.
// With a password in use the failure is therefore reported as possibly its fault; without one it
// stays a plain I/O error.
Error bad_password(IoError io, bool has_password) {
    if (has_password) return Error::maybe_bad_password_of(std::move(io));
    return Error::io_error(std::move(io));
}

// Only an Io error with no text of its own is reinterpreted. Other kinds, such as PasswordRequired
// or ChecksumVerificationFailed, and Io errors that carry a text, come back unchanged even when a
// password was given.
Error maybe_bad_password(Error e, bool has_password) {
    if (e.kind == Error::Kind::Io && e.text.empty() && has_password) return Error::maybe_bad_password_of(std::move(e.io));
    return e;
}

// The outer I/O kind is Other whatever `e` holds. An Io error for an unexpected end, once wrapped,
// no longer shows that kind on the outside; unwrap it with `error_from_io` before testing kinds.
IoError to_io_error(Error e) { return IoError::with_cause(IoKind::Other, std::move(e)); }

// Undoes `to_io_error`: a wrapped PasswordRequired comes back as PasswordRequired instead of being
// buried in a Kind::Io error. The Error is returned as a copy, since the pointer refers to a cause
// held by `io`, which is local to this call. An IoError without such a cause becomes Kind::Io.
Error error_from_io(IoError io) {
    if (auto* e = io.cause_as<Error>()) return *e;
    return Error::io_error(std::move(io));
}

// Built from the kind, not from a Fault, so no row of the table is involved. Callers recognise it
// by unwrapping it with `error_from_io` and checking the kind.
IoError checksum_verification_failed() { return to_io_error(Error::of(Error::Kind::ChecksumVerificationFailed)); }

// `codec` fills the placeholder: "LZMA" gives "LZMA decoder already failed".
IoError already_failed(std::string_view codec) { return io_error_of(Fault::DecoderFailed, {codec}); }

// Has the same I/O kind, Other, as `already_failed`, so the I/O kind does not distinguish a spent
// quota from a decoder that failed earlier.
IoError work_budget_exceeded() { return io_error_of(Fault::WorkBudgetExceeded); }

}  // namespace aw::sevenz
