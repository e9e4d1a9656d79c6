#include "host/request.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace aw::host {

namespace {

// Every message starts with its eight-byte ASCII magic.
constexpr std::size_t kMagicBytes = 8;
constexpr char kBaseMagic[] = "QNARIPC1";
constexpr char kResourceMagic[] = "QNARRSC1";
constexpr char kVerifiedResourceMagic[] = "QNARRSC2";
constexpr char kRewriteMagic[] = "QNREWR03";
constexpr char kExportMagic[] = "QNPACK01";

// Every ZIP record's signature begins with "PK"; the worker recognises a ZIP archive by these two bytes.
constexpr std::uint8_t kZipSignature[] = {0x50, 0x4B};

// Widths of the fixed heads: magic and fields.
constexpr std::size_t kBaseHeadBytes = kMagicBytes + 8 + 2 + 8;
constexpr std::size_t kResourceHeadBytes = kMagicBytes + 2;
constexpr std::size_t kRewriteHeadBytes = kMagicBytes + 2 + 8 + 4 + 4;
constexpr std::size_t kAddedResourceHeadBytes = 2 + 8;
constexpr std::size_t kExportHeadBytes = kMagicBytes + 1 + 2;

// Code points an export name may not hold: C0 controls and DEL through the C1 controls.
constexpr std::uint32_t kLastC0Control = 0x1F;
constexpr std::uint32_t kFirstDelOrC1 = 0x7F;
constexpr std::uint32_t kLastC1Control = 0x9F;

// Calls f(code point) for each character of a strict UTF-8 string; false when it is not one.
template <class F>
bool each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte (Unicode table 3-7)
        if (c < 0x80) {
            f(std::uint32_t{c});
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0Fu;
            if (c == 0xE0) lo = 0xA0;        // no overlong forms
            else if (c == 0xED) hi = 0x9F;   // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07u;
            if (c == 0xF0) lo = 0x90;        // no overlong forms
            else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        const auto second = static_cast<std::uint8_t>(s[i + 1]);
        if (second < lo || second > hi) return false;
        cp = (cp << 6) | (second & 0x3Fu);
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        f(cp);
        i += len;
    }
    return true;
}

std::string_view view(const char* p, std::size_t n) { return n == 0 ? std::string_view() : std::string_view(p, n); }

// An entry name of the rewrite and resource requests: 1 to 4096 bytes of UTF-8 without a zero byte.
bool valid_name(const char* p, std::size_t n) {
    if (n == 0 || n > AW_MAX_NAME_BYTES || p == nullptr) return false;
    const std::string_view s(p, n);
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

bool has_zip_signature(const Bytes& archive) {
    return archive.size() >= sizeof kZipSignature && std::memcmp(archive.data(), kZipSignature, sizeof kZipSignature) == 0;
}

// A fixed-width head, filled field by field.
class Head {
public:
    explicit Head(std::size_t capacity) { bytes_.reserve(capacity); }
    Head& magic(const char* m) {
        bytes_.insert(bytes_.end(), m, m + kMagicBytes);
        return *this;
    }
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

class Encoder {
public:
    explicit Encoder(Encoded& e) : e_(e) {}
    void head(Head h) {
        e_.heads.push_back(h.take());  // the inner buffer keeps its address when `heads` grows
        piece(e_.heads.back(), false);
    }
    void piece(const Bytes& b, bool is_archive) {
        if (b.empty()) return;
        e_.segments.push_back(Segment{b.data(), b.size(), is_archive});
        e_.total += b.size();
    }

private:
    Encoded& e_;
};

void encode_base(Encoder& enc, const Request& r) {
    enc.head(Head(kBaseHeadBytes).magic(kBaseMagic).num(r.work_limit, 8).num(r.password.size(), 2).num(r.archive.size(), 8));
    enc.piece(r.password, false);
    enc.piece(r.archive, true);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    return each_code_point(s, [](std::uint32_t) {});
}

bool takes_archive(aw_command command) { return command != AW_CMD_CAPTURE; }

aw_status set_archive(Request& r, const std::uint8_t* bytes, std::size_t size) {
    if (!takes_archive(r.command) || (bytes == nullptr && size != 0)) return AW_ERR_ARGUMENT;
    if (size > AW_MAX_ARCHIVE_BYTES) return AW_ERR_LIMIT;
    Bytes copy = copy_bytes(bytes, size);
    r.archive.swap(copy);  // the old archive is wiped as `copy` goes
    return AW_OK;
}

aw_status set_password(Request& r, const char* password, std::size_t size) {
    if (!takes_archive(r.command) || (password == nullptr && size != 0)) return AW_ERR_ARGUMENT;
    if (size > AW_MAX_PASSWORD_BYTES || !is_valid_utf8(view(password, size))) return AW_ERR_LIMIT;
    Bytes copy = copy_bytes(password, size);
    r.password.swap(copy);
    return AW_OK;
}

aw_status set_work_limit(Request& r, std::uint64_t bytes) {
    if (!takes_archive(r.command)) return AW_ERR_ARGUMENT;
    if (bytes > AW_MAX_WORK_LIMIT) return AW_ERR_LIMIT;
    r.work_limit = bytes;
    return AW_OK;
}

aw_status set_resource(Request& r, const char* name, std::size_t size, bool verified_zip) {
    if (r.command != AW_CMD_RESOURCE || (name == nullptr && size != 0)) return AW_ERR_ARGUMENT;
    if (!valid_name(name, size)) return AW_ERR_LIMIT;
    Bytes copy = copy_bytes(name, size);
    r.resource_name.swap(copy);
    r.verified_zip = verified_zip;
    return AW_OK;
}

aw_status set_primary(Request& r, const char* name, std::size_t name_size, const char* text, std::size_t text_size) {
    if (r.command != AW_CMD_REWRITE || (name == nullptr && name_size != 0) || (text == nullptr && text_size != 0))
        return AW_ERR_ARGUMENT;
    if (!valid_name(name, name_size) || text_size > AW_MAX_TEXT_BYTES || !is_valid_utf8(view(text, text_size)))
        return AW_ERR_LIMIT;
    Bytes name_copy = copy_bytes(name, name_size);
    Bytes text_copy = copy_bytes(text, text_size);
    r.primary_name.swap(name_copy);
    r.text.swap(text_copy);
    return AW_OK;
}

aw_status add_rename(Request& r, const char* from, std::size_t from_size, const char* to, std::size_t to_size) {
    if (r.command != AW_CMD_REWRITE || (from == nullptr && from_size != 0) || (to == nullptr && to_size != 0))
        return AW_ERR_ARGUMENT;
    if (!valid_name(from, from_size) || !valid_name(to, to_size) || r.renames.size() >= AW_MAX_RENAMES) return AW_ERR_LIMIT;
    const std::uint64_t table = r.rename_table_bytes + kRenamePairHeadBytes + from_size + to_size;
    if (table > AW_MAX_RENAME_TABLE_BYTES) return AW_ERR_LIMIT;
    r.renames.push_back(Rename{copy_bytes(from, from_size), copy_bytes(to, to_size)});
    r.rename_table_bytes = table;
    return AW_OK;
}

aw_status add_resource(Request& r, const char* name, std::size_t name_size, const std::uint8_t* data, std::size_t size) {
    if (r.command != AW_CMD_REWRITE || (name == nullptr && name_size != 0) || (data == nullptr && size != 0))
        return AW_ERR_ARGUMENT;
    if (!valid_name(name, name_size) || r.resources.size() >= AW_MAX_RESOURCES ||
        size > AW_MAX_RESOURCE_DATA_BYTES - r.resource_bytes)
        return AW_ERR_LIMIT;
    r.resources.push_back(AddedResource{copy_bytes(name, name_size), copy_bytes(data, size)});
    r.resource_bytes += size;
    return AW_OK;
}

aw_status set_export(Request& r, bool ame, const char* name, std::size_t size) {
    if (r.command != AW_CMD_EXPORT || (name == nullptr && size != 0)) return AW_ERR_ARGUMENT;
    if (size == 0 || size > AW_MAX_DOCUMENT_NAME_BYTES) return AW_ERR_LIMIT;
    const std::string_view s(name, size);
    if (s == "." || s == "..") return AW_ERR_LIMIT;
    bool forbidden = false;
    const bool utf8 = each_code_point(s, [&](std::uint32_t cp) {
        if (cp <= kLastC0Control || (cp >= kFirstDelOrC1 && cp <= kLastC1Control) || cp == '/' || cp == ':' || cp == '\\')
            forbidden = true;
    });
    if (!utf8 || forbidden) return AW_ERR_LIMIT;
    Bytes copy = copy_bytes(name, size);
    r.document_name.swap(copy);
    r.ame = ame;
    return AW_OK;
}

aw_status set_capture_fd(Request& r, int fd) {
    if (r.command != AW_CMD_CAPTURE || fd < 0) return AW_ERR_ARGUMENT;
    r.capture_fd = fd;
    return AW_OK;
}

aw_status check_ready(const Request& r) {
    switch (r.command) {
        case AW_CMD_INDEX:
        case AW_CMD_BATCH:
            return AW_OK;
        case AW_CMD_RESOURCE:
            if (r.resource_name.empty()) return AW_ERR_INCOMPLETE;
            return r.verified_zip && !has_zip_signature(r.archive) ? AW_ERR_LIMIT : AW_OK;
        case AW_CMD_REWRITE:
            return r.primary_name.empty() ? AW_ERR_INCOMPLETE : AW_OK;
        case AW_CMD_EXPORT:
            if (r.document_name.empty()) return AW_ERR_INCOMPLETE;
            return has_zip_signature(r.archive) ? AW_OK : AW_ERR_LIMIT;
        case AW_CMD_CAPTURE: {
            if (r.capture_fd < 0) return AW_ERR_INCOMPLETE;
            const int flags = ::fcntl(r.capture_fd, F_GETFL);
            struct stat st;
            if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || ::fstat(r.capture_fd, &st) != 0) return AW_ERR_LIMIT;
            if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > AW_MAX_ARCHIVE_BYTES)
                return AW_ERR_LIMIT;
            return AW_OK;
        }
    }
    return AW_ERR_ARGUMENT;
}

Encoded encode(const Request& r) {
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
            return e;
    }
    encode_base(enc, r);
    return e;
}

Bytes flatten(const Encoded& e) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(e.total));
    for (const Segment& s : e.segments) out.insert(out.end(), s.data, s.data + s.size);
    return out;
}

}  // namespace aw::host
