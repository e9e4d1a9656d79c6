// An lzma_stream whose allocator wipes every block it releases: liblzma's dictionaries and buffers
// hold decoded (or to-be-encoded) content, which must not outlive its use in the clear.
#pragma once

#include <lzma.h>

namespace aw::sevenz {

const lzma_allocator* wiping_lzma_allocator();
// The same on small pages, for encoders: a match finder's hash and tree tables are sized by the
// dictionary but written only as far as the input reaches (a 500 KiB header touches about half of a
// 1 MiB dictionary's tables), and on huge pages every table would be resident whole.
const lzma_allocator* wiping_sparse_lzma_allocator();

// LZMA_STREAM_INIT with the wiping allocator.
inline lzma_stream wiping_lzma_stream() {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = wiping_lzma_allocator();
    return s;
}

// LZMA_STREAM_INIT with the wiping allocator on small pages.
inline lzma_stream wiping_sparse_lzma_stream() {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = wiping_sparse_lzma_allocator();
    return s;
}

}  // namespace aw::sevenz
