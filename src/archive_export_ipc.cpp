/*
 * Parses and checks a request to export a ZIP archive under a document name. read takes a
 * fixed-size head, the name and the embedded archive request from the stream in that order and
 * passes them to create, which normalises the name and applies the content rules. Failures come
 * back as ipc::Rejected, which does not say what rule was broken.
 */
#include "src/archive_export_ipc.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "src/archive_index.hpp"

namespace aw {

namespace {

// Looking at bytes is enough: in UTF-8 an ASCII value never occurs inside a longer sequence.
bool forbidden_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') return true;
        if (c == 0xC2 && i + 1 < s.size()) {  // U+0080..U+009F
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

Result<ExportRequest, ipc::Rejected> ExportRequest::read(Reader& in) {
    // 8 bytes of magic, 1 of kind, 2 of little-endian name length: 0A 00 announces a 10-byte name.
    std::uint8_t head[11];
    AW_TRY(ipc::read_exact(in, head));
    if (std::memcmp(head, "QNPACK01", 8) != 0) return err(ipc::Rejected{});
    std::uint8_t kind = head[8];
    std::uint64_t len = load_u16le(head + 9);
    if (kind > 1 || len < 1 || len > kMaxDocumentNameBytes) return err(ipc::Rejected{});
    std::vector<std::uint8_t> name(static_cast<std::size_t>(len), 0);
    AW_TRY(ipc::read_exact(in, name));
    ipc::Request request;
    AW_TRY_ASSIGN(request, ipc::Request::read(in));
    if (!is_valid_utf8(name)) return err(ipc::Rejected{});
    return create(std::move(request), kind == 1,
                  std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

Result<ExportRequest, ipc::Rejected> ExportRequest::create(ipc::Request request, bool ame, std::string_view document_name) {
    std::string name = nfc(document_name);
    // The size is checked again because nfc can lengthen a name: U+0958 takes 3 bytes, its normal
    // form 6.
    if (name.empty() || name.size() > kMaxDocumentNameBytes) return err(ipc::Rejected{});
    if (name == "." || name == "..") return err(ipc::Rejected{});
    if (forbidden_char(name)) return err(ipc::Rejected{});
    auto archive = request.archive_bytes();
    if (archive.size() < 2 || archive[0] != 0x50 || archive[1] != 0x4B) return err(ipc::Rejected{});
    ExportRequest r;
    r.request = std::move(request);
    r.document_name = std::move(name);
    r.ame = ame;
    return r;
}

}  // namespace aw
