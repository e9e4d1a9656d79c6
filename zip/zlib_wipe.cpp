#include "zip/zlib_wipe.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/secure_buffer.hpp"

namespace aw::zip {

voidpf wiping_zalloc(voidpf, uInt items, uInt size) {
    // The block size is kept in front of the block, so that zfree can wipe it whole.
    const std::size_t bytes = static_cast<std::size_t>(items) * size;
    auto* p = static_cast<std::uint8_t*>(::operator new(bytes + sizeof(std::max_align_t), std::nothrow));
    if (!p) return Z_NULL;
    *reinterpret_cast<std::size_t*>(p) = bytes;
    return p + sizeof(std::max_align_t);
}

void wiping_zfree(voidpf, voidpf block) {
    if (!block) return;
    auto* base = static_cast<std::uint8_t*>(block) - sizeof(std::max_align_t);
    secure_wipe(block, *reinterpret_cast<std::size_t*>(base));
    ::operator delete(base);
}

}  // namespace aw::zip
