// The time a save route must spend encoding, measured inside one process so that no start-up is
// counted: the floor that the save-path targets add to the two decodes.
//
//   encode_cost zip-aes FILE N  WinZip AES-256 of N entries holding the file's bytes: N key derivations
//                               (PBKDF2-HMAC-SHA1, 1,000 iterations, 66 bytes: every entry has a salt of
//                               its own), AES-256 in counter mode and HMAC-SHA1 over the bytes
//   encode_cost 7z-aes FILE     7z AES-256: one key derivation (2^8 SHA-256 rounds), AES-256 in CBC mode
//                               over the file's bytes
//   encode_cost deflate FILE    raw DEFLATE at level 6 (zlib) of the file's bytes
//   encode_cost lzma FILE       raw LZMA at preset 6 (liblzma) of the file's bytes, with the dictionary
//                               the 7z writer gives a header: the smallest power of two that holds it
//
// Prints the best of seven runs in seconds (of ENCODE_RUNS runs when that is set). The library calls are
// the fastest Nettle and zlib offer for the job (AES-NI where the processor has it), with fixed keys: the
// cost does not depend on them.
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

unsigned entries = 1;

void zip_aes(const Bytes& in, Bytes& out) {
    std::uint8_t key[32] = {1}, ctr[16] = {0}, mac_key[32] = {2}, digest[SHA1_DIGEST_SIZE];
    const std::uint8_t password[] = "a passphrase", salt[16] = {3};
    std::uint8_t derived[66];
    for (unsigned i = 0; i < entries; ++i)
        pbkdf2_hmac_sha1(sizeof password - 1, password, 1000, sizeof salt, salt, sizeof derived, derived);
    aes256_ctx aes;
    aes256_set_encrypt_key(&aes, key);
    ctr_crypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), AES_BLOCK_SIZE, ctr, in.size(), out.data(),
              in.data());
    hmac_sha1_ctx mac;
    hmac_sha1_set_key(&mac, sizeof mac_key, mac_key);
    hmac_sha1_update(&mac, out.size(), out.data());
    hmac_sha1_digest(&mac, sizeof digest, digest);
}

void seven_aes(const Bytes& in, Bytes& out) {
    std::uint8_t key[32] = {1}, iv[16] = {0};
    const std::uint8_t input[8 + 24 + 8] = {4};  // salt, the password in UTF-16, the round counter
    sha256_ctx kdf;
    sha256_init(&kdf);
    for (unsigned round = 0; round < 256; ++round) sha256_update(&kdf, sizeof input, input);
    sha256_digest(&kdf, sizeof key, key);
    aes256_ctx aes;
    aes256_set_encrypt_key(&aes, key);
    const std::size_t whole = in.size() - in.size() % AES_BLOCK_SIZE;
    cbc_aes256_encrypt(&aes, iv, whole, out.data(), in.data());
}

void deflate_raw(const Bytes& in, Bytes& out) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, in.size()));
    z.next_in = const_cast<std::uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    deflateEnd(&z);
}

void lzma_raw(const Bytes& in, Bytes& out) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    std::uint32_t dict = 4096;
    while (dict < in.size() && dict < opt.dict_size) dict *= 2;
    opt.dict_size = dict;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&z, filters) != LZMA_OK) std::exit(1);
    out.resize(in.size() + in.size() / 2 + 4096);
    z.next_in = in.data();
    z.avail_in = in.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    if (lzma_code(&z, LZMA_FINISH) != LZMA_STREAM_END) std::exit(1);
    lzma_end(&z);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: encode_cost zip-aes FILE ENTRIES | 7z-aes FILE | deflate FILE | lzma FILE\n");
        return 2;
    }
    if (argc == 4) entries = static_cast<unsigned>(std::stoul(argv[3]));
    const std::string mode = argv[1];
    std::ifstream f(argv[2], std::ios::binary);
    const Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes out(in.size() + 64);
    void (*job)(const Bytes&, Bytes&) = mode == "zip-aes"  ? zip_aes
                                        : mode == "7z-aes" ? seven_aes
                                        : mode == "lzma"   ? lzma_raw
                                                           : deflate_raw;
    if (mode != "zip-aes" && mode != "7z-aes" && mode != "deflate" && mode != "lzma") return 2;
    // ENCODE_RUNS=N runs the job N times instead (the benchmark takes one run per round).
    const char* runs_env = std::getenv("ENCODE_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 7;
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        job(in, out);
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        best = std::min(best, t.count());
    }
    std::printf("%.6f\n", best);
    return 0;
}
