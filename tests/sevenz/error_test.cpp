/*
 * Checks that each fault code up to EncodeEntry has its own text, and that an error built from a
 * code keeps its kind, wording and code, also when carried as an IoError.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "sevenz/error.hpp"

using aw::IoError;
using aw::IoKind;
using aw::sevenz::Error;
using aw::sevenz::Fault;

TEST(SevenZipError, EveryFaultHasATextOfItsOwn) {
    std::set<std::string_view> seen;
    // The bound names the last fault tested, so an enumerator placed after EncodeEntry is skipped
    // until this limit is moved.
    for (int i = 0; i <= static_cast<int>(Fault::EncodeEntry); ++i) {
        const auto f = static_cast<Fault>(i);
        const std::string_view text = aw::sevenz::fault_text(f);
        EXPECT_FALSE(text.empty()) << i;
        // insert reports false for a text already seen, which catches two faults sharing one
        // wording. The set keeps views, so the texts must outlive the loop.
        EXPECT_TRUE(seen.insert(text).second) << i << ": " << text;
        // The error made from the row keeps its code, also through a byte stream.
        const Error e = Error::of(f);
        EXPECT_EQ(e.fault, f) << i;
        EXPECT_EQ(aw::sevenz::error_from_io(aw::sevenz::to_io_error(e)).fault, f) << i;
    }
}

TEST(SevenZipError, FaultsBuildTheirErrors) {
    // Arguments fill the text in order: "num files", "7", "3" become "num files (7) exceeds the
    // available input (3 bytes)".
    struct Case {
        Error e;
        Error::Kind kind;
        std::string text;
    } cases[] = {
        {Error::of(Fault::BlockIndexOutOfRange), Error::Kind::Other, "Other(\"block index out of range\")"},
        {Error::of(Fault::ExpectedFolder, {"12"}), Error::Kind::Other, "Other(\"Expected kFolder, got 12\")"},
        {Error::of(Fault::CountExceedsInput, {"num files", "7", "3"}), Error::Kind::Other,
         "Other(\"num files (7) exceeds the available input (3 bytes)\")"},
        {Error::of(Fault::UnsupportedMultiInputCoder, {"[3, 3, 1, 27]"}), Error::Kind::Unsupported,
         "Unsupported(\"Unsupported multi-input coder: [3, 3, 1, 27]\")"},
        {Error::of(Fault::InvalidSeek), Error::Kind::Io,
         "Io(Custom { kind: InvalidInput, error: \"invalid seek to a negative or overflowing position\" }, \"\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.kind, c.kind) << c.text;
        EXPECT_EQ(c.e.to_string(), c.text);
    }
    // An I/O row as an IoError: its own kind and text, no cause.
    const IoError io = aw::sevenz::io_error_of(Fault::DataCorrupt, {"LZMA2"});
    EXPECT_EQ(io.kind, IoKind::InvalidData);
    EXPECT_EQ(io.message, "LZMA2 data corrupt");
    // With no cause attached, a caller can tell this failure only by its kind and message.
    EXPECT_EQ(io.cause_as<Error>(), nullptr);
    EXPECT_EQ(aw::sevenz::already_failed("BCJ2").message, "BCJ2 decoder already failed");
    // Any other row: the Error as the cause.
    const IoError wrapped = aw::sevenz::io_error_of(Fault::TooFewBlocks);
    // ASSERT rather than EXPECT, because the next line dereferences the cause.
    ASSERT_NE(wrapped.cause_as<Error>(), nullptr);
    EXPECT_EQ(wrapped.cause_as<Error>()->fault, Fault::TooFewBlocks);
    EXPECT_EQ(wrapped.to_string(), "Other(\"Too few blocks in archive\")");
}
