// Entry-name validation over arbitrary name lists, in both modes. Names are separated by NUL bytes;
// the first byte's low bit picks the mode, its next bits the kind of each entry in turn.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "sevenz/archive.hpp"
#include "src/ops/seven_container.hpp"
#include "src/policy/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool exact = data[0] & 1;
    std::vector<aw::EntryMetadata> zip;
    std::vector<aw::EntryMetadata> seven;  // the same names as the 7z adapter classifies them
    std::string cur;
    std::size_t k = 0;
    auto flush = [&] {
        if (!aw::is_valid_utf8(cur)) {  // names reach the validator as UTF-8
            cur.clear();
            return;
        }
        auto kind = static_cast<aw::IndexedKind>((data[0] >> (1 + (k % 3))) & 3);
        zip.push_back({cur, kind});
        aw::sevenz::ArchiveEntry e;
        e.name = cur;
        e.is_directory = kind == aw::IndexedKind::Directory;
        if (kind == aw::IndexedKind::Link) e.attributes = 0xA1FF0000u;
        seven.push_back({cur, aw::classify_seven_entry(e)});
        cur.clear();
        ++k;
    };
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) flush();
        else cur.push_back(static_cast<char>(data[i]));
    }
    flush();
    auto a = aw::ValidatedEntries::validate(std::move(zip), exact);
    auto b = aw::ValidatedEntries::validate(std::move(seven), exact);
    (void)a;
    (void)b;
    return 0;
}
