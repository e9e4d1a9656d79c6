#include "src/ops/container.hpp"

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

Result<void, AnyError> retain(ipc::RetainedMap& map, std::uint64_t& total, const std::string& name,
                              ipc::RetainedBytes bytes, bool enforce_cap) {
    std::uint64_t t = total + bytes.size();
    if (t < total || (enforce_cap && t > kMaxRetainedBytes)) return err(other_error("Archive retained capacity exceeded"));
    total = t;
    map[name] = std::move(bytes);  // an older value is wiped on release
    return {};
}

}  // namespace aw
