// The detail text beside a failed call's status (aw_error_detail): which rule a value broke, which
// system call failed. One text per thread, replaced by every call that fails; calls that succeed leave
// it alone, as errno.
#pragma once

#include <string>
#include <string_view>

#include "host/aw_host.h"

namespace aw::host {

void set_detail(std::string_view text);
const char* detail();

// Records `text` as the detail and returns `status`, for one-line refusals.
inline aw_status refuse(aw_status status, std::string_view text) {
    set_detail(text);
    return status;
}

// "<call>: <the system's text of the thread's last error>" (errno, GetLastError), keeping that error
// (system.hpp's system_error). Made per system, in system_<system>.cpp.
void set_system_detail(std::string_view call);

}  // namespace aw::host
