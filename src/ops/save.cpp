#include "src/ops/save.hpp"

#include "src/ops/open_container.hpp"

namespace aw {

Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const ExpectedEntries& expected, Failure mismatch,
                                       KeyMemo& keys) {
    // (The archive is what the writers made, at most 128 MiB, and the budget and password are the
    // request's own: within every limit of a request.)
    const auto format = archive_format(produced);
    if (!format) return err(failure(Failure::UnsupportedBatchArchive));
    ContainerOptions options;
    options.work_limit = budget;
    options.keys = &keys;
    AW_TRY_ASSIGN(auto container, open_container(*format, produced, password, options));
    AW_TRY_ASSIGN(Compared compared, compare_entries(*container, expected));
    if (!compared.same) return err(failure(mismatch));
    return compared.decoded;
}

std::uint64_t archive_size_estimate(const RetainedMap& m) {
    // A ZIP entry's local and central headers with its name twice, a 7z entry's share of the header:
    // well within this.
    constexpr std::uint64_t kPerEntry = 512;
    std::uint64_t total = kPerEntry;
    for (const auto& [name, bytes] : m) total += bytes.size() + 2 * name.size() + kPerEntry;
    return total;
}

ExpectedEntries expected_entries(const RetainedMap& m) {
    ExpectedEntries expected;
    expected.reserve(m.size());
    for (const auto& [name, bytes] : m) expected.emplace(name, &bytes);
    return expected;
}

}  // namespace aw
