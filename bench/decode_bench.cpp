// Photos decoded per second at the 1600-pixel analysis size, beside the
// time libjpeg-turbo's own `djpeg -scale 1/4` takes on the same files.
//
//   cmake --build build --target decode_bench && build/bin/decode_bench
//
// QUILLO_BENCH_JPEG_DIR names a folder of large JPEGs (camera files); without
// it, eight 6000 x 4000 pictures are made in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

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
