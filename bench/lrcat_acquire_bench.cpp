// Catalog photos given their pixels without Lightroom Classic: the pixel
// ladder over 2,000 preview files holding a 1600-pixel rendering, beside
// djpeg decoding the same 2,000 renderings in the same run, one process per
// file as the command-line tool runs. Goal: the ladder within 1.3 x djpeg.
// "ours" is the ladder as a direct run's thread climbs it (its buffers kept
// from photo to photo); "fresh" the same ladder taking new memory for every
// photo, as it did before the threads kept their buffers.
//
//   cmake --build build --target lrcat_acquire_bench && build/bin/lrcat_acquire_bench
//
// Twenty distinct renderings are written once and linked under 2,000 preview
// names, so the run costs little disk.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lightroom/direct_acquire.h"
#include "bench/synthetic_jpeg.h"
#include "core/lightroom/previews.h"
#include "core/support/memory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;

constexpr int kPreviews = 2000;
constexpr int kDistinct = 20;

struct Corpus {
    fs::path dir, companion;
    std::vector<lr::PreviewEntry> entries;
    std::vector<fs::path> jpegs;  // the rendering inside each preview file
};

void write(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::streamsize>(b.size()));
}

const Corpus& corpus() {
    static Corpus c = [] {
        Corpus k;
        k.dir = fs::temp_directory_path() / "quillo-lrcat-acquire-bench";
        fs::remove_all(k.dir);
        k.companion = k.dir / "Cat Previews.lrdata";
        fs::create_directories(k.companion);
        std::vector<fs::path> lrprevs, jpegs;
        for (int i = 0; i < kDistinct; ++i) {
            const auto jpeg = quillo_bench::make_jpeg(1600, 1067, static_cast<unsigned>(i));
            std::vector<std::uint8_t> file = {'A', 'g', 'H', 'g'};
            file.insert(file.end(), 300, 0);
            const auto thumb = quillo_bench::make_jpeg(160, 107, static_cast<unsigned>(i));
            file.insert(file.end(), thumb.begin(), thumb.end());
            file.insert(file.end(), 64, 0x5A);
            file.insert(file.end(), jpeg.begin(), jpeg.end());
            lrprevs.push_back(k.dir / fmt::format("distinct{}.lrprev", i));
            jpegs.push_back(k.dir / fmt::format("distinct{}.jpg", i));
            write(lrprevs.back(), file);
            write(jpegs.back(), jpeg);
        }
        for (int i = 0; i < kPreviews; ++i) {
            // Spread over the cache's folders as Lightroom Classic's random ids are.
            const std::uint32_t h = static_cast<std::uint32_t>(i + 1) * 2654435761u;
            const std::string uuid = fmt::format("{:08X}-0000-4000-8000-{:012X}", h, i);
            lr::PreviewEntry e{uuid, fmt::format("{:08x}", i), std::string("AB")};
            const fs::path p = *lr::lrprev_path(k.companion, e.uuid, e.digest);
            fs::create_directories(p.parent_path());
            fs::create_hard_link(lrprevs[i % kDistinct], p);
            k.entries.push_back(e);
            k.jpegs.push_back(jpegs[i % kDistinct]);
        }
        return k;
    }();
    return c;
}

bool run_djpeg(const fs::path& file) {
    const std::string f = file.string();
    const char* argv[] = {"djpeg", "-outfile", "/dev/null", f.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_lrcat_acquire_pixels_beside_djpeg(benchmark::State& state) {
    namespace srv = quillo_tauri::server;
    const Corpus& c = corpus();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, fresh{}, peer{};
    for (auto _ : state) {
        // As an acquiring thread of a direct run works: its buffers kept from
        // photo to photo, each frame given back once the photo is done.
        srv::AcquireBuffers buffers;
        auto t = Clock::now();
        for (const auto& e : c.entries) {
            auto px = srv::lrcat_acquire_pixels(c.companion, e, std::nullopt, false, true, buffers);
            if (!px || px->width != 1600) {
                state.SkipWithError("a preview gave no 1600-pixel frame");
                return;
            }
            benchmark::DoNotOptimize(px->rgba.data());
            buffers.give_back(std::move(px->rgba));
        }
        ours += Clock::now() - t;
        // Without the buffers: fresh memory for every photo.
        t = Clock::now();
        for (const auto& e : c.entries) {
            auto px = srv::lrcat_acquire_pixels(c.companion, e, std::nullopt, false, true);
            if (!px || px->width != 1600) {
                state.SkipWithError("a preview gave no 1600-pixel frame");
                return;
            }
            benchmark::DoNotOptimize(px->rgba.data());
        }
        fresh += Clock::now() - t;
        t = Clock::now();
        for (const auto& j : c.jpegs)
            if (!run_djpeg(j)) {
                state.SkipWithError("djpeg not found or failed (Debian package libjpeg-turbo-progs)");
                return;
            }
        peer += Clock::now() - t;
    }
    const double n = static_cast<double>(state.iterations());
    const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["ours_s"] = secs(ours) / n;
    state.counters["fresh_s"] = secs(fresh) / n;
    state.counters["djpeg_s"] = secs(peer) / n;
    state.counters["ratio"] = secs(ours) / secs(peer);
    state.counters["fresh_ratio"] = secs(fresh) / secs(peer);
    state.counters["goal"] = 1.3;
}
BENCHMARK(BM_lrcat_acquire_pixels_beside_djpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The pixels are given as the program gives them, with its allocator
    // settings: its entry point sets these first.
    quillo_core::memory::return_large_blocks_to_system();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
