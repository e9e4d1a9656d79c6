/*
 * Both readers pass a read on, add its byte count to a running total and return the count only if
 * the ratio still holds. GroupMember keeps total and failure in the shared group, so one member's
 * refusal stops its siblings; EntryRatioGuard keeps its own.
 */
#include "src/policy/ratio_policy.hpp"

namespace aw {

IoError ratio_violation() { return IoError::with_cause(IoKind::Other, RatioViolation{}); }

Result<std::size_t, IoError> GroupMember::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (group_.failure.failed() || group_.closed) return err(ratio_violation());
    auto r = group_.failure.note(inner_.read(buf));
    if (!r.ok()) return r;
    std::size_t k = r.value();
    // Checked again because the inner read may itself have failed or closed the shared group.
    if (group_.failure.failed() || group_.closed) return err(ratio_violation());
    std::uint64_t d = group_.decoded + k;
    if (d < group_.decoded || !limits::ratio_allows(d, group_.packed)) return group_.failure.with(ratio_violation());
    group_.decoded = d;
    return k;
}

Result<std::size_t, IoError> EntryRatioGuard::read(std::span<std::uint8_t> buf) {
    if (failure_.failed()) return err(ratio_violation());
    if (finished_) return std::size_t{0};
    auto r = failure_.note(entry_.read(buf));
    if (!r.ok()) return r;
    std::size_t k = r.value();
    std::uint64_t d = decoded_ + k;
    if (d < decoded_) return failure_.with(ratio_violation());
    decoded_ = d;
    if (k > 0) {
        if (!limits::ratio_allows(d, packed_)) return failure_.with(ratio_violation());
        finished_ = false;
        return k;
    }
    // End of the entry: judge by the compressed bytes really consumed, not by the declared size.
    auto consumed = consumed_ ? consumed_() : std::nullopt;
    // With packed_ 5000 and 2,000,000 bytes decoded each read passes, but if only 1500 were
    // consumed the allowance is 1,500,000 and the end is refused.
    if (!consumed || *consumed > packed_ || !limits::ratio_allows(d, *consumed)) return failure_.with(ratio_violation());
    finished_ = true;
    return std::size_t{0};
}

}  // namespace aw
