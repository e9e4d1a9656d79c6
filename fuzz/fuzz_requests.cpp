// Every request reader over arbitrary input. The first byte picks the reader.
#include <cstddef>
#include <cstdint>

#include "common/io.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "wire/archive_export_ipc.hpp"

// The selector byte is cut off before parsing, so a one-byte input gives its reader an empty
// slice. Results are dropped, since a refused request is a normal outcome here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    aw::SliceReader in({data + 1, size - 1});
    switch (data[0] % 4) {
        case 0: (void)aw::ipc::Request::read(in); break;
        case 1: (void)aw::ipc::ResourceRequest::read(in); break;
        case 2: (void)aw::ipc::RewriteRequest::read(in); break;
        // Takes remainder 3, so a first byte of 7 lands here.
        default: (void)aw::ipc::ExportRequest::read(in); break;
    }
    return 0;
}
