// The container seam: one archive opened for one operation, whatever its format.
//
// An operation decides the format once, from the archive's signature (common/archive_format.hpp), and
// opens the matching adapter with `open_container` (open_container.hpp, the one file that knows both
// adapters): ZIP (zip_container.hpp) or 7z (seven_container.hpp).
// Everything format-specific happens inside an adapter: how its entries are listed and classified, how
// the read policies apply (a ZIP archive entry by entry, each entry its own ratio group; a 7z archive
// block by block, each block one ratio group shared by its entries), and how a rewrite is written. The
// operations only see what this header declares. The adapters borrow the archive bytes and the password;
// both must outlive them.
//
// - `open_container(format, archive, password, options)`: opens the archive: ZIP, its directory; 7z, its
//   header, decoded within `options.work_limit`. `options.release_input`: the archive is read nowhere
//   else and not after the read, so a 7z archive's packed bytes may give their memory back as they are
//   decoded (see sevenz::ArchiveReader::release_consumed_input). `options.keys`: where the AES keys of a
//   save are remembered (see KeyMemo). Errors: the container's own, unchanged.
// - `index()`: the validated entry list (exact names for ZIP, folded for 7z) and the decoding work the
//   listing cost (a packed 7z header's; 0 for ZIP). Errors: IndexError for a name that breaks a rule or
//   more entries than the budget, and the errors of the entry records.
// - `read_entries(sink)`: lists, then decodes every file entry from first to last under every check (CRC,
//   class cap, the request's budget, the ratio rule) and hands each to `sink`, in the archive's order;
//   returns the work the read cost. An error the sink raises ends the read and comes back as it was
//   raised. Errors besides: those of `index`, the containers', PolicyError, RatioViolation, "Duplicate
//   archive entry", and the 7z-only "Group ratio telemetry unavailable for coder chain" (a block whose
//   coder chain cannot be metered exactly), "Ambiguous group codec telemetry", "Nonempty entry without
//   packed group"; the decoded-work budget error of the 7z container when a read passed the work limit.
// - `read_one(name)`: one file entry, decoded as little else as the format allows. ZIP: the verified-ZIP
//   route, the whole directory listed and validated, only that entry decoded, with the work limit as its
//   budget ("Resource unavailable" when no file has that name); 7z: `keep_one`.
// - `write_rewrite(request, entries, budget)`: the rewrite of this archive in its own format, from the
//   retained `entries` (the new text and resources in place). The ZIP writer copies untouched entries
//   raw; the 7z writer writes every entry again and first counts the work of decoding the old header
//   once more within `budget` (Rewritten::header_work). The container is spent afterwards.
//
// The operations' ways of taking the entries of a read are `keep_entries` (the wanted entry or all of
// them, into a retained map; a read keeps at most 512 MiB, "Archive retained capacity exceeded"; a wanted
// entry that is no file of the archive fails with "Archive resource unavailable"), `keep_one` (the whole
// archive read, one entry kept, as a reply) and `compare_entries` (each entry compared, as it is decoded,
// with what `expected` says it must hold; `same` tells whether the archive holds exactly the expected
// entries). Their sinks are written once for both formats.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/archive_format.hpp"
#include "common/blocks.hpp"
#include "common/limits.hpp"
#include "src/ops/errors.hpp"
#include "src/ops/key_memo.hpp"
#include "src/policy/entry_policy.hpp"
#include "src/policy/names.hpp"
#include "wire/archive_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"

namespace aw {

struct ContainerOptions {
    std::uint64_t work_limit = limits::kMaxWorkLimit;
    bool release_input = false;
    KeyMemo* keys = nullptr;  // borrowed; must outlive the container
};

// The listing of an archive: validated entries and the decoding work the listing cost.
struct IndexRecords {
    ValidatedEntries entries;
    std::uint64_t decoded_work = 0;
};

// A retained read: the kept entries by name, and the decoding work the read cost.
struct Retained {
    RetainedMap map;
    std::uint64_t decoded = 0;
};

// What an archive must hold, by entry name: the bytes of each entry. Names and bytes are held elsewhere
// (a retained map's keys and values, a request's renames) and must outlive the comparison.
using ExpectedEntries = std::unordered_map<std::string_view, const RetainedBytes*>;

// A comparing read: whether the archive holds exactly the expected entries, and the work it cost.
struct Compared {
    bool same = false;
    std::uint64_t decoded = 0;
};

// A rewrite written by the adapter: the new archive, and the work the writer's own reading cost.
struct Rewritten {
    SecureBytes archive;
    std::uint64_t header_work = 0;
};

// One file entry of a read, as an adapter hands it to the operation.
struct DecodedEntry {
    const std::string& name;  // the stored name, validated
    EntryKind kind;           // its class, from its path
    Reader& bytes;            // its bytes under its format's ratio rule; checked when the last one is read
    std::uint64_t size_hint;  // what the archive says it holds, believed only as far as it can be
    // Where a kept entry may be decoded in place: a block that holds the entries of a solid 7z block and
    // is also its decoder's window, this entry's bytes at `block_offset` (null: no such block).
    std::shared_ptr<WipedBlock> block;
    std::size_t block_offset = 0;
};

class EntrySink {
public:
    virtual ~EntrySink() = default;
    // Every entry is kept (a batch): the 7z adapter then decodes a solid block into one block of memory.
    virtual bool keeps_everything() const = 0;
    // Reads the entry to its end through `session` and does with it what the operation does; the
    // number of bytes the entry had.
    virtual Result<std::uint64_t, AnyError> take(DecodedEntry& entry, EntrySession& session) = 0;
};

class Container {
public:
    virtual ~Container() = default;
    virtual ArchiveFormat format() const = 0;
    virtual Result<IndexRecords, AnyError> index() = 0;
    virtual Result<std::uint64_t, AnyError> read_entries(EntrySink& sink) = 0;
    virtual Result<ipc::ResourceReply, AnyError> read_one(const std::string& name);
    virtual Result<Rewritten, AnyError> write_rewrite(const ipc::RewriteRequest& request, const RetainedMap& entries,
                                                      std::uint64_t budget) = 0;
};

// The two ways an operation takes the entries of a read (see the top of this file).
Result<Retained, AnyError> keep_entries(Container& container, const std::string* wanted = nullptr);
Result<ipc::ResourceReply, AnyError> keep_one(Container& container, const std::string& name);
Result<Compared, AnyError> compare_entries(Container& container, const ExpectedEntries& expected);

}  // namespace aw
