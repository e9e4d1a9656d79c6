/*
 * Turns partial reads and writes into whole ones, gives errors their text, and backs the wiping of
 * buffers. read_exact goes through read_retry, so only write_all handles Interrupted in its own
 * loop. The wipe observer is one pointer shared by the whole process, null until set.
 */
#include "common/io.hpp"

#include <cstring>

#include "common/platform/platform.hpp"
#include "common/secure_buffer.hpp"

namespace aw {

const char* io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::Other: return "Other";
        case IoKind::Interrupted: return "Interrupted";
        case IoKind::UnexpectedEof: return "UnexpectedEof";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::Unsupported: return "Unsupported";
        case IoKind::NotFound: return "NotFound";
        case IoKind::BrokenPipe: return "BrokenPipe";
    }
    return "Other";
}

std::string IoError::to_string() const {
    if (message.empty() && cause) return cause->to_string();
    return message;
}

Result<void, IoError> read_exact(Reader& r, std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        AW_TRY_ASSIGN(std::size_t n, read_retry(r, buf.subspan(done)));
        // The span asked for is never empty here, so 0 means end of data. With 10 bytes wanted and
        // 6 available, those 6 stay consumed and in buf.
        if (n == 0) return err(IoError::unexpected_eof());
        done += n;
    }
    return {};
}

Result<std::size_t, IoError> read_retry(Reader& r, std::span<std::uint8_t> buf) {
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok() && n.error().kind == IoKind::Interrupted) continue;
        return n;
    }
}

// An empty buf returns without calling write, so this never sends the 0-byte write that asks an
// encoder to finish.
Result<void, IoError> write_all(Writer& w, std::span<const std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = w.write(buf.subspan(done));
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        // Otherwise done would not advance and the loop could spin forever.
        if (n.value() == 0) return err(IoError(IoKind::Other, "failed to write whole buffer"));
        done += n.value();
    }
    return {};
}

namespace {
WipeObserver g_wipe_observer = nullptr;
}

void set_wipe_observer(WipeObserver observer) { g_wipe_observer = observer; }
void wipe_release_notify(const void* data, std::size_t bytes) {
    if (g_wipe_observer) g_wipe_observer(data, bytes);
}
void secure_wipe(void* data, std::size_t bytes) { platform::secure_zero(data, bytes); }

}  // namespace aw
