// Keyword delivery of a batch validation: 1,000 actions (one a photo: 500
// copies of darknet's eagle.jpg written into themselves, 500 raw photos
// with sidecars), each taking the previous pass's species off and adding a
// new lineage, delivered on the batch's four workers with the photo's
// write-back after each action. Beside it, in the same run, exiftool
// writes the same keywords (the path and its leaf) to the same files in one
// invocation (argument file). Our writes are flushed (fsync before and
// after the rename); exiftool's are not.
//
// Then the banner flush of 10,000 rows parked for one catalog: its time,
// the writer's total hold during it, and the longest a second writer had
// to wait for the writer meanwhile (a probe thread taking it in a loop).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/runtime/plugin_state.h"
#include "app/keywords/delivery.h"
#include "app/keywords/pending_flush.h"
#include "app/wiring/state.h"
#include "bench_support.h"
#include "core/metadata/metadata_sync/meta_settings.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace kwd = quillo_tauri::server::keywords;

namespace {

constexpr int kPerKind = 500;
constexpr int kParked = 10000;
const std::string kRoot = "Quillo Tree Of Life";

std::string species_of(int pass) { return fmt::format("Species {}", pass); }

struct Library {
    fs::path root;
    std::optional<srv::ServerState> state;
    quillo_core::metadata_sync::MetaSettings settings;
    std::vector<std::string> photos;  // lr_id = path
    std::string error;
    int pass = 0;  // batches delivered so far

    Library() {
        const auto home = quillo_bench::bench_home("kwdeliver-bench");
        if (!home) {
            error = "no temporary folder";
            return;
        }
        root = *home;
        const fs::path eagle = quillo_bench::fixtures() / "darknet" / "eagle.jpg";
        if (!fs::exists(eagle)) {
            error = "eagle.jpg missing: run scripts/bootstrap";
            return;
        }
        auto gate = quillo_core::db::DbGate::open((root / "q.duckdb").string());
        if (!gate) {
            error = gate.error().to_string();
            return;
        }
        {
            auto w = gate->writer->lock();
            (void)quillo_core::database_migrations::run_migrations(*w);
            (void)w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')");
            (void)w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                          "('auto_write_hierarchical', '1'), ('sync_analysis_block', '0')");
            fs::create_directories(root / "photos");
            for (int i = 0; i < kPerKind; ++i) {
                photos.push_back((root / "photos" / fmt::format("IMG_{}.jpg", i)).string());
                fs::copy_file(eagle, photos.back());
                photos.push_back((root / "photos" / fmt::format("RAW_{}.CR2", i)).string());
                std::ofstream(photos.back()) << "raw";
            }
            for (const auto& p : photos)
                (void)w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'F', ?)",
                                 quillo_core::db::params(p, p));
            (void)w->exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
                          "SELECT id, 'validated', 'Haliaeetus leucocephalus', '[]' FROM images");
            // The backlog of a closed catalog.
            (void)w->exec("INSERT INTO catalogs (name, kind) VALUES ('C', 'lightroom')");
            (void)w->execute("INSERT INTO images (lr_id, catalog) SELECT 'lr:' || i, 'C' FROM range(?) t(i)",
                             quillo_core::db::params(kParked));
            (void)w->execute("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) SELECT 'lr:' || i, 'C', "
                             "CASE WHEN i % 3 = 0 THEN 'remove' ELSE 'write' END, "
                             "'[\"' || ? || '\",\"Aves\",\"Leaf ' || i || '\"]' FROM range(?) t(i) ORDER BY i",
                             quillo_core::db::params(kRoot, kParked));
            settings = quillo_core::metadata_sync::MetaSettings::load_from(*w);
        }
        fs::create_directories(root / "thumbnails");
        auto s = srv::ServerState::build({*gate, root, root / "thumbnails", nullptr, nullptr});
        if (!s) {
            error = s.error().to_string();
            return;
        }
        state.emplace(std::move(*s));
    }
    ~Library() {
        state.reset();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // The next batch: every photo loses the last pass's species and gains a new one.
    kwd::BatchDelivery next_batch() {
        kwd::BatchDelivery b;
        for (const auto& p : photos) {
            quillo_core::keywords::KwAction a;
            a.lr_id = p;
            if (pass > 0) a.remove_names = {species_of(pass - 1)};
            a.add_lineage = {"Aves", "Accipitridae", species_of(pass)};
            b.actions.push_back(std::move(a));
        }
        b.total = b.actions.size();
        b.as_of = srv::bridge::unix_now();
        b.settings = &settings;
        ++pass;
        return b;
    }

    // exiftool's argument file adding one pass's path and leaf to every file.
    fs::path argfile(int at) {
        const fs::path p = root / fmt::format("keywords-{}.args", at);
        std::ofstream out(p);
        out << "-q\n-overwrite_original\n";
        out << "-XMP-lr:HierarchicalSubject+=" << kRoot << "|Aves|Accipitridae|" << species_of(at) << '\n';
        out << "-XMP-dc:Subject+=" << species_of(at) << '\n';
        for (const auto& f : photos)
            out << (f.ends_with(".CR2") ? fs::path(f).replace_extension("xmp").string() : f) << '\n';
        return p;
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void BM_DeliverValidationBatch(benchmark::State& state) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    const srv::KeywordsContext ctx(*lib.state);
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto batch = lib.next_batch();
        state.ResumeTiming();
        delivered += kwd::deliver_validation_batch(ctx, batch).delivered;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.counters["workers"] = static_cast<double>(kwd::kBatchWorkers);
    state.counters["flushed"] = 1;
}

void BM_ExiftoolSameKeywords(benchmark::State& state) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    int at = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string cmd = "exiftool -@ '" + lib.argfile(at++).string() + "' >/dev/null 2>&1";
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lib.photos.size()));
    state.counters["flushed"] = 0;
}

// One flush replays the whole backlog; the rows stay until the plug-in
// settles them, so a second flush would replay them again.
void BM_FlushParkedRows(benchmark::State& state) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    const srv::KeywordsContext ctx(*lib.state);
    double longest_wait_ms = 0, held_ms = 0, holds = 0, ops = 0, sync_ms = 0;
    for (auto _ : state) {
        // exiftool's run just before leaves a thousand files renamed over
        // and not flushed. ext4 forces such files' data out at the next
        // journal commit, so the flush's first commit would wait for the
        // peer's writes: 0.3-1.5 s instead of about 0.15 s. They are
        // flushed first, outside the timing, and that wait is shown apart.
        state.PauseTiming();
        const auto s0 = std::chrono::steady_clock::now();
        ::sync();
        sync_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
        state.ResumeTiming();
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> longest_ns{0};
        std::atomic<std::uint64_t> probe_holds{0};
        std::jthread probe([&] {
            while (!done) {
                ++probe_holds;
                const auto t0 = std::chrono::steady_clock::now();
                { auto w = lib.state->writer->lock(); }
                const auto waited = std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count();
                if (waited > longest_ns) longest_ns = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const auto before = lib.state->writer->held();
        auto report = kwd::flush_pending_keywords(ctx, "C");
        const auto after = lib.state->writer->held();
        done = true;
        probe.join();
        if (!report) return state.SkipWithError(report.error().to_string().c_str());
        ops += static_cast<double>(report->ops);
        held_ms += after.ms - before.ms;
        holds += static_cast<double>(after.holds - before.holds - std::min(after.holds - before.holds, probe_holds.load()));
        longest_wait_ms = std::max(longest_wait_ms, static_cast<double>(longest_ns) / 1e6);
        state.PauseTiming();
        std::lock_guard lock(lib.state->plugin->queue_mu);
        lib.state->plugin->pending_actions.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ops));
    // The probe's own holds are empty: they add next to nothing to the
    // time and are left out of the count.
    state.counters["writer_held_ms"] = held_ms / static_cast<double>(state.iterations());
    state.counters["writer_holds"] = holds / static_cast<double>(state.iterations());
    state.counters["longest_writer_wait_ms"] = longest_wait_ms;
    state.counters["earlier_writes_sync_ms"] = sync_ms / static_cast<double>(state.iterations());
}

}  // namespace

// The first batch adds the lineage to files without one; the second
// replaces it, as a re-validation does.
BENCHMARK(BM_DeliverValidationBatch)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolSameKeywords)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FlushParkedRows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
