// Wire messages of the writing sub-commands.
//
//   QNREWR03  RewriteRequest  primary name length u16 (1..4096), primary text length u64 (<= 16 MiB),
//                             rename table length u32 (2..2 MiB), resource count u32 (<= 33), primary
//                             name (UTF-8), primary text (UTF-8), rename table (count u16 <= 10000, then
//                             records: from length u16, to length u16 (each 1..4096), from, to; the records
//                             fill the table exactly), K resources (name length u16 1..4096, data length
//                             u64 <= 50 MiB, all data <= 50 MiB together, name, data), then a Request
//   QNSAVED1  RewriteReply    decoded_work u64, archive length u64, SHA-256 of the archive, the archive
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/secure_buffer.hpp"
#include "common/limits.hpp"
#include "wire/archive_ipc.hpp"

namespace aw::ipc {

// The limits of a rewrite request are those of common/limits.hpp: the primary name is an entry name
// (kMaxNameBytes), its text a Markdown entry (kMarkdownCap), the rename table is bounded by
// kMaxRenameTableBytes and holds at most kMaxEntries renames, the added resources by kMaxAddedResources
// and, all together, kMaxAddedResourceBytes.
inline constexpr std::uint64_t kMinRenameTableBytes = 2;  // the count alone

struct Rename {
    std::string from;
    std::string to;
};

struct Resource {
    std::string name;
    SecureBytes data;
};

struct RewriteRequest {
    Request request;
    std::string primary_name;
    SecureBytes primary_text;  // UTF-8
    std::vector<Rename> renames;
    std::vector<Resource> resources;

    // Reads and checks the whole request (every limit of the head before anything is allocated), then
    // builds it with create / with_renames / with_resources.
    static Result<RewriteRequest, Rejected> read(Reader& in);
    // Rejects a primary name that is empty, above 4096 bytes or holds a zero byte, and a text above
    // 16 MiB or not UTF-8.
    static Result<RewriteRequest, Rejected> create(Request request, std::string primary_name, SecureBytes text);
    // Rejects more than 10000 pairs, a bad name (empty, above 4096 bytes, zero byte), or an encoded
    // table above 2 MiB.
    Result<void, Rejected> with_renames(std::vector<Rename> renames);
    // Rejects more than 33 resources, a bad name, or data above 50 MiB in total.
    Result<void, Rejected> with_resources(std::vector<Resource> resources);
    // The to-name of the first pair whose from-name is `name`, else `name` (pairs are not chained).
    const std::string& output_name(const std::string& name) const;
};

struct RewriteReply {
    SecureBytes archive;  // wiped on release
    std::uint64_t decoded_work = 0;

    Result<void, IoError> write(Writer& out) const;
};

}  // namespace aw::ipc
