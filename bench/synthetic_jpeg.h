// A camera-like picture for benchmarks that need large JPEGs and were given
// no folder of real ones: smooth gradients with fine noise, so the file has
// the size and entropy of a real photo rather than of a flat test card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <turbojpeg.h>

namespace quillo_bench {

inline std::vector<std::uint8_t> make_jpeg(int w, int h, unsigned seed) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
            const unsigned n = rng() & 31;
            p[0] = static_cast<std::uint8_t>((x * 200 / w + n) & 255);
            p[1] = static_cast<std::uint8_t>((y * 180 / h + n) & 255);
            p[2] = static_cast<std::uint8_t>(((x + y) * 120 / (w + h) + 2 * n) & 255);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::vector<std::uint8_t> b(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
}

}  // namespace quillo_bench
