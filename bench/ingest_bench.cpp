// The headline figure: photos per second through the file-source ingest
// (`ingest_one`: identifier claim, sidecar and reject checks, read, decode,
// detector, thumbnail, persistence, species identification) for a folder of
// real JPEGs, on 1, 2, 4 and 8 workers sharing one breaker, as a folder scan
// runs them. Beside it, in the same run:
//   - the decode-only rate of the same files (read for analysis + decode, the
//     floor any ingest pays), and the ratio of the two as "vs_decode";
//   - the CPU-bound limit: the cores the run can use (its workers' inference
//     threads, at most the machine's) divided by the CPU seconds one photo costs on the
//     whole road when one worker runs the models on one thread each
//     ("cpu_limit", photos/s), and the ratio to it as "vs_cpu_limit";
//   - the memory the run takes: the process's peak resident size during the
//     ingest passes ("peak_mib", VmHWM reset just before them), its resident
//     size just before ("base_mib"), and what the peak adds per worker over
//     that base ("per_worker_mib"); the goal is a peak under 1 GiB at 8
//     workers on the large photos;
//   - where a photo's time goes, in milliseconds per photo from the stages'
//     own timings (the performance log's lines): read+decode, detector,
//     thumbnail, box scores, the transaction (and its wait for the writer),
//     species identification, and the rest of the worker's time ("other").
// The models' threads are sized for the worker count as the application
// sizes them (the cores shared among the workers' concurrent runs).
//
// Two photo sets: "small", the Debian sample photos of the fixtures
// (darknet/*.jpg, 500 to 773 pixels wide) copied many times; "large", the
// same photos stretched to 6000x4000 by tools/make_large_photos. The models
// are the stand-in detector and species engine built by scripts/bootstrap.
// The samples are smaller than the 800-pixel floor, so the small-image check
// is switched off for the run.
//
// A figure without species identification would not measure the ingest the
// application runs: the run says whether the engine was loaded and how many
// stored boxes it named, and exits non-zero when the engine is missing or
// named nothing.
//
//   cmake --build build --target benchmarks && build/bin/ingest_bench
//   build/bin/ingest_bench --benchmark_filter=small   (one set)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
#include "core/support/memory.h"
#include "core/decode/image_source.h"
#include "core/inference/session.h"
#include "core/decode/raw_read.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace scan = quillo_core::source_scan;

namespace {

struct PhotoSet {
    const char* name;
    const char* folder;  // under the fixtures folder
    int copies;          // of each photo in the ingested folder
    const char* made_by;
};

constexpr std::array<PhotoSet, 2> kSets{{
    {"small", "darknet", 12, "scripts/bootstrap"},
    {"large", "large", 8, "tools/make_large_photos"},
}};

constexpr int kWorkerCounts[] = {1, 2, 3, 4, 8};

struct Setup {
    const PhotoSet* set = nullptr;
    fs::path dir;
    fs::path model;
    fs::path engine;
    std::vector<fs::path> files;
    std::optional<srv::ServerState> state;
    std::string missing;
    std::string species_missing;  // why the species engine is not loaded
    std::optional<unsigned> loaded_intra;  // the threads the loaded models run with
    std::optional<double> cpu_s_per_photo;  // one worker, one thread per inference
    std::uint64_t run = 0;  // makes fresh identifiers for every pass
    ~Setup() {
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Loads the detector and the species engine with `intra` threads per run.
bool load_models(Setup& s, unsigned intra) {
    if (s.loaded_intra == intra) return true;
    auto detector = quillo_core::inference::load_rtdetr_from_file(s.model, false, intra);
    if (!detector) {
        s.missing = detector.error().to_string();
        return false;
    }
    {
        auto fresh = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
        std::lock_guard lock(s.state->detector_slot->mu);
        s.state->detector_slot->session = std::move(fresh);
    }
    auto species = quillo_core::bioclip::BioclipEngine::from_file(s.engine / "encoder.onnx", s.engine / "index",
                                                                  s.engine / "catalog.json", false, true,
                                                                  std::nullopt, false, intra);
    if (!species) {
        s.species_missing = species.error().to_string();
        std::fprintf(stderr, "\n*** ingest_bench: the species engine in %s did not load: %s\n"
                             "*** the ingest figures would leave species identification out: they are not run\n\n",
                     s.engine.c_str(), s.species_missing.c_str());
        return false;
    }
    srv::install_engine(*s.state->species, std::move(*species));
    s.loaded_intra = intra;
    return true;
}

// Fills `s` in place: a moved-from Setup would remove the folder.
void make_setup(Setup& s, const PhotoSet& set) {
    s.set = &set;
    const fs::path fx = quillo_bench::fixtures();
    s.model = fx / "detector" / "centernet-animals.onnx";
    s.engine = fx / "engine";
    for (const auto& f : {s.model, s.engine / "encoder.onnx", fx / set.folder / "eagle.jpg"})
        if (!fs::exists(f)) s.missing = fmt::format("{} (run {})", f.string(), set.made_by);
    if (!s.missing.empty()) return;

    s.dir = fs::temp_directory_path() / fmt::format("quillo-ingest-bench-{}-{}", set.name, ::getpid());
    fs::create_directories(s.dir / "photos");
    for (const auto& e : fs::directory_iterator(fx / set.folder)) {
        if (e.path().extension() != ".jpg") continue;
        for (int i = 0; i < set.copies; ++i) {
            auto to = s.dir / "photos" / fmt::format("{}-{:02}.jpg", e.path().stem().string(), i);
            fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
            s.files.push_back(to);
        }
    }

    auto gate = quillo_core::db::DbGate::open((s.dir / "quillo.duckdb").string());
    if (!gate) {
        s.missing = gate.error().to_string();
        return;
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
        return;
    }
    s.state = std::move(*state);
    if (load_models(s, quillo_core::inference::concurrent_intra_threads(quillo_core::inference::usable_cores(), 1)))
        std::fprintf(stderr, "ingest_bench: species engine loaded from %s\n", s.engine.c_str());
}

std::map<std::string, std::unique_ptr<Setup>>& setups() {
    static std::map<std::string, std::unique_ptr<Setup>> m;
    return m;
}

Setup& setup(const PhotoSet& set) {
    auto& slot = setups()[set.name];
    if (!slot) {
        slot = std::make_unique<Setup>();
        make_setup(*slot, set);
    }
    return *slot;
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
    // Each worker writes its new photos behind it, as a folder scan's do.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            srv::PersistLane lane{srv::AnalysisContext(*s.state)};
            for (std::size_t i; (i = next.fetch_add(1)) < s.files.size();) {
                std::error_code ec;
                const auto& f = s.files[i];
                scan::IngestItem item{fmt::format("fp:bench-{}-{}", run, i), f.string(), "photos", 0,
                                      static_cast<std::uint64_t>(fs::file_size(f, ec)), i};
                srv::ingest_one(*s.state, "Bench folder", 1, item, "folder", breaker, &lane);
                lane.redo_failed();
            }
            lane.settle_and_redo();
        });
    for (auto& t : threads) t.join();
}

double photos_per_second(std::size_t photos, std::chrono::steady_clock::duration d) {
    return static_cast<double>(photos) / std::chrono::duration<double>(d).count();
}

// A field of /proc/self/status ("VmHWM", "VmRSS") in MiB; 0 when absent.
double status_mib(std::string_view field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const std::string_view l = line;
        if (l.starts_with(field) && l.size() > field.size() && l[field.size()] == ':') {
            kib = std::strtod(line + field.size() + 1, nullptr);
            break;
        }
    }
    std::fclose(f);
    return kib / 1024.0;
}

// Starts the peak resident size over from the current size; false when the
// kernel does not allow it (the peak then covers the whole process).
bool reset_peak_rss() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU seconds one photo costs on the whole road (every thread of the
// process) when one worker runs it with one thread per inference: what the
// workers' cores can do at best is their number divided by it.
std::optional<double> cpu_per_photo(Setup& s) {
    if (s.cpu_s_per_photo) return s.cpu_s_per_photo;
    if (!load_models(s, 1)) return std::nullopt;
    ingest_all(s, 1);  // warm the models, the page cache and the database
    const double c0 = cpu_seconds();
    ingest_all(s, 1);
    s.cpu_s_per_photo = (cpu_seconds() - c0) / static_cast<double>(s.files.size());
    return s.cpu_s_per_photo;
}

// The stages' timing totals (ms) by timing name.
std::map<std::string, double> stage_totals(const Setup& s) {
    return s.state->perf->with([](const srv::PerfMetrics& m) {
        std::map<std::string, double> out;
        for (const auto& [name, st] : m.stages) out[name] = st.total_ms;
        return out;
    });
}

// The per-photo split of one run, by column: the stage timing it reads.
struct SplitColumn {
    const char* counter;
    const char* timing;
};

const std::vector<SplitColumn>& split_columns() {
    static const std::vector<SplitColumn> cols{
        {"read_decode_ms", "quillo:source_acq_file"},
        {"detector_ms", "quillo:rtdetr_infer"},
        {"thumb_ms", "quillo:thumb"},
        {"scores_ms", "quillo:focus_simple"},
        {"tx_ms", "quillo:persist"},
        {"tx_wait_ms", "quillo:persist_db_wait"},
        {"species_ms", "quillo:species"},
    };
    return cols;
}

// One row of the summary printed at the end.
struct Row {
    std::string set;
    int workers = 0;
    unsigned intra = 0;
    double rate = 0, decode_rate = 0, limit = 0;
    std::vector<double> split;  // split_columns() order, then "other"
    double writer_all_ms = 0, writer_holds = 0;  // every hold of the writer, per photo
    double base_mib = 0, peak_mib = 0;
};

std::vector<Row>& rows() {
    static std::vector<Row> r;
    return r;
}

void BM_DecodeOnly(benchmark::State& st, const PhotoSet* set) {
    auto& s = setup(*set);
    if (!s.missing.empty()) return st.SkipWithError(("missing " + s.missing).c_str());
    const int workers = static_cast<int>(st.range(0));
    const double base_mib = status_mib("VmRSS");
    reset_peak_rss();
    for (auto _ : st) decode_all(s, workers);
    // What the read and the decode alone take, beside the whole road's peak.
    st.counters["base_mib"] = base_mib;
    st.counters["peak_mib"] = status_mib("VmHWM");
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

void BM_IngestOne(benchmark::State& st, const PhotoSet* set) {
    ingest_asked = true;
    auto& s = setup(*set);
    if (!s.missing.empty()) return st.SkipWithError(("missing " + s.missing).c_str());
    if (!s.species_missing.empty())
        return st.SkipWithError(("species engine not loaded: " + s.species_missing).c_str());
    const int workers = static_cast<int>(st.range(0));
    // The processors the run may use (its affinity, as `taskset -c 0-7`
    // sets it), not the machine's.
    const unsigned cores = std::max(1u, quillo_core::inference::usable_cores());

    const auto cpu = cpu_per_photo(s);
    if (!cpu) return st.SkipWithError(("models did not load: " + s.missing + s.species_missing).c_str());
    const unsigned intra = quillo_core::inference::concurrent_intra_threads(cores, static_cast<unsigned>(workers));
    // The cores the run can use: its workers' inference threads, at most the
    // machine's. 8 workers of one thread each are measured against 8 cores'
    // worth of the road, whatever the machine's size.
    const unsigned usable = std::min(cores, static_cast<unsigned>(workers) * std::max(1u, intra));
    const double limit = static_cast<double>(usable) / *cpu;
    if (!load_models(s, intra)) return st.SkipWithError(("models did not load: " + s.missing).c_str());

    // The decode-only rate of the same files on the same workers, measured
    // in this run just before, for the ratio.
    decode_all(s, workers);  // warm the page cache
    const auto d0 = std::chrono::steady_clock::now();
    decode_all(s, workers);
    const double decode_rate = photos_per_second(s.files.size(), std::chrono::steady_clock::now() - d0);

    const auto before = stage_totals(s);
    const auto writer_before = writer_times(s);
    const auto held_before = s.state->writer->held();
    const double base_mib = status_mib("VmRSS");
    if (!reset_peak_rss()) std::fprintf(stderr, "ingest_bench: the peak resident size cannot be reset\n");
    std::chrono::steady_clock::duration spent{};
    const double cpu0 = cpu_seconds();
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        ingest_all(s, workers);
        spent += std::chrono::steady_clock::now() - t0;
    }
    const double cpu_spent = cpu_seconds() - cpu0;
    const double peak_mib = status_mib("VmHWM");
    const auto after = stage_totals(s);
    const double photos = static_cast<double>(s.files.size() * st.iterations());
    const double rate = photos / std::chrono::duration<double>(spent).count();

    Row row{set->name, workers, intra, rate, decode_rate, limit, {}};
    row.base_mib = base_mib;
    row.peak_mib = peak_mib;
    st.counters["base_mib"] = base_mib;
    st.counters["peak_mib"] = peak_mib;
    st.counters["per_worker_mib"] = (peak_mib - base_mib) / workers;
    // A worker's time per photo: every stage of it, and what none times.
    double accounted = 0;
    for (const auto& col : split_columns()) {
        double ms = 0;
        if (auto a = after.find(col.timing); a != after.end()) {
            auto b = before.find(col.timing);
            ms = (a->second - (b == before.end() ? 0.0 : b->second)) / photos;
        }
        st.counters[col.counter] = ms;
        row.split.push_back(ms);
        accounted += ms;
    }
    const double worker_ms = 1000.0 * workers / rate;
    row.split.push_back(worker_ms - accounted);
    st.counters["other_ms"] = worker_ms - accounted;

    st.counters["photos_per_s"] = rate;
    st.counters["decode_per_s"] = decode_rate;
    st.counters["vs_decode"] = rate / decode_rate;
    st.counters["cpu_limit"] = limit;
    // What a photo cost in CPU time on these workers beside what it costs
    // one worker on one thread (1.0: nothing extra spent by contention,
    // spinning or threads beyond the cores), and the cores the run kept
    // busy: a ratio to the limit below 1 with cpu_vs_one near 1 and fewer
    // busy cores than usable ones is time the workers were not given a core.
    st.counters["cpu_ms"] = 1000.0 * cpu_spent / photos;
    st.counters["cpu_vs_one"] = cpu_spent / photos / *cpu;
    st.counters["cores_busy"] = cpu_spent / std::chrono::duration<double>(spent).count();
    st.counters["vs_cpu_limit"] = rate / limit;
    st.counters["intra"] = intra;
    // Every hold of the writer during the run (the photo's rows, species
    // identification, quality scores, journal), per photo ingested.
    const auto held_after = s.state->writer->held();
    row.writer_all_ms = (held_after.ms - held_before.ms) / photos;
    row.writer_holds = static_cast<double>(held_after.holds - held_before.holds) / photos;
    st.counters["writer_all_ms"] = row.writer_all_ms;
    st.counters["writer_holds"] = row.writer_holds;
    rows().push_back(std::move(row));
    // Per stored photo: the writer's time spent on its rows, and its wait.
    const auto writer_after = writer_times(s);
    const double stored = std::max(writer_after.photos - writer_before.photos, 1.0);
    st.counters["writer_ms"] = (writer_after.held_ms - writer_before.held_ms) / stored;
    st.counters["writer_wait_ms"] = (writer_after.wait_ms - writer_before.wait_ms) / stored;
}

void register_benchmarks() {
    for (const auto& set : kSets) {
        const auto decode = fmt::format("BM_DecodeOnly/{}", set.name);
        const auto ingest = fmt::format("BM_IngestOne/{}", set.name);
        auto* d = benchmark::RegisterBenchmark(decode.c_str(), BM_DecodeOnly, &set);
        auto* b = benchmark::RegisterBenchmark(ingest.c_str(), BM_IngestOne, &set);
        for (int w : kWorkerCounts) {
            d->Arg(w);
            b->Arg(w);
        }
        d->Unit(benchmark::kMillisecond)->UseRealTime();
        // The large photos take seconds each: one pass is enough.
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(set.copies > 8 ? 2 : 1);
    }
}

// The per-photo split of every ingest figure, one line per worker count.
void print_split() {
    if (rows().empty()) return;
    std::fprintf(stderr, "\ningest_bench: per photo, ms of a worker's time (load: see uptime)\n");
    std::string head = fmt::format("{:<6} {:>3} {:>5} {:>8} {:>9} {:>6}", "set", "wk", "intra", "photo/s",
                                   "cpu_limit", "ratio");
    for (const auto& c : split_columns()) head += fmt::format(" {:>9}", std::string(c.counter).substr(0, 9));
    head += fmt::format(" {:>9} {:>9} {:>6} {:>8} {:>8} {:>8}", "other_ms", "writer_ms", "holds", "base_MiB",
                        "peak_MiB", "MiB/wk");
    std::fprintf(stderr, "%s\n", head.c_str());
    for (const auto& r : rows()) {
        std::string line = fmt::format("{:<6} {:>3} {:>5} {:>8.2f} {:>9.2f} {:>6.3f}", r.set, r.workers, r.intra,
                                       r.rate, r.limit, r.rate / r.limit);
        for (double ms : r.split) line += fmt::format(" {:>9.1f}", ms);
        line += fmt::format(" {:>9.1f} {:>6.1f} {:>8.0f} {:>8.0f} {:>8.1f}", r.writer_all_ms, r.writer_holds,
                            r.base_mib, r.peak_mib, (r.peak_mib - r.base_mib) / r.workers);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Says whether species identification ran in the ingest figures; 1 when it
// should have and did not.
int report_species_identification() {
    if (!ingest_asked) return 0;  // only the decode figures were asked for
    int status = 0;
    for (auto& [name, held] : setups()) {
        auto& s = *held;
        if (!s.missing.empty()) {
            std::fprintf(stderr, "ingest_bench %s: nothing measured, missing %s\n", name.c_str(), s.missing.c_str());
            status = 1;
            continue;
        }
        if (!s.species_missing.empty()) {
            std::fprintf(stderr, "ingest_bench %s: species identification DID NOT RUN (engine not loaded: %s)\n",
                         name.c_str(), s.species_missing.c_str());
            status = 1;
            continue;
        }
        auto r = s.state->read_pool->lock();
        auto counts = r->query_row("SELECT COUNT(*), COUNT(*) FILTER (WHERE candidates IS NOT NULL "
                                   "AND candidates NOT IN ('', '[]')) FROM detections");
        if (!counts || !*counts) {
            std::fprintf(stderr, "ingest_bench %s: cannot count the named boxes: %s\n", name.c_str(),
                         counts ? "no row" : counts.error().to_string().c_str());
            status = 1;
            continue;
        }
        const auto boxes = (*counts)->i64(0), named = (*counts)->i64(1);
        if (named == 0) {
            std::fprintf(stderr,
                         "ingest_bench %s: species identification DID NOT RUN: the engine is loaded but named none "
                         "of the %lld stored boxes\n",
                         name.c_str(), static_cast<long long>(boxes));
            status = 1;
            continue;
        }
        std::fprintf(stderr, "ingest_bench %s: species identification ran: %lld of %lld stored boxes named\n",
                     name.c_str(), static_cast<long long>(named), static_cast<long long>(boxes));
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The memory figures are of the program as it runs: its entry point
    // sets this first.
    quillo_core::memory::return_large_blocks_to_system();
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_split();
    const int status = report_species_identification();
    setups().clear();
    return status;
}
