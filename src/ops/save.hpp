// What the rewrite and export engines share: the 7z content methods of a written archive, writing one
// entry into a 7z writer, and the proof that a produced archive holds exactly what was written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sevenz/archive.hpp"
#include "sevenz/write/encoder_options.hpp"
#include "sevenz/write/writer.hpp"
#include "src/ops/container.hpp"
#include "src/ops/errors.hpp"
#include "zip/aes.hpp"
#include "wire/archive_ipc.hpp"

namespace aw {

// The 7z content methods of a written archive: COPY, behind AES-256 (fresh salt and IV) when encrypted.
std::vector<sevenz::EncoderConfiguration> seven_methods(std::string_view password, bool encrypted);

// Adds one entry to a 7z writer: with the given bytes, or (data null) without a stream.
Result<void, AnyError> push_seven(sevenz::ArchiveWriter& w, sevenz::ArchiveEntry entry, const ipc::RetainedBytes* data);

// Reads a produced archive back, where it lies, as a batch reads an archive (with `budget` as the work
// limit), comparing every entry with `expected` as it is decoded; a difference fails with `mismatch`
// once the whole archive has been read. Returns the reading's work. `aes_keys`: the key material the
// save derived (reading its source, encrypting its entries), which the ZIP AES entries take theirs from.
Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const ExpectedEntries& expected, const char* mismatch,
                                       zip::AesKeyMemo& aes_keys);

// About the bytes an archive of these entries takes: their data, and a generous allowance per entry for
// its headers and names. What the writers are told to expect.
std::uint64_t archive_size_estimate(const ipc::RetainedMap& m);

// The entries of `m` as what a produced archive must hold (the bytes stay where they are).
ExpectedEntries expected_entries(const ipc::RetainedMap& m);

// a + b, false when it overflows.
inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace aw
