// Planning the rescan of a 100,000-photo Photos library in which 100
// photos changed (40 edited, 30 added, 30 deleted): the stored photos read
// from DuckDB, the listing compared with them (what to analyse) and the
// photos the listing lost, beside DuckDB answering the same two questions
// itself with anti-joins of the listing, already loaded into a table of the
// same database. Goal: at most twice DuckDB's time.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/photos/apple_scan.h"
#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace ap = quillo_tauri::server::apple_photos;

constexpr int kAssets = 100000;
// By index: 0 to 29 are deleted, 30 to 69 edited, 70 to 99999 unchanged and 100000 to 100029
// added. The listing so has 100,000 entries again, of which 70 need analysis.
constexpr int kEdited = 40, kAdded = 30, kDeleted = 30;
const std::string kCatalog = "Apple Photos";

// The product wraps at 32 bits and the multiplier is odd, so different indexes get different
// prefixes, in an order unlike that of the indexes. Index 1 gives
// 9E3779B1-0000-4000-8000-000000000001/L0/001 and index 2 starts with 3C6EF362.
std::string local_id(int i) { return fmt::format("{:08X}-0000-4000-8000-{:012}/L0/001", i * 2654435761u, i); }

struct Library {
    std::optional<db::DbGate> gate;
    std::vector<quillo_tauri::server::apple_photos::AppleAsset> listing;
};

// Both benchmarks share one library, built on the first call and kept in a static. A failed build
// is kept too: later calls return null without trying again.
Library* library() {
    static std::optional<Library> lib = []() -> std::optional<Library> {
        auto home = quillo_bench::bench_home("apple-rescan");
        if (!home) return std::nullopt;
        auto gate = db::DbGate::open((*home / "quillo.duckdb").string());
        if (!gate) return std::nullopt;
        Library l;
        {
            // The inner block releases the writer before the gate is moved into the library.
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return std::nullopt;
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, '', 'apple')", db::params(kCatalog)))
                return std::nullopt;
            // Only the named columns are filled, and `append_row` has to give its values in the
            // order they were added here.
            auto app = db::Appender::create(*w, "images");
            if (!app || !app->add_column("lr_id") || !app->add_column("catalog") || !app->add_column("lr_path") ||
                !app->add_column("file_mtime"))
                return std::nullopt;
            for (int i = 0; i < kAssets; ++i)
                if (!app->append_row("ap:" + local_id(i), kCatalog, local_id(i), std::int64_t{1700000000} + i))
                    return std::nullopt;
            // Appended rows are buffered, so an error may show only on closing; the result is
            // checked for that reason.
            if (!app->close()) return std::nullopt;
            // The listing Photos gives now: the first photos deleted, the
            // next ones edited, new ones at the end.
            for (int i = kDeleted; i < kAssets + kAdded; ++i) {
                quillo_tauri::server::apple_photos::AppleAsset a;
                a.local_id = local_id(i);
                // Photo 30 is stored with 1700000030 and listed with 1700086430, so it counts as
                // edited; photo 70 has the same time on both sides. Added photos have no stored
                // row to compare with.
                a.modified = std::int64_t{1700000000} + i + (i < kDeleted + kEdited ? 86400 : 0);
                l.listing.push_back(std::move(a));
            }
            if (!w->exec("CREATE TABLE listing (id VARCHAR, modified BIGINT)")) return std::nullopt;
            auto la = db::Appender::create(*w, "listing");
            if (!la) return std::nullopt;
            for (const auto& a : l.listing)
                if (!la->append_row(a.local_id, a.modified)) return std::nullopt;
            if (!la->close()) return std::nullopt;
        }
        l.gate.emplace(std::move(*gate));
        return l;
    }();
    return lib ? &*lib : nullptr;
}

void BM_PlanRescan(benchmark::State& state) {
    Library* lib = library();
    if (!lib) return state.SkipWithError("library not built");
    std::size_t planned = 0, lost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // `plan_rescan` takes the listing by move, so each round needs a fresh copy, made while
        // the clock is stopped.
        auto listing = lib->listing;  // the scan owns the listing it was given
        state.ResumeTiming();
        auto w = lib->gate->writer->lock();
        auto known = ap::read_known_photos(*w, kCatalog);
        if (!known) return state.SkipWithError(known.error().to_string().c_str());
        auto plan = ap::plan_rescan(std::move(listing), *known, false);
        // `unlisted` is given no listing, so it has to follow `plan_rescan`, the step that sees
        // both the listing and the known photos.
        auto gone = known->unlisted();
        planned = plan.size();
        lost = gone.size();
        benchmark::DoNotOptimize(gone);
    }
    // A wrong count, taken from the last round, fails the benchmark, so a time is reported only
    // for a plan of the expected size.
    if (planned != kEdited + kAdded || lost != kDeleted) return state.SkipWithError("wrong plan");
    state.counters["planned"] = static_cast<double>(planned);
    state.counters["lost"] = static_cast<double>(lost);
}
// Wall time is measured because DuckDB may work on threads of its own, which the calling thread's
// CPU time would miss.
BENCHMARK(BM_PlanRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuckDbAntiJoin(benchmark::State& state) {
    Library* lib = library();
    if (!lib) return state.SkipWithError("library not built");
    std::size_t planned = 0, lost = 0;
    for (auto _ : state) {
        auto w = lib->gate->writer->lock();
        // Matching on both id and time leaves edited photos (id found, time different) and added
        // ones (id not found) in one answer. The catalog filter sits inside the subquery, so rows
        // of other catalogs cannot count as a match. COALESCE lets a missing time compare as 0,
        // since NULL would equal nothing.
        auto plan = w->query(
            "SELECT l.id, l.modified FROM listing l ANTI JOIN (SELECT lr_id, COALESCE(file_mtime, 0) AS m FROM images "
            "WHERE catalog = ?) i ON i.lr_id = 'ap:' || l.id AND i.m = l.modified",
            db::params(kCatalog));
        // The reverse question matches on id alone, so an edited photo is not taken for a lost
        // one. The sort is part of the measured time.
        auto gone = w->query(
            "SELECT i.lr_id FROM images i ANTI JOIN listing l ON i.lr_id = 'ap:' || l.id WHERE i.catalog = ? "
            "ORDER BY i.lr_id",
            db::params(kCatalog));
        if (!plan || !gone) return state.SkipWithError("query failed");
        // Copying the ids out is timed as well, so this side also ends with its results in C++
        // memory and not just with a finished query.
        std::vector<std::string> ids, lost_ids;
        (void)plan->for_each([&](const db::Row& r) {
            ids.push_back(r.str(0));
            return true;
        });
        (void)gone->for_each([&](const db::Row& r) {
            lost_ids.push_back(r.str(0));
            return true;
        });
        planned = ids.size();
        lost = lost_ids.size();
        benchmark::DoNotOptimize(lost_ids);
    }
    if (planned != kEdited + kAdded || lost != kDeleted) return state.SkipWithError("wrong plan");
    state.counters["planned"] = static_cast<double>(planned);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_DuckDbAntiJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
