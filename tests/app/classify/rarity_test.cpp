#include "app/classify/rarity.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "classify_support.h"
#include "core/taxonomy/taxonomy_fixture.h"

using namespace quillo_tauri::server;

namespace {

std::string top(const char* genus, const char* species) {
    return fmt::format(R"j([{{"label":"x","taxonomy":{{"genus":"{}","species":"{}"}}}}])j", genus, species);
}

struct Rarity : ::testing::Test {
    quillo_test::StateFixture fx;
    TaxonomySlot slot;

    void SetUp() override {
        quillo_test::make_taxonomy_fixture(fx.tmp.path());
        quillo_test::run_sql_file(fx.tmp / "taxonomy.duckdb",
                                  "UPDATE nodes SET iucn_status = 'cr' WHERE scientific_name = 'Felis catus';"
                                  "UPDATE nodes SET iucn_status = 'NE' WHERE scientific_name = 'Aus one';");
        auto t = quillo_core::taxonomy::TaxonomyDb::open(fx.tmp / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        slot.db.emplace(std::move(*t));

        fx.exec("INSERT INTO images (id, lr_id) VALUES (1, 'p1'), (2, 'p2'), (3, 'p3')");
        auto w = fx.state.writer->lock();
        const char* sql =
            "INSERT INTO detections (id, image_id, state, validated_species, candidates, breed, iucn_rarity_score) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)";
        using O = std::optional<std::string>;
        struct Row {
            int id, image;
            const char* state;
            O validated, candidates, breed;
            std::optional<double> score;
        };
        for (const auto& r : std::vector<Row>{
                 {1, 1, "to_review", {}, top("Felis", "catus"), {}, {}},              // "cr": 0.9
                 {2, 1, "validated", "Canis lupus (Dog)", {}, "beagle", 0.1},          // a dog: 0
                 {3, 1, "validated", "Canis lupus", {}, "wolf", {}},                  // a wolf: LC 0.1
                 {4, 2, "to_review", {}, top("Parus", "major"), {}, 0.1},             // already right
                 {5, 2, "to_review", {}, {}, {}, 0.5},                                // nothing named: 0
                 {6, 2, "to_review", {}, top("Aus", "one"), {}, {}},                  // "NE": 0
                 {7, 3, "to_review", {}, top("Haliaeetus", "leucocephalus"), {}, {}},  // another photo
             }) {
            auto e = w->execute(sql, quillo_core::db::params(r.id, r.image, r.state, r.validated, r.candidates,
                                                             r.breed, r.score));
            ASSERT_TRUE(e) << e.error().to_string();
        }
    }
    std::optional<double> score(int id) {
        return fx.rows(fmt::format("SELECT iucn_rarity_score FROM detections WHERE id = {}", id))[0].opt_f64(0);
    }
    std::size_t store(std::vector<std::int64_t> ids) {
        auto w = fx.state.writer->lock();
        return store_iucn_for_images(*w, slot, ids);
    }
};

}  // namespace

TEST_F(Rarity, ScoresFromTheConservationStatus) {
    EXPECT_EQ(store({1, 2, 99}), 6u);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(1)), 0.9f);
    EXPECT_EQ(score(2), 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(3)), 0.1f);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(4)), 0.1f);
    EXPECT_EQ(score(5), 0.0);
    EXPECT_EQ(score(6), 0.0);
    EXPECT_FALSE(score(7));  // not one of the photos asked for

    // Scores already right are not written again.
    const auto writes = fx.state.data_gen->writer_write_count();
    EXPECT_EQ(store({1, 2}), 6u);
    EXPECT_EQ(fx.state.data_gen->writer_write_count(), writes);

    // More photos than one statement takes.
    std::vector<std::int64_t> many(1201);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i) + 3;
    EXPECT_EQ(store(many), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(7)), 0.1f);
}

TEST_F(Rarity, NothingWithoutTaxonomyOrPhotos) {
    slot.db.reset();
    EXPECT_EQ(store({1, 2, 3}), 0u);
    EXPECT_FALSE(score(1));
    EXPECT_EQ(score(5), 0.5);
    EXPECT_EQ(store({}), 0u);
}

TEST_F(Rarity, BoxesNotStoredYetScoreAsTheyWouldOnceStored) {
    const std::vector<FreshRarityBox> boxes = {
        {top("Felis", "catus"), {}},       // "cr"
        {top("Parus", "major"), {}},       // LC
        {top("Aus", "one"), {}},           // "NE"
        {"[]", {}},                        // nothing named
        {top("Canis", "lupus"), "beagle"}, // a dog
        {top("Canis", "lupus"), "wolf"},   // a wolf
    };
    const auto fresh = iucn_scores_for_fresh_boxes(slot, boxes);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), boxes.size());
    fx.exec("INSERT INTO images (id, lr_id) VALUES (4, 'p4')");
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        auto w = fx.state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO detections (id, image_id, state, candidates, breed) "
                               "VALUES (?, 4, 'to_review', ?, ?)",
                               quillo_core::db::params(static_cast<std::int64_t>(100 + i), boxes[i].candidates,
                                                       boxes[i].breed)));
    }
    EXPECT_EQ(store({4}), boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(boxes[i].candidates);
        // The REAL column holds the float either way.
        const auto stored = score(static_cast<int>(100 + i));
        ASSERT_TRUE(stored);
        EXPECT_EQ(static_cast<float>(*stored), static_cast<float>((*fresh)[i]));
    }
    EXPECT_FLOAT_EQ(static_cast<float>((*fresh)[0]), 0.9f);

    slot.db.reset();
    EXPECT_FALSE(iucn_scores_for_fresh_boxes(slot, boxes));
}

// The backfill looks species up with the writer free: the taxonomy is shared
// with long passes, and a writer held while waiting for it holds every other
// write of the program (a settings change waited behind it for minutes).
TEST_F(Rarity, TheBackfillNeverHoldsTheWriterWhileItWaitsForTheTaxonomy) {
    std::mutex mu;
    std::condition_variable cv;
    bool first_done = false, taxonomy_taken = false;
    std::optional<IucnBackfill> ran;
    std::thread backfill([&] {
        // One box per hold, so that the later boxes' lookups come after a hold.
        ran = run_iucn_backfill(*fx.state.writer, slot, [&](std::size_t done) {
            if (done != 1) return;
            std::unique_lock lock(mu);
            first_done = true;
            cv.notify_all();
            cv.wait(lock, [&] { return taxonomy_taken; });
        }, 1);
    });
    std::unique_lock<std::mutex> taxonomy;
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return first_done; });
        // The later boxes name species the first did not: they must be
        // looked up while another thread holds the taxonomy.
        taxonomy = std::unique_lock(slot.mu);
        taxonomy_taken = true;
        cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fx.state.writer->try_lock().has_value()) << "the backfill holds the writer while it waits";
    taxonomy.unlock();
    backfill.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->images, 3);
    EXPECT_EQ(ran->detections, 7);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(1)), 0.9f);
    EXPECT_EQ(score(2), 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(4)), 0.1f);
    EXPECT_EQ(score(5), 0.0);
    EXPECT_EQ(score(6), 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(7)), 0.1f);
}

namespace {

// However many boxes share a hold of the writer, and whether a page ends
// inside a photo's boxes or not, every box gets the score of its species and
// each photo is counted once.
TEST_F(Rarity, TheBackfillScoresTheSameWhateverTheBoxesPerHold) {
    for (const std::size_t per_hold : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kIucnBoxesPerHold}) {
        SCOPED_TRACE(per_hold);
        fx.exec("UPDATE detections SET iucn_rarity_score = NULL");
        std::vector<std::size_t> calls;
        const auto ran = run_iucn_backfill(*fx.state.writer, slot, [&](std::size_t done) { calls.push_back(done); },
                                           per_hold);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->images, 3);
        EXPECT_EQ(ran->detections, 7);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), 7u);
        EXPECT_EQ(calls.size(), (7 + per_hold - 1) / per_hold);
        EXPECT_FLOAT_EQ(static_cast<float>(*score(1)), 0.9f);
        EXPECT_EQ(score(2), 0.0);
        EXPECT_FLOAT_EQ(static_cast<float>(*score(3)), 0.1f);
        EXPECT_FLOAT_EQ(static_cast<float>(*score(4)), 0.1f);
        EXPECT_EQ(score(5), 0.0);
        EXPECT_EQ(score(6), 0.0);
        EXPECT_FLOAT_EQ(static_cast<float>(*score(7)), 0.1f);
    }
}

// Box ids far apart (a gap of many ranges, and ids below zero) are all
// reached, without a range for every id in between.
TEST_F(Rarity, TheBackfillReachesBoxesAcrossAGapInTheIds) {
    fx.exec("UPDATE detections SET id = -5 WHERE id = 1; UPDATE detections SET id = 4000000000000 WHERE id = 7; "
            "UPDATE detections SET iucn_rarity_score = NULL");
    const auto ran = run_iucn_backfill(*fx.state.writer, slot, {}, 2);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->images, 3);
    EXPECT_EQ(ran->detections, 7);
    EXPECT_FLOAT_EQ(static_cast<float>(*score(-5)), 0.9f);
    EXPECT_FLOAT_EQ(static_cast<float>(*fx.rows("SELECT iucn_rarity_score FROM detections WHERE id = 4000000000000")[0]
                                              .opt_f64(0)),
                    0.1f);
}

}  // namespace
