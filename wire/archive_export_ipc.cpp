/*
 * Takes an export request from the input and admits it only if its document name can stand as a
 * plain file name and its archive begins as a ZIP. The reading path checks the framing and the
 * UTF-8, then hands over to the creating path, which normalizes the name and tests the result, so
 * requests built in memory meet the same name and archive rules.
 */
#include "wire/archive_export_ipc.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "common/archive_format.hpp"
#include "common/text.hpp"

namespace aw::ipc {

namespace {

// A control character, or a character that would make the name a path.
bool forbidden_char(std::string_view s) {
    return has_control_character(s) || s.find_first_of("/:\\") != std::string_view::npos;
}

}  // namespace

Result<ExportRequest, Rejected> ExportRequest::read(Reader& in) {
    std::uint8_t head[11];
    AW_TRY(ipc::read_exact(in, head));
    if (std::memcmp(head, "QNPACK01", 8) != 0) return err(Rejected{});
    std::uint8_t kind = head[8];
    // Bytes 0 to 7 hold the magic, 8 the kind, 9 and 10 the length.
    std::uint64_t len = load_u16le(head + 9);
    if (kind > 1 || len < 1 || len > limits::kMaxDocumentNameBytes) return err(Rejected{});
    std::vector<std::uint8_t> name(static_cast<std::size_t>(len), 0);
    AW_TRY(ipc::read_exact(in, name));
    Request request;
    AW_TRY_ASSIGN(request, Request::read(in, false));
    if (!is_valid_utf8(name)) return err(Rejected{});
    return create(std::move(request), kind == 1,
                  std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

Result<ExportRequest, Rejected> ExportRequest::create(Request request, bool ame, std::string_view document_name) {
    // The limits are tested on the NFC form because normalization can change the length.
    std::string name = nfc(document_name);
    if (name.empty() || name.size() > limits::kMaxDocumentNameBytes) return err(Rejected{});
    if (name == "." || name == "..") return err(Rejected{});
    if (forbidden_char(name)) return err(Rejected{});
    auto archive = request.archive_bytes();
    if (!has_zip_signature(archive)) return err(Rejected{});
    ExportRequest r;
    r.request = std::move(request);
    r.document_name = std::move(name);
    r.ame = ame;
    return r;
}

}  // namespace aw::ipc
