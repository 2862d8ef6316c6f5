// Builds the stand-in reference index from labelled real photos and measures
// it by leaving one photo (and one animal) out.
//
//   standin_engine ENGINE_DIR PHOTOS_DIR REFERENCE_JSON
//
// ENGINE_DIR holds encoder.onnx (build_standin_encoder.py) and catalog.json
// (the built taxonomy's catalog); the reference animals are named by their
// scientific names, which give their catalog rows. This writes
// ENGINE_DIR/index/f30b72.usearch. Each labelled animal gives six vectors:
// its box, the box shrunk and grown by 15 %, and the mirror image of
// each. The index is built from one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <usearch/index_dense.hpp>

#include "core/recognition/bioclip/engine.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"

namespace fs = std::filesystem;
using namespace quillo_core;

namespace {

// One encoded crop. The six crops of an animal share `photo`, `animal` and `row`, and differ in
// `original` and the embedding. Both numbers run across the whole reference set, so comparing them
// is enough to leave a photo or an animal out.
struct Sample {
    std::size_t photo;
    std::size_t animal;  // global animal number
    std::uint64_t row;
    bool original;       // the box itself, unmirrored
    std::vector<float> embedding;
};

// Ends the process with status 1. As it never returns, callers may use a result right after the
// check that calls it.
[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "standin_engine: {}\n", what);
    std::exit(1);
}

// Copying the input first gives `out` its size. Each pixel moves as one group of four bytes, so
// channels keep their order: at width 4, column 0 lands in column 3.
inference::RgbaImage mirrored(const inference::RgbaImage& img) {
    inference::RgbaImage out = img;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
            std::copy_n(&img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4], 4,
                        &out.rgba[(static_cast<std::size_t>(y) * img.width + (img.width - 1 - x)) * 4]);
    return out;
}

inference::Detection scaled(const std::vector<float>& b, float s, bool mirror) {
    const float cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2, hw = (b[2] - b[0]) / 2 * s, hh = (b[3] - b[1]) / 2 * s;
    inference::Detection d;
    d.x1 = std::clamp(cx - hw, 0.0f, 1.0f);
    d.x2 = std::clamp(cx + hw, 0.0f, 1.0f);
    d.y1 = std::clamp(cy - hh, 0.0f, 1.0f);
    d.y2 = std::clamp(cy + hh, 0.0f, 1.0f);
    // Reflection swaps the sides, so both new edges are worked out before either is stored: 0.17
    // to 0.63 becomes 0.37 to 0.83. Heights stay as they are.
    if (mirror) {
        const float x1 = 1.0f - d.x2, x2 = 1.0f - d.x1;
        d.x1 = x1;
        d.x2 = x2;
    }
    return d;
}

// Running totals over queries. `score` only adds to them, so every combination of floor and
// leave-out rule needs a fresh one.
struct Score {
    std::size_t top1 = 0, top5 = 0, n = 0;
};

// Ranks `q` against every sample `keep` accepts, as the engine ranks (exact
// search instead of the graph, so the figure measures the embedding).
void score(const std::vector<Sample>& samples, const std::vector<bioclip::CatalogLabel>& catalog, const Sample& q,
           const std::function<bool(const Sample&)>& keep, float floor, Score& s) {
    std::vector<std::pair<float, std::uint64_t>> d;
    for (const auto& o : samples) {
        if (!keep(o)) continue;
        float dot = 0;
        // The dot product equals the cosine only for vectors of unit length; no division by the
        // lengths happens here.
        for (std::size_t i = 0; i < o.embedding.size(); ++i) dot += o.embedding[i] * q.embedding[i];
        d.emplace_back(1.0f - dot, o.row);
    }
    // Pairs sort by distance, then by row. The loop below relies on this, since the first hit of a
    // row must be its nearest: (0.10, 7), (0.12, 7), (0.20, 3) leaves keys 7 and 3.
    std::stable_sort(d.begin(), d.end());
    bioclip::Neighbours n;
    std::vector<bool> seen(catalog.size(), false);
    for (const auto& [dist, key] : d) {
        if (seen[key]) continue;  // a key counts once, as in a multi-vector shard search
        seen[key] = true;
        n.keys.push_back(key);
        n.distances.push_back(dist);
    }
    const auto ranked = bioclip::rank_neighbours_filtered(n, catalog, 5, floor);
    // Counted even when nothing passes the floor, so an empty ranking is a miss and not a skipped
    // query.
    ++s.n;
    if (!ranked.empty() && ranked[0].catalogId == q.row) ++s.top1;
    for (const auto& r : ranked)
        if (r.catalogId == q.row) ++s.top5;
}

}  // namespace

// Encodes every crop first, then writes the index, then measures. The scores come from `samples`
// in memory, so the saved index can hold all vectors while the measurement leaves some out.
int main(int argc, char** argv) {
    if (argc != 4) die("usage: standin_engine ENGINE_DIR PHOTOS_DIR REFERENCE_JSON");
    const fs::path engine_dir = argv[1], photos_dir = argv[2];
    auto catalog = bioclip::load_catalog(engine_dir / "catalog.json");
    if (!catalog) die(catalog.error().to_string());
    // `hardware_concurrency` may return 0 when the count is unknown; the lower bound then gives 2
    // threads. With 16 it gives 8.
    auto builder = inference::build_session_with_threads(false, std::max(2u, std::thread::hardware_concurrency() / 2),
                                                         "STANDIN_ENCODER");
    if (!builder) die(builder.error().to_string());
    auto session = builder->commit_from_file(engine_dir / "encoder.onnx");
    if (!session) die(session.error().to_string());
    const bioclip::EncoderPick encoder{false, *session};

    const auto dex = bioclip::build_dex(*catalog);  // 1-based rows
    std::ifstream in(argv[3]);
    const auto reference = nlohmann::json::parse(in);
    std::vector<Sample> samples;
    std::size_t animal = 0, photo = 0;
    for (const auto& p : reference["photos"]) {
        const fs::path file = photos_dir / p["file"].get<std::string>();
        std::ifstream f(file, std::ios::binary);
        // A missing photo is passed over and takes no number, whereas an undecodable one or an
        // unknown species ends the run.
        if (!f) {
            fmt::print(stderr, "standin_engine: skipping missing {}\n", file.string());
            continue;
        }
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        auto img = inference::decode_jpeg_bytes(bytes);
        if (!img) die(fmt::format("{}: {}", file.string(), img.error().to_string()));
        const auto flipped = mirrored(*img);
        for (const auto& a : p["animals"]) {
            const auto species = a["species"].get<std::string>();
            const auto found = dex.find(species);
            if (found == dex.end()) die(fmt::format("{} is not in the catalog", species));
            // From here on rows count from 0: dex row 1 becomes 0. The same number is the index
            // key and the position in `seen` when scoring.
            const std::uint64_t row = found->second - 1;
            const auto box = a["box"].get<std::vector<float>>();
            // Two frames times three scales make the six crops. The box must be mirrored together
            // with the frame, or it would cut out a different part of the picture.
            for (bool mirror : {false, true}) {
                const auto& frame = mirror ? flipped : *img;
                for (float s : {1.0f, 0.85f, 1.15f}) {
                    auto px = bioclip::preprocess_crop(frame.rgba, frame.width, frame.height, scaled(box, s, mirror));
                    if (!px) die(px.error().to_string());
                    auto e = bioclip::encode_pixels(encoder, std::move(*px));
                    if (!e) die(e.error().to_string());
                    // The exact float comparison holds because `s` is the literal 1.0f itself, so
                    // one crop per animal is marked original.
                    samples.push_back({photo, animal, row, !mirror && s == 1.0f, std::move(*e)});
                }
            }
            ++animal;
        }
        ++photo;
    }
    // Stops before an empty index is written. Past this point at least one original exists, so the
    // percentages below never divide by zero.
    if (samples.empty()) die("no reference photo found");

    namespace us = unum::usearch;
    us::metric_punned_t metric(bioclip::kEmbeddingDim, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    us::index_dense_config_t config;
    // Without this the index refuses a second vector under a key it already holds, and every
    // animal adds six under one row.
    config.multi = true;  // several reference crops per catalog row
    auto made = us::index_dense_t::make(metric, config);
    if (!made) die(made.error.release());
    auto index = std::move(made.index);
    // Space must be reserved before the first `add`; the 1 is the number of threads that will use
    // the index.
    index.try_reserve(us::index_limits_t(samples.size(), 1));
    for (const auto& s : samples) {
        // One key per catalog row: several vectors share it (multi-vector keys).
        auto r = index.add(s.row, s.embedding.data());
        if (!r) die(r.error.release());
    }
    fs::create_directories(engine_dir / "index");
    const auto shard = engine_dir / "index" / bioclip::kMainShard;
    if (auto r = index.save(shard.c_str()); !r) die(r.error.release());
    fmt::print("wrote {} vectors of {} animals in {} photos to {}\n", samples.size(), animal, photo, shard.string());

    for (float floor : {bioclip::kCosineFloor, 0.0f}) {
        Score photo_out, animal_out;
        for (const auto& q : samples) {
            // One query per animal; its other five crops serve only as candidates for other
            // queries.
            if (!q.original) continue;
            // The stricter rule: with two animals in a photo it drops 12 vectors, while the animal
            // rule drops 6 and keeps the neighbour from the same scene. A species seen in a single
            // photo can only miss here.
            score(samples, *catalog, q, [&](const Sample& o) { return o.photo != q.photo; }, floor, photo_out);
            score(samples, *catalog, q, [&](const Sample& o) { return o.animal != q.animal; }, floor, animal_out);
        }
        fmt::print("cosine floor {:.1f}: leave-one-photo-out top-1 {}/{} ({:.0f}%), top-5 {}/{} ({:.0f}%); "
                   "leave-one-animal-out top-1 {}/{} ({:.0f}%), top-5 {}/{} ({:.0f}%)\n",
                   floor, photo_out.top1, photo_out.n, 100.0 * photo_out.top1 / photo_out.n, photo_out.top5,
                   photo_out.n, 100.0 * photo_out.top5 / photo_out.n, animal_out.top1, animal_out.n,
                   100.0 * animal_out.top1 / animal_out.n, animal_out.top5, animal_out.n,
                   100.0 * animal_out.top5 / animal_out.n);
    }

    // The built engine, loaded as the application loads it.
    auto engine = bioclip::BioclipEngine::from_file(engine_dir / "encoder.onnx", engine_dir / "index",
                                                    engine_dir / "catalog.json", false, true, std::nullopt, false);
    // Loading reads the shard from disk, so it has to follow the save; a failure here gives a
    // failing exit status although the index is already written.
    if (!engine) die(engine.error().to_string());
    fmt::print("engine loaded: {} labels, {} shard(s)\n", (*engine)->labels().size(),
               (*engine)->index_snapshot()->shards.size());
    return 0;
}
