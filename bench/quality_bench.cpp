// Per-detection cost of the quality measures on a real photo (darknet
// eagle.jpg, one box):
//   - the aesthetics score (pure pixel statistics);
//   - advanced focus scoring without the eye detector, with the tiny mask
//     network of tools/make_test_models.py, so the figure is the cost of
//     the features (saliency maps, local variance, patch) plus the mask's
//     fixed-size resampling, not of a real segmentation network;
//   - the eye detector's canvas preparation.
//
//   cmake --build build --target benchmarks && build/bin/quality_bench
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "core/quality/aesthetics.h"
#include "core/quality/focus_advanced.h"
#include "core/inference/detector.h"

using namespace quillo_core;
namespace fs = std::filesystem;

namespace {

const inference::RgbaImage* photo() {
    static const std::optional<inference::RgbaImage> img = quillo_bench::decode_fixture(fs::path("darknet") / "eagle.jpg");
    return img ? &*img : nullptr;
}

// The source tree, from this file's compiled-in path (relative to the build
// folder, the executable's parent's parent, when the compiler cache rewrote it).
fs::path source_dir() {
    fs::path file(__FILE__);
    if (file.is_relative()) {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/self/exe", ec);
        file = exe.parent_path().parent_path() / file;
    }
    return file.parent_path().parent_path();
}

const focus_advanced::FocusAdvancedEngine* engine() {
    static const std::optional<focus_advanced::FocusAdvancedEngine> e =
        []() -> std::optional<focus_advanced::FocusAdvancedEngine> {
        const fs::path dir = fs::temp_directory_path() / ("quillo-bench-models-" + std::to_string(::getpid()));
        const std::string cmd = std::string("/usr/bin/python3 '") + (source_dir() / "tools/make_test_models.py").string() +
                                "' '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        auto loaded = focus_advanced::FocusAdvancedEngine::load(dir / "mask_tiny.onnx", std::nullopt, false, 1);
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }();
    return e ? &*e : nullptr;
}

void BM_Aesthetics(benchmark::State& state) {
    const auto* img = photo();
    if (!img) return state.SkipWithError("no eagle.jpg fixture");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            aesthetics::score_detection(img->rgba, img->width, img->height, 0.2f, 0.2f, 0.55f, 0.65f, 0.9f));
}
BENCHMARK(BM_Aesthetics)->Unit(benchmark::kMillisecond);

void BM_FocusAdvanced(benchmark::State& state) {
    const auto* img = photo();
    const auto* e = engine();
    if (!img || !e) return state.SkipWithError("no eagle.jpg fixture or test models");
    for (auto _ : state)
        benchmark::DoNotOptimize(e->score_detection(img->rgba, img->width, img->height, 0.2f, 0.2f, 0.55f, 0.65f, false));
}
BENCHMARK(BM_FocusAdvanced)->Unit(benchmark::kMillisecond);

void BM_EyeCanvas(benchmark::State& state) {
    const std::vector<std::uint8_t> rgb(std::size_t{400} * 300 * 3, 90);
    for (auto _ : state) benchmark::DoNotOptimize(eye_detector::make_canvas(rgb, 400, 300));
}
BENCHMARK(BM_EyeCanvas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
