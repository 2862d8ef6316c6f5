// Country lookups and nearest-city searches per second over the compiled-in
// tables, on land points (cities) and on random points (much of it sea,
// which takes the nearest-country pass).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/places/city_index.h"
#include "core/places/country_index.h"

namespace geo = quillo_core::geo;

namespace {

// The function-local static runs the load once, on the first call, so both lookup benchmarks share
// one index. Null means the load gave nothing, and callers must check for it.
const geo::GeoIndex* countries() {
    static const auto idx = geo::load_bundled();
    return idx ? &*idx : nullptr;
}

std::vector<std::pair<double, double>> random_points(std::size_t n) {
    // A fixed seed repeats the same points on every run, so figures from two runs can be compared.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> lat(-60, 75), lon(-180, 180);
    std::vector<std::pair<double, double>> out(n);
    for (auto& p : out) p = {lat(rng), lon(rng)};
    return out;
}

// Points near populated places: the photographs' usual case.
std::vector<std::pair<double, double>> land_points(std::size_t n) {
    std::vector<std::pair<double, double>> out;
    const auto& cities = geo::CityIndex::bundled();
    std::mt19937 rng(7);
    // The box from 35 to 60 north and 10 west to 30 east picks the cities. The jitter then moves
    // each point up to 0.05 degrees off its city on either axis, so queries don't all land exactly
    // on a table entry.
    std::uniform_real_distribution<double> lat(35, 60), lon(-10, 30), jitter(-0.05, 0.05);
    while (out.size() < n) {
        // A draw with no city within the limit of 200 returns null and adds no point, so the loop
        // may draw more than n times.
        const auto* c = cities.nearest(lat(rng), lon(rng), 200);
        if (c) out.emplace_back(c->lat + jitter(rng), c->lon + jitter(rng));
        // Without this exit an empty city table would loop forever. The empty result makes the
        // callers skip their benchmark.
        if (cities.size() == 0) break;
    }
    return out;
}

void run_lookup(benchmark::State& state, const std::vector<std::pair<double, double>>& pts) {
    const auto* idx = countries();
    if (!idx || pts.empty()) {
        state.SkipWithError("no compiled-in geography tables");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps round the points: with 1000 of them, iteration 1000 reads point 0 again.
        const auto& [lat, lon] = pts[i++ % pts.size()];
        // DoNotOptimize keeps the result in use; otherwise the compiler could drop a lookup whose
        // value nobody reads.
        benchmark::DoNotOptimize(idx->lookup(static_cast<float>(lat), static_cast<float>(lon)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CountryLookupLand(benchmark::State& state) { run_lookup(state, land_points(1000)); }
void BM_CountryLookupAnywhere(benchmark::State& state) { run_lookup(state, random_points(1000)); }

void BM_NearestCity(benchmark::State& state) {
    const auto& cities = geo::CityIndex::bundled();
    const auto pts = land_points(1000);
    if (pts.empty()) {
        state.SkipWithError("no compiled-in geography tables");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [lat, lon] = pts[i++ % pts.size()];
        benchmark::DoNotOptimize(cities.nearest(lat, lon, 40));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Calls load_bundled directly, because countries() would load once and then time nothing but a
// pointer read.
void BM_LoadBundledCountries(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(geo::load_bundled());
}

}  // namespace

BENCHMARK(BM_CountryLookupLand);
BENCHMARK(BM_CountryLookupAnywhere);
BENCHMARK(BM_NearestCity);
BENCHMARK(BM_LoadBundledCountries)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
