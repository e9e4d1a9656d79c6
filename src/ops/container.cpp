#include "src/ops/container.hpp"

#include <cstring>

#include "src/ops/seven_container.hpp"
#include "src/ops/zip_container.hpp"

namespace aw {

Result<std::unique_ptr<Container>, AnyError> open_container(ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                            std::string_view password, std::uint64_t work_limit,
                                                            bool release_input) {
    if (format == ArchiveFormat::Zip) {
        AW_TRY_ASSIGN(auto zip, ZipContainer::open(archive, password, work_limit));
        return std::unique_ptr<Container>(std::move(zip));
    }
    AW_TRY_ASSIGN(auto seven, SevenContainer::open(archive, password, work_limit, release_input));
    return std::unique_ptr<Container>(std::move(seven));
}

const ipc::RetainedBytes* EntryComparison::expect(const std::string& name) {
    auto it = expected_.find(name);
    if (it == expected_.end()) {
        same_ = false;
        return nullptr;
    }
    ++met_;
    return it->second;
}

Result<std::size_t, IoError> ComparingReader::read(std::span<std::uint8_t> buf) {
    AW_TRY_ASSIGN(std::size_t n, inner_.read(buf));
    if (!expected_ || differs_) return n;
    if (n > expected_->size() - pos_ || (n && std::memcmp(buf.data(), expected_->data() + pos_, n) != 0)) {
        differs_ = true;
        return n;
    }
    pos_ += n;
    return n;
}

Result<void, AnyError> count_retained(std::uint64_t& total, std::uint64_t bytes, bool enforce_cap) {
    std::uint64_t t = total + bytes;
    if (t < total || (enforce_cap && t > kMaxRetainedBytes)) return err(other_error("Archive retained capacity exceeded"));
    total = t;
    return {};
}

Result<void, AnyError> retain(ipc::RetainedMap& map, std::uint64_t& total, const std::string& name,
                              ipc::RetainedBytes bytes, bool enforce_cap) {
    AW_TRY(count_retained(total, bytes.size(), enforce_cap));
    // Entries mostly come in name order: the end of the map is tried first (one comparison, no search).
    auto at = map.try_emplace(map.end(), name);
    at->second = std::move(bytes);  // an older value is wiped on release
    return {};
}

}  // namespace aw
