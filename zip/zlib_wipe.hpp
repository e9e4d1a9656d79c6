// zlib allocation functions that wipe every block they release: the DEFLATE window and state hold
// decoded or to-be-encoded content, which must not outlive its use.
#pragma once

#include <zlib.h>

namespace aw::zip {

voidpf wiping_zalloc(voidpf opaque, uInt items, uInt size);
void wiping_zfree(voidpf opaque, voidpf block);

}  // namespace aw::zip
