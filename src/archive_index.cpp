/*
 * Decides whether an archive's entry list is acceptable and gives each accepted entry a normalised
 * path. Both validate forms feed their entries in order to one Validator, which checks a name,
 * splits it into components and walks them down a trie shared by the whole list, so that clashes
 * between entries are found. The first refusal ends the run with nullopt; there is no partial
 * result. nfc sets the spelling of components, and comparison_key supplies the trie keys when
 * names need not be exact.
 */
#include "src/archive_index.hpp"

#include <cstdlib>
#include <unordered_map>

#include <utf8proc.h>

namespace aw {

namespace {

constexpr std::size_t kMaxEntries = ipc::kMaxEntries;
constexpr std::size_t kMaxNameBytes = ipc::kMaxNameBytes;
constexpr std::uint64_t kMaxTotalNameBytes = ipc::kMaxTotalNameBytes;

// Unix file-type nibble carried in the upper half of a 7z attribute word, and the Windows reparse bit.
constexpr std::uint32_t kSevenTypeMask = 0xF0000000u;
constexpr std::uint32_t kSevenSymlinkType = 0xA0000000u;
constexpr std::uint32_t kSevenDirAllowedMask = 0xB0000000u;  // zero for "no type" and the directory type
constexpr std::uint32_t kSevenFileAllowedMask = 0x70000000u; // zero for "no type" and the regular type
constexpr std::uint32_t kReparsePoint = 0x400;

// Returns the input unchanged when the library reports an error, such as invalid UTF-8, so callers
// get no signal of it. On success the library has allocated the buffer with malloc, hence the
// free.
std::string utf8proc_apply(std::string_view s, int options) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                          &out, static_cast<utf8proc_option_t>(options));
    if (n < 0) return std::string(s);
    std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return r;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

// Empty pieces are passed on too: "a//b/" calls f with "a", "", "b" and "", and an empty string
// calls it once.
template <class F>
void split(std::string_view s, char sep, F&& f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            f(s.substr(start));
            return;
        }
        f(s.substr(start, p - start));
        start = p + 1;
    }
}

// One edge of the trie: a component below the folder with id parent, where 0 is the root. The same
// name in two folders gives two keys.
struct TrieKey {
    std::size_t parent;
    std::string key;
    bool operator==(const TrieKey&) const = default;
};
struct TrieKeyHash {
    std::size_t operator()(const TrieKey& k) const noexcept {
        return std::hash<std::string>()(k.key) ^ (k.parent * 0x9E3779B97F4A7C15ull);
    }
};
// leaf marks a file or link, below which nothing may lie. declared tells a folder that had an
// entry of its own from one only implied by a longer path.
struct Node {
    std::string component;
    std::size_t id = 0;
    bool leaf = false;
    bool declared = false;
};

// Shared body of both forms: validates entries given as (name, kind) one at a time.
class Validator {
public:
    Validator(bool exact, std::size_t expected) : exact_(exact) {
        out_.reserve(std::min<std::size_t>(expected, kMaxEntries));
        trie_.reserve(std::min<std::size_t>(expected, kMaxEntries));
    }

    // After false the validator must be dropped, since total_ and the trie may already hold parts
    // of the refused entry. Success adds exactly one element to out_, so results keep the
    // positions of the input list.
    bool add(std::string name, IndexedKind kind) {
        if (out_.size() >= kMaxEntries) return false;
        if (name.empty() || name.size() > kMaxNameBytes || name[0] == '/') return false;
        if (name.find(':') != std::string::npos || name.find('\\') != std::string::npos) return false;
        if (has_control_char(name)) return false;
        if (kind == IndexedKind::Special) return false;
        if (kind == IndexedKind::Link && !exact_) return false;
        total_ += name.size();
        if (total_ > kMaxTotalNameBytes) return false;

        // Exact mode refuses what the relaxed mode tidies up: "a//b" and "./a" fail here, but
        // become "a/b" and "a" below. A directory may keep one trailing slash.
        if (exact_) {
            std::string_view body = name;
            if (kind == IndexedKind::Directory && !body.empty() && body.back() == '/') body.remove_suffix(1);
            bool bad = false;
            split(body, '/', [&](std::string_view piece) {
                if (piece.empty() || piece == "." || piece == "..") bad = true;
            });
            if (bad) return false;
            if (name.find_first_of("|<>?\"*") != std::string::npos) return false;
        }

        std::vector<std::string> components;
        bool dotdot = false;
        split(name, '/', [&](std::string_view piece) {
            if (piece.empty() || piece == ".") return;
            if (piece == "..") dotdot = true;
            else components.push_back(nfc(piece));
        });
        if (dotdot) return false;

        // Relaxed names such as "." or "./" stand for the archive root, accepted once, as a
        // directory with an empty path.
        if (components.empty()) {
            if (kind != IndexedKind::Directory || root_seen_) return false;
            root_seen_ = true;
            out_.push_back(IndexedEntry{std::move(name), std::string(), kind});
            return true;
        }
        if (kind == IndexedKind::File && name.back() == '/') return false;

        std::string path;
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i) path += '/';
            path += components[i];
        }

        // Walks down from the root, adding missing folders. After "a/b", a directory "a" is
        // accepted once but a file "a" is refused; after a file "a", "a/b" is refused. In relaxed
        // mode "A/x" and "a/y" clash as well, because both first components have the key "a" but
        // differ in spelling.
        std::size_t parent = 0;
        for (std::size_t i = 0; i < components.size(); ++i) {
            const std::string& comp = components[i];
            bool last = i + 1 == components.size();
            bool leaf = last && kind != IndexedKind::Directory;
            TrieKey key{parent, exact_ ? comp : comparison_key(comp)};
            auto it = trie_.find(key);
            if (it != trie_.end()) {
                Node& node = it->second;
                if (node.component != comp) return false;  // two spellings, one key
                if (leaf || node.leaf) return false;        // duplicate file, or file used as a folder
                if (last) {
                    if (node.declared) return false;
                    node.declared = true;
                }
                parent = node.id;
            } else {
                // Nodes are never removed, so size + 1 is a fresh id and cannot be 0, the root's.
                std::size_t id = trie_.size() + 1;
                trie_.emplace(std::move(key), Node{comp, id, leaf, last});
                parent = id;
            }
        }
        out_.push_back(IndexedEntry{std::move(name), std::move(path), kind});
        return true;
    }

    ValidatedEntries finish() { return ValidatedEntries{std::move(out_)}; }

private:
    bool exact_;
    bool root_seen_ = false;
    std::uint64_t total_ = 0;
    std::vector<IndexedEntry> out_;
    std::unordered_map<TrieKey, Node, TrieKeyHash> trie_;
};

}  // namespace

// ASCII text is its own normal form (nothing decomposes or composes), and its case folding is plain
// A-Z to a-z; most names are ASCII, so they skip the library.
std::string nfc(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    return utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// Full case folding can change the length: "Straße" and "STRASSE" both give "strasse". Decomposing
// first makes composed and decomposed spellings fold alike; the last pass normalises again what
// the lowering changed.
std::string comparison_key(std::string_view s) {
    if (is_ascii(s)) {
        std::string key(s);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    std::string folded = utf8proc_apply(utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE),
                                        UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
    std::string lowered;
    lowered.reserve(folded.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(folded.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return folded;  // not reachable for valid UTF-8
        utf8proc_uint8_t enc[4];
        auto m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
        lowered.append(reinterpret_cast<char*>(enc), static_cast<std::size_t>(m));
        p += n;
        left -= n;
    }
    return utf8proc_apply(lowered, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}

// Links are recognised before the directory flag counts, so a directory with the reparse bit is a
// Link. The word 0x81A40000 has type nibble 8: a File for a non-directory, but Special when
// is_directory is set, since 8 & B is not 0. Missing attributes count as 0, meaning no type.
IndexedKind classify_seven_entry(const sevenz::ArchiveEntry& e) {
    std::uint32_t a = e.attributes.value_or(0);
    if (e.is_anti_item) return IndexedKind::Special;
    if ((a & kSevenTypeMask) == kSevenSymlinkType || (a & kReparsePoint)) return IndexedKind::Link;
    if (e.is_directory) return (a & kSevenDirAllowedMask) == 0 ? IndexedKind::Directory : IndexedKind::Special;
    return (a & kSevenFileAllowedMask) == 0 ? IndexedKind::File : IndexedKind::Special;
}

std::optional<ValidatedEntries> ValidatedEntries::validate(std::vector<EntryMetadata> list, bool exact_names) {
    Validator v(exact_names, list.size());
    for (auto& e : list)
        if (!v.add(std::move(e.name), e.kind)) return std::nullopt;
    return v.finish();
}

std::optional<ValidatedEntries> ValidatedEntries::validate(std::span<const sevenz::ArchiveEntry> list,
                                                           bool exact_names) {
    Validator v(exact_names, list.size());
    for (auto& e : list)
        if (!v.add(e.name, classify_seven_entry(e))) return std::nullopt;
    return v.finish();
}

}  // namespace aw
