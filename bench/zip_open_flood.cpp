// Times ZipArchive::open on 128 MiB archives crowded with end-of-central-directory signatures, the input
// that makes an unbounded end-record search cost (candidates × archive size).
//
// Shapes:
//   signatures   "PK\5\6" repeated: every 4 bytes a hit; most fail their checks at once, the last few
//                thousand send a forward scan over ~30 MiB each.
//   scan-flood   22-byte end records, each claiming one entry at offset 0 with no central header
//                anywhere: every candidate asks for a forward scan over everything before it.
//   dir-flood    one 1 MiB central directory whose last header is broken, then end records that all
//                point at it: every candidate parses ~1 MiB of directory before it fails.
// Each opening must fail; the program prints the error and the time.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "zip/read/reader.hpp"

namespace {

constexpr std::size_t kArchiveSize = 128u * 1024u * 1024u;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

void put_eocd(std::vector<std::uint8_t>& b, std::uint16_t entries, std::uint32_t size, std::uint32_t offset) {
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    put16(b, entries);
    put16(b, entries);
    put32(b, size);
    put32(b, offset);
    put16(b, 0);
}

std::vector<std::uint8_t> signatures() {
    std::vector<std::uint8_t> b;
    b.reserve(kArchiveSize);
    while (b.size() < kArchiveSize) put32(b, 0x06054b50);
    return b;
}

std::vector<std::uint8_t> scan_flood() {
    std::vector<std::uint8_t> b;
    b.reserve(kArchiveSize);
    while (b.size() + 22 <= kArchiveSize) put_eocd(b, 1, 46, 0);
    return b;
}

std::vector<std::uint8_t> dir_flood() {
    std::vector<std::uint8_t> b;
    b.reserve(kArchiveSize);
    // 10,000 central headers of ~104 bytes (1,040,000 bytes), the last with a bad signature.
    const std::uint16_t count = 10000;
    for (unsigned i = 0; i < count; ++i) {
        put32(b, i + 1 == count ? 0x02014b51u : 0x02014b50u);
        b.resize(b.size() + 24, 0);
        put16(b, 58);  // name length
        b.resize(b.size() + 16, 0);
        char name[64];
        std::snprintf(name, sizeof name, "entry-%050u", i);
        b.insert(b.end(), name, name + 58);
    }
    const auto cd_size = static_cast<std::uint32_t>(b.size());
    while (b.size() + 22 <= kArchiveSize) put_eocd(b, count, cd_size, 0);
    return b;
}

void run(const char* label, const std::vector<std::uint8_t>& archive) {
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    auto a = aw::zip::ZipArchive::open(archive);
    const auto t1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double cpu_ms = 1000.0 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
    std::printf("%-11s %9zu bytes  %7.1f ms wall  %7.1f ms cpu  %s\n", label, archive.size(), ms, cpu_ms,
                a.ok() ? "opened (unexpected)" : a.error().to_string().c_str());
}

}  // namespace

int main() {
    run("signatures", signatures());
    run("scan-flood", scan_flood());
    run("dir-flood", dir_flood());
    return 0;
}
