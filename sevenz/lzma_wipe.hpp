// An lzma_stream whose allocator wipes every block it releases: liblzma's dictionaries and buffers
// hold decoded (or to-be-encoded) content, which must not outlive its use in the clear.
#pragma once

#include <lzma.h>

namespace aw::sevenz {

const lzma_allocator* wiping_lzma_allocator();

// LZMA_STREAM_INIT with the wiping allocator.
inline lzma_stream wiping_lzma_stream() {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = wiping_lzma_allocator();
    return s;
}

}  // namespace aw::sevenz
