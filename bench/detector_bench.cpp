// Animal detector throughput: whole runs per second with the stand-in model
// built by tools/fetch_detector_data (ONNX Runtime on the CPU, intra-op
// threads as the detector loader sets them: half the hardware threads),
// and the cost of the input preparation and output decoding around it.
//
//   cmake --build build --target benchmarks && build/bin/detector_bench
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "core/inference/detector.h"

using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

// A 1600 x 1067 frame, the decoder's largest output for a 3:2 photo.
const RgbaImage& frame() {
    // Built at the first call and kept for the life of the process. Initialisation of a function's
    // static is guarded by the language, so two benchmark threads arriving together still share
    // one finished frame.
    static const RgbaImage img = [] {
        std::ifstream in(quillo_bench::fixtures() / "darknet" / "eagle.jpg", std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto small = decode_jpeg_bytes(bytes);
        RgbaImage out{std::vector<std::uint8_t>(1600u * 1067 * 4), 1600, 1067};
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    // Without the fixture the frame is a repeating colour ramp, so the benchmarks
                    // still have pixels to work on. The mask wraps the sum into a byte: x = 40, y
                    // = 0, c = 1 gives 280 + 50 = 330, stored as 74.
                    std::uint8_t v = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xff);
                    if (small) {
                        // Nearest-pixel scaling in integers. Multiplying before dividing keeps the
                        // index below the source size: with a source 800 pixels wide, x = 1599
                        // gives 1599 * 800 / 1600 = 799, the last column.
                        auto sx = x * small->width / out.width, sy = y * small->height / out.height;
                        v = small->rgba[(std::size_t{sy} * small->width + sx) * 4 + c];
                    }
                    out.rgba[(std::size_t{y} * out.width + x) * 4 + c] = v;
                }
        return out;
    }();
    return img;
}

// Model outputs shaped like the stand-in's: 100 queries, a few strong.
std::pair<std::vector<float>, std::vector<float>> outputs() {
    // The fixed seed gives the same 400 box values and 800 logits at each call, so runs decode
    // equal input.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> boxes, logits;
    for (int q = 0; q < 100; ++q) {
        boxes.insert(boxes.end(), {u(rng), u(rng), 0.05f + 0.3f * u(rng), 0.05f + 0.3f * u(rng)});
        // Only classes 1 and 3 can score. Their logits run from -6 to 2 and pass zero when the
        // draw exceeds 0.75, about one time in four; the other six stay at -20, which a sigmoid
        // maps to about 2e-9.
        for (int c = 0; c < 8; ++c) logits.push_back(c == 1 || c == 3 ? -6.0f + 8.0f * u(rng) : -20.0f);
    }
    return {boxes, logits};
}

void BM_Preprocess(benchmark::State& state) {
    // Fetched ahead of the loop, so that building the frame is not counted in the first iteration.
    const auto& img = frame();
    for (auto _ : state) benchmark::DoNotOptimize(preprocess_pixels(img.rgba, img.width, img.height));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond);

void BM_DecodeOutputs(benchmark::State& state) {
    auto [boxes, logits] = outputs();
    for (auto _ : state) benchmark::DoNotOptimize(decode_model_outputs(boxes, logits));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOutputs)->Unit(benchmark::kMicrosecond);

// Whole runs on one shared session, from `threads` callers at once.
void BM_DetectorRun(benchmark::State& state) {
    // The session and the error outlive a single call: the library calls this function several
    // times while it settles the iteration count, and again for each thread count. Keeping both
    // means that the model is loaded once and that a failed load is not tried again.
    static std::optional<ModelSession> session;
    static std::string error;
    if (state.thread_index() == 0 && !session && error.empty()) {
        auto s = load_rtdetr_from_file(quillo_bench::fixtures() / "detector" / "centernet-animals.onnx", false);
        if (s) session = *s;
        else error = s.error().to_string() + " (run tools/fetch_detector_data)";
    }
    if (!session) {
        state.SkipWithError(error.empty() ? "no session" : error.c_str());
        for (auto _ : state) {}
        return;
    }
    const auto& img = frame();
    // Pre- and post-processing measured apart, to report their share.
    double pre = 0, post = 0;
    // Thread 0 alone takes these measurements, before its timed loop begins, and averages 20
    // passes of each step.
    if (state.thread_index() == 0) {
        auto [boxes, logits] = outputs();
        constexpr int n = 20;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(preprocess_pixels(img.rgba, img.width, img.height));
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(decode_model_outputs(boxes, logits));
        auto t2 = std::chrono::steady_clock::now();
        pre = std::chrono::duration<double>(t1 - t0).count() / n;
        post = std::chrono::duration<double>(t2 - t1).count() / n;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto d = run_rtdetr_sync(*session, img.rgba, img.width, img.height);
        if (!d) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(d);
    }
    double per_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    // Counters set by several threads are added up in the report, so one thread sets them;
    // otherwise the two-thread run would show doubled values.
    if (state.thread_index() == 0) {
        state.counters["pre_ms"] = pre * 1e3;
        state.counters["post_us"] = post * 1e6;
        // per_run is one caller's wall time per run, and the share is scaled by the number of
        // callers. With 5 ms around a 100 ms run, one thread reports 5 % and two threads report 10
        // %.
        state.counters["pre_post_share_%"] = 100.0 * (pre + post) / per_run * state.threads();
        state.counters["intra_threads"] = detector_intra_threads(std::thread::hardware_concurrency());
    }
}
// Wall time is needed because the model also runs on ONNX Runtime's own threads, whose work the
// calling thread's CPU time would miss.
BENCHMARK(BM_DetectorRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
