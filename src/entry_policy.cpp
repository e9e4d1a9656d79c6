/*
 * Sorts archive entries into size classes by file name and reads their bytes under two limits at
 * once: the entry's own cap and the decoded-byte budget that reads through one session share.
 * Bytes are charged to the session as they arrive, whether they are kept or dropped, and a read
 * that fails keeps its charge. Once the session is marked failed, further reads are refused before
 * the reader is touched.
 */
#include "src/entry_policy.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "src/ratio_policy.hpp"

namespace aw {

namespace {
// Entry data is pulled in reads of at most this size into one reused scratch buffer.
constexpr std::size_t kScratchBytes = 65536;
}

// Only the part after the last slash counts, with ASCII letters lowered: "docs/README.MD" is
// Markdown, "a/Manifest.json" is Manifest, and "docs/" leaves an empty name, so Resource.
EntryKind EntryKind::from_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (auto& c : last)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (last.empty()) return {Resource};
    if (last == "manifest.json") return {Manifest};
    auto ends = [&](std::string_view suffix) {
        // The length test must come first: for a shorter name the subtraction would wrap and
        // compare would throw.
        return last.size() >= suffix.size() && last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".md") || ends(".markdown")) return {Markdown};
    return {Resource};
}

std::uint64_t EntryKind::cap() const {
    switch (value) {
        case Markdown: return kMarkdownCap;
        case Manifest: return kManifestCap;
        case Resource: return kResourceCap;
    }
    return kResourceCap;
}

std::string PolicyError::to_string() const {
    switch (kind) {
        case EntryLimit: return "Archive entry size limit exceeded";
        case SessionLimit: return "Archive decoded byte limit exceeded";
        case ReadFailure: return "Archive resource read failed";
        case RatioLimit: return "Archive compression ratio limit exceeded";
        case FailedSession: return "Archive read session failed";
    }
    return "Archive resource read failed";
}

const char* PolicyError::debug_name() const {
    switch (kind) {
        case EntryLimit: return "EntryLimit";
        case SessionLimit: return "SessionLimit";
        case ReadFailure: return "ReadFailure";
        case RatioLimit: return "RatioLimit";
        case FailedSession: return "FailedSession";
    }
    return "ReadFailure";
}

Result<CappedRead, PolicyError> EntrySession::read_entry_capped(Reader& guarded, EntryKind kind, bool keep,
                                                                std::uint64_t caller_cap) {
    // A caller can tighten the cap of the kind but not raise it.
    const std::uint64_t cap = std::min(caller_cap, kind.cap());
    if (failed_) return err(PolicyError{PolicyError::FailedSession});

    WipedArray<kScratchBytes> scratch;
    std::vector<SecureBytes> chunks;  // each chunk wiped on release, on every path
    std::uint64_t taken = 0;
    for (;;) {
        std::uint64_t budget_room = limit_ > decoded_ ? limit_ - decoded_ : 0;
        std::uint64_t cap_room = cap > taken ? cap - taken : 0;
        // With 100 bytes of room the next read asks for 101; with none it still asks for 1, which
        // tells an entry that ends exactly at the limit from one that goes on.
        std::uint64_t room = std::min(budget_room, cap_room);
        // One byte more than may still be accepted, so an overlong entry or budget is noticed.
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, kScratchBytes - 1) + 1);
        auto r = guarded.read(std::span<std::uint8_t>(scratch.data, ask));
        if (!r.ok()) {
            if (r.error().kind == IoKind::Interrupted) continue;
            return fail(r.error().cause_as<RatioViolation>() ? PolicyError::RatioLimit : PolicyError::ReadFailure);
        }
        std::size_t n = r.value();
        if (n == 0) break;
        decoded_ += n;
        // Tested before the entry cap, so a read that breaks both limits reports SessionLimit.
        if (decoded_ > limit_) return fail(PolicyError::SessionLimit);
        taken += n;
        if (taken > cap) return fail(PolicyError::EntryLimit);
        if (keep) chunks.emplace_back(scratch.data, scratch.data + n);
    }
    if (!keep) return CappedRead{std::nullopt, taken};

    SecureBytes out;
    try {
        out.reserve(static_cast<std::size_t>(taken));
    } catch (const std::bad_alloc&) {
        return fail(PolicyError::ReadFailure);
    }
    // reserve may allocate more than asked, so the cap is also held against the real allocation.
    if (out.capacity() > cap) return fail(PolicyError::EntryLimit);
    for (auto& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
        SecureBytes().swap(c);  // wipe and release right after copying
    }
    return CappedRead{std::move(out), taken};
}

}  // namespace aw
