/*
 * Checks that ZIP errors keep their kind, text and fault code, on their own and when carried
 * through an IoError. Errors are built from a Fault row or by named constructors, turned into an
 * IoError by to_io_error and recovered by zip_error_from_io. Recovery depends on a ZipError
 * attached as the cause, so an IoError that merely has the same text gives nothing back. The tests
 * compare exact texts and numeric kinds, and a change to either has to be made here as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "zip/error.hpp"

using aw::IoError;
using aw::IoKind;
using aw::zip::Fault;
using aw::zip::ZipError;

namespace {

// An error of the given kind with the message of a fault whose row has another kind.
ZipError with_kind(ZipError e, ZipError::Kind kind) {
    // `e` is a copy, so the change of kind doesn't reach the caller's error. Fault and text stay
    // those of the original row.
    e.kind = kind;
    return e;
}

}  // namespace

TEST(ZipError, DisplayTexts) {
    EXPECT_EQ(ZipError::io_error(IoError::unexpected_eof()).to_string(), "i/o error: failed to fill whole buffer");
    EXPECT_EQ(ZipError::of(Fault::NoEocd).to_string(), "invalid Zip archive: Could not find EOCD");
    EXPECT_EQ(ZipError::of(Fault::PasswordRequired).to_string(),
              "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(ZipError::file_not_found().to_string(), "specified file not found in archive");
    EXPECT_EQ(ZipError::invalid_password().to_string(), "provided password is incorrect");
    EXPECT_EQ(ZipError::method_not_supported(12).to_string(), "compression method not supported: 12");
    // 65535 is the largest value the format's 16-bit method field can hold, and it must be printed
    // unsigned and in full.
    EXPECT_EQ(ZipError::method_not_supported(65535).to_string(), "compression method not supported: 65535");
}

TEST(ZipError, VariantsInOrder) {
    using K = ZipError::Kind;
    // The numbers are fixed by this test. Inserting or reordering a kind shifts the later ones and
    // fails here.
    EXPECT_EQ(static_cast<int>(K::Io), 0);
    EXPECT_EQ(static_cast<int>(K::InvalidArchive), 1);
    EXPECT_EQ(static_cast<int>(K::UnsupportedArchive), 2);
    EXPECT_EQ(static_cast<int>(K::FileNotFound), 3);
    EXPECT_EQ(static_cast<int>(K::InvalidPassword), 4);
    EXPECT_EQ(static_cast<int>(K::CompressionMethodNotSupported), 5);
}

TEST(ZipError, PasswordRecognisedByType) {
    EXPECT_TRUE(ZipError::password_required().is_password_required());
    EXPECT_EQ(ZipError::password_required().to_string(), "unsupported Zip archive: Password required to decrypt file");
    // The same text made as any other unsupported archive is no missing password: nothing compares texts.
    EXPECT_FALSE(ZipError::of(Fault::PasswordRequired).is_password_required());
    EXPECT_FALSE(ZipError::of(Fault::UnsupportedCompression).is_password_required());
    // Another kind on the same fault doesn't turn it into a missing password either.
    EXPECT_FALSE(with_kind(ZipError::of(Fault::PasswordRequired), ZipError::Kind::InvalidArchive).is_password_required());
    EXPECT_TRUE(ZipError::invalid_password().is_invalid_password());
    EXPECT_FALSE(ZipError::file_not_found().is_invalid_password());
}

TEST(ZipError, IoMappingKinds) {
    struct Case {
        ZipError e;
        IoKind kind;
    } cases[] = {
        {ZipError::io_error(IoError(IoKind::BrokenPipe, "x")), IoKind::BrokenPipe},
        {ZipError::io_error(IoError::unexpected_eof()), IoKind::UnexpectedEof},
        {ZipError::of(Fault::NoEocd), IoKind::InvalidData},
        {ZipError::of(Fault::MultiDisk), IoKind::Unsupported},
        {ZipError::of(Fault::InvalidChecksum), IoKind::InvalidData},
        {ZipError::of(Fault::WriterClosed), IoKind::BrokenPipe},
        {ZipError::method_not_supported(3), IoKind::Unsupported},
        {ZipError::file_not_found(), IoKind::NotFound},
        {ZipError::invalid_password(), IoKind::InvalidInput},
    };
    // Each row goes to an IoError and back. The I/O kind is a coarser value, with NoEocd and
    // InvalidChecksum both becoming InvalidData, so the original kind has to come from the
    // attached cause.
    for (const auto& c : cases) {
        IoError io = aw::zip::to_io_error(c.e);
        EXPECT_EQ(io.kind, c.kind) << c.e.to_string();
        EXPECT_EQ(io.to_string(), c.e.to_string());
        auto back = aw::zip::zip_error_from_io(io);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->kind, c.e.kind);
        EXPECT_EQ(back->to_string(), c.e.to_string());
    }
    // The mark of a missing password is separate from the text, so its survival of the round trip
    // needs a check of its own.
    auto pw = aw::zip::zip_error_from_io(aw::zip::to_io_error(ZipError::password_required()));
    ASSERT_TRUE(pw);
    EXPECT_TRUE(pw->is_password_required());
    // The text equals that of a real fault, but no ZipError is attached, so nothing is recovered.
    EXPECT_FALSE(aw::zip::zip_error_from_io(IoError(IoKind::InvalidData, "Invalid checksum")).has_value());
}

TEST(ZipError, EveryFaultHasATextOfItsOwn) {
    std::set<std::string_view> seen;
    // Counts from 0 up to SeekUnsupported, so the fault values must be without gaps and that one
    // must stay last. A fault added after it would not be tested.
    for (int i = 0; i <= static_cast<int>(Fault::SeekUnsupported); ++i) {
        const auto f = static_cast<Fault>(i);
        const std::string_view text = aw::zip::fault_text(f);
        EXPECT_FALSE(text.empty()) << i;
        // insert reports false in `second` when the text is already in the set, which exposes two
        // faults sharing one text.
        EXPECT_TRUE(seen.insert(text).second) << i << ": " << text;
        // The error made from the row keeps its code, whatever its kind.
        const ZipError e = ZipError::of(f);
        EXPECT_EQ(e.fault, f) << i;
        const ZipError back = *aw::zip::zip_error_from_io(aw::zip::to_io_error(e));
        EXPECT_EQ(back.fault, f) << i;
    }
}

TEST(ZipError, FaultsBuildTheirErrors) {
    struct Case {
        ZipError e;
        ZipError::Kind kind;
        std::string text;
    } cases[] = {
        {ZipError::of(Fault::DuplicateFilename, "a\\n"), ZipError::Kind::InvalidArchive,
         "invalid Zip archive: Duplicate filename: a\\n"},
        {ZipError::of(Fault::ExtraFieldHeaderTruncated, "0x0001"), ZipError::Kind::InvalidArchive,
         "invalid Zip archive: Extra field 0x0001 header truncated"},
        {ZipError::of(Fault::NtfsFieldTag), ZipError::Kind::UnsupportedArchive,
         "unsupported Zip archive: NTFS extra field has an unsupported attribute tag"},
        {ZipError::of(Fault::SizeNeedsZip64, "4294967296"), ZipError::Kind::Io,
         "i/o error: File size 4294967296 exceeds maximum size for non-ZIP64 files"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.kind, c.kind) << c.text;
        // The detail goes where the row's text has its place for it, at the end for the duplicate
        // name and in the middle for "0x0001". The backslash and n in the first row are two
        // ordinary characters and must come out unchanged.
        EXPECT_EQ(c.e.to_string(), c.text);
    }
    // An I/O row as an IoError: its own kind and text, no cause.
    const IoError io = aw::zip::io_error_of(Fault::ArchiveCommentTooLong, "7");
    EXPECT_EQ(io.kind, IoKind::InvalidData);
    EXPECT_EQ(io.message, "Unexpected data comment - 7 bytes too long");
    // This row becomes a plain IoError, so the way back to a ZipError is closed and its fault code
    // can't be recovered.
    EXPECT_FALSE(aw::zip::zip_error_from_io(io).has_value());
    // Any other row: the ZipError as the cause.
    const IoError wrapped = aw::zip::io_error_of(Fault::InvalidLocalHeader);
    EXPECT_EQ(wrapped.kind, IoKind::InvalidData);
    EXPECT_EQ(wrapped.to_string(), "invalid Zip archive: Invalid local file header");
    EXPECT_EQ(aw::zip::zip_error_from_io(wrapped)->fault, Fault::InvalidLocalHeader);
}
