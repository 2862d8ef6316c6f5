// The removal of a whole source: 100,000 of the 200,000 photos of the
// listing library (tools/gen_listing_db), with their boxes, moved under the
// source "O'Hara", then removed by remove_catalog_blocking with everything it
// does (index repair, rows of every side table, orphans, checkpoint, cached
// images). Beside it, in the same run, DuckDB's own two DELETEs (the boxes,
// then the photos) in one transaction on another copy of the same file.
// Goal: the removal within 2 x the two DELETEs.
//
//   cmake --build build --target catalog_removal_bench && build/bin/catalog_removal_bench
//
// Each round copies the library twice (about a gigabyte of temporary disk,
// removed at the end).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/sources/catalog_removal.h"
#include "app/sources/sources_context.h"
#include "app/wiring/state.h"
#include "bench/listing_fixture.h"
#include "core/db/gate.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace db = quillo_core::db;

namespace {

constexpr const char* kSource = "O'Hara";

struct Seed {
    fs::path dir, file;
    bool ok = false;

    Seed() {
        auto home = quillo_bench::bench_home("catalog-removal");
        if (!home) return;
        dir = *home;
        file = dir / "seed.duckdb";
        if (!quillo_bench::prepare_listing_db(quillo_bench::default_listing_db(), file)) return;
        // Every second photo, with its boxes, belongs to the source removed.
        auto gate = db::DbGate::open(file.string());
        if (!gate) return;
        auto w = gate->writer->lock();
        ok = w->execute("UPDATE images SET catalog = ? WHERE id % 2 = 0", db::params(std::string(kSource))) &&
             w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, '/lr/OHara.lrcat', 'lightroom')",
                        db::params(std::string(kSource))) &&
             w->exec("CHECKPOINT");
        if (auto n = w->query_i64("SELECT count(*) FROM images WHERE catalog = ?", db::params(std::string(kSource))))
            fmt::print("photos of the source: {}\n", n->value_or(0));
    }
    ~Seed() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // A fresh copy of the seed at `name`.
    std::optional<fs::path> copy(const std::string& name) const {
        const fs::path to = dir / name;
        std::error_code ec;
        fs::remove_all(dir / (name + ".wal"), ec);
        fs::remove(to, ec);
        fs::copy_file(file, to, ec);
        if (ec) return std::nullopt;
        return to;
    }
};

const Seed& seed() {
    static Seed s;
    return s;
}

void BM_RemoveCatalogBesideTwoDeletes(benchmark::State& state) {
    const Seed& s = seed();
    if (!s.ok) return state.SkipWithError("cannot prepare the library");
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, peer{};
    for (auto _ : state) {
        const auto mine = s.copy("ours.duckdb"), theirs = s.copy("peer.duckdb");
        if (!mine || !theirs) return state.SkipWithError("cannot copy the library");
        {
            auto gate = db::DbGate::open(mine->string());
            if (!gate) return state.SkipWithError("cannot open our copy");
            fs::create_directories(s.dir / "thumbnails");
            auto built = srv::ServerState::build({*gate, s.dir, s.dir / "thumbnails", nullptr, nullptr});
            if (!built) return state.SkipWithError("cannot build the server state");
            const auto t = Clock::now();
            auto removed = srv::remove_catalog_blocking(srv::SourcesContext(*built), kSource);
            ours += Clock::now() - t;
            if (!removed) return state.SkipWithError(removed.error().to_string().c_str());
            state.counters["images"] = static_cast<double>(removed->images);
            state.counters["detections"] = static_cast<double>(removed->detections);
        }
        {
            auto gate = db::DbGate::open(theirs->string());
            if (!gate) return state.SkipWithError("cannot open the peer's copy");
            auto w = gate->writer->lock();
            const auto t = Clock::now();
            auto tx = db::Transaction::begin(*w);
            const bool ok =
                tx &&
                w->execute("DELETE FROM detections WHERE image_id IN (SELECT id FROM images WHERE catalog = ?)",
                           db::params(std::string(kSource))) &&
                w->execute("DELETE FROM images WHERE catalog = ?", db::params(std::string(kSource))) && tx->commit();
            peer += Clock::now() - t;
            if (!ok) return state.SkipWithError("the two DELETEs failed");
        }
        std::error_code ec;
        fs::remove(*mine, ec);
        fs::remove(*theirs, ec);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = std::chrono::duration<double>(ours).count() / n;
    state.counters["deletes_s"] = std::chrono::duration<double>(peer).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(peer).count();
    state.counters["goal"] = 2.0;
}
BENCHMARK(BM_RemoveCatalogBesideTwoDeletes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
