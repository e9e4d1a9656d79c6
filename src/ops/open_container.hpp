// The factory of the container seam: the one place that knows both adapters. An operation that has
// decided the format opens the archive here and from then on sees only the seam (container.hpp, where
// the options and errors of opening are described).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/archive_format.hpp"
#include "src/ops/container.hpp"

namespace aw {

Result<std::unique_ptr<Container>, AnyError> open_container(ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                            std::string_view password, const ContainerOptions& options);

}  // namespace aw
