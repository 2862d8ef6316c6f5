/*
 * Drives the recognition engine from raw RGBA frame to ranked species, and its building blocks one
 * by one: cropping, encoding, neighbour ranking and JSON rescaling. The tiny encoder's embedding
 * follows the mean of the red, green and blue planes in its first three components, so a solid
 * colour acts as an axis and cosines can be worked out by hand. Shard keys are row numbers in the
 * test catalog, which ties a stored vector to the label expected back. The engine tests then add
 * gates, prototypes and a breed model in turn to see which candidates are dropped, replaced or
 * rescued.
 */
#include "core/recognition/bioclip/engine.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/recognition/bioclip/bioclip_support.h"
#include "core/decode/crop_box.h"
#include "core/decode/pil_resize.h"
#include "core/inference/inference_support.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::bioclip;
using quillo_test::solid_frame;
using quillo_test::unit;
using quillo_test::write_shard;

namespace {

// Throws if the model cannot be loaded, so callers get a usable session or the test fails at once.
inference::ModelSession tiny_encoder() {
    auto b = inference::build_session_with_threads(false, 1, "TEST_ENCODER");
    auto s = b->commit_from_file(quillo_test::tiny_models_dir() / "encoder_tiny.onnx");
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
}

// Corners are fractions of the frame, not pixels. The class name matters to the engine: "insect"
// takes another path than the default.
inference::Detection box(float x1, float y1, float x2, float y2, std::string cls = "mammal") {
    inference::Detection d;
    d.className = std::move(cls);
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

// Rows: 0 fox, 1 wolf/dog, 2 an oak (not an animal), 3 cat.
std::vector<CatalogLabel> test_catalog() {
    // Shard keys in the tests refer to these positions, so reordering or inserting a row changes
    // what the tests mean.
    return {quillo_test::species("Animalia", "Vulpes", "vulpes", "Red Fox"),
            quillo_test::species("Animalia", "Canis", "lupus", "Wolf"),
            quillo_test::row({"Plantae", "Tracheophyta", "Magnoliopsida", "Fagales", "Fagaceae", "Quercus", "robur"}),
            quillo_test::species("Animalia", "Felis", "catus", "Cat")};
}

// Members are built in order and destroyed in reverse, so the isolated home exists before the
// temporary folder and outlives it.
struct Fixture {
    quillo_test::IsolatedHome home;  // the durable log goes here
    quillo_test::TempDir dir;
    std::shared_ptr<const LoadedIndex> index(const std::vector<std::pair<std::uint64_t, quillo_test::Vec>>& rows,
                                             const char* name = kMainShard) {
        // A new numbered folder per call lets one test build several indexes without one
        // overwriting another.
        const auto folder = dir.path() / fmt::format("idx{}", counter++);
        std::filesystem::create_directories(folder);
        write_shard(folder / name, rows);
        auto set = load_index_set(folder, 4);
        if (!set) throw std::runtime_error(set.error().to_string());
        return std::make_shared<const LoadedIndex>(std::move(*set));
    }
    // Builds an engine with one encoder and the test catalog. Without `dog` the prototype pointer
    // stays null, which is how tests get an engine with no dog check; the felid list is set even
    // when empty.
    std::unique_ptr<BioclipEngine> engine(std::shared_ptr<const LoadedIndex> idx, std::optional<quillo_test::Vec> dog = {},
                                          std::vector<quillo_test::Vec> felids = {}) {
        EngineParts p;
        p.encoders.push_back(tiny_encoder());
        p.labels = test_catalog();
        p.index = std::move(idx);
        if (dog) p.dog_prototype = std::make_shared<const breed::Embedding>(*dog);
        p.felid_prototypes = std::make_shared<const std::vector<breed::Embedding>>(std::move(felids));
        return std::make_unique<BioclipEngine>(std::move(p));
    }
    int counter = 0;
};

// Encoded, these give roughly unit({1, 0, 0}), unit({0, 1, 0}) and unit({0, 0, 1}), the same axes
// the shards are written with.
const auto kRed = solid_frame(40, 30, 255, 0, 0);
const auto kGreen = solid_frame(40, 30, 0, 255, 0);
const auto kBlue = solid_frame(40, 30, 0, 0, 255);
const auto kWhole = box(0, 0, 1, 1);

}  // namespace

TEST(PreprocessCrop, ExactBoxStretchedAndPlanar) {
    // A 1000x800 frame whose pixel (x, y) is (x % 256, y % 256, 7).
    std::vector<std::uint8_t> frame(1000 * 800 * 4);
    for (std::uint32_t y = 0; y < 800; ++y)
        for (std::uint32_t x = 0; x < 1000; ++x) {
            auto* p = &frame[(y * 1000 + x) * 4];
            p[0] = static_cast<std::uint8_t>(x % 256);
            p[1] = static_cast<std::uint8_t>(y % 256);
            // A constant blue plane stays 7 under any resampling, so it can be checked without the
            // resizer. Alpha is 0 here and must not darken the result.
            p[2] = 7;
            p[3] = 0;
        }
    // Fractions scale by each side: 0.25 * 1000 = 250 and 0.75 * 1000 = 750 across, 200 and 600
    // down. The end values are exclusive, which gives a 500 x 400 crop.
    const auto px = crop_box::pixel_box(1000, 800, 0.25f, 0.25f, 0.75f, 0.75f);
    EXPECT_EQ(px.x0, 250u);
    EXPECT_EQ(px.xe, 750u);
    EXPECT_EQ(px.y0, 200u);
    EXPECT_EQ(px.ye, 600u);
    auto crop = crop_box::crop_rgb(frame, 1000, 800, px);
    ASSERT_TRUE(crop);
    // Both sides go to 224, so the crop is stretched and its 5:4 shape is lost. The embedding
    // depends on this exact geometry.
    const auto square = pil_resize::resize_rgb_bicubic(*crop, 500, 400, 224, 224);
    auto pixels = preprocess_crop(frame, 1000, 800, box(0.25f, 0.25f, 0.75f, 0.75f));
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->size(), kCropValues);
    // The resized image is interleaved while the encoder input is planar: green starts at 224 *
    // 224 = 50176 and blue at 100352. Index 50175 is the last pixel of a plane, where an offset
    // mistake would show.
    for (std::size_t p : {std::size_t{0}, std::size_t{1234}, std::size_t{50175}}) {
        EXPECT_FLOAT_EQ((*pixels)[p], square[p * 3] / 255.0f);
        EXPECT_FLOAT_EQ((*pixels)[50176 + p], square[p * 3 + 1] / 255.0f);
        EXPECT_FLOAT_EQ((*pixels)[100352 + p], 7 / 255.0f);
    }

    struct Case {
        float x1, x2;
        std::uint32_t x0, xe;
    };
    // x2 <= x1 still crops one column; negatives clamp to 0; halves round away.
    for (const auto& c : {Case{0.1f, 0.1f, 100, 101}, Case{0.5f, 0.2f, 500, 501}, Case{-0.3f, 0.0005f, 0, 1},
                          Case{0.0005f, 2.0f, 1, 1000}}) {
        // 0.0005 * 1000 = 0.5 rounds up to 1, as an end in the third case and as a start in the
        // fourth, where 2.0 is cut back to the width, 1000.
        const auto b = crop_box::pixel_box(1000, 10, c.x1, 0, c.x2, 1);
        EXPECT_EQ(b.x0, c.x0) << c.x1;
        EXPECT_EQ(b.xe, c.xe) << c.x2;
    }
    // A box starting at the right or bottom edge, or a short frame, is refused.
    EXPECT_FALSE(preprocess_crop(frame, 1000, 800, box(1.0f, 0.1f, 1.0f, 0.5f)));
    EXPECT_FALSE(preprocess_crop(frame, 1000, 800, box(0.1f, 1.2f, 0.5f, 1.5f)));
    // 100 bytes stand in for the 3,200,000 that a 1000 x 800 RGBA frame needs.
    EXPECT_FALSE(preprocess_crop(std::span(frame).first(100), 1000, 800, kWhole));
}

TEST(EncodePixels, NormalisesAndLeavesZeroAlone) {
    const EncoderPick enc{false, tiny_encoder()};
    std::vector<float> px(kCropValues, 0.0f);
    // Plane means 0.3 and 0.4 with blue at 0 make a vector of length 0.5, so normalising gives 0.6
    // and 0.8.
    std::fill(px.begin(), px.begin() + 50176, 0.3f);          // R
    std::fill(px.begin() + 50176, px.begin() + 100352, 0.4f);  // G
    auto e = encode_pixels(enc, px);
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_EQ(e->size(), 1024u);
    EXPECT_NEAR((*e)[0], 0.6f, 1e-4);
    EXPECT_NEAR((*e)[1], 0.8f, 1e-4);
    // A zero output has no direction; it must stay zero instead of turning into NaN through a
    // division by its length.
    auto zero = encode_pixels(enc, std::vector<float>(kCropValues, 0.0f));
    ASSERT_TRUE(zero);
    for (float v : *zero) ASSERT_EQ(v, 0.0f);
    // Ten values cannot fill the encoder's input shape, so the call fails while the tensor is
    // made, before the model runs.
    auto wrong = encode_pixels(enc, std::vector<float>(10, 0.0f));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().contexts().back(), "create BioCLIP tensor");
}

TEST(EncodePixels, RunsAtOnceGiveTheLoneRunsEmbeddings) {
    auto b = inference::build_session_with_threads(false, 2, "TEST_ENCODER");
    auto session = b->commit_from_file(quillo_test::tiny_models_dir() / "encoder_tiny.onnx");
    ASSERT_TRUE(session) << session.error().to_string();
    // One session is shared by all the threads below; the test is about concurrent runs on that
    // session, not on copies of the model.
    const EncoderPick enc{false, *session};
    // Crops whose plane means differ, so every embedding is its own.
    std::vector<std::vector<float>> crops;
    for (int i = 0; i < 5; ++i) {
        std::vector<float> px(kCropValues);
        // Red climbs from 0.1 to 0.5 while green falls from 0.9 to 0.3 and blue climbs from 0 to
        // 0.2, so the directions differ and not just the lengths, which normalising would remove.
        std::fill(px.begin(), px.begin() + 50176, 0.1f * static_cast<float>(i + 1));
        std::fill(px.begin() + 50176, px.begin() + 100352, 0.9f - 0.15f * static_cast<float>(i));
        std::fill(px.begin() + 100352, px.end(), 0.05f * static_cast<float>(i));
        crops.push_back(std::move(px));
    }
    std::vector<std::vector<float>> lone;
    for (const auto& c : crops) lone.push_back(encode_pixels(enc, c).value());
    // Guards the test itself: with equal embeddings, a result delivered to the wrong thread would
    // go unnoticed.
    ASSERT_NE(lone[0], lone[4]);

    constexpr int kThreads = 8, kRounds = 20;
    // Worker threads just count, and the main thread asserts after joining them.
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Threads start on different crops and move on together, so neighbouring threads
                // tend to run different inputs at the same time.
                const std::size_t i = static_cast<std::size_t>(t + r) % crops.size();
                auto got = encode_pixels(enc, crops[i]);
                if (!got)
                    ++failed;
                else if (*got != lone[i])
                    ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RankNeighbours, SoftmaxFiltersAndRenormalises) {
    const auto cat = test_catalog();
    // Nearest first: the oak (not an animal), a key past the catalog, fox,
    // cat, wolf below the floor.
    Neighbours n{{2, 9, 0, 3, 1}, {0.05f, 0.1f, 0.2f, 0.3f, 0.6f}};
    // Cosine is 1 minus the distance, so the fox at 0.2 scores 0.8 and the wolf at 0.6 scores 0.4,
    // under the floor. Dropped rows take no share, which is why the two left sum to 1.
    auto r = rank_neighbours_filtered(n, cat, 5, kCosineFloor);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].label, "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(r[0].catalogId, 0u);
    EXPECT_FLOAT_EQ(r[0].cosineSimilarity, 0.8f);
    EXPECT_EQ(r[1].label, "Felis catus (Cat)");
    EXPECT_NEAR(r[0].confidence + r[1].confidence, 1.0f, 1e-6);
    // The softmax scale is 98.8645 * 0.5, so a cosine gap of 0.1 gives a ratio of exp(4.943),
    // about 140.
    EXPECT_NEAR(r[0].confidence / r[1].confidence, std::exp(0.1f * 98.8645f * 0.5f), 1e-2);
    EXPECT_EQ(r[0].taxonomy["genus"], "Vulpes");
    EXPECT_FALSE(r[0].viaDogPrototype);

    EXPECT_EQ(rank_neighbours_filtered(n, cat, 1, kCosineFloor).size(), 1u);
    // Without a floor the wolf comes back, but the oak and the unknown key 9 stay out: those
    // filters do not depend on the cosine.
    EXPECT_EQ(rank_neighbours_filtered(n, cat, 5, std::numeric_limits<float>::lowest()).size(), 3u);
    EXPECT_TRUE(rank_neighbours_filtered(Neighbours{}, cat, 5, kCosineFloor).empty());

    // The dog candidate borrows the Canis lupus row of the catalog and carries the given cosine
    // and confidence unchanged. A catalog without that row gives no candidate.
    auto dog = dog_candidate(cat, 0.64f, 0.3f);
    ASSERT_TRUE(dog);
    EXPECT_EQ(dog->catalogId, 1u);
    EXPECT_TRUE(dog->viaDogPrototype);
    EXPECT_EQ(dog->dogPrototypeCos, 0.64f);
    EXPECT_EQ(dog->confidence, 0.3f);
    EXPECT_FALSE(dog_candidate({cat[0], cat[3]}, 0.6f, 1.0f));
}

TEST(RescaleCandidates, CurrentScaleAndDogCarry) {
    auto two = rescale_candidates_json(R"([{"cosineSimilarity":0.8,"label":"a"},{"cosineSimilarity":0.7,"label":"b"}])");
    ASSERT_TRUE(two);
    auto doc = nlohmann::json::parse(*two);
    // The same ratio of about 140 as in live ranking: 140.2 / 141.2 = 0.99292. Stored and fresh
    // candidates must stay on one scale.
    EXPECT_NEAR(doc[0]["confidence"].get<double>(), 0.99292, 1e-5);
    EXPECT_NEAR(doc[1]["confidence"].get<double>(), 0.00708, 1e-5);
    EXPECT_EQ(two->substr(0, 14), R"([{"confidence")");  // members come out sorted

    auto dog = rescale_candidates_json(
        R"([{"viaDogPrototype":true,"cosineSimilarity":0.9,"confidence":0.2},{"cosineSimilarity":0.8},{"cosineSimilarity":0.8}])");
    ASSERT_TRUE(dog);
    auto d = nlohmann::json::parse(*dog);
    // The prototype entry stays out of the softmax, so the two equal cosines share 1 as 0.5 each.
    // The dog then takes the confidence of the candidate after it, and its old 0.2 is discarded.
    EXPECT_NEAR(d[1]["confidence"].get<double>(), 0.5, 1e-6);
    EXPECT_EQ(d[0]["confidence"], d[1]["confidence"]);

    // Nothing to rescale means no result, not an unchanged copy: broken or empty JSON, a dog entry
    // with no ordinary candidate beside it, or a cosine that is zero, missing or not a number.
    for (const char* none : {"", "{}", "[]", "not json", R"([{"viaDogPrototype":true,"cosineSimilarity":0.9}])",
                             R"([{"cosineSimilarity":0}])", R"([{"cosineSimilarity":"0.8"}])", R"([{"label":"x"}])",
                             "[1]"})
        EXPECT_FALSE(rescale_candidates_json(none)) << none;
}

TEST(Identify, RanksGatesAndParksInsects) {
    Fixture fx;
    // Red crops: the oak is nearest but is no animal; the fox comes next.
    auto idx = fx.index({{2, unit({1, 0, 0})}, {0, unit({1, 0.3f, 0})}, {3, unit({0, 0, 1})}});
    // For a red crop the oak scores 1, the fox 1 / sqrt(1.09) = 0.958 and the cat 0. The oak is
    // filtered and the cat falls under the floor, so the fox is alone and takes confidence 1.
    auto engine = fx.engine(idx);
    auto red = engine->identify_sync_profiled(kRed, 40, 30, kWhole, 5);
    ASSERT_TRUE(red) << red.error().to_string();
    ASSERT_EQ(red->identified.candidates.size(), 1u);
    const auto& top = red->identified.candidates[0];
    EXPECT_EQ(top.label, "Vulpes vulpes (Red Fox)");
    EXPECT_FLOAT_EQ(top.confidence, 1.0f);
    ASSERT_TRUE(top.embedding);
    EXPECT_EQ(*top.embedding, red->embedding);
    EXPECT_NEAR(red->embedding[0], 1.0f, 1e-6);
    EXPECT_FALSE(top.dogPrototypeCos);  // no prototype in this engine
    EXPECT_GE(red->timings.encode_ms, 0.0);

    // Insect boxes wait for an insect shard, whatever their neighbours.
    auto parked = engine->identify_sync(kRed, 40, 30, box(0, 0, 1, 1, "insect"), 5);
    // Parking is flagged apart from an empty list, so a caller can tell an insect that waits for
    // its shard from a crop with no match.
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->insect_parked);
    EXPECT_TRUE(engine->insect_gate_armed());

    // The false-positive gate (p = red component) drops red crops only.
    auto gate = animal_gate::AnimalGate::load(quillo_test::tiny_models_dir() / "animal_gate_tiny.onnx");
    ASSERT_TRUE(gate) << gate.error().to_string();
    engine->set_animal_gate(std::move(*gate));
    // The same crop gave the fox before the gate was set. An empty list with no parked flag, plus
    // the counter, marks a gate rejection.
    auto dropped = engine->identify_sync(kRed, 40, 30, kWhole, 5);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->insect_parked);
    EXPECT_TRUE(dropped->candidates.empty());
    EXPECT_EQ(engine->fp_rejected(), 1u);
    auto blue = engine->identify_sync(kBlue, 40, 30, kWhole, 5);
    ASSERT_TRUE(blue);
    ASSERT_EQ(blue->candidates.size(), 1u);
    EXPECT_EQ(blue->candidates[0].catalogId, 3u);
    EXPECT_EQ(engine->fp_rejected(), 1u);

    // With an insect shard loaded, insect boxes are ranked.
    const auto with_insects = fx.dir.path() / "with_insects";
    std::filesystem::create_directories(with_insects);
    write_shard(with_insects / kMainShard, {{3, unit({0, 0, 1})}});
    write_shard(with_insects / kInsectShard, {{0, unit({0, 1, 0})}});
    auto reloaded = engine->reload_index(with_insects);
    ASSERT_TRUE(reloaded);
    // The pair holds the number of shards now loaded and whether an insect shard is among them.
    // The latter disarms the insect gate.
    EXPECT_EQ(*reloaded, (std::pair<std::size_t, bool>{2, true}));
    EXPECT_FALSE(engine->insect_gate_armed());
    auto insect = engine->identify_sync(kGreen, 40, 30, box(0, 0, 1, 1, "insect"), 5);
    ASSERT_TRUE(insect);
    EXPECT_FALSE(insect->insect_parked);
    ASSERT_EQ(insect->candidates.size(), 1u);
    EXPECT_EQ(insect->candidates[0].catalogId, 0u);
    // A failed reload keeps the shards in service.
    EXPECT_FALSE(engine->reload_index(fx.dir.path() / "missing"));
    EXPECT_TRUE(engine->insect_index_present());
}

TEST(Identify, PlantGateRejectsAboveThresholdOnly) {
    Fixture fx;
    std::vector<float> w(1024, 0.0f);
    w[2] = 1.0f;  // blue
    nlohmann::json doc = {{"format", 1},       {"encoder_model_version", "x"}, {"embedding_dim", 1024},
                          {"threshold", 0.9},  {"intercept", 0.1},             {"weights", w}};
    auto gate = plant_gate::PlantGate::parse(doc.dump());
    ASSERT_TRUE(gate) << gate.error().to_string();
    // Built by hand because the fixture's engine() takes no plant gate.
    EngineParts p;
    p.encoders.push_back(tiny_encoder());
    p.labels = test_catalog();
    // Key 0 lies on the grey diagonal, so the grey crop below finds a neighbour at cosine 1 and an
    // empty list could come only from a gate.
    p.index = fx.index({{3, unit({0, 0, 1})}, {0, unit({1, 1, 1})}});
    p.plant_gate = *gate;
    BioclipEngine engine(std::move(p));
    // Blue: score 1.1 > 0.9, rejected even as an insect (not parked).
    auto blue = engine.identify_sync(kBlue, 40, 30, box(0, 0, 1, 1, "insect"), 5);
    ASSERT_TRUE(blue);
    // With just a main shard, an insect box would be parked. The flag staying false shows that the
    // plant gate decides first.
    EXPECT_FALSE(blue->insect_parked);
    EXPECT_TRUE(blue->candidates.empty());
    EXPECT_EQ(engine.plant_rejected(), 1u);
    // Grey: score 0.1 + 1/sqrt(3) = 0.677 passes.
    auto grey = engine.identify_sync(solid_frame(8, 8, 100, 100, 100), 8, 8, kWhole, 5);
    ASSERT_TRUE(grey);
    EXPECT_FALSE(grey->candidates.empty());
    EXPECT_EQ(engine.plant_rejected(), 1u);
}

TEST(Identify, DogPrototypeCheck) {
    Fixture fx;
    const auto green = unit({0, 1, 0});
    struct Case {
        const char* name;
        quillo_test::Vec fox;
        std::vector<quillo_test::Vec> felids;
        bool dog_first;
    };
    const Case cases[] = {
        // cos(fox) 0.894 vs dog 1.0: margin met, no felid closer -> dog first.
        {"dog wins", unit({0.5f, 1, 0}), {unit({1, 0, 0})}, true},
        // cos(fox) 0.995: margin 0.005 < 0.03 -> unchanged.
        {"margin", unit({0.1f, 1, 0}), {}, false},
        // A felid as close as the dog -> unchanged.
        {"felid", unit({0.5f, 1, 0}), {green}, false},
    };
    for (const auto& c : cases) {
        // The dog prototype is the green axis, so the green crop meets it at cosine 1 in each
        // case, and only the fox and the felids vary.
        auto engine = fx.engine(fx.index({{0, c.fox}, {3, unit({0, 0, 1})}}), green, c.felids);
        testing::internal::CaptureStderr();
        auto r = engine->identify_sync(kGreen, 40, 30, kWhole, 1);
        // The capture ends before the first ASSERT, so a failing case cannot return with stderr
        // still redirected.
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << c.name;
        // With k = 1 the inserted dog makes two candidates, and the list has to be trimmed again
        // after the check.
        ASSERT_EQ(r->candidates.size(), 1u) << c.name;  // cut back to k
        const auto& top = r->candidates[0];
        if (c.dog_first) {
            EXPECT_EQ(top.label, "Canis lupus (Wolf)");
            EXPECT_TRUE(top.viaDogPrototype);
            EXPECT_NEAR(top.cosineSimilarity, 1.0f, 1e-5);
            EXPECT_FLOAT_EQ(top.confidence, 1.0f);  // the displaced candidate's share
            EXPECT_TRUE(top.embedding);
            EXPECT_NE(log.find("-> Canis lupus en tete"), std::string::npos);
        } else {
            EXPECT_EQ(top.label, "Vulpes vulpes (Red Fox)") << c.name;
            // The dog cosine is recorded on the top candidate even when the check changes nothing,
            // so its presence shows that the check ran.
            ASSERT_TRUE(top.dogPrototypeCos);
            EXPECT_NEAR(*top.dogPrototypeCos, 1.0f, 1e-5);
            EXPECT_NE(log.find("-> inchange"), std::string::npos) << c.name;
        }
    }
    // Disarmed: neither the check nor the prototype rescue runs.
    auto engine = fx.engine(fx.index({{0, unit({0.5f, 1, 0})}}), green);
    // Set after the engine is built, so the switch has to be read at identification time and not
    // stored at construction.
    quillo_test::ScopedEnv off("QUILLO_DOG_PROTOTYPE", "off");
    auto r = engine->identify_sync(kGreen, 40, 30, kWhole, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->candidates[0].catalogId, 0u);
    EXPECT_FALSE(r->candidates[0].dogPrototypeCos);
}

TEST(Identify, RescuesForCropsWithoutCandidates) {
    Fixture fx;
    // Nothing near enough for red or green crops.
    auto far = [&] { return fx.index({{0, unit({0, 0, 1})}, {1, unit({0.3f, 0.2f, 1})}}); };

    // Prototype rescue: a green crop is the dog prototype itself.
    {
        // The prototype is given but no breed model, so a rescue here can come only from the
        // prototype.
        auto engine = fx.engine(far(), unit({0, 1, 0}));
        auto r = engine->identify_sync(kGreen, 40, 30, kWhole, 5);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->candidates.size(), 1u);
        EXPECT_TRUE(r->candidates[0].viaDogPrototype);
        EXPECT_FLOAT_EQ(r->candidates[0].confidence, 1.0f);
        quillo_test::ScopedEnv off("QUILLO_DOG_PROTOTYPE", "0");
        EXPECT_TRUE(engine->identify_sync(kGreen, 40, 30, kWhole, 5)->candidates.empty());
    }
    // Breed rescue: red crops read as "beagle", green ones as "wolf".
    auto engine = fx.engine(far());
    auto breed = breed::BreedClassifier::load(quillo_test::tiny_models_dir() / "breed_tiny.onnx");
    ASSERT_TRUE(breed) << breed.error().to_string();
    engine->set_breed(std::move(*breed));
    EXPECT_TRUE(engine->breed_loaded());
    testing::internal::CaptureStderr();
    auto red = engine->identify_sync(kRed, 40, 30, kWhole, 5);
    auto green = engine->identify_sync(kGreen, 40, 30, kWhole, 5);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(red);
    ASSERT_EQ(red->candidates.size(), 1u);
    EXPECT_EQ(red->candidates[0].label, "Canis lupus (Wolf)");
    EXPECT_FALSE(red->candidates[0].viaDogPrototype);
    // Rank 0 is the wolf's place among the raw neighbours: at 0.28 it beats the fox, which is at 0
    // for red. The rescue takes a neighbour that the floor had dropped.
    EXPECT_NE(log.find("[repechage] race=beagle p=1.0010 -> REPECHE Canis lupus (Wolf) (rang 0, cos="), std::string::npos)
        << log;
    ASSERT_TRUE(green);
    // The breed model's "wolf" answer does not count as a dog, so the green crop stays without a
    // candidate.
    EXPECT_TRUE(green->candidates.empty());

    // Breeds are named for dogs only.
    EXPECT_FALSE(engine->breed_for(kRed, 40, 30, kWhole, "Vulpes vulpes", 3));
    // The leading space and the subspecies name are deliberate: both must still be recognised as
    // Canis lupus.
    auto guesses = engine->breed_for(kRed, 40, 30, kWhole, " Canis lupus familiaris", 3);
    ASSERT_TRUE(guesses);
    EXPECT_EQ((*guesses)[0].label, "beagle");
    engine->set_breed(std::nullopt);
    EXPECT_FALSE(engine->breed_loaded());
}

TEST(Identify, NoShardIsAnErrorNotAnEmptyList) {
    Fixture fx;
    // A default LoadedIndex holds no shards. An empty list would read as "nothing recognised", so
    // the engine must report an error instead.
    auto engine = fx.engine(std::make_shared<const LoadedIndex>());
    auto r = engine->identify_sync(kRed, 40, 30, kWhole, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "no index shard loaded");
}

TEST(EngineLoad, FromFilesSentinelAndOptimisationLevel) {
    Fixture fx;
    const auto folder = fx.dir.path() / "index";
    std::filesystem::create_directories(folder);
    write_shard(folder / kLegacyShard, {{0, unit({1, 0})}, {1, unit({0, 1})}});
    const auto catalog = fx.dir.path() / "catalog.json";
    // The temporary stream closes at the end of the statement, so the catalog is fully written
    // before the engine reads it.
    std::ofstream(catalog) << R"([[["Animalia",null,null,null,null,"Vulpes","vulpes"],"Fox"],
                                  [["Animalia",null,null,null,null,"Canis","lupus"],null]])";
    const auto sentinel = fx.dir.path() / "sentinel";
    const auto encoder = quillo_test::tiny_models_dir() / "encoder_tiny.onnx";

    struct Case {
        const char* env;
        bool cpu_fallback;
        const char* label;
    };
    // A valid level from the environment wins even over the CPU fallback. "4", "12" and an empty
    // value are ignored, and the choice then depends on the fallback flag alone: Level1 with it,
    // default without.
    for (const auto& c : {Case{"3", true, "Level3(env)"}, Case{"4", false, "default"}, Case{"12", true, "Level1(cpu-fallback)"},
                          Case{"", false, "default"}, Case{"0", false, "Disable(env)"}}) {
        quillo_test::ScopedEnv env("QUILLO_OPT_LEVEL", c.env);
        testing::internal::CaptureStderr();
        auto engine = BioclipEngine::from_file(encoder, folder, catalog, false, c.cpu_fallback, sentinel, false);
        const auto err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(engine) << engine.error().to_string();
        EXPECT_NE(err.find(fmt::format("[bioclip] encoder EP=cpu, graph optimization = {}", c.label)), std::string::npos)
            << err;
        EXPECT_NE(err.find("[bioclip] step 3 done (1 shard(s), insects=true)"), std::string::npos);
        // The sentinel exists only while a load is under way; one left on disk means that the last
        // load did not finish.
        EXPECT_FALSE(std::filesystem::exists(sentinel));
        EXPECT_EQ((*engine)->backend(), "onnx");
        EXPECT_FALSE((*engine)->model_version());
        EXPECT_FALSE((*engine)->has_plant_gate());  // no trained gate ships
        // Numbers start at 1: Canis lupus is row 1 of this catalog and gets number 2.
        EXPECT_EQ((*engine)->dex_numbers().at("Canis lupus"), 2u);
    }

    // A failed load after arming leaves the sentinel behind.
    auto bad = BioclipEngine::from_file(fx.dir.path() / "enc.mlpackage", folder, catalog, false, false, sentinel, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().contexts().back(), "read encoder file " + (fx.dir.path() / "enc.mlpackage").string());
    std::ifstream in(sentinel);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.size(), 57u);

    // Catalog and shard errors end the build; so does an empty catalog.
    std::ofstream(catalog) << "[]";
    auto empty = BioclipEngine::from_file(encoder, folder, catalog, false, false, std::nullopt, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "catalog " + catalog.string() + " has no rows");
    // The macOS version is unknown here, which does not forbid a second
    // encoder; attaching it then fails because Core ML is absent.
    EXPECT_TRUE(BioclipEngine::wants_ane_encoder("enc.mlpackage", true, false, true));
    // Each row breaks one condition of the accepted call above: the file type, acceleration, no
    // fallback, then the dual setting.
    for (auto [path, accel, fallback, dual] : {std::tuple{"enc.onnx", true, false, true}, {"enc.mlpackage", false, false, true},
                                               {"enc.mlpackage", true, true, true}, {"enc.mlpackage", true, false, false}})
        EXPECT_FALSE(BioclipEngine::wants_ane_encoder(path, accel, fallback, dual)) << path << accel << fallback << dual;
}

TEST(EngineEncoders, RoundRobinOverTwo) {
    Fixture fx;
    EngineParts p;
    p.encoders = {tiny_encoder(), tiny_encoder()};
    p.labels = test_catalog();
    p.index = fx.index({{0, unit({1})}});
    BioclipEngine engine(std::move(p));
    std::vector<inference::OrtModel*> seen;
    // The session pointers identify the encoders. Four picks over two must go A, B, A, B.
    for (int i = 0; i < 4; ++i) seen.push_back(engine.pick_encoder().second.onnx());
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
    // The file does not exist, so success shows that a full engine returns before trying to load
    // anything.
    EXPECT_TRUE(engine.attach_ane_encoder("x.mlpackage"));  // two already: nothing to do
}

TEST(EngineEncoders, AttachFailsWithoutCoreMl) {
    Fixture fx;
    auto engine = fx.engine(fx.index({{0, unit({1})}}));
    auto r = engine->attach_ane_encoder("enc.mlpackage");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "load BioCLIP ANE encoder from enc.mlpackage");
    // After the failed attach the engine still has its single encoder, so two picks in a row give
    // the same session.
    EXPECT_EQ(engine->pick_encoder().second.onnx(), engine->pick_encoder().second.onnx());
}
