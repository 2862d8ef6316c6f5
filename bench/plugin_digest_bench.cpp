// The plug-in folder digest over a 500 MB folder of 2,000 files beside
// `sha256sum` of the same files, in one run (both read them from the page
// cache after a first pass). QUILLO_BENCH_MB sets another size.
//
// Goal: the digest runs at least 0.8 times as fast as sha256sum.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "app/bridge/lr_plugin_install.h"

namespace fs = std::filesystem;

namespace {

// Writes a tree of pseudo-random files once, then times two ways of hashing it: the in-process
// folder digest and a shell pipeline around sha256sum. Both benchmarks get the same tree from
// folder(), so its creation falls outside their timed loops and their byte rates share one total.
// An empty root marks a failed setup; each benchmark checks it before running.
struct Folder {
    fs::path root;
    std::size_t bytes = 0;

    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-digest-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real path only after it succeeds.
        if (!::mkdtemp(tmpl.data())) return;
        root = tmpl;
        const char* mb_env = std::getenv("QUILLO_BENCH_MB");
        const std::size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 500;
        // The default 500 gives 262,144 bytes per file; the division rounds down, so other sizes
        // may total slightly less than asked.
        const std::size_t per_file = mb * 1024 * 1024 / 2000;
        // The fixed seed gives the same file contents on each run with the same size.
        std::mt19937_64 rng(7);
        std::string chunk(per_file, '\0');
        for (int f = 0; f < 2000; ++f) {
            // Fills whole 8-byte words only: with a size of 1, a file has 524 bytes and its last 4
            // stay zero.
            for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
                const auto v = rng();
                std::memcpy(chunk.data() + k, &v, 8);
            }
            // Spreads the files over 20 subfolders of 100; file 45 becomes d5/f45.bin.
            const fs::path dir = root / "Quillo.lrplugin" / ("d" + std::to_string(f % 20));
            fs::create_directories(dir);
            std::ofstream(dir / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
                .write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            bytes += chunk.size();
        }
    }
    ~Folder() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

Folder& folder() {
    // Built on the first call and removed at normal program exit.
    static Folder f;
    return f;
}

void BM_PluginDirDigest(benchmark::State& state) {
    auto& f = folder();
    if (f.root.empty()) return state.SkipWithError("no temporary folder");
    for (auto _ : state) {
        auto d = quillo_tauri::server::bridge::plugin_dir_digest(f.root / "Quillo.lrplugin");
        if (!d) state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_Sha256sum(benchmark::State& state) {
    auto& f = folder();
    if (f.root.empty()) return state.SkipWithError("no temporary folder");
    // The pipeline's status is that of xargs, which is nonzero when a sha256sum run fails.
    const std::string cmd = "find '" + (f.root / "Quillo.lrplugin").string() +
                            "' -type f -print0 | xargs -0 sha256sum >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

}  // namespace

BENCHMARK(BM_PluginDirDigest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Wall time is needed here because the hashing runs in child processes, whose CPU time the
// benchmark's own CPU clock would miss.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
