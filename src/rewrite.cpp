/*
 * Builds a changed or exported copy of an archive in memory and proves it before handing it back.
 * Both operations decode the whole input with batch_decode into a map from entry name to bytes,
 * and produce the new archive from such a map. The product is then decoded again and its entries
 * compared with the map they should equal; only the paths that return the input bytes unchanged
 * skip this. Decoding work is charged against the request's work_limit, so each later pass gets
 * what the earlier ones left, and the reply reports the sum.
 */
#include "src/rewrite.hpp"

#include <unordered_set>

#include "common/utf8.hpp"
#include "sevenz/read/decoder.hpp"
#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "sevenz/read/reader.hpp"
#include "sevenz/write/writer.hpp"
#include "src/archive_export_ipc.hpp"
#include "src/zip_output.hpp"

namespace aw {

namespace {

using ipc::RetainedMap;

// Tests for the leading bytes "PK". Input shorter than two bytes is not ZIP, and whatever fails
// this test takes the 7z path in rewrite.
bool is_zip(std::span<const std::uint8_t> a) { return a.size() >= 2 && a[0] == 0x50 && a[1] == 0x4B; }

SecureBytes copy_archive(std::span<const std::uint8_t> a) { return SecureBytes(a.begin(), a.end()); }

// Reads a produced archive back through the batch pipeline with what is left of the work budget and
// checks that it holds exactly `expected`. Returns the verification pass's work.
Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const RetainedMap& expected, const char* mismatch) {
    auto request = ipc::Request::create(produced, password, budget);
    if (!request.ok()) return err(AnyError(ipc::ProtocolError{}));
    ipc::BatchReply check;
    AW_TRY_ASSIGN(check, batch_decode(request.value()));
    // Map equality covers names and contents, so a missing, extra or altered entry fails alike.
    if (check.entries != expected) return err(other_error(mismatch));
    return check.decoded_work;
}

// Returns false when the sum does not fit in 64 bits. The operands are passed by value, so `out`
// may be the same variable as one of them, as in the running totals below.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// The 7z content methods of a written archive: COPY, behind AES-256 when a password applies.
std::vector<sevenz::EncoderConfiguration> seven_methods(std::string_view password, bool encrypted) {
    std::vector<sevenz::EncoderConfiguration> m;
    if (encrypted)
        m.push_back(sevenz::EncoderConfiguration::aes(sevenz::AesEncoderOptions::create(sevenz::Password::from_text(password))));
    m.push_back(sevenz::EncoderConfiguration::of(sevenz::methods::COPY));
    return m;
}

// Null `data` pushes an entry without a content stream, as for directories; an empty file still
// passes a reader, over zero bytes.
Result<void, AnyError> push_seven(sevenz::ArchiveWriter& w, sevenz::ArchiveEntry entry, const ipc::RetainedBytes* data) {
    if (data) {
        SliceReader source(data->span());
        auto r = w.push_archive_entry(std::move(entry), &source);
        if (!r.ok()) return err(AnyError(std::move(r).error()));
    } else {
        auto r = w.push_archive_entry(std::move(entry), nullptr);
        if (!r.ok()) return err(AnyError(std::move(r).error()));
    }
    return {};
}

// 7z path of the rewrite: every entry is written again, stored (COPY), behind AES when the old archive
// was encrypted, under its output name. Returns the new archive and the reader's work (W2).
Result<std::pair<SecureBytes, std::uint64_t>, AnyError> rewrite_seven(const ipc::RewriteRequest& req, const RetainedMap& m,
                                                                      std::uint64_t budget) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();
    auto pw = sevenz::Password::from_text(password);
    auto opened = sevenz::ArchiveReader::open(archive, pw.bytes(), budget);
    if (!opened.ok()) return err(AnyError(std::move(opened).error()));
    const sevenz::Archive& old = opened->archive();
    // One AES coder in one block is enough to set this, and it then applies to the whole output:
    // an archive mixing plain and encrypted blocks comes out with all its contents encrypted.
    bool encrypted = old.header_encrypted;
    for (auto& block : old.blocks)
        for (auto& coder : block.coders)
            if (sevenz::method_is(coder.encoder_method_id(), sevenz::method::AES256_SHA256)) encrypted = true;
    // Without this check the new archive would be encrypted under an empty password.
    if (encrypted && password.empty()) return err(other_error("Archive password required"));

    ipc::BoundedOutput out;
    {
        auto w = sevenz::ArchiveWriter::create(out);
        w.set_content_methods(seven_methods(password, encrypted));
        w.set_encrypt_header(old.header_encrypted);
        // Names as they stood before renaming. The resource loop uses them to skip a resource that
        // replaced an old entry, since the first loop has already written its new bytes from `m`.
        std::unordered_set<std::string> old_names;
        for (auto& e : old.files) {
            old_names.insert(e.name);
            // Starting from a copy keeps the old entry's other metadata; only the name is
            // replaced.
            sevenz::ArchiveEntry entry = e;
            entry.name = req.output_name(e.name);
            if (e.is_directory) {
                AW_TRY(push_seven(w, std::move(entry), nullptr));
                continue;
            }
            // `m` is keyed by old names, so the lookup uses e.name and not the output name. A file
            // absent from it stops the rewrite instead of being dropped silently.
            auto it = m.find(e.name);
            if (it == m.end()) return err(other_error("Archive entry missing"));
            AW_TRY(push_seven(w, std::move(entry), &it->second));
        }
        for (auto& r : req.resources) {
            if (old_names.count(r.name)) continue;
            sevenz::ArchiveEntry entry;
            entry.name = req.output_name(r.name);
            // at() finds the name because rewrite stored every resource in `m` before calling
            // here.
            AW_TRY(push_seven(w, std::move(entry), &m.at(r.name)));
        }
        auto finished = std::move(w).finish();
        if (!finished.ok()) return err(AnyError(std::move(finished).error()));
    }
    std::uint64_t w2 = old.decoded_work_bytes();
    // Keeps w2 within the budget, which the caller relies on when it computes the unsigned
    // difference budget - w2.
    if (w2 > budget) return err(other_error("Archive work limit"));
    return std::make_pair(std::move(out).take(), w2);
}

Result<ipc::RewriteReply, AnyError> rewrite(const ipc::RewriteRequest& req) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();

    // A. The old archive, read and checked whole.
    ipc::BatchReply first;
    AW_TRY_ASSIGN(first, batch_decode(req.request));
    RetainedMap m = std::move(first.entries);
    const std::uint64_t w1 = first.decoded_work;
    auto primary = m.find(req.primary_name);
    if (primary == m.end()) return err(other_error("Archive primary missing"));
    // Nothing would change, so the input is returned byte for byte, with only the first pass
    // charged and no verification.
    if (primary->second == req.primary_text && req.renames.empty() && req.resources.empty()) {
        ipc::RewriteReply same;
        same.archive = copy_archive(archive);
        same.decoded_work = w1;
        return same;
    }
    primary->second = req.primary_text;  // the old value is wiped as it is released

    // Catches a name given twice in one request. The m.count test alone would let a second
    // manifest.json through, because that name is exempt from it: manifest.json is the one
    // existing entry a resource may replace, unless it is the primary.
    std::unordered_set<std::string> seen;
    for (auto& r : req.resources) {
        bool collision = r.name == req.primary_name || !seen.insert(r.name).second ||
                         (m.count(r.name) && r.name != "manifest.json");
        if (collision) return err(other_error("Archive resource collision"));
        m[r.name] = r.data;
    }
    // Must precede the subtraction, which would wrap to a huge budget. With a limit of 100 and w1
    // = 40, 60 remains; if w2 is 10, verification may spend 50.
    if (req.request.work_limit < w1) return err(other_error("Archive work limit"));
    const std::uint64_t budget = req.request.work_limit - w1;

    // B / C. The new archive.
    SecureBytes produced;
    // Stays 0 for ZIP, so verification then gets the whole remaining budget.
    std::uint64_t w2 = 0;
    if (is_zip(archive)) {
        if (!req.renames.empty()) return err(other_error("ZIP entry rename not supported"));
        AW_TRY_ASSIGN(produced, rewrite_zip(req, m));
    } else {
        std::pair<SecureBytes, std::uint64_t> seven;
        AW_TRY_ASSIGN(seven, rewrite_seven(req, m, budget));
        produced = std::move(seven.first);
        w2 = seven.second;
    }

    // D. Proof: the new archive read back holds exactly the expected entries.
    RetainedMap expected;
    // The proof is keyed by output names. If two entries map to the same one, the second emplace
    // fails and the rewrite is refused, rather than one entry hiding the other.
    for (auto& [name, bytes] : m) {
        if (!expected.emplace(req.output_name(name), bytes).second) return err(other_error("Archive rename collision"));
    }
    std::uint64_t w3;
    AW_TRY_ASSIGN(w3, verify(produced, password, budget - w2, expected, "Archive rewrite content mismatch"));
    std::uint64_t total;
    if (!checked_add(w2, w1, total) || !checked_add(total, w3, total)) return err(other_error("Archive work limit"));
    ipc::RewriteReply reply;
    reply.archive = std::move(produced);
    reply.decoded_work = total;
    return reply;
}

// Ignores case for ASCII letters only, so "README.MD" counts as a document.
bool is_document_name(const std::string& name) {
    std::string lower = name;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0; };
    return ends(".md") || ends(".markdown");
}

constexpr std::string_view kAmeRoot = "mdz_contents/";
constexpr std::string_view kAmeMedia = "mdz_contents/media_src/";
constexpr std::string_view kImages = "images/";

// Has three outcomes: a 7z archive in the `ame` layout, an encrypted ZIP when only a password is
// given, or the input bytes unchanged. The document checks apply to all three.
Result<ipc::RewriteReply, AnyError> export_archive(const ExportRequest& req) {
    const auto archive = req.request.archive_bytes();
    const auto password = req.request.password_text();

    ipc::BatchReply first;
    AW_TRY_ASSIGN(first, batch_decode(req.request));
    RetainedMap m = std::move(first.entries);
    const std::uint64_t s = first.decoded_work;

    std::size_t documents = 0;
    for (auto& [name, bytes] : m) {
        if (!is_document_name(name)) continue;
        // Only document entries must be UTF-8; others, such as images, are not examined.
        if (!is_valid_utf8(bytes)) return err(AnyError(IoError(IoKind::InvalidData, "stream did not contain valid UTF-8")));
        ++documents;
    }
    if (documents == 0) return err(other_error("Export primary missing"));

    RetainedMap g;
    SecureBytes produced;
    if (req.ame) {
        if (!m.count("index.md")) return err(other_error("Export primary missing"));
        for (auto& [name, bytes] : m) {
            bool allowed = name == "manifest.json" || name == "index.md" || name.compare(0, kImages.size(), kImages) == 0;
            if (!allowed) return err(other_error("AME export requires a single document"));
        }
        // The name filter alone is not enough: images/notes.md passes it but is also a document,
        // which makes the count 2 beside index.md.
        if (documents != 1) return err(other_error("AME export requires a single document"));
        for (auto& [name, bytes] : m) {
            // With document name "notes", index.md becomes mdz_contents/notes.md, and images/a.png
            // becomes mdz_contents/media_src/a.png. manifest.json is left out of the export, and
            // so out of the map the result is checked against.
            if (name == "index.md") g[std::string(kAmeRoot) + req.document_name + ".md"] = bytes;
            else if (name != "manifest.json") g[std::string(kAmeMedia) + name.substr(kImages.size())] = bytes;
        }
        ipc::BoundedOutput out;
        auto w = sevenz::ArchiveWriter::create(out);
        w.set_content_methods(seven_methods(password, !password.empty()));
        // A password encrypts the header too, so that entry names are hidden along with the
        // contents.
        w.set_encrypt_header(!password.empty());
        for (auto& [name, bytes] : g) {
            sevenz::ArchiveEntry entry;
            entry.name = name;
            AW_TRY(push_seven(w, std::move(entry), &bytes));
        }
        auto finished = std::move(w).finish();
        if (!finished.ok()) return err(AnyError(std::move(finished).error()));
        produced = std::move(out).take();
    } else if (!password.empty()) {
        // This export keeps every entry under its own name, so the expected content is the decoded
        // map itself.
        g = m;
        AW_TRY_ASSIGN(produced, write_encrypted_zip_export(g, password));
    } else {
        ipc::RewriteReply same;
        same.archive = copy_archive(archive);
        same.decoded_work = s;
        return same;
    }

    // Guards the unsigned subtraction below. Writing is not charged here: the total is the first
    // decoding plus the verification.
    if (req.request.work_limit < s) return err(other_error("Export work limit"));
    std::uint64_t w3;
    AW_TRY_ASSIGN(w3, verify(produced, password, req.request.work_limit - s, g, "Export verification mismatch"));
    std::uint64_t total;
    if (!checked_add(s, w3, total)) return err(other_error("Export work limit"));
    ipc::RewriteReply reply;
    reply.archive = std::move(produced);
    reply.decoded_work = total;
    return reply;
}

}  // namespace

// Whatever made the read fail, the caller sees one fixed message.
Result<ipc::RewriteReply, AnyError> rewrite_from_input(Reader& in) {
    auto request = ipc::RewriteRequest::read(in);
    if (!request.ok()) return err(other_error("Archive rewrite request rejected"));
    return rewrite(request.value());  // the request and its secrets are released on return
}

Result<ipc::RewriteReply, AnyError> export_from_input(Reader& in) {
    auto request = ExportRequest::read(in);
    if (!request.ok()) return err(other_error("Archive export request rejected"));
    return export_archive(request.value());
}

}  // namespace aw
