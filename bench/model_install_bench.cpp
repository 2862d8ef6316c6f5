// Installing a 500 MB model archive (a folder of weights that hardly
// compress, as published models are) beside `sha256sum` and `unzip` of the
// same file, in one run. The installer hashes the download, unpacks it into
// its staging folder, flushes every file and swaps the folder in; the peers
// check and unpack without flushing. QUILLO_BENCH_MB sets another size.
//
// Goal: the install takes at most 1.5 times the peers' sum.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/models/install.h"

namespace fs = std::filesystem;
namespace qm = quillo_core::models;

namespace {

struct Archive {
    fs::path root, zip;
    qm::ResourceSpec spec;

    Archive() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-install-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        root = tmpl;
        const char* mb_env = std::getenv("QUILLO_BENCH_MB");
        const std::size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 500;
        const fs::path src = root / "src" / "BioCLIP2ImageEncoder.mlmodelc";
        fs::create_directories(src / "weights");
        std::mt19937_64 rng(42);
        std::string chunk(1 << 20, '\0');
        // Eight weight files and a small description, like a compiled model.
        for (int f = 0; f < 8; ++f) {
            std::ofstream out(src / "weights" / ("w" + std::to_string(f) + ".bin"), std::ios::binary);
            for (std::size_t i = 0; i < mb / 8; ++i) {
                for (std::size_t k = 0; k < chunk.size(); k += 8) {
                    const auto v = rng();
                    std::memcpy(chunk.data() + k, &v, 8);
                }
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
        }
        std::ofstream(src / "model.json") << R"({"inputs": ["image"]})";
        zip = root / "encoder.zip";
        const std::string cmd = "cd '" + (root / "src").string() + "' && zip -q -1 -r -X '" + zip.string() +
                                "' BioCLIP2ImageEncoder.mlmodelc";
        if (std::system(cmd.c_str()) != 0) zip.clear();
        spec.id = "encoder-coreml";
        spec.file = "v2.5/encoder.zip";
        spec.install_as = "BioCLIP2ImageEncoder.mlmodelc";
        spec.version = "1";
        spec.role = qm::Role::Encoder;
        if (!zip.empty()) {
            spec.size = fs::file_size(zip);
            spec.sha256 = qm::sha256_file(zip).value_or("");
        }
        fs::remove_all(root / "src");
    }
    ~Archive() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

Archive& archive() {
    static Archive a;
    return a;
}

void BM_InstallZip(benchmark::State& state) {
    auto& a = archive();
    if (a.zip.empty()) {
        state.SkipWithError("could not build the archive (zip missing?)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(a.root / "models", ec);
        state.ResumeTiming();
        auto r = qm::install_zip(a.zip, a.spec, a.root / "models");
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.spec.size));
}

void BM_Sha256sumAndUnzip(benchmark::State& state) {
    auto& a = archive();
    if (a.zip.empty()) {
        state.SkipWithError("could not build the archive (zip missing?)");
        return;
    }
    const std::string cmd = "sha256sum '" + a.zip.string() + "' >/dev/null && unzip -q -o '" + a.zip.string() +
                            "' -d '" + (a.root / "peer").string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(a.root / "peer", ec);
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum or unzip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.spec.size));
}

BENCHMARK(BM_InstallZip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sumAndUnzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
