// Test helpers for the ZIP container: a byte-level archive crafter for malformed and boundary cases,
// fixture makers that run python3 / zip / 7zz, and small readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "support/test_support.hpp"
#include "zip/read/reader.hpp"

namespace ziptest {

using awtest::Bytes;

// One entry of a crafted archive. The data area holds `payload` as is.
struct CEntry {
    std::string name;
    Bytes payload;
    std::uint16_t method = 0;
    // CRC-32 and uncompressed size default to those of `plain` (or of `payload` when `plain` is empty and
    // the method is stored).
    Bytes plain;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> uncompressed32;
    std::optional<std::uint32_t> compressed32;
    std::optional<std::uint32_t> offset32;  // central header offset field (default: the real one)
    std::uint16_t flags = 0;
    std::uint16_t version_made_by = 0x0314;  // Unix, 2.0
    std::uint32_t external = 0100644u << 16;
    Bytes central_extra;
    Bytes local_extra;
    Bytes comment;
    std::uint16_t time = 0;
    std::uint16_t date = 0x0021;  // 1980-01-01
    std::optional<std::string> local_name;  // name written in the local header
    bool write_local = true;
};

struct CraftOptions {
    Bytes prefix;           // prepended data (the offsets are written as if it were absent)
    Bytes archive_comment;
    bool zip64 = false;     // write a ZIP64 end record and locator; end record fields marked 0xFFFF...
    Bytes zip64_extensible;
    Bytes trailing;         // bytes after the end record (counted in the comment length when
                            // trailing_in_comment is set)
    std::optional<std::uint16_t> eocd_entries_override;  // both 16-bit counts
    std::optional<std::uint32_t> eocd_offset_override;
};

struct Crafted {
    Bytes bytes;
    std::vector<std::uint64_t> local_offsets;   // absolute
    std::vector<std::uint64_t> central_offsets; // absolute
    std::uint64_t cd_start = 0;                 // absolute
    std::uint64_t zip64_record = 0, zip64_locator = 0;  // absolute, when zip64
    std::uint64_t eocd = 0;                     // absolute
};

Crafted craft(const std::vector<CEntry>& entries, const CraftOptions& options = {});

// Extra-field bytes: tag, length, content.
Bytes extra(std::uint16_t tag, const Bytes& content);
Bytes extra_raw(std::uint16_t tag, std::uint16_t len, const Bytes& content);
Bytes raw_deflate(const Bytes& plain, int level = 6);

// Reads `r` to its end in chunks of `chunk` bytes.
aw::Result<Bytes, aw::IoError> read_all(aw::Reader& r, std::size_t chunk = 4096);

std::string open_error(const Bytes& archive);  // the display text of the opening's failure ("" on success)

// Runs a python3 script (text) in `dir`; true on exit 0.
bool run_python(const std::string& dir, const std::string& script);

std::span<const std::uint8_t> pw(const std::string& s);

// The data area of a WinZip AES entry: salt, verifier, ciphertext of `payload`, authentication code.
Bytes aes_data_area(const Bytes& payload, const std::string& password, std::uint8_t strength, std::uint8_t salt_byte = 7);
// The 7-byte content of an AES extra field.
Bytes aes_extra(std::uint16_t vendor_version, std::uint8_t strength, std::uint16_t method);
// The data area of a ZipCrypto entry whose header check byte is `check`.
Bytes zipcrypto_data_area(const Bytes& payload, const std::string& password, std::uint8_t check);

}  // namespace ziptest
