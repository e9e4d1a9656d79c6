/*
 * Checks the zip reader's error type: its message texts, the numeric order of its variants, how a
 * missing password is told apart, and the trip through a general IoError and back. Errors come
 * from factory functions, go through to_io_error, which gives them a kind that i/o callers
 * understand, and are recovered by zip_error_from_io. Texts are compared in full, so rewording a
 * message breaks these tests.
 */
#include <gtest/gtest.h>

#include "zip/error.hpp"

using aw::IoError;
using aw::IoKind;
using aw::zip::ZipError;

TEST(ZipError, DisplayTexts) {
    EXPECT_EQ(ZipError::io_error(IoError::unexpected_eof()).to_string(), "i/o error: failed to fill whole buffer");
    EXPECT_EQ(ZipError::invalid("Could not find EOCD").to_string(), "invalid Zip archive: Could not find EOCD");
    EXPECT_EQ(ZipError::unsupported("Password required to decrypt file").to_string(),
              "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(ZipError::file_not_found().to_string(), "specified file not found in archive");
    EXPECT_EQ(ZipError::invalid_password().to_string(), "provided password is incorrect");
    EXPECT_EQ(ZipError::method_not_supported(12).to_string(), "compression method not supported: 12");
    // 65535 is the largest 16-bit method number, so it has to print as an unsigned value.
    EXPECT_EQ(ZipError::method_not_supported(65535).to_string(), "compression method not supported: 65535");
}

TEST(ZipError, VariantsInOrder) {
    using K = ZipError::Kind;
    // The numbers are pinned: a variant inserted before the last one shifts those after it and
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
    EXPECT_FALSE(ZipError::unsupported(ZipError::kPasswordRequired).is_password_required());
    EXPECT_FALSE(ZipError::unsupported("Unsupported compression").is_password_required());
    EXPECT_FALSE(ZipError::invalid(ZipError::kPasswordRequired).is_password_required());
    EXPECT_TRUE(ZipError::invalid_password().is_invalid_password());
    EXPECT_FALSE(ZipError::file_not_found().is_invalid_password());
}

TEST(ZipError, IoMappingKinds) {
    // A wrapped i/o error keeps the kind it carries, while the zip variants get a fixed one. Two
    // of them share Unsupported, so the kind alone cannot bring the right variant back.
    struct Case {
        ZipError e;
        IoKind kind;
    } cases[] = {
        {ZipError::io_error(IoError(IoKind::BrokenPipe, "x")), IoKind::BrokenPipe},
        {ZipError::io_error(IoError::unexpected_eof()), IoKind::UnexpectedEof},
        {ZipError::invalid("m"), IoKind::InvalidData},
        {ZipError::unsupported("m"), IoKind::Unsupported},
        {ZipError::method_not_supported(3), IoKind::Unsupported},
        {ZipError::file_not_found(), IoKind::NotFound},
        {ZipError::invalid_password(), IoKind::InvalidInput},
    };
    for (const auto& c : cases) {
        IoError io = aw::zip::to_io_error(c.e);
        EXPECT_EQ(io.kind, c.kind) << c.e.to_string();
        EXPECT_EQ(io.to_string(), c.e.to_string());
        auto back = aw::zip::zip_error_from_io(io);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->kind, c.e.kind);
        EXPECT_EQ(back->to_string(), c.e.to_string());
    }
    auto pw = aw::zip::zip_error_from_io(aw::zip::to_io_error(ZipError::password_required()));
    ASSERT_TRUE(pw);
    // The mark of a missing password has to survive the trip, since it cannot be rebuilt from the
    // text.
    EXPECT_TRUE(pw->is_password_required());
    // InvalidData is also the kind of a converted invalid archive, yet an error that did not start
    // as a ZipError yields nothing.
    EXPECT_FALSE(aw::zip::zip_error_from_io(IoError(IoKind::InvalidData, "Invalid checksum")).has_value());
}
