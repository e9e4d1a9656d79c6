#include "src/decode.hpp"

namespace aw {

std::string error_text(const AnyError& e) {
    return std::visit([](const auto& v) { return v.to_string(); }, e);
}

bool password_required(const AnyError& error) {
    if (auto* s = std::get_if<sevenz::Error>(&error)) return s->kind == sevenz::Error::Kind::PasswordRequired;
    return false;
}

Result<ipc::IndexReply, AnyError> index_decode(const ipc::Request&) {
    return err(other_error("Unsupported archive signature"));
}

Result<ipc::BatchReply, AnyError> batch_decode(const ipc::Request&) {
    return err(other_error("Unsupported batch archive"));
}

Result<ipc::ResourceReply, AnyError> resource_decode(const ipc::ResourceRequest&) {
    return err(other_error("Unsupported archive signature"));
}

}  // namespace aw
