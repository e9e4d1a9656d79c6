// Byte streams.
//
// Reader: `read(buf)` fills a prefix of buf and returns its length, 0 at end of data (or when buf is
// empty), or an IoError. An error of kind Interrupted means "try again" and is never a failure by itself.
// Writer: `write(buf)` accepts a prefix of buf and returns its length; a write of 0 bytes is a request to
// finish, which writers with a final step (encoders) honour; `flush()` never finishes anything.
// SeekableWriter adds absolute positioning.
//
// Helpers: read_exact, read_to_end, write_all, and the in-memory readers used throughout the containers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace aw {

class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) = 0;
    virtual Result<void, IoError> flush() { return {}; }
};

enum class SeekOrigin { Start, Current, End };

class SeekableWriter : public Writer {
public:
    // Returns the new absolute position.
    virtual Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) = 0;
    virtual std::uint64_t position() const = 0;
};

// Fills buf completely. End of data before that: UnexpectedEof "failed to fill whole buffer".
// Interrupted reads are retried.
Result<void, IoError> read_exact(Reader& r, std::span<std::uint8_t> buf);

// Writes buf completely. A write that accepts 0 bytes fails with "failed to write whole buffer";
// interrupted writes are retried.
Result<void, IoError> write_all(Writer& w, std::span<const std::uint8_t> buf);

// Reads one read call, retrying Interrupted.
Result<std::size_t, IoError> read_retry(Reader& r, std::span<std::uint8_t> buf);

// A reader over bytes in memory. It does not own them.
class SliceReader final : public Reader {
public:
    SliceReader() = default;
    explicit SliceReader(std::span<const std::uint8_t> data) : data_(data) {}
    // The reader does not own its bytes: refuse a temporary buffer that would be gone at the first read.
    template <class A>
    explicit SliceReader(std::vector<std::uint8_t, A>&&) = delete;
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min(buf.size(), data_.size() - pos_);
        if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    // The bytes not yet read, for a consumer that reads them in place and then skips what it took.
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    void skip(std::size_t n) { pos_ += std::min(n, remaining()); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// A reader that yields nothing.
class EmptyReader final : public Reader {
public:
    Result<std::size_t, IoError> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

// Wraps a borrowed reader and yields at most `limit` bytes of it.
class TakeReader final : public Reader {
public:
    TakeReader(Reader& inner, std::uint64_t limit) : inner_(&inner), left_(limit) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (left_ == 0 || buf.empty()) return std::size_t{0};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        auto r = inner_->read(buf.first(want));
        if (r.ok()) left_ -= r.value();
        return r;
    }
    std::uint64_t remaining() const { return left_; }

private:
    Reader* inner_;
    std::uint64_t left_;
};

// Collects everything written into a growing vector (not wiped; use for non-secret data only).
class VectorWriter final : public Writer {
public:
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override {
        bytes.insert(bytes.end(), buf.begin(), buf.end());
        return buf.size();
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace aw
