// Readers and writers over system handles (standard input and output of the worker, the capture's file).
//
// HandleReader reads with platform::read: an interrupted read becomes an Interrupted error (callers
// retry), the end of a pipe the end of input, other failures errors of kind Other. HandleWriter buffers
// up to 64 KiB and writes larger pieces straight through; a reader that went away becomes a BrokenPipe
// error. Neither owns nor closes its handle. The buffer is wiped on release.
#pragma once

#include "common/io.hpp"
#include "common/platform/platform.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

class HandleReader final : public Reader {
public:
    explicit HandleReader(platform::Handle h) : handle_(h) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override { return platform::read(handle_, buf); }

private:
    platform::Handle handle_;
};

class HandleWriter final : public Writer {
public:
    explicit HandleWriter(platform::Handle h) : handle_(h), buf_(kBufferBytes) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override;

private:
    static constexpr std::size_t kBufferBytes = 65536;
    Result<void, IoError> write_through(std::span<const std::uint8_t> buf);
    platform::Handle handle_;
    SecureBytes buf_;        // holds reply bytes (decoded content among them): wiped on release
    std::size_t used_ = 0;   // bytes of buf_ waiting to be written
};

}  // namespace aw
