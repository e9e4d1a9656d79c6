// Helpers for the 7z writer tests: an in-memory seekable output (optionally failing after a number of
// bytes), readers that own their bytes or fail, reading a written archive back through our reader,
// and running 7zz on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/read/reader.hpp"
#include "sevenz/write/writer.hpp"
#include "support/test_support.hpp"

namespace writer_test {

using awtest::Bytes;
namespace sz = aw::sevenz;

// A growable in-memory output; seeking past the end is allowed and the gap reads as zeros once
// written after. With `fail_after`, a write that would take the total bytes accepted beyond it fails.
class MemoryOutput final : public aw::SeekableWriter {
public:
    MemoryOutput() = default;
    explicit MemoryOutput(std::uint64_t fail_after) : fail_after_(fail_after) {}

    aw::Result<std::size_t, aw::IoError> write(std::span<const std::uint8_t> buf) override {
        ++write_calls;
        if (fail_after_ && accepted_ + buf.size() > *fail_after_)
            return aw::err(aw::IoError(aw::IoKind::Other, "test output full"));
        accepted_ += buf.size();
        if (bytes.size() < pos_ + buf.size()) bytes.resize(pos_ + buf.size(), 0);
        std::copy(buf.begin(), buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += buf.size();
        return buf.size();
    }
    aw::Result<std::uint64_t, aw::IoError> seek(aw::SeekOrigin origin, std::int64_t offset) override {
        const std::int64_t base = origin == aw::SeekOrigin::Start   ? 0
                                  : origin == aw::SeekOrigin::End ? static_cast<std::int64_t>(bytes.size())
                                                                  : static_cast<std::int64_t>(pos_);
        if (base + offset < 0) return aw::err(aw::IoError(aw::IoKind::InvalidInput, "negative seek"));
        pos_ = static_cast<std::size_t>(base + offset);
        return static_cast<std::uint64_t>(pos_);
    }
    std::uint64_t position() const override { return pos_; }

    Bytes bytes;
    int write_calls = 0;

private:
    std::size_t pos_ = 0;
    std::uint64_t accepted_ = 0;
    std::optional<std::uint64_t> fail_after_;
};

// A reader over bytes it owns, handing them out in pieces of at most `piece` bytes, optionally
// failing instead of ending.
class BytesReader final : public aw::Reader {
public:
    explicit BytesReader(Bytes data, std::size_t piece = SIZE_MAX, std::optional<aw::IoError> fail = std::nullopt)
        : data_(std::move(data)), piece_(piece), fail_(std::move(fail)) {}
    aw::Result<std::size_t, aw::IoError> read(std::span<std::uint8_t> buf) override {
        if (pos_ == data_.size()) {
            if (fail_) return aw::err(*fail_);
            return std::size_t{0};
        }
        const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
    std::size_t piece_;
    std::optional<aw::IoError> fail_;
};

// Deterministic bytes: text-like when `compressible`, otherwise a pseudo-random sequence.
inline Bytes sample_bytes(std::size_t n, std::uint32_t seed, bool compressible = false) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = compressible ? static_cast<std::uint8_t>("the quick brown fox "[(i + (x >> 30)) % 20])
                            : static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

inline sz::ArchiveEntry entry_named(const std::string& name, bool directory = false) {
    sz::ArchiveEntry e;
    e.name = name;
    e.is_directory = directory;
    return e;
}

// Fixed salt and IV so that encrypted archives are reproducible.
inline sz::AesEncoderOptions fixed_aes_options(const std::string& password) {
    std::array<std::uint8_t, sz::kAesSaltSize> salt{};
    std::array<std::uint8_t, sz::kAesIvSize> iv{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0x10 + 3 * i);
    return sz::AesEncoderOptions::from_parts(sz::Password::from_text(password), salt, iv);
}

struct ReadBackEntry {
    sz::ArchiveEntry entry;
    Bytes data;
};

// Opens `archive` with our reader and returns every entry in header order with its data.
inline aw::Result<std::vector<ReadBackEntry>, sz::Error> read_back(const Bytes& archive, const std::string& password) {
    const sz::Password pw = sz::Password::from_text(password);
    AW_TRY_ASSIGN(sz::ArchiveReader reader, sz::ArchiveReader::open(archive, pw.bytes(), aw::limits::kMaxWorkLimit));
    std::vector<Bytes> block_data;
    for (std::size_t b = 0; b < reader.archive().blocks.size(); ++b) {
        AW_TRY(reader.for_each_entries(b, [&](const sz::ArchiveEntry&, aw::Reader& r) -> aw::Result<bool, sz::Error> {
            Bytes data;
            std::uint8_t buf[1000];
            for (;;) {
                auto n = r.read(buf);
                if (!n.ok()) return aw::err(sz::error_from_io(n.error()));
                if (*n == 0) break;
                data.insert(data.end(), buf, buf + *n);
            }
            block_data.push_back(std::move(data));
            return true;
        }));
    }
    std::vector<ReadBackEntry> out;
    std::size_t next_block = 0;
    for (const sz::ArchiveEntry& e : reader.archive().files) {
        ReadBackEntry r{e, {}};
        if (e.has_stream && next_block < block_data.size()) r.data = block_data[next_block++];
        out.push_back(std::move(r));
    }
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// `7zz <command> -p<password> <archive>` with standard input closed; its exit status.
inline int run_7zz(const std::string& command, const std::string& archive_path, const std::string& password,
                   const std::string& extra = "") {
    return awtest::run_shell("7zz " + command + " -p" + shell_quote(password) + " " + extra + " " +
                             shell_quote(archive_path) + " </dev/null");
}

}  // namespace writer_test
