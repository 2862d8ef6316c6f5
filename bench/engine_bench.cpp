// Recognition engine throughput:
//   - crops identified per second (preprocess + encode + search + rank) with
//     the stand-in engine built by tools/build_standin_engine, from 1 to 8
//     threads sharing one engine (one ONNX encoder: the threads' encodings
//     run at once, each using half the cores as intra-op threads);
//   - neighbour search alone at the ranking's width 2048 and expansion 512 on
//     a 20,000-vector shard, through the engine's shard view and straight
//     through usearch on the same view, so the two figures compare;
//   - preprocessing and ranking on their own.
//
//   cmake --build build --target benchmarks && build/bin/engine_bench
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include <usearch/index_dense.hpp>

#include "core/recognition/bioclip/engine.h"

using namespace quillo_core;
namespace fs = std::filesystem;
namespace us = unum::usearch;

namespace {

// Decoded once, at the first call. The pointer refers to the static object, so it stays valid for
// the whole run and must not be freed; null means the fixture could not be decoded.
const inference::RgbaImage* photo() {
    static const std::optional<inference::RgbaImage> img = quillo_bench::decode_fixture(fs::path("darknet") / "horses.jpg");
    return img ? &*img : nullptr;
}

// All benchmark threads get this same engine, since the static is initialised once even when they
// arrive together. The static keeps ownership and callers only borrow the pointer. A failed load
// gives null and is not tried again.
bioclip::BioclipEngine* standin_engine() {
    static const std::unique_ptr<bioclip::BioclipEngine> engine = []() -> std::unique_ptr<bioclip::BioclipEngine> {
        const auto dir = quillo_bench::fixtures() / "engine";
        auto e = bioclip::BioclipEngine::from_file(dir / "encoder.onnx", dir / "index", dir / "catalog.json", false,
                                                   true, std::nullopt, false);
        return e ? std::move(*e) : nullptr;
    }();
    return engine.get();
}

// The identification and the preprocessing benchmarks use this same box, so the second figure can
// be read as a share of the first.
inference::Detection horse() {
    inference::Detection d;
    d.className = "mammal";
    d.x1 = 0.0f;
    d.y1 = 0.38f;
    d.x2 = 0.40f;
    d.y2 = 0.80f;
    return d;
}

// 20,000 embedding-like vectors (200 clusters plus noise), built from one
// thread, saved, then viewed as the engine views shards.
constexpr std::size_t kVectors = 20000;

std::vector<float> clustered(std::mt19937& rng, const std::vector<std::vector<float>>& centres) {
    std::normal_distribution<float> noise(0.0f, 0.35f);
    const auto& c = centres[rng() % centres.size()];
    std::vector<float> v(1024);
    float s = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = c[i] + noise(rng) / 32.0f;
        s += v[i] * v[i];
    }
    // Uses the sum of squares gathered in the loop above, so the scaling must wait until all
    // components are in.
    for (float& x : v) x /= std::sqrt(s);
    return v;
}

// Two ways into one index file: `shard` as the engine opens it and `raw` as usearch opens it
// directly. Both search the same graph, so a difference between their times comes from the code
// around the search.
struct SearchFixture {
    fs::path path;
    std::vector<std::vector<float>> queries;
    std::optional<bioclip::Shard> shard;
    us::index_dense_t raw;
};

SearchFixture& search_fixture() {
    static SearchFixture f = [] {
        SearchFixture s;
        s.path = fs::temp_directory_path() / "quillo-engine-bench.usearch";
        // The seed is fixed and the centres are drawn before anything depends on the file, so each
        // run has the same 200 centres, also when the index is reused.
        std::mt19937 rng(11);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<std::vector<float>> centres(200, std::vector<float>(1024));
        for (auto& c : centres) {
            float n = 0;
            for (float& x : c) {
                x = g(rng);
                n += x * x;
            }
            for (float& x : c) x /= std::sqrt(n);
        }
        // An index left by an earlier run is used as it is. After a change to the vector count,
        // the dimensions, the noise or the seed, the file in the temporary folder must be deleted,
        // or the old vectors are searched.
        if (!fs::exists(s.path)) {
            us::metric_punned_t metric(1024, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
            auto made = us::index_dense_t::make(metric);
            auto index = std::move(made.index);
            // usearch needs its capacity reserved before vectors are added. The second number is
            // the thread count, one, because a single thread fills the index.
            index.try_reserve(us::index_limits_t(kVectors, 1));
            for (std::size_t i = 0; i < kVectors; ++i) {
                auto v = clustered(rng, centres);
                auto r = index.add(i, v.data());
                if (!r) std::abort();
            }
            auto saved = index.save(s.path.c_str());
            if (!saved) std::abort();
        }
        for (int i = 0; i < 64; ++i) s.queries.push_back(clustered(rng, centres));
        auto shard = bioclip::load_index(s.path, 0);
        if (shard) s.shard.emplace(std::move(*shard));
        us::metric_punned_t metric(1024, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
        // Room for 64 threads to search at once, well above the 8 used below. No capacity for
        // vectors is reserved, as they come from the mapped file.
        auto made = us::index_dense_t::make(metric, {}, us::default_free_value<us::default_key_t>(),
                                            us::index_limits_t(0, 64));
        s.raw = std::move(made.index);
        // Maps the file instead of reading it into memory, so it has to stay in place while the
        // benchmarks run.
        auto viewed = s.raw.view(us::memory_mapped_file_t(s.path.c_str()));
        if (!viewed) std::abort();
        // Without this the direct search would use usearch's own default expansion, and with a
        // different search effort the two figures would not compare.
        s.raw.change_expansion_search(bioclip::kDefaultExpansion);
        return s;
    }();
    return f;
}

void BM_IdentifyCrop(benchmark::State& state) {
    auto* engine = standin_engine();
    auto* img = photo();
    if (!engine || !img) {
        state.SkipWithError("stand-in engine or photo missing: run tools/build_standin_engine");
        return;
    }
    const auto box = horse();
    for (auto _ : state) {
        auto r = engine->identify_sync(img->rgba, img->width, img->height, box, 5);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads. Items are summed over the threads and divided by wall time, so
// the rate is that of the whole shared engine and not of one caller.
BENCHMARK(BM_IdentifyCrop)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PreprocessCrop(benchmark::State& state) {
    auto* img = photo();
    if (!img) {
        state.SkipWithError("photo missing: run tools/fetch_detector_data");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(bioclip::preprocess_crop(img->rgba, img->width, img->height, horse()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreprocessCrop)->Unit(benchmark::kMicrosecond);

void BM_SearchShard(benchmark::State& state) {
    auto& f = search_fixture();
    if (!f.shard) {
        state.SkipWithError("shard did not load");
        return;
    }
    // The search takes a span of shards; this one covers the single shard held in the optional,
    // without copying it.
    std::span<const bioclip::Shard> shards(&*f.shard, 1);
    // Local to the call, so each thread starts at the first query and cycles through the 64 by
    // itself, with no shared counter to contend for.
    std::size_t i = 0;
    for (auto _ : state) {
        auto n = bioclip::Neighbours::search_shards(shards, f.queries[i++ % f.queries.size()], bioclip::kSearchWidth);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SearchShard)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SearchUsearchDirect(benchmark::State& state) {
    auto& f = search_fixture();
    std::size_t i = 0;
    // The result buffers are allocated once per thread, outside the loop, and hold as many matches
    // as one search can return.
    std::vector<us::default_key_t> keys(bioclip::kSearchWidth);
    std::vector<us::distance_punned_t> dists(bioclip::kSearchWidth);
    for (auto _ : state) {
        auto r = f.raw.search(f.queries[i++ % f.queries.size()].data(), bioclip::kSearchWidth);
        if (!r) {
            // release() takes the message out of the result. A usearch error that still holds its
            // message when destroyed raises it, which would end the run instead of reporting a
            // skipped benchmark.
            state.SkipWithError(r.error.release());
            break;
        }
        // Copying the matches out belongs to the measured work, since a caller needs the keys and
        // distances and not just the finished search.
        benchmark::DoNotOptimize(r.dump_to(keys.data(), dists.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SearchUsearchDirect)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RankNeighbours(benchmark::State& state) {
    // The 10,000 labels differ only in their genus, so no two of them name the same taxon.
    std::vector<bioclip::CatalogLabel> catalog(10000);
    for (std::size_t i = 0; i < catalog.size(); ++i)
        catalog[i].ranks = {"Animalia", "Chordata", "Aves", "O", "F", "Genus" + std::to_string(i), "epithet"};
    bioclip::Neighbours n;
    for (std::size_t i = 0; i < bioclip::kSearchWidth; ++i) {
        // Steps through every third label. At width 2048 the largest key is 2047 * 3 = 6141, below
        // the 10,000 labels, so no key repeats; the remainder keeps keys in range should the width
        // grow.
        n.keys.push_back(i * 3 % catalog.size());
        // Distances rise evenly from 0.2 to about 0.61, nearest first, the order in which a search
        // returns its matches.
        n.distances.push_back(0.2f + 0.0002f * static_cast<float>(i));
    }
    for (auto _ : state) benchmark::DoNotOptimize(bioclip::rank_neighbours_filtered(n, catalog, 5, 0.5f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RankNeighbours)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
