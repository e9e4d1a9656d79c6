/*
 * Collects the inputs of one run into a Request and turns them into the byte sequence of its
 * message. Each setter checks the command first, then the arguments, and changes the request only
 * after the checks have passed, so a refused call leaves earlier values in place. check_ready then
 * confirms that the fields the command needs are there and yields the archive length, which encode
 * must be given. encode copies only small heads and the rename table; its other segments point
 * into the request's buffers or name its archive file. The request must therefore stay alive and
 * unchanged while an Encoded made from it is in use.
 */
#include "host/request.hpp"

#include <cstring>
#include <string>

#include "host/detail.hpp"
#include "host/system.hpp"

namespace aw::host {

namespace {

// Every message starts with its eight-byte ASCII magic.
constexpr std::size_t kMagicBytes = 8;
// Each magic must have exactly eight characters: Head::magic copies kMagicBytes of them and leaves
// out the literal's closing zero.
constexpr char kBaseMagic[] = "QNARIPC1";
constexpr char kResourceMagic[] = "QNARRSC1";
constexpr char kVerifiedResourceMagic[] = "QNARRSC2";
constexpr char kRewriteMagic[] = "QNREWR03";
constexpr char kExportMagic[] = "QNPACK01";

// Every ZIP record's signature begins with "PK"; the worker recognises a ZIP archive by these two bytes.
constexpr std::uint8_t kZipSignature[] = {0x50, 0x4B};

// Widths of the fixed heads: magic and fields.
constexpr std::size_t kBaseHeadBytes = kMagicBytes + 8 + 2 + 8;
// These widths only size the reservation, but they should follow the num() calls in encode: the
// rewrite head, for instance, is 8 + 2 + 8 + 4 + 4 = 26 bytes.
constexpr std::size_t kResourceHeadBytes = kMagicBytes + 2;
constexpr std::size_t kRewriteHeadBytes = kMagicBytes + 2 + 8 + 4 + 4;
constexpr std::size_t kAddedResourceHeadBytes = 2 + 8;
constexpr std::size_t kExportHeadBytes = kMagicBytes + 1 + 2;

// Code points an export name may not hold: C0 controls and DEL through the C1 controls.
constexpr std::uint32_t kLastC0Control = 0x1F;
constexpr std::uint32_t kFirstDelOrC1 = 0x7F;
constexpr std::uint32_t kLastC1Control = 0x9F;

std::string_view view(const char* p, std::size_t n) { return n == 0 ? std::string_view() : std::string_view(p, n); }

// An entry name of the rewrite and resource requests: 1 to 4096 bytes of UTF-8 without a zero byte.
// Null when it is one, else the rule it breaks.
const char* name_fault(const char* p, std::size_t n) {
    // The setters refuse a null pointer with a length beforehand, so null gets here only with
    // length zero. The length is tested before the two scans, which keeps them to at most 4096
    // bytes.
    if (n == 0 || p == nullptr) return "empty";
    if (n > AW_MAX_NAME_BYTES) return "longer than 4096 bytes";
    const std::string_view s(p, n);
    if (s.find('\0') != std::string_view::npos) return "holds a zero byte";
    if (!is_valid_utf8(s)) return "not UTF-8";
    return nullptr;
}

// For a value that breaks a rule, such as "text: not UTF-8". Misuse of the call itself, such as
// null with a length or a setter of another command, gives AW_ERR_ARGUMENT instead.
aw_status refuse_field(const char* field, const char* rule) { return refuse(AW_ERR_LIMIT, std::string(field) + ": " + rule); }

aw_status wrong_command(const char* setter) {
    return refuse(AW_ERR_ARGUMENT, std::string(setter) + ": not a field of this request's command");
}

// The first two bytes of the archive, from memory or from its file.
bool has_zip_signature(const Request& r) {
    std::uint8_t head[sizeof kZipSignature] = {};
    if (r.archive_file.is_open()) {
        // A file shorter than two bytes, or one that cannot be read, counts as not a ZIP; no
        // separate system error is reported.
        if (read_file_at(r.archive_file.get(), head, sizeof head, 0) != static_cast<long>(sizeof head)) return false;
    } else {
        if (r.archive.size() < sizeof head) return false;
        std::memcpy(head, r.archive.data(), sizeof head);
    }
    return std::memcmp(head, kZipSignature, sizeof kZipSignature) == 0;
}

// A fixed-width head, filled field by field.
class Head {
public:
    explicit Head(std::size_t capacity) { bytes_.reserve(capacity); }
    Head& magic(const char* m) {
        bytes_.insert(bytes_.end(), m, m + kMagicBytes);
        return *this;
    }
    // Writes the low `width` bytes of `v`, lowest first: 300 at width 2 becomes 2C 01. Higher
    // bytes are dropped without notice, so the setters' limits must keep each value within its
    // field; a name of at most 4096 bytes fits in two.
    Head& num(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Head& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

// Appends to an Encoded in message order and keeps `total` equal to the sum of the segment sizes.
// Empty parts add no segment; the reader learns of them from the zero length in the head before
// them. Apart from the heads, which Encoded owns, the segments borrow their bytes.
class Encoder {
public:
    explicit Encoder(Encoded& e) : e_(e) {}
    void head(Head h) {
        e_.heads.push_back(h.take());  // the inner buffer keeps its address when `heads` grows
        piece(e_.heads.back(), false);
    }
    void piece(const Bytes& b, bool is_archive) {
        if (b.empty()) return;
        e_.segments.push_back(Segment{b.data(), b.size(), is_archive, no_file()});
        e_.total += b.size();
    }
    // No bytes are read here: the segment records the file and the length promised in the head,
    // and whoever sends it does the reading.
    void file(NativeFile f, std::uint64_t size) {
        if (size == 0) return;
        e_.segments.push_back(Segment{nullptr, static_cast<std::size_t>(size), true, f});
        e_.total += size;
    }

private:
    Encoded& e_;
};

// The message part that carries the archive: work limit, password length and archive length, then
// the password and the archive. `archive_size` goes into the head, while an archive in memory is
// sent at its own size, so the two must agree; check_ready's value does.
void encode_base(Encoder& enc, const Request& r, std::uint64_t archive_size) {
    enc.head(Head(kBaseHeadBytes).magic(kBaseMagic).num(r.work_limit, 8).num(r.password.size(), 2).num(archive_size, 8));
    enc.piece(r.password, false);
    if (r.archive_file.is_open()) enc.file(r.archive_file.get(), archive_size);
    else enc.piece(r.archive, true);
}

}  // namespace


// A capture works from a descriptor alone, so the setters for archive, password and work limit all
// refuse it through this test.
bool takes_archive(aw_command command) { return command != AW_CMD_CAPTURE; }

aw_status set_archive(Request& r, const std::uint8_t* bytes, std::size_t size) {
    if (!takes_archive(r.command)) return wrong_command("aw_request_set_archive");
    if (bytes == nullptr && size != 0) return refuse(AW_ERR_ARGUMENT, "archive: NULL with a length");
    if (size > AW_MAX_ARCHIVE_BYTES) return refuse_field("archive", "larger than 128 MiB");
    // Copied before the request is touched, so a copy that throws leaves the former archive in
    // place.
    Bytes copy = copy_bytes(bytes, size);
    r.archive.swap(copy);  // the old archive is wiped as `copy` goes
    // A request has one archive source at a time. encode and has_zip_signature prefer an open
    // file, so one left open here would win over the new bytes.
    r.archive_file.reset();
    return AW_OK;
}

aw_status set_archive_file(Request& r, NativeFile f) {
    if (!takes_archive(r.command)) return wrong_command("aw_request_set_archive_fd");
    if (!is_file(f)) return refuse(AW_ERR_ARGUMENT, "archive descriptor: negative");
    // This size serves only the check; check_ready measures the file again for the length that is
    // sent.
    std::uint64_t size = 0;
    if (const char* fault = readable_file_fault(f, size)) return refuse_field("archive descriptor", fault);
    std::string_view refused;
    // The request keeps its own duplicate, so the caller may close `f` afterwards. A failure with
    // `refused` filled in is reported as a broken rule, one without it as a system error.
    const NativeFile own = duplicate_file(f, refused);
    if (!is_file(own)) {
        if (!refused.empty()) return refuse_field("archive descriptor", std::string(refused).c_str());
        set_system_detail("archive descriptor: duplicating it");
        return AW_ERR_SYSTEM;
    }
    r.archive_file.reset(own);
    // Swapping with an empty temporary gives up the old buffer at once, where clear() would keep
    // its room.
    Bytes().swap(r.archive);
    return AW_OK;
}

aw_status set_password(Request& r, const char* password, std::size_t size) {
    if (!takes_archive(r.command)) return wrong_command("aw_request_set_password");
    if (password == nullptr && size != 0) return refuse(AW_ERR_ARGUMENT, "password: NULL with a length");
    if (size > AW_MAX_PASSWORD_BYTES) return refuse_field("password", "longer than 4096 bytes");
    // An empty password is accepted: it is sent as length zero with no bytes after the head.
    if (!is_valid_utf8(view(password, size))) return refuse_field("password", "not UTF-8");
    Bytes copy = copy_bytes(password, size);
    r.password.swap(copy);
    return AW_OK;
}

// There is no lower bound, so zero is accepted. The same limit also bounds the decoded bytes
// ReplyParser takes from a batch or resource reply.
aw_status set_work_limit(Request& r, std::uint64_t bytes) {
    if (!takes_archive(r.command)) return wrong_command("aw_request_set_work_limit");
    if (bytes > AW_MAX_WORK_LIMIT) return refuse_field("work limit", "above 536870912 bytes");
    r.work_limit = bytes;
    return AW_OK;
}

aw_status set_resource(Request& r, const char* name, std::size_t size, bool verified_zip) {
    if (r.command != AW_CMD_RESOURCE) return wrong_command("aw_request_set_resource");
    if (name == nullptr && size != 0) return refuse(AW_ERR_ARGUMENT, "resource name: NULL with a length");
    if (const char* fault = name_fault(name, size)) return refuse_field("resource name", fault);
    Bytes copy = copy_bytes(name, size);
    r.resource_name.swap(copy);
    r.verified_zip = verified_zip;
    return AW_OK;
}

aw_status set_primary(Request& r, const char* name, std::size_t name_size, const char* text, std::size_t text_size) {
    if (r.command != AW_CMD_REWRITE) return wrong_command("aw_request_set_primary");
    if ((name == nullptr && name_size != 0) || (text == nullptr && text_size != 0))
        return refuse(AW_ERR_ARGUMENT, "primary: NULL with a length");
    if (const char* fault = name_fault(name, name_size)) return refuse_field("primary name", fault);
    if (text_size > AW_MAX_TEXT_BYTES) return refuse_field("text", "longer than 16777216 bytes");
    if (!is_valid_utf8(view(text, text_size))) return refuse_field("text", "not UTF-8");
    // Both copies exist before either swap, so name and text change together or not at all.
    Bytes name_copy = copy_bytes(name, name_size);
    Bytes text_copy = copy_bytes(text, text_size);
    r.primary_name.swap(name_copy);
    r.text.swap(text_copy);
    return AW_OK;
}

aw_status add_rename(Request& r, const char* from, std::size_t from_size, const char* to, std::size_t to_size) {
    if (r.command != AW_CMD_REWRITE) return wrong_command("aw_request_add_rename");
    if ((from == nullptr && from_size != 0) || (to == nullptr && to_size != 0))
        return refuse(AW_ERR_ARGUMENT, "rename: NULL with a length");
    if (const char* fault = name_fault(from, from_size)) return refuse_field("rename source", fault);
    if (const char* fault = name_fault(to, to_size)) return refuse_field("rename target", fault);
    if (r.renames.size() >= AW_MAX_RENAMES) return refuse_field("renames", "more than 10000 pairs");
    // Counts the bytes this pair will take in the table that encode writes: two 2-byte lengths and
    // both names, so "a.txt" to "b.txt" takes 4 + 5 + 5 = 14. The running total is sent as the
    // table's length, so kRenamePairHeadBytes must match what encode writes per pair.
    const std::uint64_t table = r.rename_table_bytes + kRenamePairHeadBytes + from_size + to_size;
    if (table > AW_MAX_RENAME_TABLE_BYTES) return refuse_field("renames", "table larger than 2097152 bytes");
    r.renames.push_back(Rename{copy_bytes(from, from_size), copy_bytes(to, to_size)});
    // Updated after push_back, so a copy that throws leaves the total matching the stored pairs.
    r.rename_table_bytes = table;
    return AW_OK;
}

aw_status add_resource(Request& r, const char* name, std::size_t name_size, const std::uint8_t* data, std::size_t size) {
    if (r.command != AW_CMD_REWRITE) return wrong_command("aw_request_add_resource");
    if ((name == nullptr && name_size != 0) || (data == nullptr && size != 0))
        return refuse(AW_ERR_ARGUMENT, "resource: NULL with a length");
    if (const char* fault = name_fault(name, name_size)) return refuse_field("resource name", fault);
    if (r.resources.size() >= AW_MAX_RESOURCES) return refuse_field("resources", "more than 33");
    // Compared with the room left rather than by adding, which a huge `size` could wrap. The
    // subtraction cannot go below zero because this test keeps resource_bytes within the limit:
    // with 50000000 bytes held, 2428800 more still pass.
    if (size > AW_MAX_RESOURCE_DATA_BYTES - r.resource_bytes)
        return refuse_field("resources", "more than 52428800 bytes of data together");
    r.resources.push_back(AddedResource{copy_bytes(name, name_size), copy_bytes(data, size)});
    r.resource_bytes += size;
    return AW_OK;
}

aw_status set_export(Request& r, bool ame, const char* name, std::size_t size) {
    if (r.command != AW_CMD_EXPORT) return wrong_command("aw_request_set_export");
    if (name == nullptr && size != 0) return refuse(AW_ERR_ARGUMENT, "document name: NULL with a length");
    if (size == 0) return refuse_field("document name", "empty");
    // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused.
    if (size > AW_MAX_DOCUMENT_NAME_BYTES) return refuse_field("document name", "longer than 255 bytes");
    const std::string_view s(name, size);
    if (s == "." || s == "..") return refuse_field("document name", "\".\" or \"..\"");
    bool control = false, separator = false;
    // One pass decodes the name and notes both kinds of forbidden code point. The flags are read
    // only after the UTF-8 result, so a malformed name is reported as such whatever else it holds.
    const bool utf8 = each_code_point(s, [&](std::uint32_t cp) {
        if (cp <= kLastC0Control || (cp >= kFirstDelOrC1 && cp <= kLastC1Control)) control = true;
        if (cp == '/' || cp == ':' || cp == '\\') separator = true;
    });
    if (!utf8) return refuse_field("document name", "not UTF-8");
    if (control) return refuse_field("document name", "holds a control character");
    if (separator) return refuse_field("document name", "holds \"/\", \":\" or \"\\\"");
    Bytes copy = copy_bytes(name, size);
    r.document_name.swap(copy);
    r.ame = ame;
    return AW_OK;
}

aw_status set_capture_file(Request& r, NativeFile f) {
    if (r.command != AW_CMD_CAPTURE) return wrong_command("aw_request_set_capture_fd");
    if (!is_file(f)) return refuse(AW_ERR_ARGUMENT, "capture descriptor: negative");
    // Stored as given, without a duplicate, so the caller must keep the descriptor open until the
    // run is over. Whether it can be read is left to check_ready.
    r.capture_file = f;
    return AW_OK;
}

aw_status set_entry_callback(Request& r, aw_entry_callback callback, void* context) {
    if (r.command != AW_CMD_BATCH) return wrong_command("aw_request_set_entry_callback");
    // A null callback removes an earlier one and drops the context with it.
    r.entry_callback = EntryCallback{callback, callback ? context : nullptr};
    return AW_OK;
}

// Call this right before encode and pass `archive_size` on unchanged. For an archive file it is
// the length measured here, not the one seen when the file was set.
aw_status check_ready(const Request& r, std::uint64_t& archive_size) {
    archive_size = r.archive.size();
    if (r.command == AW_CMD_CAPTURE) {
        if (!is_file(r.capture_file)) return refuse(AW_ERR_INCOMPLETE, "capture: no descriptor set");
        std::uint64_t size = 0;
        if (const char* fault = readable_file_fault(r.capture_file, size)) return refuse_field("capture descriptor", fault);
        return AW_OK;
    }
    if (r.archive_file.is_open()) {
        // The file may have changed since it was set: its length now is the length sent.
        if (const char* fault = readable_file_fault(r.archive_file.get(), archive_size)) return refuse_field("archive descriptor", fault);
    }
    switch (r.command) {
        case AW_CMD_INDEX:
        case AW_CMD_BATCH:
            return AW_OK;
        case AW_CMD_RESOURCE:
            // The name setters refuse empty names, so an empty one here means that none was set.
            // The same holds for the primary entry and the document name below; an empty rewrite
            // text is allowed.
            if (r.resource_name.empty()) return refuse(AW_ERR_INCOMPLETE, "resource: no name set");
            if (r.verified_zip && !has_zip_signature(r)) return refuse_field("archive", "not a ZIP (a verified-ZIP resource request takes only ZIP)");
            return AW_OK;
        case AW_CMD_REWRITE:
            return r.primary_name.empty() ? refuse(AW_ERR_INCOMPLETE, "rewrite: no primary entry set") : AW_OK;
        case AW_CMD_EXPORT:
            if (r.document_name.empty()) return refuse(AW_ERR_INCOMPLETE, "export: no document name set");
            if (!has_zip_signature(r)) return refuse_field("archive", "not a ZIP (an export takes only ZIP)");
            return AW_OK;
        case AW_CMD_CAPTURE:
            break;
    }
    return AW_OK;
}

// Lays out the command's own part first and the base message with password and archive last. Index
// and batch add no part of their own, so their messages are alike and the bytes do not tell which
// was asked for.
Encoded encode(const Request& r, std::uint64_t archive_size) {
    Encoded e;
    Encoder enc(e);
    switch (r.command) {
        case AW_CMD_INDEX:
        case AW_CMD_BATCH:
            break;
        case AW_CMD_RESOURCE:
            enc.head(Head(kResourceHeadBytes)
                         .magic(r.verified_zip ? kVerifiedResourceMagic : kResourceMagic)
                         .num(r.resource_name.size(), 2));
            enc.piece(r.resource_name, false);
            break;
        case AW_CMD_REWRITE: {
            enc.head(Head(kRewriteHeadBytes)
                         .magic(kRewriteMagic)
                         .num(r.primary_name.size(), 2)
                         .num(r.text.size(), 8)
                         .num(r.rename_table_bytes, 4)
                         .num(r.resources.size(), 4));
            enc.piece(r.primary_name, false);
            enc.piece(r.text, false);
            // The table is built in one buffer, with the names copied in, so up to 10000 pairs
            // become a single segment instead of several each. It starts with the 2-byte pair
            // count.
            Head table(static_cast<std::size_t>(r.rename_table_bytes));
            table.num(r.renames.size(), 2);
            for (const Rename& p : r.renames) table.num(p.from.size(), 2).num(p.to.size(), 2).raw(p.from).raw(p.to);
            enc.head(std::move(table));
            for (const AddedResource& a : r.resources) {
                enc.head(Head(kAddedResourceHeadBytes).num(a.name.size(), 2).num(a.data.size(), 8));
                enc.piece(a.name, false);
                enc.piece(a.data, false);
            }
            break;
        }
        case AW_CMD_EXPORT:
            enc.head(Head(kExportHeadBytes).magic(kExportMagic).num(r.ame ? 1 : 0, 1).num(r.document_name.size(), 2));
            enc.piece(r.document_name, false);
            break;
        case AW_CMD_CAPTURE:
            // A capture has no message: the result holds no segments and a total of zero.
            return e;
    }
    encode_base(enc, r, archive_size);
    return e;
}

// Joins the segments into one buffer, reading file segments from their start.
Bytes flatten(const Encoded& e) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(e.total));
    for (const Segment& s : e.segments) {
        if (!s.from_file()) {
            out.insert(out.end(), s.data, s.data + s.size);
            continue;
        }
        const std::size_t at = out.size();
        out.resize(at + s.size);
        std::size_t got = 0;
        while (got < s.size) {
            const long k = read_file_at(s.file, out.data() + at + got, s.size - got, got);
            // End of file and a read error both end the loop. If a file recorded with 100 bytes
            // now yields 60, the resize below cuts the output to those 60, and the result is
            // shorter than e.total.
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        out.resize(at + got);
    }
    return out;
}

}  // namespace aw::host
