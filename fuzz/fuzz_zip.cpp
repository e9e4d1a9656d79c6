// ZIP opening and reading every entry, without and with a password.
#include <cstddef>
#include <cstdint>

#include "common/secure_buffer.hpp"
#include "zip/read/reader.hpp"

namespace {
// Discards what it reads into one 8 KiB buffer, because only the decoding matters. A failed read
// or a read of 0 bytes ends it; after 100000 reads it stops anyway, so a reader that keeps
// producing cannot hold the fuzzer.
void drain(aw::Reader& r) {
    std::uint8_t buf[8192];
    for (int i = 0; i < 100000; ++i) {
        auto n = r.read(buf);
        if (!n.ok() || n.value() == 0) return;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto zip = aw::zip::ZipArchive::open({data, size});
    if (!zip.ok()) return 0;
    const std::uint8_t pw[] = {'p', 'w'};
    for (std::size_t i = 0; i < zip->len(); ++i) {
        if (auto e = zip->metadata().entry(i); e.ok()) {
            (void)e->name();
            (void)e->unix_mode();
        }
        // Each open is tested on its own, so an entry that fails one way is still tried the
        // others.
        if (auto raw = zip->by_index_raw(i); raw.ok()) drain(raw.value());
        if (auto f = zip->by_index_decrypt(i, std::nullopt); f.ok()) {
            drain(f.value());
            (void)f->consumed_input();
        }
        if (auto f = zip->by_index_decrypt(i, std::span<const std::uint8_t>(pw)); f.ok()) drain(f.value());
    }
    return 0;
}
