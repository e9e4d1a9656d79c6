// Entry-name validation: an archive's whole entry list is accepted or rejected as one.
//
// `ValidatedEntries::validate` rejects (returns nullopt) when any entry breaks a rule: more than
// 10,000 entries; a name empty, above 4,096 bytes or starting with "/"; ":" or "\"; a control character
// (below U+0020, U+007F..U+009F); a Special entry, or a Link in folded mode; names above 1 MiB in
// total; in exact mode empty, "." or ".." pieces and the characters | < > ? " *; a ".." component;
// a file whose name ends in "/"; and any two entries that land on one path: the same file twice, a file
// used as a folder, a folder declared twice, or two spellings that one key folds together (the NFC
// component in exact mode, `comparison_key` of it in folded mode; both in common/text.hpp). Callers turn a rejection into
// `IndexError` ("Archive index rejected").
//
// Exact mode is used for ZIP listings, folded mode for 7z.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/domain/entries.hpp"

namespace aw {

// "Archive index rejected", with no reason.
struct IndexError {
    std::string to_string() const { return "Archive index rejected"; }
};

// One entry of a listing: its decoded name and its kind, as the listing of its format classified it.
struct EntryMetadata {
    std::string name;
    IndexedKind kind = IndexedKind::File;
};

struct ValidatedEntries {
    std::vector<IndexedEntry> entries;  // archive order

    static std::optional<ValidatedEntries> validate(std::vector<EntryMetadata> list, bool exact_names);
};

}  // namespace aw
