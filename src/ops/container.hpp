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
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

class ZipContainer;
class SevenContainer;

class Container {
public:
    virtual ~Container() = default;
    virtual ArchiveFormat format() const = 0;
    virtual Result<IndexRecords, AnyError> index() = 0;
    virtual Result<Retained, AnyError> read_retained(const std::string* wanted, bool batch) = 0;

    // The adapter itself, for what only one format has (the rewrite copies ZIP entries raw and reads
    // the 7z header's facts).
    virtual ZipContainer* as_zip() { return nullptr; }
    virtual SevenContainer* as_seven() { return nullptr; }
};

Result<std::unique_ptr<Container>, AnyError> open_container(ArchiveFormat format, std::span<const std::uint8_t> archive,
                                                            std::string_view password, std::uint64_t work_limit,
                                                            bool release_input = false);

// Keeps `bytes` under `name` (an older value is wiped on release) and adds them to `total`, which a
// batch may not take past kMaxRetainedBytes.
Result<void, AnyError> retain(ipc::RetainedMap& map, std::uint64_t& total, const std::string& name,
                              ipc::RetainedBytes bytes, bool enforce_cap);

}  // namespace aw
