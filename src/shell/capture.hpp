// capture: copies the regular file open on a descriptor to the output, framed by an identity stamp
// and its SHA-256, and refuses a file that changed while it was read.
//
// Reply: the capture reply of wire/capture_ipc.hpp.
// Refused with "Archive descriptor rejected" (kind Other): not a regular file, larger than 128 MiB,
// more bytes than allowed, a byte count different from the stamp's size, or a stamp that changed
// during the read. Errors of the file's status, rewind, read and write pass through.
#pragma once

#include <array>
#include <cstdint>

#include "common/io.hpp"
#include "common/platform/platform.hpp"
#include "wire/capture_ipc.hpp"

namespace aw {

using ipc::DescriptorStamp;

// The stamp of the open file, from its status (platform::InputFile::status).
Result<DescriptorStamp, IoError> descriptor_stamp(const platform::InputFile& file);

// Takes ownership of `file` and closes it on every path.
Result<void, IoError> capture_checked(platform::InputFile file, Writer& out);

}  // namespace aw
