/*
 * Opens an archive with the adapter its format selects and hands it back as a plain Container.
 */
#include "src/ops/open_container.hpp"

#include "src/ops/seven_container.hpp"
#include "src/ops/zip_container.hpp"

namespace aw {

Result<std::unique_ptr<Container>, AnyError> open_container(ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                            std::string_view password, const ContainerOptions& options) {
    if (format == ArchiveFormat::Zip) {
        AW_TRY_ASSIGN(auto zip, ZipContainer::open(archive, password, options));
        // Ownership moves to the caller through the base pointer.
        return std::unique_ptr<Container>(std::move(zip));
    }
    // Every format other than Zip lands here, so a new one needs its own branch above.
    AW_TRY_ASSIGN(auto seven, SevenContainer::open(archive, password, options));
    return std::unique_ptr<Container>(std::move(seven));
}

}  // namespace aw
