/*
 * Helpers that the test programs share on any platform. The file functions go through native_path,
 * so one UTF-8 path string works for reading, for writing and for the process helpers. The put_
 * functions append to a growing buffer and the get_ functions read back at an offset, both low
 * byte first, so a test can build a message by hand and check a reply at fixed positions.
 */
#include "support/test_support.hpp"

#include <fstream>
#include <stdexcept>

namespace awtest {

std::filesystem::path native_path(const std::string& utf8) {
    // Copying into a u8string keeps the bytes and changes their type, which selects the path
    // constructor that takes UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(native_path(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(native_path(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text) { write_file(path, to_bytes(text)); }

std::string worker_path() {
#ifdef AW_WORKER_PATH
    return AW_WORKER_PATH;
#else
    return "build/archive_worker";
#endif
}

void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
// The low byte goes first: 4096 (0x1000) is appended as 00 10.
void put_u16(Bytes& b, std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put_u32(Bytes& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put_u64(Bytes& b, std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put_bytes(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
void put_str(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
std::uint64_t get_u64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    // Runs from the highest byte down, so the byte at `at` ends up lowest. at() throws when the
    // buffer is too short, which fails the test instead of reading past the end.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}
std::uint16_t get_u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) { s += d[c >> 4]; s += d[c & 15]; }
    return s;
}

Bytes make_request(const Bytes& archive, const std::string& password, std::uint64_t work_limit) {
    Bytes b;
    put_str(b, "QNARIPC1");
    put_u64(b, work_limit);
    // The length field has 16 bits, so it matches the bytes that follow for passwords up to 65535
    // bytes.
    put_u16(b, static_cast<std::uint16_t>(password.size()));
    put_u64(b, archive.size());
    put_str(b, password);
    put_bytes(b, archive);
    return b;
}

}  // namespace awtest
