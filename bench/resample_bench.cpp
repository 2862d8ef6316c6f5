// The resampler alone beside Pillow's Image.resize of the same pixels with
// the same filter (the reference its bytes are checked against), in the
// sizes the program resamples most: a 24 MP photo's DCT-scaled decode to the
// 1600-pixel analysis size, the analysis frame to its 800-pixel thumbnail,
// and a Lanczos reduction of a display picture.
//
//   cmake --build build --target resample_bench && build/bin/resample_bench
//
// Pillow (Debian's python3-pil, run by /usr/bin/python3) times its resize
// of four-byte RGBX pixels in its own process, the picture already in
// memory, so both sides time the resampling alone. Each case reports our
// time, Pillow's and `ratio`, Pillow's time over ours (above 1 when we are
// faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/decode/image_resample.h"

namespace {

namespace fs = std::filesystem;
namespace rs = quillo_core::image_resample;

struct Case {
    const char* name;
    std::uint32_t w, h, nw, nh;
    rs::Filter filter;
};

constexpr Case kCases[] = {
    {"analysis", 2250, 1500, 1600, 1067, rs::Filter::Triangle},
    {"thumbnail", 1600, 1067, 1200, 800, rs::Filter::Triangle},
    {"lanczos", 3000, 2000, 1200, 800, rs::Filter::Lanczos3},
};

// Smooth gradients with fine noise, like a decoded photo.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            const unsigned n = rng() & 31;
            p[0] = static_cast<std::uint8_t>((x * 200 / w + n) & 255);
            p[1] = static_cast<std::uint8_t>((y * 180 / h + n) & 255);
            p[2] = static_cast<std::uint8_t>(((x + y) * 120 / (w + h) + 2 * n) & 255);
            p[3] = 255;
        }
    return px;
}

// Pillow's time per resize in milliseconds (the best of `reps`), or a
// negative value when it could not be run.
double pillow_ms(const Case& c, const std::vector<std::uint8_t>& px, int reps) {
    const fs::path file = fs::temp_directory_path() / "quillo-resample-bench.rgbx";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    const std::string script =
        "import sys,time\n"
        "from PIL import Image\n"
        "f,w,h,nw,nh,flt,reps=sys.argv[1:]\n"
        "img=Image.frombytes('RGBX',(int(w),int(h)),open(f,'rb').read())\n"
        "filt={'bilinear':Image.BILINEAR,'lanczos':Image.LANCZOS}[flt]\n"
        "best=1e9\n"
        "for _ in range(int(reps)):\n"
        "    t=time.perf_counter(); img.resize((int(nw),int(nh)),filt); best=min(best,time.perf_counter()-t)\n"
        "print(best*1000)\n";
    const fs::path py = fs::temp_directory_path() / "quillo-resample-bench.py";
    std::ofstream(py) << script;
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + file.string() + " " + std::to_string(c.w) +
                            " " + std::to_string(c.h) + " " + std::to_string(c.nw) + " " + std::to_string(c.nh) +
                            " " + (c.filter == rs::Filter::Lanczos3 ? "lanczos" : "bilinear") + " " +
                            std::to_string(reps);
    double ms = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
        if (::pclose(p) != 0) ms = -1;
    }
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(py, ec);
    return ms;
}

// Ours over the benchmark's iterations, then Pillow as many times, in the
// same run: both best times per resize and their ratio.
void BM_resample_beside_pillow(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    const auto px = picture(c.w, c.h);
    std::vector<std::uint8_t> out(std::size_t{c.nw} * c.nh * 4);
    using Clock = std::chrono::steady_clock;
    double best = 1e9;
    int reps = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!rs::resample_into(px, c.w, c.h, 4, out, c.nw, c.nh, c.filter)) {
            state.SkipWithError("resample failed");
            return;
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(out.data());
        ++reps;
    }
    const double peer = pillow_ms(c, px, std::clamp(reps, 3, 20));
    if (peer < 0) {
        state.SkipWithError("Pillow not run (/usr/bin/python3 with python3-pil)");
        return;
    }
    state.counters["ours_ms"] = best;
    state.counters["pillow_ms"] = peer;
    state.counters["ratio"] = peer / best;
}
BENCHMARK(BM_resample_beside_pillow)->DenseRange(0, std::size(kCases) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
