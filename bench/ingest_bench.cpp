// The headline figure: photos per second through the file-source ingest
// (`ingest_one`: identifier claim, sidecar and reject checks, read, decode,
// detector, thumbnail, persistence, species identification) for a folder of
// real JPEGs, on 1 to 8 workers sharing one breaker, as a folder scan runs
// them. Beside it, in the same run, the decode-only rate of the same files
// (read for analysis + decode, the floor any ingest pays), and the ratio of
// the two as the counter "vs_decode".
//
// The photos are the Debian sample photos of the fixtures (darknet/*.jpg),
// copied many times into a temporary folder; the models are the stand-in
// detector and species engine built by scripts/bootstrap. The samples are
// smaller than the 800-pixel floor, so the small-image check is switched off
// for the run.
//
// A figure without species identification would not measure the ingest the
// application runs: the run says whether the engine was loaded and how many
// stored boxes it named, and exits non-zero when the engine is missing or
// named nothing.
//
//   cmake --build build --target benchmarks && build/bin/ingest_bench
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"

#include "core/db/gate.h"
#include "app/analysis/file_ingest.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/runtime/perf.h"
#include "app/wiring/state.h"
#include "core/recognition/bioclip/engine.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/decode/image_source.h"
#include "core/inference/session.h"
#include "core/decode/raw_read.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace scan = quillo_core::source_scan;

namespace {

// Copies of each sample photo in the folder.
constexpr int kCopies = 12;

struct Setup {
    fs::path dir;
    std::vector<fs::path> files;
    std::optional<srv::ServerState> state;
    std::string missing;
    std::string species_missing;  // why the species engine is not loaded
    std::uint64_t run = 0;  // makes fresh identifiers for every pass
    ~Setup() {
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup s = [] {
        Setup s;
        const fs::path fx = quillo_bench::fixtures();
        const fs::path model = fx / "detector" / "centernet-animals.onnx";
        const fs::path engine = fx / "engine";
        for (const auto& f : {model, engine / "encoder.onnx", fx / "darknet" / "eagle.jpg"})
            if (!fs::exists(f)) s.missing = f.string() + " (run scripts/bootstrap)";
        if (!s.missing.empty()) return s;

        s.dir = fs::temp_directory_path() / fmt::format("quillo-ingest-bench-{}", ::getpid());
        fs::create_directories(s.dir / "photos");
        for (const auto& e : fs::directory_iterator(fx / "darknet")) {
            if (e.path().extension() != ".jpg") continue;
            for (int i = 0; i < kCopies; ++i) {
                auto to = s.dir / "photos" / fmt::format("{}-{:02}.jpg", e.path().stem().string(), i);
                fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
                s.files.push_back(to);
            }
        }

        auto gate = quillo_core::db::DbGate::open((s.dir / "quillo.duckdb").string());
        if (!gate) {
            s.missing = gate.error().to_string();
            return s;
        }
        {
            auto w = gate->writer->lock();
            (void)quillo_core::database_migrations::run_migrations(*w);
            (void)quillo_core::database_migrations::set_setting(*w, "skip_small_images", "0");
        }
        fs::create_directories(s.dir / "thumbnails");
        auto state = srv::ServerState::build({*gate, s.dir, s.dir / "thumbnails", nullptr, nullptr});
        if (!state) {
            s.missing = state.error().to_string();
            return s;
        }
        s.state = std::move(*state);

        auto detector = quillo_core::inference::load_rtdetr_from_file(model, false);
        if (!detector) {
            s.missing = detector.error().to_string();
            return s;
        }
        s.state->detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
        auto species = quillo_core::bioclip::BioclipEngine::from_file(engine / "encoder.onnx", engine / "index",
                                                                      engine / "catalog.json", false, true,
                                                                      std::nullopt, false);
        if (!species) {
            s.species_missing = species.error().to_string();
            std::fprintf(stderr, "\n*** ingest_bench: the species engine in %s did not load: %s\n"
                                 "*** the ingest figures would leave species identification out: they are not run\n\n",
                         engine.c_str(), s.species_missing.c_str());
            return s;
        }
        srv::install_engine(*s.state->species, std::move(*species));
        std::fprintf(stderr, "ingest_bench: species engine loaded from %s\n", engine.c_str());
        return s;
    }();
    return s;
}

// Runs `one(index)` over every file on `workers` threads sharing a counter,
// as the scan workers share their list.
template <class F>
void over_files(std::size_t count, int workers, F one) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) one(i);
        });
    for (auto& t : threads) t.join();
}

void decode_all(const Setup& s, int workers) {
    over_files(s.files.size(), workers, [&](std::size_t i) {
        auto bytes = quillo_core::raw_read::read_for_analysis(s.files[i]);
        if (!bytes) return;
        auto frame = quillo_core::image_source::decode_image_bytes(bytes->bytes, s.files[i].string());
        benchmark::DoNotOptimize(frame);
    });
}

void ingest_all(Setup& s, int workers) {
    const std::uint64_t run = ++s.run;
    quillo_core::ingest_breaker::IngestBreaker breaker;
    over_files(s.files.size(), workers, [&](std::size_t i) {
        std::error_code ec;
        const auto& f = s.files[i];
        scan::IngestItem item{fmt::format("fp:bench-{}-{}", run, i), f.string(), "photos", 0,
                              static_cast<std::uint64_t>(fs::file_size(f, ec)), i};
        srv::ingest_one(*s.state, "Bench folder", 1, item, "folder", breaker);
    });
}

double photos_per_second(std::size_t photos, std::chrono::steady_clock::duration d) {
    return static_cast<double>(photos) / std::chrono::duration<double>(d).count();
}

void BM_DecodeOnly(benchmark::State& st) {
    auto& s = setup();
    if (!s.missing.empty()) return st.SkipWithError(("missing " + s.missing).c_str());
    const int workers = static_cast<int>(st.range(0));
    for (auto _ : st) decode_all(s, workers);
    st.counters["photos_per_s"] =
        benchmark::Counter(static_cast<double>(s.files.size() * st.iterations()), benchmark::Counter::kIsRate);
}

// The persistence stage's own timings so far: photos stored, writer held
// and writer waited for.
struct WriterTimes {
    double photos = 0, held_ms = 0, wait_ms = 0;
};
WriterTimes writer_times(Setup& s) {
    return s.state->perf->with([](srv::PerfMetrics& m) {
        WriterTimes t;
        if (auto it = m.stages.find("quillo:persist"); it != m.stages.end()) {
            t.photos = static_cast<double>(it->second.count);
            t.held_ms = it->second.total_ms;
        }
        if (auto it = m.stages.find("quillo:persist_db_wait"); it != m.stages.end()) t.wait_ms = it->second.total_ms;
        return t;
    });
}

// The ingest figures were asked for in this run.
std::atomic<bool> ingest_asked{false};

void BM_IngestOne(benchmark::State& st) {
    ingest_asked = true;
    auto& s = setup();
    if (!s.missing.empty()) return st.SkipWithError(("missing " + s.missing).c_str());
    if (!s.species_missing.empty())
        return st.SkipWithError(("species engine not loaded: " + s.species_missing).c_str());
    const int workers = static_cast<int>(st.range(0));

    // The decode-only rate of the same files on the same workers, measured
    // in this run just before, for the ratio.
    decode_all(s, workers);  // warm the page cache
    const auto d0 = std::chrono::steady_clock::now();
    decode_all(s, workers);
    const double decode_rate = photos_per_second(s.files.size(), std::chrono::steady_clock::now() - d0);

    const auto before = writer_times(s);
    std::chrono::steady_clock::duration spent{};
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        ingest_all(s, workers);
        spent += std::chrono::steady_clock::now() - t0;
    }
    const auto after = writer_times(s);
    const double rate = photos_per_second(s.files.size() * st.iterations(), spent);
    st.counters["photos_per_s"] = rate;
    st.counters["decode_per_s"] = decode_rate;
    st.counters["vs_decode"] = rate / decode_rate;
    // Per stored photo: the writer's time spent on its rows, and its wait.
    const double stored = std::max(after.photos - before.photos, 1.0);
    st.counters["writer_ms"] = (after.held_ms - before.held_ms) / stored;
    st.counters["writer_wait_ms"] = (after.wait_ms - before.wait_ms) / stored;
}

}  // namespace

BENCHMARK(BM_DecodeOnly)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestOne)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

namespace {

// Says whether species identification ran in the ingest figures; 1 when it
// should have and did not.
int report_species_identification() {
    if (!ingest_asked) return 0;  // only the decode figures were asked for
    auto& s = setup();
    if (!s.missing.empty()) {
        std::fprintf(stderr, "ingest_bench: nothing measured, missing %s\n", s.missing.c_str());
        return 1;
    }
    if (!s.species_missing.empty()) {
        std::fprintf(stderr, "ingest_bench: species identification DID NOT RUN (engine not loaded: %s)\n",
                     s.species_missing.c_str());
        return 1;
    }
    auto r = s.state->read_pool->lock();
    auto counts = r->query_row("SELECT COUNT(*), COUNT(*) FILTER (WHERE candidates IS NOT NULL "
                               "AND candidates NOT IN ('', '[]')) FROM detections");
    if (!counts || !*counts) {
        std::fprintf(stderr, "ingest_bench: cannot count the named boxes: %s\n",
                     counts ? "no row" : counts.error().to_string().c_str());
        return 1;
    }
    const auto boxes = (*counts)->i64(0), named = (*counts)->i64(1);
    if (named == 0) {
        std::fprintf(stderr,
                     "ingest_bench: species identification DID NOT RUN: the engine is loaded but named none of "
                     "the %lld stored boxes\n",
                     static_cast<long long>(boxes));
        return 1;
    }
    std::fprintf(stderr, "ingest_bench: species identification ran: %lld of %lld stored boxes named\n",
                 static_cast<long long>(named), static_cast<long long>(boxes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return report_species_identification();
}
