// Which admin-1 regions hold a point: `regions_at` over the 4,556 Natural
// Earth regions of the built taxonomy, beside Shapely's prepared-geometry
// `contains` (found through an STRtree) on the same shapes and the same
// points, in the same run (the script below). Two point sets:
// uniform over the sphere (mostly sea) and points that lie in a region.
// Both sides report the (point, region) pairs found in `hits`, which must
// agree; the peer's time excludes loading and preparing its shapes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/taxonomy/taxonomy_db.h"

namespace fs = std::filesystem;
using quillo_core::taxonomy::TaxonomyDb;

namespace {

constexpr std::size_t kPoints = 10'000;

// The peer: argv regions.tsv (id TAB GeoJSON), points.tsv (lat TAB lon),
// rounds; prints the seconds the queries took and the pairs found.
constexpr const char* kPeer = R"PY(import json
import sys
import time
import warnings

from shapely.geometry import Point, shape
from shapely.prepared import prep
from shapely.strtree import STRtree

warnings.filterwarnings("ignore")


def main():
    geoms = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            _, text = line.rstrip("\n").split("\t", 1)
            geoms.append(shape(json.loads(text)))
    prepared = {id(g): prep(g) for g in geoms}
    tree = STRtree(geoms)
    with open(sys.argv[2], encoding="utf-8") as f:
        points = [Point(float(lon), float(lat)) for lat, lon in (l.split() for l in f if l.strip())]
    rounds = int(sys.argv[3])
    hits = 0
    start = time.perf_counter()
    for _ in range(rounds):
        for p in points:
            for g in tree.query(p):
                if prepared[id(g)].contains(p):
                    hits += 1
    print("%.9f %d" % (time.perf_counter() - start, hits))


if __name__ == "__main__":
    main()
)PY";

TaxonomyDb* taxonomy() {
    static auto t = TaxonomyDb::open(quillo_bench::fixtures() / "taxonomy" / "taxonomy.duckdb");
    return t && !t->region_shapes()->empty() ? &*t : nullptr;
}

using Points = std::vector<std::pair<double, double>>;

const Points& sphere_points() {
    static const Points pts = [] {
        std::mt19937 rng(31);
        std::uniform_real_distribution<double> z(-1, 1), lon(-180, 180);
        Points out(kPoints);
        for (auto& p : out) p = {std::asin(z(rng)) * 180 / std::numbers::pi, lon(rng)};
        return out;
    }();
    return pts;
}

const Points& land_points() {
    static const Points pts = [] {
        Points out;
        auto* t = taxonomy();
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> z(-1, 1), lon(-180, 180);
        while (t && out.size() < kPoints) {
            std::pair<double, double> p{std::asin(z(rng)) * 180 / std::numbers::pi, lon(rng)};
            if (!t->regions_at(p.first, p.second).empty()) out.push_back(p);
        }
        return out;
    }();
    return pts;
}

void run_ours(benchmark::State& state, const Points& pts) {
    auto* t = taxonomy();
    if (!t) return state.SkipWithError("no built taxonomy with regions: run tools/fetch_taxonomy_data");
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const auto& [lat, lon] : pts) hits += t->regions_at(lat, lon).size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pts.size()));
    state.counters["hits"] = static_cast<double>(hits);
}

// The same shapes and points handed to Shapely; its own clock times the
// queries.
void run_shapely(benchmark::State& state, const Points& pts) {
    auto* t = taxonomy();
    if (!t) return state.SkipWithError("no built taxonomy with regions: run tools/fetch_taxonomy_data");
    const fs::path dir = fs::temp_directory_path() / fmt::format("quillo-regions-bench-{}", ::getpid());
    fs::create_directories(dir);
    {
        std::ofstream regions(dir / "regions.tsv");
        auto res = t->conn().query("SELECT id, geojson FROM regions ORDER BY id");
        if (!res) return state.SkipWithError("regions cannot be read");
        auto rows = res->rows();
        if (!rows) return state.SkipWithError("regions cannot be read");
        for (const auto& r : *rows) regions << r.str(0) << '\t' << r.str(1) << '\n';
        std::ofstream points(dir / "points.tsv");
        for (const auto& [lat, lon] : pts) points << fmt::format("{:.17g}\t{:.17g}\n", lat, lon);
    }
    std::ofstream(dir / "peer.py") << kPeer;
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' '{}' 1", (dir / "peer.py").string(),
                                        (dir / "regions.tsv").string(), (dir / "points.tsv").string());
    double hits = 0;
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double secs = -1;
        long long found = 0;
        if (!p || std::fscanf(p, "%lf %lld", &secs, &found) != 2 || ::pclose(p) != 0 || secs < 0) {
            state.SkipWithError("Shapely (python3-shapely) did not run");
            break;
        }
        state.SetIterationTime(secs);
        hits = static_cast<double>(found);
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pts.size()));
    state.counters["hits"] = hits;
}

void BM_RegionsAtSphere(benchmark::State& s) { run_ours(s, sphere_points()); }
void BM_ShapelyPreparedContainsSphere(benchmark::State& s) { run_shapely(s, sphere_points()); }
void BM_RegionsAtLand(benchmark::State& s) { run_ours(s, land_points()); }
void BM_ShapelyPreparedContainsLand(benchmark::State& s) { run_shapely(s, land_points()); }

}  // namespace

BENCHMARK(BM_RegionsAtSphere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapelyPreparedContainsSphere)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionsAtLand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapelyPreparedContainsLand)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
