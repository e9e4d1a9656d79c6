// Speed of one 7z key derivation (2^power rounds of SHA-256 over salt ‖ password ‖ counter) against
// SHA-256 of the same number of bytes in one call, for short and long passwords.
//   kdf_speed [POWER [ROUNDS]]   (default power 19, best of 3)
#include "sevenz/aes_key.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/crypto.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const auto power = static_cast<std::uint8_t>(argc > 1 ? std::atoi(argv[1]) : 19);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::vector<std::uint8_t> salt(16, 0x5A);
    for (std::size_t password : {8u, 24u, 80u, 1000u, 4072u}) {
        const std::vector<std::uint8_t> pw(password, 'p');
        const std::uint64_t bytes = aw::sevenz::key_derivation_cost(power, salt.size(), pw.size());
        if (bytes > aw::sevenz::kMaxKeyDerivationBytesPerProcess) continue;
        std::vector<std::uint8_t> plain(static_cast<std::size_t>(bytes), 'p');
        double derive = 1e9, hash = 1e9;
        for (int r = 0; r < rounds; ++r) {
            aw::sevenz::KEY_CACHE.reset_for_testing();
            std::uint8_t key[32];
            auto t0 = std::chrono::steady_clock::now();
            if (!aw::sevenz::KEY_CACHE.derive(power, salt, pw, std::span<std::uint8_t, 32>(key)).ok()) return 1;
            derive = std::min(derive, seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            const auto digest = aw::sha256(plain);
            hash = std::min(hash, seconds_since(t0));
            if (digest[0] == 0 && key[0] == 1) std::puts("");  // keep both results alive
        }
        std::printf("power %u, password %5zu bytes: %6.0f MB hashed; derivation %.3f s (%.2f GB/s), one SHA-256 call %.3f s"
                    " (%.2f GB/s): derivation/hash %.3f\n",
                    power, password, static_cast<double>(bytes) / 1e6, derive, static_cast<double>(bytes) / derive / 1e9,
                    hash, static_cast<double>(bytes) / hash / 1e9, derive / hash);
    }
    return 0;
}
