/*
 * Parses and checks the binary request to rewrite an archive, and sends the finished archive back
 * with its digest. RewriteRequest::read consumes the message strictly in wire order, then passes
 * the pieces to create, with_renames and with_resources, which apply their own checks, so a
 * request built in memory meets them too. Sizes are checked before the buffers they size are
 * allocated, and a failed step ends the parse with an error instead of a partial request.
 * RewriteReply::write goes the other way: a fixed head, then the archive bytes.
 */
#include "wire/archive_rewrite_ipc.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"

namespace aw::ipc {

namespace {

std::string to_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<RewriteRequest, Rejected> RewriteRequest::read(Reader& in) {
    std::uint8_t head[26];
    AW_TRY(ipc::read_exact(in, head));
    if (std::memcmp(head, "QNREWR03", 8) != 0) return err(Rejected{});
    std::uint64_t name_len = load_u16le(head + 8);
    std::uint64_t text_len = load_u64le(head + 10);
    std::uint64_t table_len = load_u32le(head + 18);
    std::uint64_t resource_count = load_u32le(head + 22);
    // These values size the buffers and bound the loop below, so they are checked before any of
    // them is used. A text length of 0 passes; a name length of 0 does not.
    if (name_len < 1 || name_len > limits::kMaxNameBytes || text_len > limits::kMarkdownCap ||
        table_len < kMinRenameTableBytes || table_len > limits::kMaxRenameTableBytes || resource_count > limits::kMaxAddedResources)
        return err(Rejected{});

    std::vector<std::uint8_t> name(static_cast<std::size_t>(name_len), 0);
    AW_TRY(ipc::read_exact(in, name));
    if (!is_valid_utf8(name)) return err(Rejected{});
    SecureBytes text(static_cast<std::size_t>(text_len), 0);
    AW_TRY(ipc::read_exact(in, text));
    SecureBytes table(static_cast<std::size_t>(table_len), 0);
    AW_TRY(ipc::read_exact(in, table));

    std::vector<Rename> renames;
    {
        ByteCursor c(table);
        std::uint16_t count = *c.u16();  // the table holds at least two bytes
        if (count > limits::kMaxEntries) return err(Rejected{});
        for (std::uint16_t i = 0; i < count; ++i) {
            auto from_len = c.u16();
            auto to_len = c.u16();
            if (!from_len || !to_len) return err(Rejected{});
            if (*from_len < 1 || *from_len > limits::kMaxNameBytes || *to_len < 1 || *to_len > limits::kMaxNameBytes)
                return err(Rejected{});
            // A length within its range can still exceed what is left of the table. The missing
            // result is then caught below, before either name is used.
            auto from = c.take(*from_len);
            auto to = c.take(*to_len);
            if (!from || !to || !is_valid_utf8(*from) || !is_valid_utf8(*to)) return err(Rejected{});
            renames.push_back(Rename{to_string(*from), to_string(*to)});
        }
        // Leftover bytes mean that the count and the table length disagree. One rename of a.md to
        // b.md needs a table of exactly 14 bytes: 2 for the count, 4 for the two lengths and 4 for
        // each name.
        if (!c.at_end()) return err(Rejected{});
    }

    std::vector<Resource> resources;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < resource_count; ++i) {
        std::uint8_t rh[10];
        AW_TRY(ipc::read_exact(in, rh));
        std::uint64_t rname_len = load_u16le(rh);
        std::uint64_t data_len = load_u64le(rh + 2);
        if (rname_len < 1 || rname_len > limits::kMaxNameBytes || data_len > limits::kMaxAddedResourceBytes) return err(Rejected{});
        // data_len is already bounded by itself, so this sum cannot wrap. Testing the sum before
        // the buffer is allocated holds all resources together to the shared cap: two of 30 MiB
        // pass the single check, but the second is refused here.
        total += data_len;
        if (total > limits::kMaxAddedResourceBytes) return err(Rejected{});
        std::vector<std::uint8_t> rname(static_cast<std::size_t>(rname_len), 0);
        AW_TRY(ipc::read_exact(in, rname));
        SecureBytes data(static_cast<std::size_t>(data_len), 0);
        AW_TRY(ipc::read_exact(in, data));
        if (!is_valid_utf8(rname)) return err(Rejected{});
        resources.push_back(Resource{to_string(rname), std::move(data)});
    }

    Request request;
    // The embedded Request is last on the wire, so it can be read only after every resource has
    // been consumed.
    AW_TRY_ASSIGN(request, Request::read(in, false));
    RewriteRequest r;
    // The text has not been tested for UTF-8 up to this point; create does that.
    AW_TRY_ASSIGN(r, create(std::move(request), to_string(name), std::move(text)));
    AW_TRY(r.with_renames(std::move(renames)));
    AW_TRY(r.with_resources(std::move(resources)));
    return r;
}

Result<RewriteRequest, Rejected> RewriteRequest::create(Request request, std::string primary_name, SecureBytes text) {
    if (!valid_entry_name(primary_name) || primary_name.size() > limits::kMaxNameBytes || text.size() > limits::kMarkdownCap ||
        !is_valid_utf8(text))
        return err(Rejected{});  // text and password are wiped as they are released
    RewriteRequest r;
    r.request = std::move(request);
    r.primary_name = std::move(primary_name);
    r.primary_text = std::move(text);
    return r;
}

Result<void, Rejected> RewriteRequest::with_renames(std::vector<Rename> list) {
    if (list.size() > limits::kMaxEntries) return err(Rejected{});
    // Computes the size the list would have as a wire table: the count, then two 2-byte lengths
    // and both names per pair.
    std::uint64_t encoded = kMinRenameTableBytes;
    for (auto& p : list) {
        if (!valid_entry_name(p.from) || !valid_entry_name(p.to)) return err(Rejected{});
        encoded += 4 + p.from.size() + p.to.size();
    }
    if (encoded > limits::kMaxRenameTableBytes) return err(Rejected{});
    // Assigned only after all pairs have passed, so a rejected list leaves the earlier renames in
    // place.
    renames = std::move(list);
    return {};
}

Result<void, Rejected> RewriteRequest::with_resources(std::vector<Resource> list) {
    if (list.size() > limits::kMaxAddedResources) return err(Rejected{});
    std::uint64_t total = 0;
    for (auto& r : list) {
        if (!valid_entry_name(r.name)) return err(Rejected{});
        total += r.data.size();
    }
    if (total > limits::kMaxAddedResourceBytes) return err(Rejected{});
    resources = std::move(list);
    return {};
}

// The result refers either to a stored rename or to the argument itself, so it must not outlive
// the argument or a change of the rename list. Duplicate from-names are not rejected by
// with_renames; the earliest one wins.
const std::string& RewriteRequest::output_name(const std::string& name) const {
    for (auto& p : renames)
        if (p.from == name) return p.to;
    return name;
}

Result<void, IoError> RewriteReply::write(Writer& out) const {
    // 8 bytes of tag, 8 of work, 8 of length and 32 of SHA-256 make 56.
    std::uint8_t head[56];
    std::memcpy(head, "QNSAVED1", 8);
    store_u64le(head + 8, decoded_work);
    store_u64le(head + 16, archive.size());
    auto digest = sha256(archive);
    std::memcpy(head + 24, digest.data(), digest.size());
    AW_TRY(write_all(out, head));
    return write_all(out, archive);
}

}  // namespace aw::ipc
