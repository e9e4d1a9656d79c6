// Round trip: the fuzzer's bytes choose a few entries (files with data, empty files, folders) and the
// options of one archive; the archive is written by our ZIP or 7z writer into a BoundedOutput and read
// back twice, through the container reader and through the retained read the batch pipeline uses.
// Any difference between what was written and what is read back traps.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "sevenz/read/reader.hpp"
#include "sevenz/write/writer.hpp"
#include "common/bounded_output.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "src/ops/container.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/open_container.hpp"
#include "zip/read/reader.hpp"
#include "zip/write/writer.hpp"

namespace {

// Small enough that one run stays in the millisecond range.
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxEntryData = 4096;
constexpr std::size_t kMaxPasswordChars = 16;
// Key derivation is the slow part of an encrypted 7z; low powers keep the runs fast and still derive.
constexpr std::uint8_t kMaxFuzzCyclesPower = 6;

struct Item {
    std::string name;
    bool folder = false;
    std::vector<std::uint8_t> data;  // files only; empty for an empty file
};

// Names the failed condition before trapping, so a finding is readable without a debugger.
[[noreturn]] void mismatch(const char* what, int line) {
    std::fprintf(stderr, "round trip mismatch at line %d: %s\n", line, what);
    __builtin_trap();
}
#define check(cond) ((cond) ? void(0) : mismatch(#cond, __LINE__))
// The same for an operation that must succeed, naming its error.
#define check_ok(expr)                                                              \
    do {                                                                            \
        auto&& r_ = (expr);                                                         \
        if (!r_.ok()) mismatch(aw::error_text(aw::AnyError(r_.error())).c_str(), __LINE__); \
    } while (0)

// Names valid by construction: "f<index>" with an optional ".md"/".bin" suffix, optionally under one
// of two folders; folders are "d0/" and "d1/". Indices keep every name unique.
std::vector<Item> make_items(FuzzedDataProvider& in) {
    std::vector<Item> items;
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxEntries);
    bool folder_made[2] = {false, false};
    for (std::size_t i = 0; i < n; ++i) {
        Item it;
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {  // folder
            int k = in.ConsumeIntegralInRange<int>(0, 1);
            if (folder_made[k]) continue;
            folder_made[k] = true;
            it.folder = true;
            it.name = "d" + std::to_string(k) + "/";
            break;
        }
        case 1:  // empty file
            it.name = "f" + std::to_string(i);
            break;
        default: {
            it.name = "f" + std::to_string(i);
            std::size_t len = in.ConsumeIntegralInRange<std::size_t>(1, kMaxEntryData);
            it.data = in.ConsumeBytes<std::uint8_t>(len);
            break;
        }
        }
        if (!it.folder) {
            int where = in.ConsumeIntegralInRange<int>(0, 2);
            if (where < 2) it.name = "d" + std::to_string(where) + "/" + it.name;
            static const char* const kSuffixes[] = {"", ".md", ".bin"};
            it.name += kSuffixes[in.ConsumeIntegralInRange<int>(0, 2)];
        }
        items.push_back(std::move(it));
    }
    return items;
}

std::string make_password(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return {};
    std::size_t len = in.ConsumeIntegralInRange<std::size_t>(1, kMaxPasswordChars);
    std::string pw;
    for (std::size_t i = 0; i < len; ++i) pw.push_back(static_cast<char>(in.ConsumeIntegralInRange<int>(0x21, 0x7e)));
    return pw;
}

std::map<std::string, std::vector<std::uint8_t>> expected_files(const std::vector<Item>& items) {
    std::map<std::string, std::vector<std::uint8_t>> m;
    for (const auto& it : items)
        if (!it.folder) m[it.name] = it.data;
    return m;
}

std::vector<std::uint8_t> read_all(aw::Reader& r) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[1024];
    for (;;) {
        auto n = r.read(buf);
        check(n.ok());
        if (n.value() == 0) return out;
        out.insert(out.end(), buf, buf + n.value());
    }
}

// The retained read keeps every file entry under the pipeline's checks.
// The retained read of a batch, through the container seam.
aw::Result<aw::Retained, aw::AnyError> retained_read(aw::ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                     const std::string& password) {
    auto container = aw::open_container(format, archive, password, aw::ContainerOptions{});
    if (!container.ok()) return aw::err(std::move(container).error());
    return aw::keep_entries(*container.value());
}

void check_retained(const aw::Result<aw::Retained, aw::AnyError>& got, const std::vector<Item>& items,
                    bool ratio_may_refuse, bool empty_may_be_absent) {
    if (!got.ok()) {
        // Deflated data can compress far better than the ratio guard allows: a refusal by that guard is
        // the documented outcome, not a round-trip fault.
        const auto& e = got.error();
        if (ratio_may_refuse && (std::holds_alternative<aw::RatioViolation>(e) ||
                                 (std::holds_alternative<aw::PolicyError>(e) &&
                                  std::get<aw::PolicyError>(e).kind == aw::PolicyError::RatioLimit)))
            return;
        mismatch(aw::error_text(e).c_str(), __LINE__);
    }
    auto want = expected_files(items);
    std::size_t found = 0;
    for (const auto& [name, data] : want) {
        auto it = got->map.find(name);
        if (it == got->map.end() && empty_may_be_absent && data.empty()) continue;
        check(it != got->map.end());
        ++found;
        check(std::vector<std::uint8_t>(it->second.begin(), it->second.end()) == data);
    }
    check(got->map.size() == found);
}

void zip_round_trip(FuzzedDataProvider& in, std::vector<Item> items) {
    const bool seekable = in.ConsumeBool();
    // Folders go through start_file with a directory mode; such an entry has no data descriptor, so
    // finishing it patches the local header in place, which a streaming writer refuses by design
    // ("seek is not supported"). Streamed archives therefore hold files only.
    if (!seekable) std::erase_if(items, [](const Item& it) { return it.folder; });
    const bool deflated = in.ConsumeBool();
    const std::uint8_t strength = in.ConsumeIntegralInRange<std::uint8_t>(1, 3);
    const std::string password = make_password(in);
    const auto pw_bytes = aw::as_bytes(password);

    aw::BoundedOutput out;
    {
        auto writer = seekable ? aw::zip::ZipWriter::new_seekable(out) : aw::zip::ZipWriter::new_stream(out);
        for (const auto& it : items) {
            aw::zip::FileOptions opt;
            opt.compression_method =
                deflated ? aw::zip::CompressionMethod::deflated() : aw::zip::CompressionMethod::stored();
            if (it.folder) opt.permissions = 040755;
            if (!password.empty() && !it.folder) opt.with_aes_encryption(strength, pw_bytes);
            check_ok(writer.start_file(it.name, std::move(opt)));
            if (!it.folder) check_ok(aw::write_all(writer, it.data));
        }
        check_ok(writer.finish());
    }
    const auto& bytes = out.bytes();
    std::span<const std::uint8_t> archive(bytes.data(), bytes.size());

    auto zip = aw::zip::ZipArchive::open(archive);
    check_ok(zip);
    check(zip->len() == items.size());
    std::optional<std::span<const std::uint8_t>> pw;
    if (!password.empty()) pw = pw_bytes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto file = zip->by_index_decrypt(i, pw);
        check_ok(file);
        check(file->name() == items[i].name);
        check(read_all(file.value()) == items[i].data);
    }
    check_retained(retained_read(aw::ArchiveFormat::Zip, archive, password), items, deflated, false);
}

void seven_round_trip(FuzzedDataProvider& in, const std::vector<Item>& items) {
    const std::string password = make_password(in);
    const bool encrypt_header = in.ConsumeBool();
    const std::uint8_t power = in.ConsumeIntegralInRange<std::uint8_t>(0, kMaxFuzzCyclesPower);
    std::array<std::uint8_t, aw::sevenz::kAesSaltSize> salt{};
    std::array<std::uint8_t, aw::sevenz::kAesIvSize> iv{};
    for (auto& b : salt) b = in.ConsumeIntegral<std::uint8_t>();
    for (auto& b : iv) b = in.ConsumeIntegral<std::uint8_t>();

    aw::BoundedOutput out;
    {
        auto writer = aw::sevenz::ArchiveWriter::create(out);
        std::vector<aw::sevenz::EncoderConfiguration> methods;
        if (!password.empty())
            methods.push_back(aw::sevenz::EncoderConfiguration::aes(aw::sevenz::AesEncoderOptions::from_parts(
                aw::sevenz::Password::from_text(password), salt, iv, power)));
        methods.push_back(aw::sevenz::EncoderConfiguration::of(aw::sevenz::methods::COPY));
        writer.set_content_methods(std::move(methods));
        writer.set_encrypt_header(encrypt_header);
        for (const auto& it : items) {
            aw::sevenz::ArchiveEntry e;
            e.name = it.folder ? it.name.substr(0, it.name.size() - 1) : it.name;
            e.is_directory = it.folder;
            aw::SliceReader src(it.data);
            check_ok(writer.push_archive_entry(std::move(e), it.data.empty() ? nullptr : &src));
        }
        check_ok(std::move(writer).finish());
    }
    const auto& bytes = out.bytes();
    std::span<const std::uint8_t> archive(bytes.data(), bytes.size());

    auto pw = aw::sevenz::Password::from_text(password);
    auto reader = aw::sevenz::ArchiveReader::open(archive, pw.bytes(), aw::limits::kMaxWorkLimit);
    check_ok(reader);
    const auto& files = reader->archive().files;
    check(files.size() == items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        check(files[i].is_directory == items[i].folder);
        check(files[i].size == items[i].data.size());
    }
    auto want = expected_files(items);
    std::size_t seen = 0;
    for (std::size_t b = 0; b < reader->archive().blocks.size(); ++b) {
        auto r = reader->for_each_entries(
            b, [&](const aw::sevenz::ArchiveEntry& e, aw::Reader& data) -> aw::Result<bool, aw::sevenz::Error> {
                if (e.is_directory) return true;
                auto it = want.find(e.name);
                check(it != want.end());
                check(read_all(data) == it->second);
                ++seen;
                return true;
            });
        check_ok(r);
    }
    // Empty files have no stream and belong to no block.
    std::size_t with_data = 0;
    for (const auto& it : items) with_data += (!it.folder && !it.data.empty()) ? 1 : 0;
    check(seen >= with_data);

    aw::sevenz::KEY_CACHE.reset_for_testing();
    // An empty 7z file has no stream, so no block hands it to the retained read.
    check_retained(retained_read(aw::ArchiveFormat::SevenZip, archive, password), items, false, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input starts with the process's key-derivation budget untouched, as a worker process does.
    aw::sevenz::KEY_CACHE.reset_for_testing();
    FuzzedDataProvider in(data, size);
    const bool seven = in.ConsumeBool();
    auto items = make_items(in);
    if (seven)
        seven_round_trip(in, items);
    else
        zip_round_trip(in, items);
    return 0;
}
