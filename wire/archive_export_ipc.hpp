// The export request:
//   QNPACK01  kind u8 (0 plain, 1 AME), document name length u16 (1..255), document name (UTF-8), then
//             a complete Request whose archive is a ZIP.
// The document name is stored in NFC and must be 1..255 bytes after conversion, not "." or "..", and
// hold no control character (U+0000..U+001F, U+007F..U+009F), "/", ":" or "\".
#pragma once

#include <string>

#include "common/limits.hpp"
#include "wire/archive_ipc.hpp"

namespace aw::ipc {

// An export's document name is at most limits::kMaxDocumentNameBytes long.

struct ExportRequest {
    Request request;
    std::string document_name;  // NFC
    bool ame = false;

    static Result<ExportRequest, Rejected> read(Reader& in);
    static Result<ExportRequest, Rejected> create(Request request, bool ame, std::string_view document_name);
};

}  // namespace aw::ipc
