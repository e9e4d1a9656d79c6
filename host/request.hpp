// The request a host builds, checked field by field against the protocol as it is set, and its
// encoding as the ordered pieces the worker reads (heads, names, texts, the archive) so that large
// fields are written straight from where they are kept instead of being copied into one message.
//
// Encodings (integers little-endian, every length before its data):
//   QNARIPC1  work limit u64, password length u16, archive length u64, password, archive
//   QNARRSC1/2 name length u16, name, then QNARIPC1
//   QNREWR03  primary name length u16, text length u64, rename table length u32, resource count u32,
//             primary name, text, rename table (count u16, then from length u16, to length u16, from,
//             to), resources (name length u16, data length u64, name, data), then QNARIPC1
//   QNPACK01  kind u8, document name length u16, document name, then QNARIPC1
//   capture   nothing: the worker reads the file open on its standard input
//
// The archive is either bytes the request holds or a regular file the request holds a descriptor of (its
// own duplicate): the file is then read in pieces while it is sent, from offset 0, and never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/aw_host.h"
#include "host/reply.hpp"
#include "host/secure_bytes.hpp"
#include "host/system.hpp"
#include "host/text.hpp"

namespace aw::host {

// The encoded rename table begins with its count.
inline constexpr std::uint64_t kRenameTableHeadBytes = 2;
// Each pair adds its two name lengths (u16 each) to the table.
inline constexpr std::uint64_t kRenamePairHeadBytes = 4;

struct Rename {
    Bytes from, to;
};

struct AddedResource {
    Bytes name, data;
};

struct Request {
    aw_command command = AW_CMD_INDEX;

    Bytes archive;
    FileHandle archive_file;  // when set, the archive is this file (a duplicate the request owns) and `archive` is empty
    Bytes password;
    std::uint64_t work_limit = AW_MAX_WORK_LIMIT;

    Bytes resource_name;  // resource; empty until set
    bool verified_zip = false;

    Bytes primary_name;  // rewrite; empty until set
    Bytes text;
    std::vector<Rename> renames;
    std::uint64_t rename_table_bytes = kRenameTableHeadBytes;
    std::vector<AddedResource> resources;
    std::uint64_t resource_bytes = 0;

    Bytes document_name;  // export; empty until set
    bool ame = false;

    NativeFile capture_file = no_file();  // capture; borrowed

    EntryCallback entry_callback;  // batch: entries handed over one by one
};

// True for a command that carries a base archive request (all but capture).
bool takes_archive(aw_command command);

// Setters: each checks its own rule and leaves the request unchanged when it refuses. AW_ERR_ARGUMENT
// when the field does not belong to the request's command, AW_ERR_LIMIT for a value that breaks a rule.
aw_status set_archive(Request& r, const std::uint8_t* bytes, std::size_t size);
aw_status set_archive_file(Request& r, NativeFile f);
aw_status set_password(Request& r, const char* password, std::size_t size);
aw_status set_work_limit(Request& r, std::uint64_t bytes);
aw_status set_resource(Request& r, const char* name, std::size_t size, bool verified_zip);
aw_status set_primary(Request& r, const char* name, std::size_t name_size, const char* text, std::size_t text_size);
aw_status add_rename(Request& r, const char* from, std::size_t from_size, const char* to, std::size_t to_size);
aw_status add_resource(Request& r, const char* name, std::size_t name_size, const std::uint8_t* data, std::size_t size);
aw_status set_export(Request& r, bool ame, const char* name, std::size_t size);
aw_status set_capture_file(Request& r, NativeFile f);
aw_status set_entry_callback(Request& r, aw_entry_callback callback, void* context);

// The rules that span fields or need the system, checked just before a run: the fields a command
// needs are set (AW_ERR_INCOMPLETE); an export or QNARRSC2 archive is a ZIP, an archive file is still a
// regular file of at most 128 MiB, a capture descriptor is open for reading on a regular file of at
// most 128 MiB (AW_ERR_LIMIT). `archive_size` receives the archive's length as it will be sent.
aw_status check_ready(const Request& r, std::uint64_t& archive_size);

// One piece of the encoded request, pointing into the request or into Encoded::heads, or (with `file`)
// the archive file's first `size` bytes.
struct Segment {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool is_archive = false;  // the archive's bytes, which the sender hashes as it writes them
    NativeFile file = no_file();
    bool from_file() const { return is_file(file); }
};

struct Encoded {
    std::vector<Bytes> heads;  // fixed-width heads and the rename table, owned here
    std::vector<Segment> segments;
    std::uint64_t total = 0;
};

// The request in wire order, with an archive of `archive_size` bytes (check_ready's). Valid while `r` is
// neither changed nor released. Nothing for capture.
Encoded encode(const Request& r, std::uint64_t archive_size);

// Every segment joined into one message, as the worker receives it (an archive file is read whole).
Bytes flatten(const Encoded& e);

}  // namespace aw::host
