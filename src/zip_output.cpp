#include "src/zip_output.hpp"

namespace aw {

// The ZIP writer is not in the tree yet; until it is, ZIP rewrites and encrypted exports fail cleanly.
Result<SecureBytes, AnyError> rewrite_zip(const ipc::RewriteRequest&, const ipc::RetainedMap&) {
    return err(other_error("ZIP writing unavailable"));
}

Result<SecureBytes, AnyError> write_encrypted_zip_export(const ipc::RetainedMap&, std::string_view) {
    return err(other_error("ZIP writing unavailable"));
}

}  // namespace aw
