#include "src/ops/container.hpp"

#include <cstring>

namespace aw {

namespace {

// Adds `bytes` to `total`, which one operation may not take past limits::kMaxWorkLimit.
Result<void, AnyError> count_retained(std::uint64_t& total, std::uint64_t bytes) {
    std::uint64_t t = total + bytes;
    if (t < total || t > limits::kMaxWorkLimit) return err(failure(Failure::RetainedCapacity));
    total = t;
    return {};
}

// Keeps the wanted entry, or every entry, in a retained map.
class KeepingSink final : public EntrySink {
public:
    explicit KeepingSink(const std::string* wanted) : wanted_(wanted) {}
    bool keeps_everything() const override { return wanted_ == nullptr; }

    Result<std::uint64_t, AnyError> take(DecodedEntry& e, EntrySession& session) override {
        const bool keep = !wanted_ || *wanted_ == e.name;
        std::span<std::uint8_t> into;
        if (e.block && keep) into = std::span<std::uint8_t>(e.block->data() + e.block_offset, e.block->size() - e.block_offset);
        AW_TRY_ASSIGN(CappedRead read, session.read_entry_capped(e.bytes, e.kind, keep, e.kind.cap(), e.size_hint, into));
        std::optional<RetainedBytes> bytes;
        if (read.bytes) bytes = RetainedBytes(std::move(*read.bytes));
        else if (!into.empty()) bytes = RetainedBytes(e.block, e.block_offset, static_cast<std::size_t>(read.taken));
        if (bytes) {
            AW_TRY(count_retained(total_, bytes->size()));
            // Entries mostly come in name order: the end of the map is tried first (one comparison, no
            // search). An older value is wiped on release.
            auto at = map_.try_emplace(map_.end(), e.name);
            at->second = std::move(*bytes);
        }
        return read.taken;
    }

    RetainedMap take_map() { return std::move(map_); }

private:
    const std::string* wanted_;
    RetainedMap map_;
    std::uint64_t total_ = 0;
};

// A reader that compares what passes through it with the expected bytes.
class ComparingReader final : public Reader {
public:
    ComparingReader(Reader& inner, const RetainedBytes* expected) : inner_(inner), expected_(expected) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        AW_TRY_ASSIGN(std::size_t n, inner_.read(buf));
        if (!expected_ || differs_) return n;
        if (n > expected_->size() - pos_ || (n && std::memcmp(buf.data(), expected_->data() + pos_, n) != 0)) {
            differs_ = true;
            return n;
        }
        pos_ += n;
        return n;
    }
    // Everything read so far equals the expected bytes, and all of them were read.
    bool same() const { return expected_ && !differs_ && pos_ == expected_->size(); }

private:
    Reader& inner_;
    const RetainedBytes* expected_;
    std::size_t pos_ = 0;
    bool differs_ = false;
};

// Compares each entry with what is expected under its name, and tallies the whole archive: the same
// when every expected entry was met, equal, and no other entry came.
class ComparingSink final : public EntrySink {
public:
    explicit ComparingSink(const ExpectedEntries& expected) : expected_(expected) {}
    bool keeps_everything() const override { return false; }

    Result<std::uint64_t, AnyError> take(DecodedEntry& e, EntrySession& session) override {
        const RetainedBytes* want = nullptr;
        if (auto it = expected_.find(e.name); it != expected_.end()) {
            want = it->second;
            ++met_;
        }
        ComparingReader compare(e.bytes, want);
        AW_TRY_ASSIGN(CappedRead read, session.read_entry_capped(compare, e.kind, false, e.kind.cap(), e.size_hint));
        same_ = same_ && compare.same();
        // The bytes a batch would keep count as they would there.
        AW_TRY(count_retained(total_, read.taken));
        return read.taken;
    }

    bool same() const { return same_ && met_ == expected_.size(); }

private:
    const ExpectedEntries& expected_;
    std::size_t met_ = 0;
    bool same_ = true;
    std::uint64_t total_ = 0;
};

}  // namespace

Result<ipc::ResourceReply, AnyError> Container::read_one(const std::string& name) { return keep_one(*this, name); }

Result<ipc::ResourceReply, AnyError> keep_one(Container& container, const std::string& name) {
    AW_TRY_ASSIGN(Retained retained, keep_entries(container, &name));
    auto node = retained.map.extract(name);
    ipc::ResourceReply reply;
    reply.data = std::move(node.mapped()).take();
    reply.decoded_work = retained.decoded;
    reply.found = true;
    return reply;
}

Result<Retained, AnyError> keep_entries(Container& container, const std::string* wanted) {
    KeepingSink sink(wanted);
    AW_TRY_ASSIGN(std::uint64_t decoded, container.read_entries(sink));
    Retained out;
    out.map = sink.take_map();
    out.decoded = decoded;
    if (wanted && !out.map.count(*wanted)) return err(failure(Failure::ArchiveResourceUnavailable));
    return out;
}

Result<Compared, AnyError> compare_entries(Container& container, const ExpectedEntries& expected) {
    ComparingSink sink(expected);
    AW_TRY_ASSIGN(std::uint64_t decoded, container.read_entries(sink));
    return Compared{sink.same(), decoded};
}

}  // namespace aw
