/*
 * Runs re-analysis batches against a temporary database, a tiny detector and a test species
 * engine, then reads the tables, the batch slot, the log and the photo files back to see what
 * changed. A typical test stores photos and boxes through the fixture, queues a Rerun, dispatches
 * it, and waits for the batch to end before it queries, because the work goes on after the
 * dispatch returns. The batch slot in state.batches outlives a run, so tests that run several
 * batches rename its kind to "settled" in between; otherwise the finished batch would pass for the
 * next one. Further tests call the route handlers directly, drive one worker by hand, or
 * re-analyse a scanned library of real photos.
 */
#include "app/batch/rerun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/routes.h"
#include "app/batch/rerun_photo.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/review/box_removal.h"
#include "core/inference/detector.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/classify/classify_support.h"
#include "tests/support/darknet_library.h"
#include "tests/support/eventually.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "app/keywords/delivery.h"
#include "core/keywords/plan_validate.h"
#include "app/taxonomy/taxonomy_slot.h"

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::eventually;

namespace {

TEST(RerunWorkers, CountFollowsPhotosAndTheRequestedBound) {
    struct Case {
        std::uint64_t photos;
        std::optional<std::uint64_t> concurrency;
        std::uint64_t want;
    };
    // With no bound asked for, 500 photos get three workers. A requested bound is held between 1
    // and 16 (0 gives 1, 1000 gives 16) and then cut to the number of photos, so 8 workers for 5
    // photos become 5. No photos at all still give one worker.
    const Case cases[] = {{2, std::nullopt, 2}, {500, std::nullopt, 3}, {500, 8, 8}, {500, 0, 1},
                          {500, 1000, 16},      {0, std::nullopt, 1},   {5, 8, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(rerun_worker_count(c.photos, c.concurrency), c.want)
            << c.photos << " photos, " << (c.concurrency ? std::to_string(*c.concurrency) : "none");
}

// Builds a request as the batch layer takes it, without the checks of the route. A non-empty
// `lr_ids` overrides scope and catalog, so tests that name their photos can leave the catalog out.
// No concurrency is set; a test that needs a bound sets it on the result.
Rerun request(std::string scope, std::optional<std::string> catalog = std::nullopt,
              std::vector<std::string> selection = {}, std::vector<std::string> lr_ids = {}, bool reset = false) {
    Rerun r;
    r.scope = std::move(scope);
    r.catalog = std::move(catalog);
    r.selection = std::move(selection);
    r.lr_ids = std::move(lr_ids);
    r.reset = reset;
    return r;
}

batch::ControlBody control(std::string action) {
    batch::ControlBody b;
    b.action = std::move(action);
    return b;
}

// Shared by the batch, route and library tests below through aliases, which give each group its
// own suite name. Models are not loaded on set-up, since some tests depend on a missing detector
// or species engine.
struct RerunFixture : quillo_test::batch::BatchFixture {
    // Installs both models because a rerun needs the pair: the route refuses with "species_id_off"
    // or "detector_off" when one is missing. Call it before white_boxes(), which uses the detector
    // session.
    void load_models() {
        quillo_test::load_tiny_detector(state);
        install_engine(*state.species, quillo_test::test_engine(tmp / "engine", false));
    }
    // A photo of source `catalog` whose stored thumbnail is a white frame
    // (the tiny detector finds a bird and a mammal in it); `with_file`
    // false leaves the thumbnail missing.
    std::string photo(std::int64_t id, const std::string& catalog, bool with_file = true) {
        // The identifier follows from the row id, so photo(1, ...) is "fp:1" with thumb1.jpg.
        // Tests rely on this when they write "fp:1" into SQL or overwrite the thumbnail by its
        // name.
        const std::string lr_id = fmt::format("fp:{}", id);
        const auto path = tmp / fmt::format("thumb{}.jpg", id);
        if (with_file) {
            std::vector<std::uint8_t> rgb(std::size_t{256} * 256 * 3, 255);
            auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 256, 256, 90);
            EXPECT_TRUE(jpeg);
            EXPECT_TRUE(quillo_core::write_file_atomic(path, std::string(jpeg->begin(), jpeg->end())));
        }
        // The path is stored even when no file was written. Such a photo is still selected for a
        // rerun, unlike one whose thumbnail_path is NULL, and its thumbnail then cannot be read.
        exec(fmt::format("INSERT INTO images (id, lr_id, catalog, thumbnail_path, session_id) VALUES ({}, '{}', '{}', "
                         "'{}', 1)",
                         id, lr_id, catalog, path.string()));
        return lr_id;
    }
    // The boxes the tiny detector finds on a white frame.
    std::vector<quillo_core::inference::Detection> white_boxes() {
        std::vector<std::uint8_t> rgba(std::size_t{256} * 256 * 4, 255);
        // The session is shared with the batch workers, so it is used under the slot's lock.
        std::lock_guard lock(state.detector_slot->mu);
        auto found = quillo_core::inference::run_rtdetr_sync(*state.detector_slot->session, rgba, 256, 256);
        // Callers index the result at 0 and 1 without a check of their own, hence the exact count
        // here.
        EXPECT_TRUE(found && found->size() == 2);
        return found ? *found : std::vector<quillo_core::inference::Detection>{};
    }
    // Stores a detection by its corners as origin and size: corners (0, 0) and (3, 3) become x 0,
    // y 0, w 3, h 3. The candidates start as '[]', which counts as unnamed. The extra strings are
    // pasted straight after the last column and value, so each has to begin with a comma, as ",
    // manual" with ", TRUE" does.
    void box(std::int64_t id, std::int64_t image, const quillo_core::inference::Detection& d, const std::string& state_,
             const std::string& extra_cols = "", const std::string& extra_vals = "") {
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
                         "candidates{}) VALUES ({}, {}, {}, {}, {}, {}, '{}', '{}', '[]'{})",
                         extra_cols, id, image, d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1, d.className, state_, extra_vals));
    }
    // Equality covers the id too, so a comparison fails when a box was deleted and an equal one
    // inserted in its place. That is how tests tell a kept row from a fresh one.
    struct Box {
        std::int64_t id;
        std::string state;
        std::string cls;
        bool named;
        bool operator==(const Box&) const = default;
    };
    // Reads the boxes in id order, which lets tests compare the whole list at once. A box counts
    // as named when its candidates are neither NULL nor '[]'.
    std::vector<Box> boxes_of(std::int64_t image) {
        auto r = state.read_pool->lock();
        auto q = r->query(
            "SELECT id, state, animal_class, COALESCE(candidates, '[]') <> '[]' FROM detections WHERE image_id = ? "
            "ORDER BY id",
            quillo_core::db::params(image));
        std::vector<Box> out;
        EXPECT_TRUE(q);
        if (q)
            (void)q->for_each([&](const quillo_core::db::Row& row) {
                out.push_back({row.i64(0), row.str(1), row.str(2), row.boolean(3)});
                return true;
            });
        return out;
    }
    // Gives the single number a query yields, also for queries such as min(id). A failed query, a
    // missing row and a NULL all become -1, so an expected 0 cannot be met by a query that did not
    // run, and a check for > 0 also catches "no such box".
    std::int64_t count(const std::string& sql) {
        auto r = state.read_pool->lock();
        return r->query_i64(sql).value_or(std::optional<std::int64_t>(-1)).value_or(-1);
    }
    // Returns once the batch is queued and dispatch was tried, not when it is finished; wait for
    // settled() or a given status before reading results. The request is taken by value, so a test
    // can go on using its own copy.
    void run(Rerun r) {
        enqueue_batch_in_chain(state, "rerun", "Re-analysis", std::move(r), std::nullopt);
        try_dispatch_next(state);
    }
    // Looks at the kind as well as the activity, since the slot may still hold an earlier batch.
    // An earlier rerun that has ended satisfies it at once, which is why loops set the kind to
    // something else first.
    bool settled() {
        auto b = batch();
        return b.kind == "rerun" && !b.active();
    }
};

using Rerunning = RerunFixture;

TEST_F(Rerunning, DecidedBoxesStayAndTheRestIsReplacedAndNamed) {
    load_models();
    const auto boxes = white_boxes();
    // Picks the two boxes by class, so the test does not depend on the order in which the detector
    // reports them.
    const auto& bird = boxes[0].className == "bird" ? boxes[0] : boxes[1];
    const auto& mammal = boxes[0].className == "bird" ? boxes[1] : boxes[0];
    const std::string lr_id = photo(1, "A");
    // The user validated the bird; an undecided box elsewhere goes.
    box(10, 1, bird, "validated");
    // box() stores no candidates; this gives the validated box a name of its own, so that a second
    // identification overwriting it would show in the check below.
    exec(R"(UPDATE detections SET candidates = '[{"label":"Pica pica"}]' WHERE id = 10)");
    auto elsewhere = mammal;
    elsewhere.x1 = elsewhere.y1 = 0;
    elsewhere.x2 = elsewhere.y2 = 3;
    box(11, 1, elsewhere, "to_review");
    run(request("all", std::nullopt, {}, {lr_id}));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::done);
    auto after = boxes_of(1);
    ASSERT_EQ(after.size(), 2u);
    // "validated" sorts after "to_review", so descending order puts the decided box first whatever
    // ids the rows have.
    std::sort(after.begin(), after.end(), [](const Box& a, const Box& b) { return a.state > b.state; });
    EXPECT_EQ(after[0], (Box{10, "validated", "bird", true}));
    EXPECT_EQ(count(R"(SELECT COUNT(*) FROM detections WHERE id = 10 AND candidates = '[{"label":"Pica pica"}]')"), 1);
    // The undecided box 11 must be gone as a row. A fresh to_review box with another id stands in
    // its place, at the mammal the detector finds, and this one has been identified.
    EXPECT_NE(after[1].id, 11);
    EXPECT_EQ(after[1].state, "to_review");
    EXPECT_EQ(after[1].cls, "mammal");
    EXPECT_TRUE(after[1].named);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = 1 AND analyzed_at IS NOT NULL"), 1);
}

TEST_F(Rerunning, ResetForgetsEveryDecisionAndRefusedZone) {
    load_models();
    const auto boxes = white_boxes();
    const std::string lr_id = photo(1, "A");
    box(10, 1, boxes[0], "validated");
    // An ordinary rerun would keep both boxes, one for its decision and one because it was drawn
    // by hand. Both have to go here, and the logged "2 box(es)" counts exactly these two.
    box(11, 1, boxes[1], "to_review", ", manual", ", TRUE");
    exec(fmt::format("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES ('{}', 0, 0, 5, 5)",
                     lr_id));
    run(request("all", std::nullopt, {}, {lr_id}, true));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto after = boxes_of(1);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& b : after) {
        // The detector finds the same two zones again, so the number of boxes alone proves
        // nothing; the new ids show that the old rows were dropped.
        EXPECT_TRUE(b.id != 10 && b.id != 11) << b.id;
        EXPECT_EQ(b.state, "to_review");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM detection_refusals"), 0);
    auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("RESET (re-analyse from scratch) — fp:1: 2 box(es) and every deleted zone forgotten"),
              std::string::npos);
}

// The route refuses a reset without photos, but a request queued directly bypasses that check. The
// batch itself must then ignore the flag, or one request without a list would wipe the decisions
// of the whole library. Box 10 surviving shows that it did.
TEST_F(Rerunning, ResetWithoutAListIsAnOrdinaryRerun) {
    load_models();
    const auto boxes = white_boxes();
    photo(1, "A");
    box(10, 1, boxes[0], "validated");
    run(request("all", std::nullopt, {}, {}, true));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto after = boxes_of(1);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const Box& b) { return b.id == 10; }));
}

// Boxes a person typed a species or chose a breed for stay undecided and
// are identified again with the fresh ones; an identification that finds
// nothing for them (a blue corner the engine names nothing in), or that
// parks an insect, must leave them as they are.
TEST_F(Rerunning, PreservedBoxesSurviveAnIdentificationThatFindsNothing) {
    load_models();
    const std::string lr_id = photo(1, "A");
    {
        // The top-right corner of the thumbnail turns blue.
        std::vector<std::uint8_t> rgb(std::size_t{256} * 256 * 3, 255);
        // Rows 0 to 63 and columns 192 to 255 of 256 are the fractions y 0 to 0.25 and x 0.75 to
        // 1. The three boxes stored below lie inside that corner: box 20, for instance, spans x
        // 0.80 to 0.95 and y 0.04 to 0.19.
        for (std::size_t y = 0; y < 64; ++y)
            for (std::size_t x = 192; x < 256; ++x) {
                // Clearing red and green leaves blue at 255. With three bytes a pixel, the pixel
                // at row 0, column 192 starts at byte 576.
                rgb[(y * 256 + x) * 3] = 0;
                rgb[(y * 256 + x) * 3 + 1] = 0;
            }
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 256, 256, 90);
        ASSERT_TRUE(jpeg);
        // Replaces the white thumbnail photo(1, ...) has just written; the stored row already
        // points at this name.
        ASSERT_TRUE(quillo_core::write_file_atomic(tmp / "thumb1.jpg", std::string(jpeg->begin(), jpeg->end())));
    }
    // All three are undecided, and each carries something a person entered: a typed species, a
    // breed marked as chosen by hand, and a typed species on an insect. The last one is there
    // because an identification may park insects, which would set insect_gated.
    exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, candidates, "
         "validated_species, breed, breed_manual) VALUES "
         "(20, 1, 0.80, 0.04, 0.15, 0.15, 'mammal', 'to_review', '[]', 'Vulpes vulpes', NULL, NULL), "
         "(21, 1, 0.78, 0.06, 0.12, 0.12, 'mammal', 'to_review', '[]', NULL, 'beagle', TRUE), "
         "(22, 1, 0.82, 0.08, 0.10, 0.10, 'insect', 'to_review', '[]', 'Apis mellifera', NULL, NULL)");
    run(request("all", std::nullopt, {}, {lr_id}));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::done);
    struct Case {
        const char* what;
        std::int64_t id;
        const char* kept;  // species|breed|insect gated
    };
    const Case cases[] = {
        {"typed species", 20, "Vulpes vulpes|-|false"},
        {"hand-chosen breed", 21, "-|beagle|false"},
        {"typed species on an insect", 22, "Apis mellifera|-|false"},
    };
    for (const auto& c : cases) {
        auto r = state.read_pool->lock();
        // The NULL columns are turned into '-' first, because concat_ws skips NULLs and the fields
        // would shift; box 21 reads "-|beagle|false". The state is part of the condition, so a box
        // that was deleted or decided gives no row and is reported as "gone".
        auto row = r->query_str(
            "SELECT concat_ws('|', COALESCE(validated_species, '-'), COALESCE(breed, '-'), "
            "COALESCE(insect_gated, FALSE)) FROM detections WHERE id = ? AND state = 'to_review'",
            quillo_core::db::params(c.id));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->value_or("gone"), c.kept) << c.what;
    }
    // The fresh boxes were identified beside them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE image_id = 1 AND id NOT IN (20, 21, 22) AND candidates "
                    "<> '[]'"),
              2);
}

// A detector that fails on the photo is no evidence its animals left: the
// boxes stay, the failure is in the skip log and the photo is not done.
TEST_F(Rerunning, ADetectorErrorKeepsTheBoxes) {
    load_models();
    // Has to come before the session is replaced below: white_boxes() runs the detector, and the
    // replacement cannot detect.
    const auto boxes = white_boxes();
    {
        // A model without the detector's interface: every run fails.
        auto s = quillo_core::inference::load_rtdetr_from_file(quillo_test::tiny_models_dir() / "encoder_tiny.onnx",
                                                              false);
        ASSERT_TRUE(s) << s.error().to_string();
        // The slot is changed under its lock, the same one white_boxes() takes to use the session.
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*s));
    }
    const std::string lr_id = photo(1, "A");
    box(10, 1, boxes[0], "validated");
    box(11, 1, boxes[1], "to_review");
    run(request("all", "A"));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    // Same ids, states and classes, and still unnamed: neither the decided nor the undecided box
    // was touched, and no identification ran on them.
    EXPECT_EQ(boxes_of(1), (std::vector<Box>{{10, "validated", boxes[0].className, false},
                                             {11, "to_review", boxes[1].className, false}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = 1 AND analyzed_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'fp:1' AND reason = 'detector_error'"), 1);
    // A resumed batch takes the photo again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume_done"), 0);
}

// The replace step is one transaction: when its last write fails, the
// boxes it deleted (every one of them under RESET) and the refused zones
// come back, and the photo is not done.
TEST_F(Rerunning, AFailedReplaceRollsBack) {
    load_models();
    const auto boxes = white_boxes();
    // Both ways of replacing are tried, since a reset also deletes the decided box and the refused
    // zone, and those must come back as well.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "plain");
        // The second round uses the same ids again, and its expected single skip entry must not be
        // the one left by the first round.
        exec("DELETE FROM detections; DELETE FROM detection_refusals; DELETE FROM images; DELETE FROM analysis_skips");
        const std::string lr_id = photo(1, "A");
        box(10, 1, boxes[0], "validated");
        box(11, 1, boxes[1], "to_review");
        exec("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES ('fp:1', 0, 0, 0.01, 0.01)");
        // The change journal refuses every row, after the boxes were replaced.
        exec("ALTER TABLE changes RENAME TO changes_away");
        run(request("all", std::nullopt, {}, {lr_id}, reset));
        ASSERT_TRUE(eventually([&] { return settled(); }));
        // Put back only after the batch has ended, so that the failure covers the whole run, and
        // before the next round writes to the tables again.
        exec("ALTER TABLE changes_away RENAME TO changes");
        // Without this, settled() would be true at once in the next round, on the batch that has
        // just finished, and the checks could read the tables before the new one had run.
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        EXPECT_EQ(boxes_of(1), (std::vector<Box>{{10, "validated", boxes[0].className, false},
                                                 {11, "to_review", boxes[1].className, false}}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM detection_refusals"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = 1 AND analyzed_at IS NULL"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'fp:1' AND reason = 'db_error'"), 1);
    }
}

TEST_F(Rerunning, ScopeCatalogAndListChooseThePhotos) {
    load_models();
    photo(1, "A");
    photo(2, "A");
    photo(3, "B");
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (4, 'fp:4', 'A')");  // no thumbnail
    // Makes photo 1 the one photo of A with an undecided box, as photo 2 has none yet. The typed
    // species keeps the box through the reruns that follow.
    exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, candidates, "
         "validated_species) VALUES (20, 1, 0, 0, 3, 3, 'bird', 'to_review', '[]', 'Pica pica')");
    struct Case {
        const char* what;
        Rerun request;
        std::uint64_t total;
    };
    // The order matters: "unvalidated" comes first, because the later runs leave fresh undecided
    // boxes on photo 2 and its count would then be 2 instead of 1. In the list case fp:4 drops out
    // for want of a thumbnail, which leaves 2 of 3. The last case expects 0, not the 3 photos of
    // an unrestricted request.
    const Case cases[] = {
        {"unvalidated of A", request("unvalidated", "A"), 1},
        {"all of A", request("all", "A"), 2},
        {"everything", request("all"), 3},
        {"a list overrides scope and catalog, photos without thumbnail left out",
         request("unvalidated", "B", {}, {"fp:1", "fp:2", "fp:4"}),
         2},
        {"a selection without a catalog covers nothing", request("all", std::nullopt, {"d:x"}), 0},
    };
    for (const auto& c : cases) {
        run(c.request);
        ASSERT_TRUE(eventually([&] { return settled(); })) << c.what;
        EXPECT_EQ(batch().total, c.total) << c.what;
        EXPECT_EQ(batch().done, c.total) << c.what;
        // Clears what a run may have left for resumption, so each case starts fresh and its total
        // and done come from its own request.
        exec("DELETE FROM batch_resume; DELETE FROM batch_resume_done;");
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
    }
}

TEST_F(Rerunning, AHaltKeepsTheDonePhotosAndAResumeQueuesTheRequestAgain) {
    // Species identification is switched off (the models, and so the model
    // key, stay the same): a readable photo halts the batch; one without its
    // thumbnail file still counts as done.
    load_models();
    // The row exists but its file does not, so this photo can be finished without the species
    // engine, while photo 2 needs it.
    photo(1, "A", false);
    photo(2, "A");
    for (const std::uint64_t workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        state.mirrors->bioclip_enabled.set(false);
        Rerun r = request("all", "A");
        r.concurrency = workers;
        // Built from the same scope, catalog and selection as the request; the batch files its
        // done photos under this key.
        const std::string key = batch_resume::rerun_key("all", "A", {});
        run(r);
        ASSERT_TRUE(eventually([&] {
            return batch().kind == "rerun" && batch().status == BatchStatus::paused &&
                   batch().halted == "species_id_off";
        }));
        // One worker returned on the halt: its batch has nothing behind it.
        if (workers == 1) {
            // The halted request is parked here once the last worker has left. Waiting for it
            // means that the resume below finds nothing of the old batch still running.
            ASSERT_TRUE(eventually([&] { return state.batches->halted_rerun.get().has_value(); }));
        }
        // The photo halted on is not done; the other one is when a worker took it.
        if (workers == 2) {
            // With two workers one halts on photo 2 while the other can still finish photo 1,
            // perhaps after the pause is already visible, so its mark is waited for. With a single
            // worker photo 1 is done only if it was taken before photo 2.
            EXPECT_TRUE(eventually([&] {
                return count(fmt::format("SELECT COUNT(*) FROM batch_resume_done WHERE key = '{}' AND lr_id = 'fp:1'",
                                         key)) == 1;
            }));
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume_done WHERE lr_id = 'fp:2'"), 0);
        EXPECT_TRUE(boxes_of(2).empty());
        // Read from the table instead of assumed, because with one worker it may be 0 or 1
        // depending on which photo came first.
        const auto done_before = static_cast<std::uint64_t>(count("SELECT COUNT(*) FROM batch_resume_done"));

        // Switched on again, « Resume » gets the photo the halt left undone
        // analysed; the one done before is not taken again.
        state.mirrors->bioclip_enabled.set(true);
        // The resumed request runs as a new batch with a new number, which tells it apart from the
        // halted one still in the slot.
        const auto halted_seq = batch().seq;
        batch::batch_control(state, control("resume"), std::nullopt);
        ASSERT_TRUE(eventually([&] {
            auto b = batch();
            return b.seq != halted_seq && b.kind == "rerun" && b.status == BatchStatus::done;
        }));
        // Photos done earlier are part of the new batch's count: with one done before the halt,
        // resumed_from is 1, one more is analysed and done reaches 2.
        EXPECT_EQ(batch().resumed_from, done_before);
        EXPECT_EQ(batch().done, 2u);
        EXPECT_EQ(boxes_of(2).size(), 2u);
        EXPECT_TRUE(boxes_of(1).empty());
        // A completed batch leaves no resume row. Its removal is waited for, since the status may
        // show "done" slightly earlier.
        EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM batch_resume") == 0; }));
        // The next round expects photo 2 to have no boxes at the moment of the halt.
        exec("DELETE FROM detections");
    }
}

TEST_F(Rerunning, PhotosAnalysedSinceTheRequestCountAsDoneOnlyOnAFreshStart) {
    // Photo 2 was analysed after the request was queued with the same
    // models: by a batch in front (fresh start), or by this very request's
    // run that was killed before it named the boxes (its row resumes with
    // photo 1 done). Only in the first case has it nothing left to do.
    load_models();
    struct Case {
        const char* what;
        bool resumes;
        std::uint64_t resumed_from;
        bool photo2_named;
    };
    // resumed_from is 1 in both cases but for different photos: on the fresh start it is photo 2,
    // analysed since the request; on the resumption it is photo 1, taken from the resume row, and
    // photo 2 is analysed once more.
    const Case cases[] = {
        {"a batch in front analysed it", false, 1, false},
        {"the interrupted run left it unnamed", true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM detections; DELETE FROM images; DELETE FROM batch_resume; DELETE FROM batch_resume_done");
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        photo(1, "A");
        photo(2, "A");
        Rerun r = request("all", "A");
        // Dated back so that the analysis time given to photo 2 below is later than the request.
        // Photo 1 has no analysis time and therefore still has work to do.
        r.queued_at = batch_now() - 100;
        r.queued_models = batch_resume::model_key(state);
        const std::string key = batch_resume::rerun_key("all", "A", {});
        exec("UPDATE images SET analyzed_at = now() WHERE id = 2");
        // The box is stored unnamed, so a named box on photo 2 afterwards shows that the batch
        // took the photo, and none shows that it was skipped.
        exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, candidates) "
             "VALUES (50, 2, 0, 0, 3, 3, 'bird', 'to_review', '[]')");
        // Recreates what an interrupted run leaves: a row under the request's own key with photo 1
        // marked done. The writer lock ends with this block, before the batch is started.
        if (c.resumes) {
            auto w = state.writer->lock();
            ASSERT_TRUE(batch_resume::begin(*w, key, "rerun", json::object(), *r.queued_models, 2,
                                            static_cast<std::int64_t>(batch_now())) == std::nullopt);
            ASSERT_TRUE(batch_resume::mark_done(*w, key, "fp:1"));
        }
        run(r);
        ASSERT_TRUE(eventually([&] { return settled(); }));
        EXPECT_EQ(batch().resumed_from, c.resumed_from);
        const auto boxes = boxes_of(2);
        EXPECT_EQ(std::any_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.named; }), c.photo2_named);
    }
}

TEST_F(Rerunning, AResumeRowThatCannotBeOpenedLeavesABatchWithoutResumption) {
    load_models();
    photo(1, "A");
    // Without its table the resume row cannot be opened. The batch must run all the same, with an
    // empty resume key and both boxes found.
    exec("ALTER TABLE batch_resume RENAME TO batch_resume_away");
    run(request("all", "A"));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(batch().resume_key, "");
    EXPECT_EQ(boxes_of(1).size(), 2u);
    // Nothing marked done under a row that does not exist.
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume_done"), 0);
    auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("BATCH UNTRACKED (rerun) — Re-analysis: runs without resumption, its resume row cannot be opened"),
              std::string::npos)
        << log;
}

TEST_F(Rerunning, AWorkerOfAReplacedBatchNeverHaltsTheNextOne) {
    // The worker takes its photo while its batch runs, and blocks reading
    // the thumbnail (a pipe); meanwhile that batch was cancelled and another
    // started. With the detector gone, the worker's halt must not pause it.
    const auto pipe = tmp / "thumb.pipe";
    // Opening a pipe for reading blocks until someone opens it for writing, which holds the worker
    // at a known point between taking its photo and looking for the detector. No models are loaded
    // in this test, so the worker has a reason to halt.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.seq = 7;
    });
    RerunJob job;
    job.seq = 7;
    job.total = 1;
    job.photos.push_back({"fp:1", pipe.string(), "A"});
    // Declared after the job it refers to, so on every way out the thread is joined before the job
    // is destroyed.
    std::jthread worker([&] { rerun_worker(state, job); });
    // The counter at 1 shows that the photo was taken while batch 7 was still current. Changing
    // the slot earlier would test a worker that has not started on anything.
    ASSERT_TRUE(eventually([&] { return job.next.load() == 1; }));
    // From here the slot belongs to batch 8 while the worker still carries 7; the status stays
    // running, so a stray halt would show.
    state.batches->batch.with([](BatchState& b) {
        b.kind = "folder";
        b.seq = 8;
    });
    {
        std::vector<std::uint8_t> rgb(std::size_t{64} * 64 * 3, 255);
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 64, 64, 90);
        ASSERT_TRUE(jpeg);
        // Opening the pipe for writing releases the worker. The stream is a temporary that closes
        // at the end of the statement, which gives the reader its end of file and so a complete
        // image.
        std::ofstream(pipe, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                    static_cast<std::streamsize>(jpeg->size()));
    }
    worker.join();
    // After the join no waiting is needed. The worker had grounds to halt and a photo in hand, yet
    // batch 8 must show no pause, no reason and no progress.
    EXPECT_EQ(batch().status, BatchStatus::running);
    EXPECT_EQ(batch().halted, "");
    EXPECT_EQ(batch().done, 0u);
}

TEST_F(Rerunning, AHeldRestoreStartsPaused) {
    load_models();
    photo(1, "A");
    // Has to match the key of the request below, which has no catalog and no selection; a
    // different key would leave the request unheld and it would simply run.
    const std::string key = batch_resume::rerun_key("all", std::nullopt, {});
    state.batches->paused_on_restore.with([&](std::set<std::string>& s) { s.insert(key); });
    run(request("all"));
    ASSERT_TRUE(eventually([&] { return batch().kind == "rerun" && batch().status == BatchStatus::paused; }));
    EXPECT_EQ(batch().control, BatchControl::pause);
    // The hold is used up by the batch it was meant for, so running the same request later does
    // not start paused again.
    EXPECT_TRUE(state.batches->paused_on_restore.get().empty());
    EXPECT_TRUE(eventually([&] {
        return count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}' AND control = 'pause'", key)) == 1;
    }));
    // Pausing from the start means that no photo was analysed, although the models are loaded and
    // photo 1 is readable.
    EXPECT_EQ(boxes_of(1).size(), 0u);
    batch::batch_control(state, control("cancel"), std::nullopt);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::cancelled);
    // The cancelled batch keeps its resume row, now marked 'cancel', unlike a completed one, whose
    // row is removed.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}' AND control = 'cancel'", key)), 1);
}

using RerunRoute = RerunFixture;

TEST_F(RerunRoute, Refusals) {
    struct Case {
        const char* what;
        bool detector, species;
        json body;
        std::string error;
    };
    // The cases build on each other, as a model stays loaded once installed. With both missing the
    // species error is the one reported; with the species engine present it is the detector's;
    // with both there, the lack of photos for the reset is what remains.
    const Case cases[] = {
        {"species first", false, false, json::object(), "species_id_off"},
        {"then the detector", false, true, json::object(), "detector_off"},
        {"reset without photos", true, true, {{"reset", true}}, "reset_needs_photos"},
    };
    for (const auto& c : cases) {
        if (c.detector) quillo_test::load_tiny_detector(state);
        if (c.species) install_engine(*state.species, quillo_test::test_engine(tmp / "engine", false));
        EXPECT_EQ(handle_rerun(state, c.body), (json{{"ok", false}, {"error", c.error}})) << c.what;
        EXPECT_EQ(queue_len(), 0u);
    }
}

TEST_F(RerunRoute, ReadsTheRequest) {
    load_models();
    // A batch that appears to be running keeps the requests waiting in the queue, where the checks
    // can read them.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.seq = 999;
    });
    // A hundred characters in 101 bytes, as the accented letter takes two. The first 64 are 40
    // times "a" and 24 times "e", all single bytes, so cutting the expected value by bytes gives
    // the same text as cutting by characters.
    const std::string hundred = std::string(40, 'a') + std::string(30, 'e') + "é" + std::string(29, 'z');
    struct Case {
        const char* what;
        json body;
        std::function<void(const QueueEntry&)> check;
    };
    // The scopes x1 to x3 keep those requests distinct: once their unusable value is dropped they
    // would otherwise equal the first one, and an equal request joins the waiting entry instead of
    // adding one at the back, where the check looks.
    const Case cases[] = {
        {"defaults", json::object(),
         [this](const QueueEntry& e) {
             const auto& r = std::get<Rerun>(e.work);
             EXPECT_EQ(r.scope, "all");
             EXPECT_FALSE(r.catalog);
             EXPECT_FALSE(r.concurrency);
             EXPECT_EQ(e.label, "Re-analysis");
             EXPECT_EQ(r.queued_models, batch_resume::model_key(state));
         }},
        {"reason cut at 64 characters", {{"reason", hundred}, {"concurrency", 4}},
         [&](const QueueEntry& e) {
             const auto& r = std::get<Rerun>(e.work);
             EXPECT_EQ(r.reason, hundred.substr(0, 64));
             EXPECT_EQ(r.concurrency, 4u);
         }},
        {"negative concurrency is none", {{"concurrency", -2}, {"scope", "x1"}},
         [](const QueueEntry& e) { EXPECT_FALSE(std::get<Rerun>(e.work).concurrency); }},
        {"fractional concurrency is none", {{"concurrency", 2.5}, {"scope", "x2"}},
         [](const QueueEntry& e) { EXPECT_FALSE(std::get<Rerun>(e.work).concurrency); }},
        {"empty catalog is none", {{"catalog", ""}, {"scope", "x3"}},
         [](const QueueEntry& e) {
             EXPECT_FALSE(std::get<Rerun>(e.work).catalog);
             EXPECT_EQ(e.label, "Re-analysis");
         }},
        {"a list and a reset", {{"lr_ids", {"a", " a", "b"}}, {"reset", true}},
         [](const QueueEntry& e) {
             // Identifiers are trimmed and then reduced to distinct ones: " a" becomes "a", which
             // is already listed, so three entries leave two. Blank selection nodes are dropped in
             // the same way in the next case.
             EXPECT_EQ(std::get<Rerun>(e.work).lr_ids, (std::vector<std::string>{"a", "b"}));
             EXPECT_TRUE(std::get<Rerun>(e.work).reset);
         }},
        {"catalog and selection", {{"catalog", "Cat"}, {"selection", {{"nodes", {"d:x", " "}}}}},
         [](const QueueEntry& e) {
             EXPECT_EQ(e.label, "Cat");
             EXPECT_EQ(std::get<Rerun>(e.work).selection, std::vector<std::string>{"d:x"});
         }},
    };
    for (const auto& c : cases) {
        auto reply = handle_rerun(state, c.body);
        ASSERT_EQ(reply["ok"], true) << c.what;
        auto entry = state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) { return q.back(); });
        EXPECT_EQ(reply["queued"], entry.id) << c.what;
        SCOPED_TRACE(c.what);
        c.check(entry);
    }
    // The same body again while it waits: the same entry.
    const auto before = queue_len();
    // The request with defaults was queued first and still stands at the front, so its repetition
    // must return that entry's id without lengthening the queue.
    EXPECT_EQ(handle_rerun(state, json::object())["queued"],
              state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) { return q.front().id; }));
    EXPECT_EQ(queue_len(), before);
}

TEST_F(RerunRoute, PreviewCountsPerSource) {
    exec("INSERT INTO images (id, lr_id, catalog, thumbnail_path) VALUES (1, 'a', 'A', 't'), (2, 'b', 'A', 't'), "
         "(3, 'c', 'B', 't'), (4, 'd', '', 't'), (5, 'e', 'A', NULL)");
    exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state) VALUES "
         "(1, 1, 0, 0, 1, 1, 'bird', 'to_review'), (2, 1, 0, 0, 1, 1, 'bird', 'to_review'), "
         "(3, 3, 0, 0, 1, 1, 'bird', 'validated'), (4, 4, 0, 0, 1, 1, 'bird', 'to_review'), "
         "(5, 5, 0, 0, 1, 1, 'bird', 'to_review')");
    // Photo 1 counts once despite its two boxes, photo 3 is validated and photo 5 has no
    // thumbnail. Photo 4 has an empty catalog: it is in the total but under no source, so the
    // total is 2 while the sources add up to 1.
    EXPECT_EQ(handle_rerun_preview(state, "unvalidated"),
              (json{{"scope", "unvalidated"}, {"total", 2}, {"sources", {{{"catalog", "A"}, {"photos", 1}}}}}));
    // Boxes play no part in this scope: photos 1 to 4 make the total 4, and the sources add up to
    // 3, again because photo 4 has no source to be listed under.
    EXPECT_EQ(handle_rerun_preview(state, "all"),
              (json{{"scope", "all"},
                    {"total", 4},
                    {"sources", {{{"catalog", "A"}, {"photos", 2}}, {{"catalog", "B"}, {"photos", 1}}}}}));
}

}  // namespace

namespace {

// Read before a fixture moves HOME.
const std::filesystem::path kFixtures = quillo_test::fixtures_dir();

// A library taken in by a real folder scan of Debian's darknet photos with
// the stand-in detector and species engine; the user's decisions on it
// survive a re-analysis, and the rest is replaced and named again.
using RerunDarknet = RerunFixture;

TEST_F(RerunDarknet, DecisionsSurviveAndTheRestIsDetectedAndNamedAgain) {
    const auto& fx = kFixtures;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(fx)));
    const auto lib = quillo_test::build_darknet_library(state, fx, tmp / "photos", 1);
    ASSERT_EQ(lib.lr_ids.size(), 5u);
    auto image_of = [&](std::size_t i) {
        return count(fmt::format("SELECT id FROM images WHERE lr_id = '{}'", lib.lr_ids[i]));
    };
    // A photo without any box makes min(id) NULL and so gives -1, which the check for ids above 0
    // catches before any decision is written.
    auto first_box = [&](std::size_t i) {
        return count(fmt::format("SELECT min(id) FROM detections WHERE image_id = {}", image_of(i)));
    };
    const auto dog = first_box(0), eagle = first_box(1), giraffe = first_box(2), horse = first_box(3);
    ASSERT_TRUE(dog > 0 && eagle > 0 && giraffe > 0 && horse > 0);
    exec(fmt::format("UPDATE detections SET state = 'validated' WHERE id = {}", eagle));
    exec(fmt::format("UPDATE detections SET state = 'rejected' WHERE id = {}", dog));
    // The user deleted the giraffe's box: its zone is refused.
    exec(fmt::format("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) SELECT '{}', bbox_x, "
                     "bbox_y, bbox_w, bbox_h FROM detections WHERE id = {}; DELETE FROM detections WHERE id = {}",
                     lib.lr_ids[2], giraffe, giraffe));
    // An undecided box drawn by hand, on a photo that has no other decision. Its fixed id 900 lets
    // it be left out of the highest id taken below.
    exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
                     "candidates, manual) VALUES (900, {}, 1, 1, 5, 5, 'mammal', 'to_review', '[]', TRUE)",
                     image_of(3)));
    // The mark between old and new rows: after the run, an undecided box that was not drawn by
    // hand and has an id up to this one would be a leftover.
    const auto last_id = count("SELECT max(id) FROM detections WHERE id <> 900");

    run(request("all", lib.catalog));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(batch().done, 5u);
    // The decided boxes are the same rows.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {} AND state = 'validated'", eagle)), 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {} AND state = 'rejected'", dog)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE id = 900"), 1);
    // The deleted zone stays deleted: no box covers it again.
    EXPECT_EQ(count(fmt::format(
                  "SELECT COUNT(*) FROM detections d, detection_refusals r WHERE d.image_id = {} AND "
                  "(SELECT i > 0.5 * (d.bbox_w * d.bbox_h + r.bbox_w * r.bbox_h - i) OR i > 0.9 * d.bbox_w * "
                  "d.bbox_h OR i > 0.9 * r.bbox_w * r.bbox_h FROM (SELECT greatest(0, least(d.bbox_x + d.bbox_w, "
                  "r.bbox_x + r.bbox_w) - greatest(d.bbox_x, r.bbox_x)) * greatest(0, least(d.bbox_y + d.bbox_h, "
                  "r.bbox_y + r.bbox_h) - greatest(d.bbox_y, r.bbox_y)) AS i))",
                  image_of(2))),
              0);
    // Every undecided box is new, and those above the detector floor are named.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE state = 'to_review' AND NOT COALESCE(manual, "
                                "FALSE) AND id <= {}",
                                last_id)),
              0);
    // Guards the checks around it, which count unwanted rows and would also hold if the run had
    // produced no boxes at all.
    EXPECT_GT(count("SELECT COUNT(*) FROM detections WHERE state = 'to_review' AND NOT COALESCE(manual, FALSE)"), 0);
    // Boxes without candidates are accepted in two cases: a parked insect, or a detector
    // confidence below 0.5. A box with no stored confidence is expected to be named.
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE state = 'to_review' AND NOT COALESCE(manual, FALSE) AND "
                    "candidates IN ('', '[]') AND NOT COALESCE(insect_gated, FALSE) AND (rtdetr_confidence IS NULL OR "
                    "rtdetr_confidence >= 0.5)"),
              0);

    // RESET on the eagle forgets its validated box.
    state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
    // The eagle's validated box has just survived an ordinary run, so its disappearance now is due
    // to the reset.
    run(request("all", std::nullopt, {}, {lib.lr_ids[1]}, true));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {}", eagle)), 0);
    EXPECT_GT(count(fmt::format("SELECT COUNT(*) FROM detections WHERE image_id = {} AND state = 'to_review'",
                                image_of(1))),
              0);
}

// A box the user deleted stays out of every re-analysis of its photo, even
// though the detector finds it each time; once the user restores it, its
// zone is free and the next re-analysis proposes the detector's box there.
TEST_F(RerunDarknet, ADeletedBoxStaysOutUntilItIsRestored) {
    const auto& fx = kFixtures;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(fx)));
    const auto lib = quillo_test::build_darknet_library(state, fx, tmp / "photos", 1);
    const std::string giraffe = lib.lr_ids[2];
    const auto image = count(fmt::format("SELECT id FROM images WHERE lr_id = '{}'", giraffe));
    using quillo_core::review::BoxGeometry;
    struct Stored {
        std::int64_t id;
        BoxGeometry box;
        std::string cls, candidates;
    };
    // Sorted by falling confidence, so the first entry is the detector's surest box; ids settle
    // ties and keep the order stable between runs.
    auto stored = [&] {
        auto r = state.read_pool->lock();
        auto q = r->query("SELECT id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, candidates FROM detections "
                          "WHERE image_id = ? ORDER BY rtdetr_confidence DESC, id",
                          quillo_core::db::params(image));
        std::vector<Stored> out;
        EXPECT_TRUE(q);
        if (q)
            (void)q->for_each([&](const quillo_core::db::Row& row) {
                out.push_back({row.i64(0),
                               {static_cast<float>(row.f64(1)), static_cast<float>(row.f64(2)),
                                static_cast<float>(row.f64(3)), static_cast<float>(row.f64(4))},
                               row.str(5),
                               row.opt_str(6).value_or("[]")});
                return true;
            });
        return out;
    };
    // The photo's boxes over and clear of `zone`.
    auto split = [&](const BoxGeometry& zone) {
        // Sorts the photo's current boxes into those that overlap the zone (first) and the rest
        // (second). The test is the review code's own zones_overlap, so a box that comes back
        // slightly shifted still counts as lying over the zone.
        std::pair<std::vector<Stored>, std::vector<Stored>> over_clear;
        for (auto& b : stored())
            (quillo_core::review::zones_overlap(b.box, zone) ? over_clear.first : over_clear.second).push_back(b);
        return over_clear;
    };
    // Runs an ordinary rerun of this one photo. The kind is changed first, since the batch of the
    // previous call would otherwise satisfy settled() straight away.
    auto reanalyse = [&] {
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        run(request("all", std::nullopt, {}, {giraffe}));
        ASSERT_TRUE(eventually([&] { return settled(); }));
        ASSERT_EQ(batch().status, BatchStatus::done);
    };
    const DecisionDelivery nowhere;  // the keywords and the write-back are not this check's

    const auto before = stored();
    ASSERT_GE(before.size(), 2u) << "the giraffe and the zebra";
    const Stored deleted = before[0];  // the detector's surest box
    const auto clear_before = split(deleted.box).second;
    // Something must remain outside the deleted zone; otherwise a rerun that finds nothing at all
    // would pass for one that respects the deletion.
    ASSERT_FALSE(clear_before.empty());
    // Deleted through the handler and not by SQL, because the handler also records the refused
    // zone that the next check counts.
    ASSERT_EQ(handle_delete_detection(state, deleted.id, nowhere).status, 200u);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detection_refusals WHERE lr_id = '{}'", giraffe)), 1);

    reanalyse();
    auto [over, clear] = split(deleted.box);
    // The message reads over[0], which is evaluated only when the check fails, and then the list
    // has an element.
    EXPECT_TRUE(over.empty()) << over.size() << " boxes over the deleted zone, first " << over[0].id;
    EXPECT_EQ(clear.size(), clear_before.size()) << "the boxes elsewhere are proposed again";
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detection_refusals WHERE lr_id = '{}'", giraffe)), 1);

    // The body carries the geometry, class and candidates saved before the deletion, as the row
    // itself no longer exists. The restored box gets a row id of its own, read from the reply.
    RestoreBody back;
    back.lr_id = giraffe;
    back.box = deleted.box;
    back.animal_class = deleted.cls;
    back.candidates = deleted.candidates;
    const auto restored = handle_restore_detection(state, back, nowhere);
    ASSERT_EQ(restored.status, 200u) << restored.body;
    const auto restored_id = json::parse(restored.body)["id"].get<std::int64_t>();
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detection_refusals WHERE lr_id = '{}'", giraffe)), 0);

    // Undecided, the restored box is replaced by the detector's own.
    reanalyse();
    std::tie(over, clear) = split(deleted.box);
    ASSERT_FALSE(over.empty()) << "the detector's box is proposed again";
    // Larger ids mean that these rows were inserted after the restoration, by the rerun. Together
    // with the count below this shows the restored box was replaced and not kept.
    for (const auto& b : over) EXPECT_GT(b.id, restored_id) << "a fresh row";
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {}", restored_id)), 0);
    EXPECT_EQ(clear.size(), clear_before.size());
}

// Every keyword exiftool reads in a file's XMP and IPTC, whatever the group.
std::vector<std::string> keywords_in(const std::filesystem::path& file) {
    std::vector<std::string> out;
    const auto tags = quillo_test::xmp_util::exiftool_json(file, "-XMP-dc:Subject -XMP-lr:HierarchicalSubject -IPTC:Keywords");
    EXPECT_TRUE(tags.is_object()) << file;
    if (!tags.is_object()) return out;
    // The tag name is put before each value, so one word present in three tags gives three
    // entries. A tag with a single value arrives as a plain value and is wrapped into an array; a
    // value that is not a string, such as a keyword made of digits, is written out as JSON text.
    for (const auto& [k, v] : tags.items()) {
        if (k == "SourceFile") continue;
        for (const auto& e : v.is_array() ? v : nlohmann::json::array({v}))
            out.push_back(k + "=" + (e.is_string() ? e.get<std::string>() : e.dump()));
    }
    // Sorted so that two readings of a file can be compared directly, whatever order the tags come
    // in.
    std::sort(out.begin(), out.end());
    return out;
}

// Matches part of an entry, so a word is also found inside a hierarchical keyword such as
// "Trips|Yellowstone" and after the tag name that keywords_in puts in front.
bool mentions(const std::vector<std::string>& keywords, const std::string& word) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& k) { return k.find(word) != std::string::npos; });
}

// The keywords a validation wrote into the photo's own file are taken out of
// it again by a RESET; those the photographer put there stay.
TEST_F(RerunDarknet, ResetTakesTheKeywordsOfItsBoxesOutOfTheFile) {
    const auto& fx = kFixtures;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(fx)));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({fx / "taxonomy" / "taxonomy.duckdb"}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    // The species' lineage is what a validation writes: it comes from the taxonomy.
    std::filesystem::copy_file(fx / "taxonomy" / "taxonomy.duckdb", tmp / "taxonomy.duckdb");
    // Opened from the copy in the temporary folder, so the shared fixture is not the file in use.
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(tmp / "taxonomy.duckdb");
    ASSERT_TRUE(tax) << tax.error().to_string();
    install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);
    const auto lib = quillo_test::build_darknet_library(state, fx, tmp / "photos", 1);
    const std::string eagle_id = lib.lr_ids[1];
    const auto file = lib.folder / "k1" / "eagle.jpg";
    // The photographer's own keywords, flat and hierarchical.
    ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(
        file, {"-XMP-dc:Subject+=Yellowstone", "-XMP-lr:HierarchicalSubject+=Trips|Yellowstone",
               "-IPTC:Keywords+=Yellowstone"}));
    // Switched on before the delivery below: writing keywords at all, writing them into JPEG
    // files, and writing the hierarchical form. The test needs them because it reads the keywords
    // back from eagle.jpg itself.
    state.mirrors->auto_write_keywords.set(true);
    state.mirrors->auto_write_keywords_jpeg.set(true);
    state.mirrors->auto_write_hierarchical.set(true);

    // The user validates the eagle's box as a species: the decision's
    // keywords go into the file as a validation delivers them.
    const std::string species = "Haliaeetus leucocephalus";
    const auto box = count(fmt::format(
        "SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = '{}'", eagle_id));
    ASSERT_GT(box, 0);
    std::optional<quillo_core::keywords::KwAction> written;
    {
        // Planning reads the box through the writer and the lineage through the taxonomy, so both
        // locks are held, the writer's first. They are released at the end of the block, before
        // the keywords are delivered.
        auto w = state.writer->lock();
        std::lock_guard taxonomy(state.taxonomy->mu);
        auto planned = quillo_core::keywords::plan_validate_detail(
            *w, box, species, true, &*state.taxonomy->db, quillo_core::keywords::keyword_lang(*state.naming),
            quillo_core::keywords::keyword_detail(*state.naming));
        ASSERT_TRUE(planned) << planned.error().to_string();
        ASSERT_TRUE(planned->first && planned->second);
        written = planned->first;
        // Completes the validation on the row itself, after the plan was made from its undecided
        // state. keywords_written records that the file holds this box's keywords.
        ASSERT_TRUE(w->execute("UPDATE detections SET state = 'validated', validated_species = ?, keywords_written = "
                               "TRUE WHERE id = ?",
                               quillo_core::db::params(species, box)));
    }
    keywords::route_kw_action(state, *written, false, std::nullopt);
    const auto before = keywords_in(file);
    // Makes sure the species really reached the file; without it, the later check that it is
    // absent would pass even if nothing had been written.
    ASSERT_TRUE(mentions(before, species)) << ::testing::PrintToString(before);
    ASSERT_TRUE(mentions(before, "Yellowstone"));

    run(request("all", std::nullopt, {}, {eagle_id}, true));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {}", box)), 0);
    const auto after = keywords_in(file);
    EXPECT_FALSE(mentions(after, species)) << ::testing::PrintToString(after);
    // Only the validation's keywords went (the common name it wrote beside
    // the lineage included): the photographer's are all there.
    std::vector<std::string> own;
    std::copy_if(before.begin(), before.end(), std::back_inserter(own),
                 [](const std::string& k) { return k.find("Yellowstone") != std::string::npos; });
    // One entry for each of the three tags the photographer's keyword was written to: flat,
    // hierarchical and IPTC.
    ASSERT_EQ(own.size(), 3u) << ::testing::PrintToString(before);
    // Full equality checks both directions: none of the photographer's entries was lost, and
    // nothing of the validation is left. Both lists are sorted, as copying a selection keeps the
    // order.
    EXPECT_EQ(after, own);
}

}  // namespace
