// Raw DEFLATE at levels 1 to 9: zlib against libdeflate on the same bytes, one process, best of five.
//   g++ -O2 bench/deflate_compare.cpp -o deflate_compare -lz -ldeflate && ./deflate_compare FILE
// Prints per level: zlib time and size, libdeflate time and size.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<unsigned char> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> out(in.size() + in.size() / 100 + 1024);
    std::printf("level  zlib ms  zlib bytes  libdeflate ms  libdeflate bytes\n");
    for (int level = 1; level <= 9; ++level) {
        double zt = 1e9, lt = 1e9;
        std::size_t zs = 0, ls = 0;
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            z_stream z{};
            deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            z.next_in = const_cast<unsigned char*>(in.data());
            z.avail_in = static_cast<uInt>(in.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            zs = z.total_out;
            deflateEnd(&z);
            auto t1 = std::chrono::steady_clock::now();
            libdeflate_compressor* c = libdeflate_alloc_compressor(level);
            ls = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
            libdeflate_free_compressor(c);
            auto t2 = std::chrono::steady_clock::now();
            zt = std::min(zt, std::chrono::duration<double, std::milli>(t1 - t0).count());
            lt = std::min(lt, std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::printf("%5d %8.2f %11zu %14.2f %17zu\n", level, zt, zs, lt, ls);
    }
}
