#include "src/ops/errors.hpp"

namespace aw {

std::string error_text(const AnyError& e) {
    return std::visit([](const auto& v) { return v.to_string(); }, e);
}

bool password_required(const AnyError& error) {
    if (auto* z = std::get_if<zip::ZipError>(&error)) return z->is_invalid_password() || z->is_password_required();
    if (auto* s = std::get_if<sevenz::Error>(&error)) return s->kind == sevenz::Error::Kind::PasswordRequired;
    return false;
}

}  // namespace aw
