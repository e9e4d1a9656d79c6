// SHA-256, the digest every reply carries: on Linux computed with Nettle (the same library the worker
// uses, so a security or speed fix to it reaches both sides; sha256_nettle.cpp), on Windows with the
// system's own (BCrypt; sha256_bcrypt.cpp), so that the library brings no copy of a library of its own
// there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace aw::host {

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<std::uint8_t, kDigestBytes>;

class Sha256 {
public:
    Sha256();
    ~Sha256();  // wipes the state
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given so far; the object starts again empty afterwards.
    Digest finish();

private:
    // The implementation's state, kept in place (each implementation checks that it fits).
    static constexpr std::size_t kStateBytes = 128;
    alignas(8) unsigned char state_[kStateBytes];
};

inline Digest sha256(const std::uint8_t* data, std::size_t size) {
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

}  // namespace aw::host
