// The worker's entry values, shared by the operations, the read policies and the wire messages that
// carry them: an entry as an index lists it, and the decoded bytes a batch holds for each entry. They
// depend on nothing but common/, so that every layer above can use them without reaching into another.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/secure_buffer.hpp"

namespace aw {

enum class IndexedKind : std::uint8_t { File = 0, Directory = 1, Link = 2, Special = 3 };

struct IndexedEntry {
    std::string name;  // the stored name exactly as the container reader gave it
    std::string path;  // normalised path (NFC components joined with "/"); empty for the root entry
    IndexedKind kind = IndexedKind::File;
};

// The decoded bytes of one retained entry, read-only: a buffer of its own, or a slice of a buffer that
// the entries of one 7z block share (the block decoded in one piece, which served as its decoder's
// window). The shared buffer is wiped and released with the last slice that refers to it.
class RetainedBytes {
public:
    RetainedBytes() = default;
    RetainedBytes(SecureBytes bytes)  // NOLINT: an entry's own buffer converts implicitly
        : own_(std::make_shared<SecureBytes>(std::move(bytes))), size_(own_->size()) {}
    // `block` must not change in [offset, offset + size) while slices of it exist.
    RetainedBytes(std::shared_ptr<WipedBlock> block, std::size_t offset, std::size_t size)
        : block_(std::move(block)), off_(offset), size_(size) {}

    const std::uint8_t* data() const { return own_ ? own_->data() : block_ ? block_->data() + off_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }
    // Memory this entry holds on its own: its buffer's capacity, or its size for a slice of a shared one.
    std::size_t footprint() const { return own_ ? own_->capacity() : size_; }
    // The bytes in a buffer of their own (moved out when this holds its buffer alone).
    SecureBytes take() &&;

    friend bool operator==(const RetainedBytes& a, const RetainedBytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
    }

private:
    std::shared_ptr<SecureBytes> own_;
    std::shared_ptr<WipedBlock> block_;
    std::size_t off_ = 0;
    std::size_t size_ = 0;
};

// Entry name -> decoded bytes, ordered by unsigned byte-wise comparison of the names.
using RetainedMap = std::map<std::string, RetainedBytes>;

}  // namespace aw
