// How the operations report failure.
//
// Errors leave the operations as `AnyError`, a value that keeps its concrete type: the containers'
// errors pass through unchanged, so that `password_required` can recognise a missing password by
// type. Errors raised by the operations themselves are IoErrors of kind Other with fixed texts
// ("Unsupported archive signature", "Archive resource unavailable", ...). Their texts never leave the
// process; the host sees only replies and exit codes.
#pragma once

#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "sevenz/error.hpp"
#include "src/policy/entry_policy.hpp"
#include "src/policy/names.hpp"
#include "src/policy/ratio_policy.hpp"
#include "wire/archive_ipc.hpp"
#include "zip/error.hpp"

namespace aw {

using AnyError = std::variant<IoError, zip::ZipError, sevenz::Error, PolicyError, IndexError, ipc::ProtocolError, RatioViolation>;

std::string error_text(const AnyError& e);
inline AnyError other_error(std::string text) { return IoError(IoKind::Other, std::move(text)); }

// True exactly for the errors a password would cure: a ZIP InvalidPassword, a ZIP UnsupportedArchive
// "Password required to decrypt file", a 7z PasswordRequired (recognised by type, never wrapped).
bool password_required(const AnyError& error);

}  // namespace aw
