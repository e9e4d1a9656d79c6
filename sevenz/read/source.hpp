// The archive bytes in memory, and the reader over them that opening and block decoding share: windows
// of the archive that several decoders read alternately. (A stream's CRC-32 is checked by
// common/crc32_reader.hpp, counted.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/io.hpp"
#include "common/result.hpp"

namespace aw::sevenz {

// The archive bytes with a position. Positions past the end are allowed; reads there return 0.
class ArchiveSource {
public:
    ArchiveSource() = default;
    explicit ArchiveSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t len() const { return data_.size(); }
    std::uint64_t position() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }
    // Copies up to buf.size() bytes from the position and advances it; 0 at or past the end.
    std::size_t read(std::span<std::uint8_t> buf);
    // The next n bytes in place, advancing the position; std::nullopt (and no move) when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n);
    std::span<const std::uint8_t> data() const { return data_; }

    // Lets a reader that will not come back give back the memory of the bytes it has passed (see
    // `release_before`). Only for data that is read once and then dropped, such as a request's archive
    // that nothing else shares.
    void allow_release() { release_allowed_ = true; }
    // Bytes before `pos` will not be read again: when releasing is allowed and the data lies in a large
    // block, their memory goes back to the system in steps of whole huge pages, and they read as zeros.
    void release_before(std::uint64_t pos);

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    bool release_allowed_ = false;
    std::uint64_t released_ = 0;  // bytes from the start whose memory was given back
};

// A window [start, end) of the shared source with its own position: every read first moves the
// source to that position, so several windows can be read alternately.
class SharedBoundedReader final : public Reader {
public:
    // `releasing`: the window is the only reader of its bytes and of every byte before it, so what it
    // has read may be given back (see ArchiveSource::release_before).
    SharedBoundedReader(ArchiveSource& source, std::uint64_t start, std::uint64_t end, bool releasing = false)
        : source_(&source), pos_(start), end_(end), releasing_(releasing) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    ArchiveSource* source_;
    std::uint64_t pos_;
    std::uint64_t end_;
    bool releasing_;
};

}  // namespace aw::sevenz
