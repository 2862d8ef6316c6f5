// The metadata refresh of a direct catalog run over 100,000 known photos:
// every round the catalog gives each photo a new rating, a new position, a
// new IPTC place and a country written differently, and the refresh copies
// them in tranches of 1,000 (facts, positions, places, countries). Beside
// it, in the same run, the floor of the same database: one UPDATE … FROM a
// temporary table of the same values, filled by the appender (goal: the
// refresh within 3 x the floor), and the same statements a tranche of 1,000
// at a time, each tranche committed, as the refresh commits them.
//
//   cmake --build build --target lrcat_metadata_bench && build/bin/lrcat_metadata_bench [--photos=N]
//
// `--photos=N` runs a smaller (or larger) library; the other arguments are
// Google Benchmark's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/lightroom/lrcat_metadata.h"
#include "app/sources/sources_context.h"
#include "app/wiring/state.h"
#include "core/lightroom/photos.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace db = quillo_core::db;
namespace lr = quillo_core::lrcat;

namespace {

int photo_count = 100000;
const char* const kCountries[] = {"France", " france ", "Espagne", "Deutschland", "Italia"};

struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;

    Library() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-lrcat-meta-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        auto gate = db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return;
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            auto app = db::Appender::create(*w, "images");
            if (!app) return;
            for (const char* col : {"lr_id", "catalog", "rating"})
                if (!app->add_column(col)) return;
            for (int i = 0; i < photo_count; ++i)
                if (!app->append_row(fmt::format("G{}", i), std::string("Cat"), 0)) return;
            if (!app->close()) return;
        }
        fs::create_directories(dir / "thumbnails");
        auto built = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!built) return;
        state.emplace(std::move(*built));
    }
    ~Library() {
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Library& library() {
    static Library l;
    return l;
}

std::vector<lr::LrcatPhoto> catalog_for_round(int round) {
    std::vector<lr::LrcatPhoto> out;
    out.reserve(photo_count);
    for (int i = 0; i < photo_count; ++i) {
        lr::LrcatPhoto p;
        p.id_local = i + 1;
        p.id_global = fmt::format("G{}", i);
        p.rating = (i + round) % 5 + 1;
        p.gps_lat = static_cast<float>(43.0 + (i % 100) * 0.05 + round * 0.001);
        p.gps_lon = static_cast<float>(1.0 + (i % 100) * 0.03);
        p.place.location = fmt::format("Spot {} {}", i % 50, round);
        p.place.city = "Toulouse";
        p.place.country = kCountries[(i + round) % 5];
        p.place.country_code = (i % 3) ? std::optional<std::string>("fr") : std::nullopt;
        out.push_back(std::move(p));
    }
    return out;
}

void BM_RefreshLrcatMetadata(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    srv::ServerState& s = *library().state;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto photos = catalog_for_round(++round);
        const std::uint64_t seq = 1000 + static_cast<std::uint64_t>(round);
        s.batches->batch.with([&](srv::BatchState& b) {
            b = srv::BatchState{};
            b.kind = "lrcat";
            b.name = "Cat";
            b.status = srv::BatchStatus::running;
            b.seq = seq;
        });
        state.ResumeTiming();
        if (!srv::refresh_lrcat_metadata(srv::SourcesContext(s), {"Cat", (library().dir / "none.lrcat").string(), seq, true},
                                         photos))
            state.SkipWithError("refresh stopped");
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}
BENCHMARK(BM_RefreshLrcatMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: the same values through the appender into a temporary table,
// then one UPDATE … FROM it, in one transaction.
void BM_OneUpdateFromATempTable(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto photos = catalog_for_round(++round);
        state.ResumeTiming();
        auto w = library().state->writer->lock();
        auto tx = db::Transaction::begin(*w);
        bool ok = tx && w->exec("CREATE OR REPLACE TEMP TABLE floor_upd (lr_id VARCHAR, rating INTEGER, lat FLOAT, "
                                "lon FLOAT, location VARCHAR, country VARCHAR, code VARCHAR)");
        if (ok) {
            auto app = db::Appender::create(*w, "floor_upd");
            ok = static_cast<bool>(app);
            for (const auto& p : photos) {
                if (!ok) break;
                ok = static_cast<bool>(app->append_row(p.id_global, static_cast<std::int64_t>(*p.rating),
                                                       static_cast<double>(*p.gps_lat), static_cast<double>(*p.gps_lon),
                                                       p.place.location, p.place.country, p.place.country_code));
            }
            ok = ok && app->close();
        }
        ok = ok && w->execute("UPDATE images SET rating = u.rating, lat = u.lat, lon = u.lon, location = u.location, "
                              "country = u.country, country_code = COALESCE(images.country_code, u.code) "
                              "FROM floor_upd u WHERE images.lr_id = u.lr_id AND images.catalog = 'Cat'");
        ok = ok && w->exec("DROP TABLE floor_upd") && tx->commit();
        if (!ok) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}
BENCHMARK(BM_OneUpdateFromATempTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What the tranches cost DuckDB alone: the floor's statements, but a
// tranche of 1,000 photos at a time, each tranche committed on its own (as
// the refresh must, so that a pause or a cancel keeps the tranches done).
// The temporary table is made once and emptied for each tranche, and each
// tranche's UPDATE reaches only the id range of its photos.
void BM_TheFloorInTranchesOfAThousand(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    constexpr std::size_t kTranche = 1000;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto photos = catalog_for_round(++round);
        state.ResumeTiming();
        auto w = library().state->writer->lock();
        // The rows' ids, read once, so that each tranche's UPDATE reaches
        // only its own id range (as the refresh's does).
        std::unordered_map<std::string, std::int64_t> id_of;
        auto ids = w->query("SELECT lr_id, id FROM images WHERE catalog = 'Cat'");
        if (!ids || !ids->for_each([&](const db::Row& r) {
                id_of.emplace(r.str(0), r.i64(1));
                return true;
            }))
            return state.SkipWithError("ids not read");
        bool ok = static_cast<bool>(w->exec("CREATE OR REPLACE TEMP TABLE floor_upd (lr_id VARCHAR, rating INTEGER, "
                                            "lat FLOAT, lon FLOAT, location VARCHAR, country VARCHAR, code VARCHAR)"));
        for (std::size_t from = 0; ok && from < photos.size(); from += kTranche) {
            auto tx = db::Transaction::begin(*w);
            ok = tx && w->exec("DELETE FROM floor_upd");
            std::int64_t lo = INT64_MAX, hi = INT64_MIN;
            if (ok) {
                auto app = db::Appender::create(*w, "floor_upd");
                ok = static_cast<bool>(app);
                for (std::size_t i = from; ok && i < std::min(photos.size(), from + kTranche); ++i) {
                    const auto& p = photos[i];
                    if (const auto it = id_of.find(p.id_global); it != id_of.end()) {
                        lo = std::min(lo, it->second);
                        hi = std::max(hi, it->second);
                    }
                    ok = static_cast<bool>(app->append_row(p.id_global, static_cast<std::int64_t>(*p.rating),
                                                           static_cast<double>(*p.gps_lat),
                                                           static_cast<double>(*p.gps_lon), p.place.location,
                                                           p.place.country, p.place.country_code));
                }
                ok = ok && app->close();
            }
            ok = ok &&
                 w->execute("UPDATE images SET rating = u.rating, lat = u.lat, lon = u.lon, location = u.location, "
                            "country = u.country, country_code = COALESCE(images.country_code, u.code) "
                            "FROM floor_upd u WHERE images.lr_id = u.lr_id AND images.catalog = 'Cat' "
                            "AND images.id BETWEEN ? AND ?",
                            db::params(lo, hi));
            ok = ok && tx->commit();
        }
        ok = ok && w->exec("DROP TABLE floor_upd");
        if (!ok) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}
BENCHMARK(BM_TheFloorInTranchesOfAThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // Our own argument goes before Google Benchmark reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--photos=", 9) == 0) {
            const long n = std::strtol(argv[i] + 9, nullptr, 10);
            if (n <= 0) {
                std::fprintf(stderr, "--photos wants a positive count\n");
                return 2;
            }
            photo_count = static_cast<int>(n);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
