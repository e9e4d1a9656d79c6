/*
 * Serves the archive's bytes from memory through one shared position, and lets bounded readers
 * each walk their own range of it. A bounded reader keeps its own position and seeks the source
 * before every read, so several can take turns on one source. As it advances, it may hand back
 * memory already read.
 */
#include "sevenz/read/source.hpp"

#include <algorithm>
#include <cstring>

#include "common/blocks.hpp"

namespace aw::sevenz {

std::size_t ArchiveSource::read(std::span<std::uint8_t> buf) {
    // Checking the position first keeps the unsigned subtraction below from wrapping.
    if (pos_ >= data_.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), data_.size() - pos_));
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::optional<std::span<const std::uint8_t>> ArchiveSource::take(std::uint64_t n) {
    // The request is compared with what remains, because pos_ + n could overflow. A failed take
    // leaves the position unchanged; a successful one returns a view, not a copy.
    if (pos_ > data_.size() || n > data_.size() - pos_) return std::nullopt;
    auto s = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return s;
}

void ArchiveSource::release_before(std::uint64_t pos) {
    // Once per huge page passed, rather than for every read.
    constexpr std::uint64_t kStep = 2 * 1024 * 1024;
    pos = std::min<std::uint64_t>(pos, data_.size());
    // With nothing released yet, a position of 1.5 MiB does nothing and 2 MiB triggers a release.
    if (!release_allowed_ || pos < released_ + kStep) return;
    // The next step counts from the boundary the call returns, which need not be `pos`.
    released_ = block_discard_front(data_.data(), static_cast<std::size_t>(released_), static_cast<std::size_t>(pos));
}

Result<std::size_t, IoError> SharedBoundedReader::read(std::span<std::uint8_t> buf) {
    if (pos_ >= end_ || buf.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
    // Another reader may have moved the shared position since the last call.
    source_->seek(pos_);
    const std::size_t n = source_->read(buf.first(want));
    pos_ += n;
    if (releasing_) source_->release_before(pos_);
    return n;
}

}  // namespace aw::sevenz
