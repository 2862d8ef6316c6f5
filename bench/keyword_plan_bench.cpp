// Planning the keyword change of one validation on the taxonomy built from
// WordNet and CLDR, for a photo of 1, 5 and 20 counted detections, with the
// taxonomy's lineage memo cold (a freshly opened handle) and warm, beside the
// bare base-lineage look-ups the plan repeats (each counted detection's
// species under each written spec): the difference is the planner's own
// work, its reads of the photo's detections included.
//
// The decision measured is the heaviest one: a detection whose keywords
// were written is overridden to another species, so the old names of every
// written spec and the keep set of every other detection are computed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/keywords/lineage.h"
#include "core/keywords/plan_validate.h"
#include "core/keywords/written_lineages.h"
#include "core/migrations/migrations.h"
#include "core/taxonomy/taxonomy_db.h"

namespace db = quillo_core::db;
namespace kw = quillo_core::keywords;
using quillo_core::taxonomy::TaxonomyDb;

namespace {

constexpr std::string_view kSpec = "en";
constexpr int kMaxDetections = 20;

std::filesystem::path taxonomy_file() { return quillo_bench::fixtures() / "taxonomy" / "taxonomy.duckdb"; }

std::optional<TaxonomyDb> open_taxonomy() {
    auto t = TaxonomyDb::open(taxonomy_file());
    if (!t) return std::nullopt;
    return std::move(*t);
}

std::string candidates_of(const std::string& species) {
    return fmt::format(R"([{{"label": "{}", "score": 0.9}}])", species);
}

// The photo library: one photo per size, its detections validated as
// distinct species of the built taxonomy, their keywords written.
struct Library {
    std::optional<db::Database> database;
    std::optional<db::Connection> conn;
    std::vector<std::string> species;  // kMaxDetections + 1: the last is the new one
    std::map<int, std::int64_t> overridden;  // photo size -> the detection overridden
};

Library* library() {
    static std::optional<Library> lib = []() -> std::optional<Library> {
        auto tax = open_taxonomy();
        if (!tax) return std::nullopt;
        Library l;
        auto rows = tax->conn().query(
            "SELECT n.scientific_name FROM nodes n WHERE n.rank = 'species' AND n.taxon_status = 'accepted' AND "
            "EXISTS (SELECT 1 FROM vernacular_names v WHERE v.node_id = n.id AND v.language = 'en') "
            "ORDER BY n.scientific_name LIMIT ?",
            db::params(kMaxDetections + 1));
        if (!rows) return std::nullopt;
        auto all = rows->rows();
        if (!all || all->size() < kMaxDetections + 1) return std::nullopt;
        for (const auto& r : *all) l.species.push_back(r.str(0));

        auto database = db::Database::open(":memory:");
        if (!database) return std::nullopt;
        l.database.emplace(std::move(*database));
        auto conn = db::Connection::open(*l.database);
        if (!conn) return std::nullopt;
        l.conn.emplace(std::move(*conn));
        if (!quillo_core::database_migrations::run_migrations(*l.conn)) return std::nullopt;
        for (int n : {1, 5, 20}) {
            auto image = l.conn->query_i64("INSERT INTO images (lr_id, catalog) VALUES (?, 'Folder') RETURNING id",
                                           db::params(fmt::format("fp:bench-{}", n)));
            if (!image || !*image) return std::nullopt;
            for (int i = 0; i < n; ++i) {
                auto id = l.conn->query_i64(
                    "INSERT INTO detections (image_id, candidates, state, validated_species, keywords_written) "
                    "VALUES (?, ?, 'validated', ?, TRUE) RETURNING id",
                    db::params(**image, candidates_of(l.species[static_cast<std::size_t>(i)]),
                               l.species[static_cast<std::size_t>(i)]));
                if (!id || !*id) return std::nullopt;
                if (i == 0) l.overridden[n] = **id;
            }
        }
        return l;
    }();
    return lib ? &*lib : nullptr;
}

void plan_once(benchmark::State& state, Library& l, TaxonomyDb& tax, int n) {
    auto r = kw::plan_validate_detail(*l.conn, l.overridden[n], l.species.back(), false, &tax, kSpec,
                                      kw::KeywordDetail::Full);
    if (!r || !r->first) state.SkipWithError(r ? "no action planned" : r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
}

// The base lineages the plan looks up: the new species under the current
// spec, and every counted detection's species under every written spec.
std::size_t bare_lookups(Library& l, TaxonomyDb& tax, int n) {
    std::size_t count = 1;
    const std::string& added = l.species.back();
    benchmark::DoNotOptimize(
        kw::resolve_lineage_detail(candidates_of(added), added, &tax, kSpec, kw::KeywordDetail::Full));
    for (const std::string& spec : kw::written_lang_specs(kSpec)) {
        for (int i = 0; i < n; ++i) {
            const std::string& s = l.species[static_cast<std::size_t>(i)];
            benchmark::DoNotOptimize(kw::resolve_lineage_detail(candidates_of(s), s, &tax, spec,
                                                                kw::KeywordDetail::Full));
            ++count;
        }
    }
    return count;
}

void counters(benchmark::State& state, int n) {
    state.counters["detections"] = n;
    state.counters["written_specs"] = static_cast<double>(kw::written_lang_specs(kSpec).size());
}

void BM_PlanValidateMemoCold(benchmark::State& state) {
    auto* l = library();
    if (!l) return state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto tax = open_taxonomy();
        state.ResumeTiming();
        plan_once(state, *l, *tax, n);
        state.PauseTiming();
        tax.reset();
        state.ResumeTiming();
    }
    counters(state, n);
}

void BM_PlanValidateMemoWarm(benchmark::State& state) {
    auto* l = library();
    if (!l) return state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
    const int n = static_cast<int>(state.range(0));
    auto tax = open_taxonomy();
    plan_once(state, *l, *tax, n);
    for (auto _ : state) plan_once(state, *l, *tax, n);
    counters(state, n);
}

void BM_BareBaseLineagesMemoCold(benchmark::State& state) {
    auto* l = library();
    if (!l) return state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
    const int n = static_cast<int>(state.range(0));
    std::size_t lookups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tax = open_taxonomy();
        state.ResumeTiming();
        lookups = bare_lookups(*l, *tax, n);
        state.PauseTiming();
        tax.reset();
        state.ResumeTiming();
    }
    counters(state, n);
    state.counters["lookups"] = static_cast<double>(lookups);
}

void BM_BareBaseLineagesMemoWarm(benchmark::State& state) {
    auto* l = library();
    if (!l) return state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
    const int n = static_cast<int>(state.range(0));
    auto tax = open_taxonomy();
    std::size_t lookups = bare_lookups(*l, *tax, n);
    for (auto _ : state) lookups = bare_lookups(*l, *tax, n);
    counters(state, n);
    state.counters["lookups"] = static_cast<double>(lookups);
}

}  // namespace

BENCHMARK(BM_PlanValidateMemoCold)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareBaseLineagesMemoCold)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlanValidateMemoWarm)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBaseLineagesMemoWarm)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
