// The container seam: one archive opened for one operation, whatever its format.
//
// An operation decides the format once, from the archive's signature (common/archive_format.hpp), and
// opens the matching adapter with `open_container`. Listing and decoding then go through the adapter,
// which applies the read policies the way its format needs them: a ZIP archive entry by entry, each
// entry its own ratio group; a 7z archive block by block, each block one ratio group shared by its
// entries. The adapters borrow the archive bytes and the password; both must outlive them.
//
// - `open_container(format, archive, password, work_limit, release_input)`: opens the archive: ZIP, its
//   directory; 7z, its header, decoded within `work_limit`. `release_input`: the archive is read nowhere
//   else and not after the decode, so a 7z archive's packed bytes may give their memory back as they are
//   decoded (see sevenz::ArchiveReader::release_consumed_input). Errors: the container's own, unchanged.
// - `index()`: the validated entry list (exact names for ZIP, folded for 7z) and the decoding work the
//   listing cost (a packed 7z header's; 0 for ZIP). Errors: IndexError for a name that breaks a rule;
//   the ZIP listing refuses more than the entry budget with "Archive index rejected" and passes the
//   errors of the entry records on.
// - `read_retained(wanted, batch)`: lists, then decodes every file entry from first to last under every
//   check (CRC, class cap, the request's budget, the ratio rule) and keeps the wanted entry, or every
//   file entry without one. `decoded` is the work the read cost. Errors: those of `index`, the
//   containers', PolicyError, RatioViolation, "Duplicate archive entry", "Archive resource unavailable"
//   (the wanted entry is no file of the archive), "Archive retained capacity exceeded" (a batch keeping
//   more than 512 MiB), and the 7z-only "Group ratio telemetry unavailable for coder chain" (a block
//   whose coder chain cannot be metered exactly), "Ambiguous group codec telemetry", "Nonempty entry
//   without packed group".
// - `read_compared(expected)`: the same read as a batch, but instead of keeping the entries it compares
//   each one, as it is decoded, with what `expected` says it must hold; `same` tells whether the archive
//   holds exactly the expected entries (no entry more or less, every byte equal). Errors: those of a
//   batch, at the same points (the retained-capacity rule counts the bytes a batch would keep).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/archive_format.hpp"
#include "common/limits.hpp"
#include "src/ops/errors.hpp"
#include "src/policy/names.hpp"
#include "wire/archive_ipc.hpp"

namespace aw {

// Bytes of decoded entries one operation may hold: the ceiling of the work limit bounds them too.
inline constexpr std::uint64_t kMaxRetainedBytes = limits::kMaxWorkLimit;

// The listing of an archive: validated entries and the decoding work the listing cost.
struct IndexRecords {
    ValidatedEntries entries;
    std::uint64_t decoded_work = 0;
};

// A retained read: the kept entries by name, and the decoding work the read cost.
struct Retained {
    ipc::RetainedMap map;
    std::uint64_t decoded = 0;
};

// What an archive must hold, by entry name: the bytes of each entry. Names and bytes are held elsewhere
// (a retained map's keys and values, a request's renames) and must outlive the comparison.
using ExpectedEntries = std::unordered_map<std::string_view, const ipc::RetainedBytes*>;

// A comparing read: whether the archive holds exactly the expected entries, and the work it cost.
struct Compared {
    bool same = false;
    std::uint64_t decoded = 0;
};

// What one read does with the decoded file entries: keep the wanted one (or all), or compare each with
// what is expected of it.
struct ReadMode {
    const std::string* wanted = nullptr;
    const ExpectedEntries* expected = nullptr;  // set: compare, keep nothing
};

// The comparing side of a read: a reader that compares what passes through it with the expected bytes,
// and the tally over the whole archive.
class EntryComparison {
public:
    explicit EntryComparison(const ExpectedEntries& expected) : expected_(expected) {}
    // The expected bytes of a decoded file entry, or null when none is expected under that name (the
    // entry is then one too many, and the archive is not the same).
    const ipc::RetainedBytes* expect(const std::string& name);
    // The verdict of one entry, after its read.
    void record(bool same) { same_ = same_ && same; }
    // Every expected entry was met, and every one was equal.
    bool same() const { return same_ && met_ == expected_.size(); }

private:
    const ExpectedEntries& expected_;
    std::size_t met_ = 0;
    bool same_ = true;
};

class ComparingReader final : public Reader {
public:
    ComparingReader(Reader& inner, const ipc::RetainedBytes* expected) : inner_(inner), expected_(expected) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    // Everything read so far equals the expected bytes, and all of them were read.
    bool same() const { return expected_ && !differs_ && pos_ == expected_->size(); }

private:
    Reader& inner_;
    const ipc::RetainedBytes* expected_;
    std::size_t pos_ = 0;
    bool differs_ = false;
};

class ZipContainer;
class SevenContainer;

class Container {
public:
    virtual ~Container() = default;
    virtual ArchiveFormat format() const = 0;
    virtual Result<IndexRecords, AnyError> index() = 0;
    virtual Result<Retained, AnyError> read_retained(const std::string* wanted, bool batch) = 0;
    virtual Result<Compared, AnyError> read_compared(const ExpectedEntries& expected) = 0;

    // The adapter itself, for what only one format has (the rewrite copies ZIP entries raw and reads
    // the 7z header's facts).
    virtual ZipContainer* as_zip() { return nullptr; }
    virtual SevenContainer* as_seven() { return nullptr; }
};

Result<std::unique_ptr<Container>, AnyError> open_container(ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                            std::string_view password, std::uint64_t work_limit,
                                                            bool release_input = false);

// Adds `bytes` to `total`, which a batch may not take past kMaxRetainedBytes.
Result<void, AnyError> count_retained(std::uint64_t& total, std::uint64_t bytes, bool enforce_cap);
// Keeps `bytes` under `name` (an older value is wiped on release) and counts them as count_retained does.
Result<void, AnyError> retain(ipc::RetainedMap& map, std::uint64_t& total, const std::string& name,
                              ipc::RetainedBytes bytes, bool enforce_cap);

}  // namespace aw
