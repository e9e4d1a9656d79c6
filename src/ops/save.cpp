#include "src/ops/save.hpp"

#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/zip_container.hpp"

namespace aw {

std::vector<sevenz::EncoderConfiguration> seven_methods(std::string_view password, bool encrypted) {
    std::vector<sevenz::EncoderConfiguration> m;
    if (encrypted)
        m.push_back(sevenz::EncoderConfiguration::aes(sevenz::AesEncoderOptions::create(sevenz::Password::from_text(password))));
    m.push_back(sevenz::EncoderConfiguration::of(sevenz::methods::COPY));
    return m;
}

Result<void, AnyError> push_seven(sevenz::ArchiveWriter& w, sevenz::ArchiveEntry entry, const ipc::RetainedBytes* data) {
    if (!data) {
        AW_TRY(w.push_archive_entry(std::move(entry), nullptr));
        return {};
    }
    SliceReader source(data->span());
    AW_TRY(w.push_archive_entry(std::move(entry), &source));
    return {};
}

Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const ExpectedEntries& expected, const char* mismatch,
                                       zip::AesKeyMemo& aes_keys) {
    // (The archive is what the writers made, at most 128 MiB, and the budget and password are the
    // request's own: within every limit of a request.)
    const auto format = archive_format(produced);
    if (!format) return err(other_error("Unsupported batch archive"));
    AW_TRY_ASSIGN(auto container, open_container(*format, produced, password, budget));
    if (ZipContainer* zip = container->as_zip()) zip->use_aes_keys(&aes_keys);
    AW_TRY_ASSIGN(Compared compared, container->read_compared(expected));
    if (!compared.same) return err(other_error(mismatch));
    return compared.decoded;
}

std::uint64_t archive_size_estimate(const ipc::RetainedMap& m) {
    // A ZIP entry's local and central headers with its name twice, a 7z entry's share of the header:
    // well within this.
    constexpr std::uint64_t kPerEntry = 512;
    std::uint64_t total = kPerEntry;
    for (const auto& [name, bytes] : m) total += bytes.size() + 2 * name.size() + kPerEntry;
    return total;
}

ExpectedEntries expected_entries(const ipc::RetainedMap& m) {
    ExpectedEntries expected;
    expected.reserve(m.size());
    for (const auto& [name, bytes] : m) expected.emplace(name, &bytes);
    return expected;
}

}  // namespace aw
