#include "src/policy/entry_policy.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "src/policy/ratio_policy.hpp"

namespace aw {

namespace {
// Discarded entry data is pulled in reads of at most this size into one reused scratch buffer.
constexpr std::size_t kScratchBytes = 65536;

// Where discarded bytes land: neither zero-filled nor wiped whole, as most entries are kept and never
// touch it; on leaving, only the bytes a read may have written are wiped (a reader writes at most the
// bytes it returns, or, when it fails, at most the bytes it was asked for).
struct Scratch {
    std::uint8_t data[kScratchBytes];
    std::size_t written = 0;
    Scratch() {}
    ~Scratch() { secure_wipe(data, written); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};
// A kept entry whose buffer has more unused room than this (and than an eighth of its size) is moved to
// a buffer of its own size.
constexpr std::size_t kFitSlackBytes = 4096;
// Kept entry data is read in pieces of at most this size (small enough for the zero-fill that precedes
// each read to stay in cache).
constexpr std::size_t kReadBytes = 262144;
}

EntryKind EntryKind::from_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (auto& c : last)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (last.empty()) return {Resource};
    if (last == "manifest.json") return {Manifest};
    auto ends = [&](std::string_view suffix) {
        return last.size() >= suffix.size() && last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".md") || ends(".markdown")) return {Markdown};
    return {Resource};
}

std::uint64_t EntryKind::cap() const {
    switch (value) {
        case Markdown: return limits::kMarkdownCap;
        case Manifest: return limits::kManifestCap;
        case Resource: return limits::kResourceCap;
    }
    return limits::kResourceCap;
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
                                                                std::uint64_t caller_cap, std::uint64_t size_hint,
                                                                std::span<std::uint8_t> into) {
    const std::uint64_t cap = std::min(caller_cap, kind.cap());
    if (failure_.failed()) return err(PolicyError{PolicyError::FailedSession});

    auto room_now = [&](std::uint64_t taken) {
        std::uint64_t budget_room = limit_ > decoded_ ? limit_ - decoded_ : 0;
        std::uint64_t cap_room = cap > taken ? cap - taken : 0;
        return std::min(budget_room, cap_room);
    };

    // Kept bytes are read straight into the output buffer. The declared size only sizes its first
    // reservation, never past what may still be accepted; after that the buffer grows by doubling. One
    // byte more than may be accepted is always asked for, so an overlong entry or budget is noticed.
    SecureBytes out;
    Scratch scratch;
    std::uint64_t taken = 0;
    const bool placed = keep && !into.empty();
    try {
        if (keep && !placed && size_hint > 0) out.reserve(static_cast<std::size_t>(std::min(size_hint, room_now(0)) + 1));
    } catch (const std::bad_alloc&) {
        return fail(PolicyError::ReadFailure);
    }
    for (;;) {
        std::uint64_t room = room_now(taken);
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadBytes - 1) + 1);
        std::uint8_t* dest = scratch.data;
        if (placed) {
            if (taken >= into.size()) return fail(PolicyError::ReadFailure);
            ask = std::min<std::size_t>(ask, into.size() - static_cast<std::size_t>(taken));
            dest = into.data() + taken;
        } else if (keep) {
            if (out.capacity() == taken) {
                std::uint64_t grown = std::max<std::uint64_t>(2 * out.capacity(), kScratchBytes);
                try {
                    out.reserve(static_cast<std::size_t>(std::min(grown, taken + room + 1)));
                } catch (const std::bad_alloc&) {
                    return fail(PolicyError::ReadFailure);
                }
            }
            ask = std::min<std::size_t>(ask, out.capacity() - static_cast<std::size_t>(taken));
            // The vector's size runs ahead of the bytes taken: each byte is zero-filled once, however
            // little every read returns.
            if (out.size() < taken + ask) out.resize(static_cast<std::size_t>(taken) + ask);
            dest = out.data() + taken;
        } else {
            ask = std::min(ask, kScratchBytes);
        }
        auto r = read_retry(guarded, std::span<std::uint8_t>(dest, ask));
        std::size_t n = r.ok() ? r.value() : 0;
        if (dest == scratch.data) scratch.written = std::max(scratch.written, r.ok() ? n : ask);
        if (!r.ok())
            return fail(r.error().cause_as<RatioViolation>() ? PolicyError::RatioLimit : PolicyError::ReadFailure);
        if (n == 0) break;
        decoded_ += n;
        if (decoded_ > limit_) return fail(PolicyError::SessionLimit);
        taken += n;
        if (taken > cap) return fail(PolicyError::EntryLimit);
    }
    if (!keep || placed) return CappedRead{std::nullopt, taken};
    out.resize(static_cast<std::size_t>(taken));

    // A reservation that the entry did not fill (a declared size that lied, or the last doubling) is
    // given back: the bytes move to a buffer of their own size, and the old one is wiped and released.
    if (out.capacity() - out.size() > std::max<std::size_t>(out.size() / 8, kFitSlackBytes)) {
        try {
            SecureBytes fitted(out.begin(), out.end());
            out.swap(fitted);
        } catch (const std::bad_alloc&) {
            return fail(PolicyError::ReadFailure);
        }
    }
    return CappedRead{std::move(out), taken};
}

}  // namespace aw
