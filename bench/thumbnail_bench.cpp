// Thumbnails (shorter side 800, quality 85) per second for a folder of
// large JPEGs, read from disk and written back as files, beside libvips's
// `vipsthumbnail` making the same thumbnails from the same files in one run.
//
//   cmake --build build --target thumbnail_bench && build/bin/thumbnail_bench
//
// QUILLO_BENCH_JPEG_DIR names a folder of large landscape JPEGs (camera
// files); without it, the fixtures' large photos (real sample photos at
// 6000 x 4000, made by tools/make_large_photos) when they are there, else
// eight 6000 x 4000 pictures made in a temporary folder. Goals: three times as many thumbnails per second as vipsthumbnail
// (`ratio` of the side-by-side case); a thumbnail's CPU time at most 1.3x
// libjpeg-turbo's scaled decode and at least 1.5x as fast as vipsthumbnail
// on one thread (BM_thumbnail_cpu_beside_peers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>

#include "app/images/thumb_cache.h"
#include "core/decode/image_source.h"
#include "bench/bench_support.h"
#include "bench/synthetic_jpeg.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace images = quillo_tauri::server::images;

using quillo_bench::make_jpeg;

std::vector<fs::path> jpegs_in(const fs::path& dir) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string ext = quillo_core::image_source::ext_of(e.path().string());
        if (ext == "jpg" || ext == "jpeg") v.push_back(e.path());
    }
    std::sort(v.begin(), v.end());
    return v;
}

const std::vector<fs::path>& photos() {
    static std::vector<fs::path> all = [] {
        std::vector<fs::path> v;
        if (const char* dir = std::getenv("QUILLO_BENCH_JPEG_DIR")) return jpegs_in(dir);
        if (v = jpegs_in(quillo_bench::fixtures() / "large"); !v.empty()) return v;
        const fs::path dir = fs::temp_directory_path() / "quillo-decode-bench";
        fs::create_directories(dir);
        for (unsigned i = 0; i < 8; ++i) {
            const fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
            if (!fs::exists(p)) {
                const auto b = make_jpeg(6000, 4000, i);
                std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                         static_cast<std::streamsize>(b.size()));
            }
            v.push_back(p);
        }
        return v;
    }();
    return all;
}

fs::path out_dir() {
    const fs::path d = fs::temp_directory_path() / "quillo-thumbnail-bench-out";
    fs::create_directories(d);
    return d;
}

// Ours: read, DCT-scaled decode keeping the shorter side at least 800,
// triangle resample, encode at 85, atomic write.
bool quillo_thumbnails(const std::vector<fs::path>& all, const fs::path& out) {
    for (const auto& p : all) {
        auto bytes = images::read_cache_file(p);
        auto img = bytes ? images::decode_jpeg_rgba(*bytes, 800) : std::nullopt;
        auto jpeg = img ? images::encode_thumb_from_rgba(img->rgba, img->width, img->height, 800) : std::nullopt;
        if (!jpeg || !images::write_cache_file(out / ("q-" + p.filename().string()), *jpeg)) return false;
    }
    return true;
}

// Ours as a JPEG sent without a decoded frame is made a thumbnail: read,
// resize_jpeg_min to a shorter side of 800 (Lanczos-3, quality 85), atomic
// write.
bool quillo_sent_thumbnails(const std::vector<fs::path>& all, const fs::path& out) {
    for (const auto& p : all) {
        auto bytes = images::read_cache_file(p);
        auto jpeg = bytes ? images::resize_jpeg_min(*bytes, 800) : std::nullopt;
        if (!jpeg || !images::write_cache_file(out / ("s-" + p.filename().string()), *jpeg)) return false;
    }
    return true;
}

void BM_quillo_thumbnails(benchmark::State& state) {
    const auto& all = photos();
    const fs::path out = out_dir();
    for (auto _ : state) {
        if (!quillo_thumbnails(all, out)) {
            state.SkipWithError("thumbnail failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_quillo_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_quillo_sent_thumbnails(benchmark::State& state) {
    const auto& all = photos();
    const fs::path out = out_dir();
    for (auto _ : state) {
        if (!quillo_sent_thumbnails(all, out)) {
            state.SkipWithError("thumbnail failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_quillo_sent_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one vipsthumbnail run over the same files, height 800
// (the shorter side of landscape photos), quality 85. Empty when it ran
// and succeeded, else what went wrong.
std::string run_vipsthumbnail(const std::vector<fs::path>& all) {
    const std::string pattern = (out_dir() / "v-%s.jpg[Q=85]").string();
    std::vector<std::string> args = {"vipsthumbnail", "--size", "x800", "-o", pattern};
    for (const auto& p : all) args.push_back(p.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0)
        return "vipsthumbnail not found (Debian package libvips-tools)";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "vipsthumbnail failed";
    return {};
}

void BM_vipsthumbnail(benchmark::State& state) {
    const auto& all = photos();
    for (auto _ : state) {
        if (const std::string e = run_vipsthumbnail(all); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both over the same files one after the other in each iteration, ours then
// vipsthumbnail's, so that the load of a shared machine weighs on both
// alike: `ratio` is vipsthumbnail's time over ours (the goal's figure),
// summed over the run, with each side's time per photo beside it.
void BM_thumbnails_beside_vipsthumbnail(benchmark::State& state) {
    const auto& all = photos();
    const fs::path out = out_dir();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, peer{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = quillo_thumbnails(all, out);
        const auto t1 = Clock::now();
        const std::string e = run_vipsthumbnail(all);
        const auto t2 = Clock::now();
        if (!ok || !e.empty()) {
            state.SkipWithError(ok ? e.c_str() : "thumbnail failed");
            return;
        }
        ours += t1 - t0;
        peer += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations() * all.size());
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["vips_ms"] = std::chrono::duration<double, std::milli>(peer).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_thumbnails_beside_vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode alone, from bytes in memory: ours as the thumbnail road runs it
// (the DCT scale nearest above a shorter side of 800, on the calling
// thread), then libjpeg-turbo's scaled decode of the same bytes at the same
// scale on one core. Per photo, each side's wall and CPU time
// (the process's, all threads); `ratio` is libjpeg-turbo's wall time over
// ours.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_thumbnail_decode_beside_turbojpeg(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> all;
    for (const auto& p : photos())
        if (auto b = images::read_cache_file(p)) all.push_back(std::move(*b));
    tjhandle tj = tjInitDecompress();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, peer{};
    double ours_cpu = 0, peer_cpu = 0;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        for (const auto& b : all) {
            auto img = images::decode_jpeg_rgba(b, 800);
            if (!img) {
                state.SkipWithError("decode failed");
                tjDestroy(tj);
                return;
            }
            benchmark::DoNotOptimize(img->rgba.data());
        }
        const auto t1 = Clock::now();
        const double c1 = cpu_seconds();
        for (const auto& b : all) {
            int w = 0, h = 0, ss = 0, cs = 0;
            tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &ss, &cs);
            // The scale the thumbnail road takes for a 3:2 photo: 1/4.
            const tjscalingfactor f{1, 4};
            const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
            out.resize(std::size_t(sw) * sh * 4);
            if (tjDecompress2(tj, b.data(), static_cast<unsigned long>(b.size()), out.data(), sw, 0, sh, TJPF_RGBA,
                              0) != 0) {
                state.SkipWithError("libjpeg-turbo failed");
                tjDestroy(tj);
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
        const auto t2 = Clock::now();
        const double c2 = cpu_seconds();
        ours += t1 - t0;
        peer += t2 - t1;
        ours_cpu += c1 - c0;
        peer_cpu += c2 - c1;
    }
    tjDestroy(tj);
    const double n = static_cast<double>(state.iterations() * all.size());
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["ours_cpu_ms"] = ours_cpu * 1000 / n;
    state.counters["tj_ms"] = std::chrono::duration<double, std::milli>(peer).count() / n;
    state.counters["tj_cpu_ms"] = peer_cpu * 1000 / n;
    state.counters["ratio"] = std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_thumbnail_decode_beside_turbojpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole thumbnail's CPU time beside its two peers, per photo, in one
// run: ours (read, decode, resample, encode, write, every thread of the
// process counted) by both roads, the triangle one above (`ours_*`) and a
// sent JPEG's (`sent_*`, resize_jpeg_min); libjpeg-turbo's decode alone of
// the same bytes at the same DCT scale (tjDecompress2 with the scaling
// factor the road picks); and `vipsthumbnail --vips-concurrency=1` making
// the same thumbnails on one thread (its CPU time from the kernel's
// accounting of the child). Goals: `cpu_vs_tj` and `sent_cpu_vs_tj` (ours
// over libjpeg-turbo's CPU) at most 1.3, `vips1_cpu_vs_ours` and
// `vips1_cpu_vs_sent` (vipsthumbnail's one-thread CPU time over ours) at
// least 1.5; `vips1_vs_*` are the same over wall time.
tjscalingfactor thumb_scale(int w, int h, int keep_short) {
    int n = 0;
    const tjscalingfactor* fs = tjGetScalingFactors(&n);
    tjscalingfactor best{1, 1};
    for (int k = 0; k < n; ++k) {
        const tjscalingfactor f = fs[k];
        if (f.num < f.denom && std::min(TJSCALED(w, f), TJSCALED(h, f)) >= keep_short &&
            TJSCALED(w, f) < TJSCALED(w, best))
            best = f;
    }
    return best;
}

struct ChildTimes {
    std::string error;
    double cpu_s = 0;
};

ChildTimes run_vipsthumbnail_one_thread(const std::vector<fs::path>& all) {
    const std::string pattern = (out_dir() / "v1-%s.jpg[Q=85]").string();
    std::vector<std::string> args = {"vipsthumbnail", "--vips-concurrency=1", "--size", "x800", "-o", pattern};
    for (const auto& p : all) args.push_back(p.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0)
        return {"vipsthumbnail not found (Debian package libvips-tools)", 0};
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return {"vipsthumbnail not waited for", 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"vipsthumbnail failed", 0};
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {{}, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

void BM_thumbnail_cpu_beside_peers(benchmark::State& state) {
    const auto& paths = photos();
    std::vector<std::vector<std::uint8_t>> all;
    for (const auto& p : paths)
        if (auto b = images::read_cache_file(p)) all.push_back(std::move(*b));
    const fs::path out = out_dir();
    tjhandle tj = tjInitDecompress();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, sent{}, vips{};
    double ours_cpu = 0, sent_cpu = 0, tj_cpu = 0, vips_cpu = 0;
    std::vector<std::uint8_t> px;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        const bool ok = quillo_thumbnails(paths, out);
        const auto ts = Clock::now();
        const double cs = cpu_seconds();
        const bool sent_ok = quillo_sent_thumbnails(paths, out);
        const auto t1 = Clock::now();
        const double c1 = cpu_seconds();
        for (const auto& b : all) {
            int w = 0, h = 0, ss = 0, cs = 0;
            tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &ss, &cs);
            const tjscalingfactor f = thumb_scale(w, h, 800);
            const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
            px.resize(std::size_t(sw) * sh * 4);
            if (tjDecompress2(tj, b.data(), static_cast<unsigned long>(b.size()), px.data(), sw, 0, sh, TJPF_RGBA,
                              0) != 0) {
                state.SkipWithError("libjpeg-turbo failed");
                tjDestroy(tj);
                return;
            }
            benchmark::DoNotOptimize(px.data());
        }
        const double c2 = cpu_seconds();
        const auto t2 = Clock::now();
        const ChildTimes v = run_vipsthumbnail_one_thread(paths);
        const auto t3 = Clock::now();
        if (!ok || !sent_ok || !v.error.empty()) {
            state.SkipWithError(ok && sent_ok ? v.error.c_str() : "thumbnail failed");
            tjDestroy(tj);
            return;
        }
        ours += ts - t0;
        sent += t1 - ts;
        vips += t3 - t2;
        ours_cpu += cs - c0;
        sent_cpu += c1 - cs;
        tj_cpu += c2 - c1;
        vips_cpu += v.cpu_s;
    }
    tjDestroy(tj);
    const double n = static_cast<double>(state.iterations() * paths.size());
    auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    state.counters["ours_ms"] = ms(ours);
    state.counters["ours_cpu_ms"] = ours_cpu * 1000 / n;
    state.counters["sent_ms"] = ms(sent);
    state.counters["sent_cpu_ms"] = sent_cpu * 1000 / n;
    state.counters["tj_cpu_ms"] = tj_cpu * 1000 / n;
    state.counters["vips1_ms"] = ms(vips);
    state.counters["vips1_cpu_ms"] = vips_cpu * 1000 / n;
    state.counters["cpu_vs_tj"] = ours_cpu / tj_cpu;
    state.counters["sent_cpu_vs_tj"] = sent_cpu / tj_cpu;
    state.counters["vips1_cpu_vs_ours"] = vips_cpu / ours_cpu;
    state.counters["vips1_cpu_vs_sent"] = vips_cpu / sent_cpu;
    state.counters["vips1_vs_ours"] = ms(vips) / ms(ours);
    state.counters["vips1_vs_sent"] = ms(vips) / ms(sent);
}
BENCHMARK(BM_thumbnail_cpu_beside_peers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
