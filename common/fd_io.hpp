// Readers and writers over file descriptors (standard input and output of the worker).
//
// FdReader reads with read(2): EINTR becomes an Interrupted error (callers retry), other failures are
// errors of kind Other. FdWriter buffers up to 64 KiB and writes larger pieces straight through; EPIPE
// becomes a BrokenPipe error. Neither owns nor closes its descriptor. The buffer is wiped on release.
#pragma once

#include <vector>

#include "common/io.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

class FdReader final : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    int fd_;
};

class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd), buf_(kBufferBytes) {}
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
    Result<void, IoError> flush() override;

private:
    static constexpr std::size_t kBufferBytes = 65536;
    Result<void, IoError> write_through(std::span<const std::uint8_t> buf);
    int fd_;
    SecureBytes buf_;        // holds reply bytes (decoded content among them): wiped on release
    std::size_t used_ = 0;   // bytes of buf_ waiting to be written
};

IoError errno_error(int e);

}  // namespace aw
