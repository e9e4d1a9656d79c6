#include "src/policy/names.hpp"

#include "common/limits.hpp"
#include "common/text.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace aw {

namespace {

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

// A trie node is found by its parent's id and its key (the component itself in exact mode, its
// comparison key in folded mode). Keys and spellings are views into the validator's text store.
struct TrieKey {
    std::size_t parent;
    std::string_view key;
    bool operator==(const TrieKey&) const = default;
};
struct TrieKeyHash {
    std::size_t operator()(const TrieKey& k) const noexcept {
        return std::hash<std::string_view>()(k.key) ^ (k.parent * 0x9E3779B97F4A7C15ull);
    }
};
struct Node {
    std::string_view component;  // the spelling that made the node
    std::size_t id = 0;
    bool leaf = false;
    bool declared = false;
};

// Text that lives as long as its arena, packed into chunks that never move (a name's components are a
// few bytes each: a string object apiece would take several times their size).
class TextArena {
public:
    std::string_view keep(std::string_view text) {
        if (text.size() > size_ - used_) {
            size_ = std::max(kChunkBytes, text.size());
            chunks_.emplace_back(new char[size_]);
            used_ = 0;
        }
        char* at = chunks_.back().get() + used_;
        if (!text.empty()) std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }
    // Gives back the last `bytes` bytes kept (texts kept last, not needed after all).
    void drop(std::size_t bytes) { used_ -= std::min(bytes, used_); }

private:
    static constexpr std::size_t kChunkBytes = 65536;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t size_ = 0;  // of the last chunk
    std::size_t used_ = 0;  // of the last chunk
};

// Shared body of both forms: validates entries given as (name, kind) one at a time.
class Validator {
public:
    Validator(bool exact, std::size_t expected) : exact_(exact) {
        out_.reserve(std::min<std::size_t>(expected, limits::kMaxEntries));
        trie_.reserve(std::min<std::size_t>(expected, limits::kMaxEntries));
    }

    bool add(std::string name, IndexedKind kind) {
        if (!within_rules(name, kind)) return false;
        if (exact_ && !within_exact_rules(name, kind)) return false;
        if (!split_components(name)) return false;
        if (components_.empty()) return add_root(std::move(name), kind);
        if (kind == IndexedKind::File && name.back() == '/') return false;
        std::string path = joined_components(name.size());
        if (!place(kind)) return false;
        out_.push_back(IndexedEntry{std::move(name), std::move(path), kind});
        return true;
    }

    ValidatedEntries finish() { return ValidatedEntries{std::move(out_)}; }

private:
    // The rules of every name, and the budgets of the list: entries, one name, all names together.
    bool within_rules(std::string_view name, IndexedKind kind) {
        if (out_.size() >= limits::kMaxEntries) return false;
        if (name.empty() || name.size() > limits::kMaxNameBytes || name[0] == '/') return false;
        if (name.find(':') != std::string::npos || name.find('\\') != std::string::npos) return false;
        if (has_control_character(name)) return false;
        if (kind == IndexedKind::Special) return false;
        if (kind == IndexedKind::Link && !exact_) return false;
        total_ += name.size();
        return total_ <= limits::kMaxTotalNameBytes;
    }

    // Exact mode (ZIP): no empty, "." or ".." piece (a folder's one trailing "/" aside), none of | < > ? " *.
    static bool within_exact_rules(std::string_view name, IndexedKind kind) {
        std::string_view body = name;
        if (kind == IndexedKind::Directory && !body.empty() && body.back() == '/') body.remove_suffix(1);
        bool bad = false;
        split(body, '/', [&](std::string_view piece) {
            if (piece.empty() || piece == "." || piece == "..") bad = true;
        });
        return !bad && name.find_first_of("|<>?\"*") == std::string_view::npos;
    }

    // The NFC form of each component into components_ (empty and "." pieces dropped); false for a ".."
    // component. An ASCII name is its own NFC form, so its components are views into it; the forms of
    // other names are made into normalized_ first and viewed once all are made.
    bool split_components(std::string_view name) {
        const bool ascii = is_ascii(name);
        components_.clear();
        normalized_.clear();
        bool dotdot = false;
        split(name, '/', [&](std::string_view piece) {
            if (piece.empty() || piece == ".") return;
            if (piece == "..") dotdot = true;
            else if (ascii) components_.push_back(piece);
            else normalized_.push_back(nfc(piece));
        });
        if (dotdot) return false;
        if (!ascii) components_.assign(normalized_.begin(), normalized_.end());
        return true;
    }

    // A name without components: the root folder, once.
    bool add_root(std::string name, IndexedKind kind) {
        if (kind != IndexedKind::Directory || root_seen_) return false;
        root_seen_ = true;
        out_.push_back(IndexedEntry{std::move(name), std::string(), kind});
        return true;
    }

    // The normalised path: the components joined with "/".
    std::string joined_components(std::size_t room) const {
        std::string path;
        path.reserve(room);
        for (std::size_t i = 0; i < components_.size(); ++i) {
            if (i) path += '/';
            path += components_[i];
        }
        return path;
    }

    // Places the name's components in the trie: false when it lands where another entry is (the same
    // file twice, a file used as a folder, a folder declared twice, two spellings of one key).
    // Names mostly come grouped by folder: a leading component spelled as the previous name's is that
    // name's node (same parent, same key), found without a search.
    bool place(IndexedKind kind) {
        std::size_t parent = 0;
        bool same_folder = true;
        std::string folded;
        for (std::size_t i = 0; i < components_.size(); ++i) {
            const std::string_view comp = components_[i];
            bool last = i + 1 == components_.size();
            bool leaf = last && kind != IndexedKind::Directory;
            Node* node = nullptr;
            if (same_folder && i < previous_.size() && previous_[i]->component == comp) {
                node = previous_[i];
            } else {
                same_folder = false;
                std::string_view key = comp;
                if (!exact_) {
                    folded = comparison_key(comp);
                    key = folded;
                }
                // The node's texts are kept first (a map key cannot change after), and dropped again when
                // the node exists.
                const std::string_view spelling = keep(comp);
                const std::string_view stored_key = exact_ ? spelling : keep(key);
                auto [it, made] =
                    trie_.try_emplace(TrieKey{parent, stored_key}, Node{spelling, trie_.size() + 1, leaf, last});
                if (!made) text_.drop(spelling.size() + (exact_ ? 0 : stored_key.size()));
                node = &it->second;
                if (made) {
                    remember(i, node);
                    parent = node->id;
                    continue;
                }
            }
            if (node->component != comp) return false;  // two spellings, one key
            if (leaf || node->leaf) return false;        // duplicate file, or file used as a folder
            if (last) {
                if (node->declared) return false;
                node->declared = true;
            }
            remember(i, node);
            parent = node->id;
        }
        previous_.resize(components_.size());
        return true;
    }

    // A copy of `text` that lives as long as the validator.
    std::string_view keep(std::string_view text) { return text_.keep(text); }
    // The node of component i of the name being added, for the next name.
    void remember(std::size_t i, Node* node) {
        if (i < previous_.size()) previous_[i] = node;
        else previous_.push_back(node);
    }

    bool exact_;
    bool root_seen_ = false;
    std::uint64_t total_ = 0;
    std::vector<IndexedEntry> out_;
    TextArena text_;  // the trie's keys and spellings
    std::unordered_map<TrieKey, Node, TrieKeyHash> trie_;
    std::vector<std::string_view> components_;  // of the name being added
    std::vector<std::string> normalized_;       // of the name being added, when it is not ASCII
    std::vector<Node*> previous_;               // the nodes of the last name added (map values never move)
};

}  // namespace

std::optional<ValidatedEntries> ValidatedEntries::validate(std::vector<EntryMetadata> list, bool exact_names) {
    Validator v(exact_names, list.size());
    for (auto& e : list)
        if (!v.add(std::move(e.name), e.kind)) return std::nullopt;
    return v.finish();
}

}  // namespace aw
