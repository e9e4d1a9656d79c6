// 7z opening and decoding every block, without and with a password. The input's structure checksums
// (start header and next header CRC) are put right first (seal_7z.hpp), so that mutations of the header
// reach its grammar; an input whose checksums were wrong is also opened as it is, once, so that the
// checks refusing it stay covered.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/seal_7z.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/read/reader.hpp"

namespace {
void decode_all(std::span<const std::uint8_t> data, const aw::sevenz::Password& pw) {
    // A small quota keeps each run short; the meter is part of what is fuzzed.
    auto reader = aw::sevenz::ArchiveReader::open(data, pw.bytes(), 16u << 20);
    if (!reader.ok()) return;
    std::uint8_t buf[8192];
    for (std::size_t b = 0; b < reader->archive().blocks.size(); ++b) {
        (void)reader->for_each_entries(b, [&](const aw::sevenz::ArchiveEntry&, aw::Reader& r) -> aw::Result<bool, aw::sevenz::Error> {
            for (;;) {
                auto n = r.read(buf);
                if (!n.ok()) return aw::err(aw::sevenz::error_from_io(std::move(n).error()));
                if (n.value() == 0) return true;
            }
        });
    }
    (void)reader->archive().decoded_work_bytes();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input stands for one worker process: the key cache and derivation budget start fresh.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    std::vector<std::uint8_t> sealed(data, data + size);
    if (awfuzz::reseal_7z(sealed)) decode_all({data, size}, aw::sevenz::Password());
    decode_all(sealed, aw::sevenz::Password());
    decode_all(sealed, aw::sevenz::Password::from_text("pw"));
    return 0;
}
