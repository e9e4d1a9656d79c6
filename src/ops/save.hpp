// What the rewrite and export engines share: the proof that a produced archive holds exactly what was
// written, and the sizes the writers are told to expect.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/ops/container.hpp"
#include "src/ops/errors.hpp"
#include "src/domain/entries.hpp"

namespace aw {

// Reads a produced archive back, where it lies, as a batch reads an archive (with `budget` as the work
// limit), comparing every entry with `expected` as it is decoded; a difference fails with `mismatch`
// once the whole archive has been read. Returns the reading's work. `keys`: the key material the save
// derived (reading its source, encrypting its entries), which the reading takes its keys from.
Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const ExpectedEntries& expected, Failure mismatch,
                                       KeyMemo& keys);

// About the bytes an archive of these entries takes: their data, and a generous allowance per entry for
// its headers and names. What the writers are told to expect.
std::uint64_t archive_size_estimate(const RetainedMap& m);

// The entries of `m` as what a produced archive must hold (the bytes stay where they are).
ExpectedEntries expected_entries(const RetainedMap& m);

// a + b, false when it overflows.
inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace aw
