/*
 * Moves a solely owned buffer out, copies shared or block-backed bytes, and leaves the source
 * empty.
 */
#include "src/domain/entries.hpp"

namespace aw {

SecureBytes RetainedBytes::take() && {
    SecureBytes out;
    if (own_ && own_.use_count() == 1) out = std::move(*own_);
    else if (size_) out = secure_copy(span());
    own_.reset();
    block_.reset();
    size_ = 0;
    return out;
}

}  // namespace aw
