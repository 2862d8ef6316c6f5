// Photos decoded per second at the 1600-pixel analysis size, beside
// libjpeg-turbo decoding the same files in this process at the same DCT
// scale (the decode alone, without the reduction to 1600 pixels), and the
// time its own `djpeg -scale 1/4` takes on them.
//
//   cmake --build build --target decode_bench && build/bin/decode_bench
//
// QUILLO_BENCH_JPEG_DIR names a folder of large JPEGs (camera files); without
// it, eight 6000 x 4000 pictures are made in a temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include "core/decode/image_source.h"
#include "bench/synthetic_jpeg.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Photo {
    fs::path path;
    std::vector<std::uint8_t> bytes;
};

using quillo_bench::make_jpeg;

const std::vector<Photo>& photos() {
    static std::vector<Photo> all = [] {
        std::vector<Photo> v;
        if (const char* dir = std::getenv("QUILLO_BENCH_JPEG_DIR")) {
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string ext = quillo_core::image_source::ext_of(e.path().string());
                if (ext != "jpg" && ext != "jpeg") continue;
                std::ifstream in(e.path(), std::ios::binary);
                v.push_back({e.path(), {std::istreambuf_iterator<char>(in), {}}});
            }
            return v;
        }
        const fs::path dir = fs::temp_directory_path() / "quillo-decode-bench";
        fs::create_directories(dir);
        for (unsigned i = 0; i < 8; ++i) {
            const fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
            std::vector<std::uint8_t> b;
            if (fs::exists(p)) {
                std::ifstream in(p, std::ios::binary);
                b.assign(std::istreambuf_iterator<char>(in), {});
            } else {
                b = make_jpeg(6000, 4000, i);
                std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                         static_cast<std::streamsize>(b.size()));
            }
            v.push_back({p, std::move(b)});
        }
        return v;
    }();
    return all;
}

void BM_decode_image_bytes(benchmark::State& state) {
    const auto& all = photos();
    if (all.empty()) {
        state.SkipWithError("no JPEG files");
        return;
    }
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const Photo& p = all[i++ % all.size()];
        auto frame = quillo_core::image_source::decode_image_bytes(p.bytes, p.path.string());
        if (!frame) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(frame->rgba.data());
        bytes += p.bytes.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_decode_image_bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference in process: tjDecompress2 of each photo to RGBA at the DCT
// scale the analysis decode picks (the smallest whose longer side is still
// at least 1600 pixels), into a buffer allocated for it.
bool turbojpeg_same_scale(const Photo& p) {
    int nfactors = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&nfactors);
    const auto keep = static_cast<int>(quillo_core::image_source::kAnalysisMaxSide);
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const auto len = static_cast<unsigned long>(p.bytes.size());
    if (tjDecompressHeader3(tj, p.bytes.data(), len, &w, &h, &subsamp, &colorspace) != 0) {
        tjDestroy(tj);
        return false;
    }
    tjscalingfactor best{1, 1};
    for (int k = 0; k < nfactors; ++k) {
        const tjscalingfactor f = factors[k];
        if (f.num < f.denom && std::max(TJSCALED(w, f), TJSCALED(h, f)) >= keep &&
            TJSCALED(w, f) < TJSCALED(w, best))
            best = f;
    }
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    std::unique_ptr<unsigned char[]> px(new unsigned char[std::size_t(sw) * sh * 4]);
    const bool ok = tjDecompress2(tj, p.bytes.data(), len, px.get(), sw, 0, sh, TJPF_RGBA, 0) == 0;
    benchmark::DoNotOptimize(px.get());
    tjDestroy(tj);
    return ok;
}

void BM_turbojpeg_same_scale(benchmark::State& state) {
    const auto& all = photos();
    if (all.empty()) {
        state.SkipWithError("no JPEG files");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        if (!turbojpeg_same_scale(all[i++ % all.size()])) {
            state.SkipWithError("decode failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_turbojpeg_same_scale)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both decodes of each photo one after the other, ours then the peer's,
// so that the load of a shared machine weighs on both alike: `ratio` is
// the peer's time over ours (1.0 when we are as fast), summed over the run.
void BM_decode_beside_turbojpeg(benchmark::State& state) {
    const auto& all = photos();
    if (all.empty()) {
        state.SkipWithError("no JPEG files");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::size_t i = 0;
    Clock::duration ours{}, peer{};
    for (auto _ : state) {
        const Photo& p = all[i++ % all.size()];
        const auto t0 = Clock::now();
        auto frame = quillo_core::image_source::decode_image_bytes(p.bytes, p.path.string());
        const auto t1 = Clock::now();
        const bool peer_ok = turbojpeg_same_scale(p);
        const auto t2 = Clock::now();
        if (!frame || !peer_ok) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(frame->rgba.data());
        ours += t1 - t0;
        peer += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["turbojpeg_ms"] = std::chrono::duration<double, std::milli>(peer).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_decode_beside_turbojpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: djpeg's DCT-scaled decode of the file from disk, one
// process per photo as a command-line tool runs.
void BM_djpeg_scale_quarter(benchmark::State& state) {
    const auto& all = photos();
    if (all.empty()) {
        state.SkipWithError("no JPEG files");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string file = all[i++ % all.size()].path.string();
        const char* argv[] = {"djpeg", "-scale", "1/4", "-outfile", "/dev/null", file.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("djpeg not found (Debian package libjpeg-turbo-progs)");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("djpeg failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_djpeg_scale_quarter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
