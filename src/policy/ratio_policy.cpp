#include "src/policy/ratio_policy.hpp"

namespace aw {

IoError ratio_violation() { return IoError::with_cause(IoKind::Other, RatioViolation{}); }

Result<std::size_t, IoError> GroupMember::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (group_.failed || group_.closed) return err(ratio_violation());
    auto r = inner_.read(buf);
    if (!r.ok()) {
        if (r.error().kind != IoKind::Interrupted) group_.failed = true;
        return r;
    }
    std::size_t k = r.value();
    if (group_.failed || group_.closed) return err(ratio_violation());
    std::uint64_t d = group_.decoded + k;
    if (d < group_.decoded || !ratio_allows(d, group_.packed)) {
        group_.failed = true;
        return err(ratio_violation());
    }
    group_.decoded = d;
    return k;
}

Result<std::size_t, IoError> EntryRatioGuard::read(std::span<std::uint8_t> buf) {
    if (failed_) return err(ratio_violation());
    if (finished_) return std::size_t{0};
    auto r = entry_.read(buf);
    if (!r.ok()) {
        if (r.error().kind != IoKind::Interrupted) failed_ = true;
        return r;
    }
    std::size_t k = r.value();
    std::uint64_t d = decoded_ + k;
    if (d < decoded_) {
        failed_ = true;
        return err(ratio_violation());
    }
    decoded_ = d;
    if (k > 0) {
        if (!ratio_allows(d, packed_)) {
            failed_ = true;
            return err(ratio_violation());
        }
        finished_ = false;
        return k;
    }
    // End of the entry: judge by the compressed bytes really consumed, not by the declared size.
    auto consumed = consumed_ ? consumed_() : std::nullopt;
    if (!consumed || *consumed > packed_ || !ratio_allows(d, *consumed)) {
        failed_ = true;
        return err(ratio_violation());
    }
    finished_ = true;
    return std::size_t{0};
}

}  // namespace aw
