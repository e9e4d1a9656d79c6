#include "sevenz/aes_key.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/bytes.hpp"
#include "common/utf8.hpp"

namespace aw::sevenz {

namespace {

// Two bytes: cycles power and flags, then salt and IV size parts.
constexpr std::size_t kAesPropertiesHead = 2;
constexpr std::uint8_t kCyclesPowerMask = 0x3F;

// Key derivation hands SHA-256 many rounds per call: about this many bytes, in a whole number of the
// hash's 64-byte blocks so that no call leaves a partial block to be copied aside.
constexpr std::size_t kDerivationBatchBytes = 64 * 1024;
constexpr std::size_t kSha256BlockSize = 64;

}  // namespace

Password Password::from_text(std::string_view text) {
    Password p;
    p.bytes_.reserve(text.size() * 2);
    append_utf16le(text, p.bytes_);
    return p;
}

Password Password::from_utf16le(std::span<const std::uint8_t> bytes) {
    Password p;
    p.bytes_ = secure_copy(bytes);
    return p;
}

KeyCache KEY_CACHE;

void KeyCache::reset_for_testing(std::uint64_t bytes_spent) {
    filled_ = false;
    secure_wipe(tag_.data, kAesKeySize);
    secure_wipe(key_.data, kAesKeySize);
    bytes_spent_ = bytes_spent;
    derivations_run_ = 0;
}

Result<void, Error> KeyCache::derive(std::uint8_t power, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> password, std::span<std::uint8_t, kAesKeySize> key) {
    // The tag names the derivation without keeping the password itself.
    Sha256 tagger;
    const std::uint8_t head[2] = {power, static_cast<std::uint8_t>(salt.size())};
    tagger.update(head);
    tagger.update(salt);
    tagger.update(password);
    WipedArray<kAesKeySize> tag;
    {
        Sha256Digest digest = tagger.finish();
        std::memcpy(tag.data, digest.data(), kAesKeySize);
        secure_wipe(digest.data(), digest.size());
    }
    if (filled_ && std::memcmp(tag.data, tag_.data, kAesKeySize) == 0) {
        std::memcpy(key.data(), key_.data, kAesKeySize);
        return {};
    }

    const std::uint64_t cost = key_derivation_cost(power, salt.size(), password.size());
    if (cost > kMaxKeyDerivationBytesPerProcess - std::min(bytes_spent_, kMaxKeyDerivationBytesPerProcess))
        return err(Error::of(Fault::KeyDerivationBudgetExceeded));
    bytes_spent_ += cost;
    ++derivations_run_;

    // Each round hashes salt ‖ password ‖ counter (8 bytes, little-endian), all as one stream. A batch
    // of consecutive rounds is laid out once; only the counters change between batches. A batch holds a
    // multiple of `unit` rounds, the fewest that fill whole 64-byte blocks.
    const std::uint64_t rounds = std::uint64_t{1} << power;
    const std::size_t record = salt.size() + password.size() + kKeyDerivationCounterSize;
    const std::size_t unit = kSha256BlockSize / std::gcd(record, kSha256BlockSize);
    const std::size_t per_batch = unit * std::max<std::size_t>(1, kDerivationBatchBytes / (unit * record));
    SecureBytes batch(record * per_batch);
    for (std::size_t r = 0; r < per_batch; ++r) {
        std::uint8_t* at = batch.data() + r * record;
        if (!salt.empty()) std::memcpy(at, salt.data(), salt.size());
        if (!password.empty()) std::memcpy(at + salt.size(), password.data(), password.size());
    }
    // The counters stay below 2^24 (kMaxAesCyclesPower), so their upper four bytes are the zeros the
    // batch starts with, and each round rewrites only the lower four.
    static_assert(kMaxAesCyclesPower <= 32);
    std::uint8_t* const counters = batch.data() + salt.size() + password.size();
    Sha256 hasher;
    for (std::uint64_t counter = 0; counter < rounds;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, rounds - counter));
        const auto first = static_cast<std::uint32_t>(counter);
        for (std::size_t r = 0; r < n; ++r) {
            store_u32le(counters + r * record, first + static_cast<std::uint32_t>(r));
        }
        hasher.update({batch.data(), n * record});
        counter += n;
    }
    Sha256Digest digest = hasher.finish();
    std::memcpy(key.data(), digest.data(), kAesKeySize);
    std::memcpy(key_.data, digest.data(), kAesKeySize);
    secure_wipe(digest.data(), digest.size());
    std::memcpy(tag_.data, tag.data, kAesKeySize);
    filled_ = true;
    return {};
}

Result<AesKeyIv, Error> get_aes_key(std::span<const std::uint8_t> properties, std::span<const std::uint8_t> password) {
    ByteCursor cur(properties);
    auto b0 = cur.u8();
    if (!b0) return err(Error::of(Fault::AesPropertiesTooShort));
    // A one-byte property string reads as if its second byte were 0.
    const std::uint8_t b1 = cur.u8().value_or(0);
    const std::size_t salt_size = static_cast<std::size_t>((*b0 >> 7) + (b1 >> 4));
    const std::size_t iv_size = static_cast<std::size_t>(((*b0 >> 6) & 1) + (b1 & 0x0F));
    if (std::max(properties.size(), kAesPropertiesHead) < kAesPropertiesHead + salt_size + iv_size)
        return err(Error::of(Fault::SaltIvTooLong));
    // Past the head; a one-byte string has nothing more to take and both sizes are 0.
    cur.seek(std::min(properties.size(), kAesPropertiesHead));
    const auto salt = *cur.take(salt_size);
    const auto iv = *cur.take(iv_size);  // at most 15 + 1 = 16 bytes

    if (password.empty()) return err(Error::of(Error::Kind::PasswordRequired));

    AesKeyIv out;
    std::copy(iv.begin(), iv.end(), out.iv.begin());
    const std::uint8_t power = *b0 & kCyclesPowerMask;
    if (power == kAesRawKeyCyclesPower) {
        std::size_t at = 0;
        for (auto src : {salt, password}) {
            const std::size_t n = std::min(src.size(), kAesKeySize - at);
            std::memcpy(out.key.data + at, src.data(), n);
            at += n;
        }
        return out;
    }
    if (power > kMaxAesCyclesPower) return err(Error::of(Fault::AesCyclesPowerTooLarge));
    AW_TRY(KEY_CACHE.derive(power, salt, password, out.key.span().first<kAesKeySize>()));
    return out;
}

}  // namespace aw::sevenz
