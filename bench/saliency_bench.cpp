// The image kernels on the crop sizes the focus scoring works at: the
// spectral-residual saliency map of a 256-pixel crop and of a full-size
// crop, and the Laplacian with the 32 x 32 local means of a 512-pixel crop.
//
//   cmake --build build --target saliency_bench && build/bin/saliency_bench
//
// The saliency cost should be dominated by the two resizes, not the fixed
// 64 x 64 transforms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/quality/saliency.h"

namespace {

namespace sal = quillo_core::saliency;

std::vector<float> grey_crop(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 24.0f);
    std::vector<float> v(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            v[std::size_t{y} * w + x] = static_cast<float>((x / 9 + y / 13) % 2 ? 180 : 60) + noise(rng);
    return v;
}

void BM_Saliency(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const std::vector<float> img = grey_crop(w, h);
    for (auto _ : state) benchmark::DoNotOptimize(sal::saliency(img, w, h));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Saliency)->Args({256, 192})->Args({1024, 768})->Unit(benchmark::kMicrosecond);

void BM_LaplacianLocalMeans(benchmark::State& state) {
    const std::uint32_t w = 512, h = 384;
    const std::vector<float> img = grey_crop(w, h);
    for (auto _ : state) {
        const std::vector<float> lap = sal::laplacian(img, w, h);
        std::vector<float> sq(lap.size());
        for (std::size_t i = 0; i < lap.size(); ++i) sq[i] = lap[i] * lap[i];
        benchmark::DoNotOptimize(sal::box_filter(lap, w, h, 32, true, false));
        benchmark::DoNotOptimize(sal::box_filter(sq, w, h, 32, true, false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LaplacianLocalMeans)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
