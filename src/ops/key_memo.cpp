/*
 * Creates and frees the ZIP key memo for one password.
 */
#include "src/ops/key_memo.hpp"

#include "common/secure_buffer.hpp"
#include "zip/aes.hpp"

namespace aw {

KeyMemo::KeyMemo(std::string_view password) : zip_aes_(std::make_unique<zip::AesKeyMemo>(as_bytes(password))) {}

// Defaulted here because unique_ptr's deleter needs zip::AesKeyMemo complete.
KeyMemo::~KeyMemo() = default;

}  // namespace aw
