/*
 * Exercises the recomputations that run over photos and boxes already stored: rarity scores,
 * lineages, giving up on waiting boxes, and thumbnails re-rendered with the plug-in's help. The
 * fixture tests seed rows with plain SQL, call the handler or start-up pass directly on the shared
 * server state, then read the result back from the JSON answer, the database, the plug-in's action
 * queue or stderr. Within a test the order of calls matters, since markers, progress counters and
 * queued actions carry over from one call to the next. The last test goes through a running
 * program instead, with a fake plug-in that answers the queued requests over HTTP.
 */
#include "app/batch/recompute.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/images/thumb_cache.h"
#include "core/inference/detector.h"
#include "core/migrations/settings.h"
#include "core/support/atomic_file.h"
#include "app/classify/rarity.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/runtime/plugin_state.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/bridge/plugin_program.h"
#include "tests/core/keywords/forms_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;

namespace {

using Recompute = quillo_test::batch::BatchFixture;

// Reads one integer through the read pool. A failed query and an empty result both come back as
// -1, which no COUNT(*) can produce, so a broken statement fails the comparison instead of passing
// for 0. The pool lock ends with the call, so a test can go on to a handler right after it.
std::int64_t scalar(Recompute& f, const std::string& sql) {
    auto r = f.state.read_pool->lock();
    return r->query_i64(sql).value_or(std::optional<std::int64_t>(-1)).value_or(-1);
}

TEST_F(Recompute, IucnWithoutTaxonomyCountsNothingAndKeepsTheMarkerUnset) {
    // A box is there to be scored, so the zeros below come from the missing taxonomy and not from
    // an empty table.
    exec("INSERT INTO images (id, lr_id) VALUES (1, 'a'); INSERT INTO detections (id, image_id, bbox_x, bbox_y, "
         "bbox_w, bbox_h, animal_class, state) VALUES (1, 1, 0, 0, 1, 1, 'bird', 'to_review')");
    EXPECT_EQ(handle_iucn_recompute(state), (json{{"ok", true}, {"images", 0}, {"detections", 0}}));
    auto r = state.read_pool->lock();
    // The start-up backfill must still run once a taxonomy is there.
    EXPECT_NE(quillo_core::database_migrations::get_setting(*r, "iucn_backfilled", ""), "1");
}

// The recompute takes the writer group by group (here of one photo): a
// write asked for while it runs gets the writer between two groups, not
// after the last one.
TEST_F(Recompute, IucnLetsAWriteInBetweenTwoPhotos) {
    auto tax = quillo_test::open_forms_taxonomy(tmp.path());
    ASSERT_TRUE(tax);
    install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);
    // Photo 2 has two boxes and the others one each, so the photo count (3) and the box count (4)
    // cannot be swapped unnoticed. Three of the boxes have an empty candidate list and are still
    // expected to get a score.
    exec("INSERT INTO images (id, lr_id) VALUES (1, 'a'), (2, 'b'), (3, 'c'); INSERT INTO detections (id, image_id, "
         "bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, candidates) VALUES "
         "(1, 1, 0, 0, 1, 1, 'bird', 'to_review', '[{\"label\":\"Parus major\"}]'), "
         "(2, 2, 0, 0, 1, 1, 'bird', 'to_review', '[]'), (3, 2, 0, 0, 1, 1, 'bird', 'to_review', '[]'), "
         "(4, 3, 0, 0, 1, 1, 'bird', 'to_review', '[]')");

    std::mutex mu;
    std::condition_variable cv;
    bool written = false;
    std::vector<std::size_t> writes_at;  // photos done when a write got in
    std::thread writer;
    // Blocks the recompute between two groups until the other thread's insert is through. If the
    // writer were still held at this point, the insert could not finish, the wait would time out
    // and writes_at would stay empty. Acting on done == 1 alone also keeps the thread from being
    // assigned twice, which would terminate the program while the first one is still joinable.
    auto between = [&](std::size_t done) {
        if (done != 1) return;
        writer = std::thread([&] {
            {
                // The inner block gives the writer back before written is set, so the recompute is
                // not woken while this thread still holds it.
                auto w = state.writer->lock();
                EXPECT_TRUE(w->exec("INSERT INTO images (id, lr_id) VALUES (100, 'ingested')"));
            }
            std::lock_guard lock(mu);
            written = true;
            cv.notify_all();
        });
        // The predicate also covers an insert that ends before the wait begins: written is then
        // already true and the missed notification does no harm.
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return written; })) writes_at.push_back(done);
    };
    const auto ran = run_iucn_backfill(*state.writer, *state.taxonomy, between, 1);
    // The join has to come before ASSERT_TRUE(ran). A failed ASSERT returns from the test, and
    // destroying a joinable thread terminates the whole test program; the thread also uses mu, cv
    // and written by reference.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(writes_at, std::vector<std::size_t>{1}) << "the write waited for the whole recompute";
    ASSERT_TRUE(ran);
    // Photo 100 is inserted during the run but has no box, and the count stays at the 3 photos
    // seeded above.
    EXPECT_EQ(ran->images, 3);
    EXPECT_EQ(ran->detections, 4);
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE iucn_rarity_score IS NOT NULL"), 4);
}

// The start-up passes over the taxonomy: without one neither marker is
// set (both run at a later start); with one, the rarity of every box and
// the lineage of a validated box without one are filled in, the markers
// set and the lines written; with the markers set, nothing runs again.
TEST_F(Recompute, StartupTaxonomyBackfillsRunOnceTheTaxonomyIsThere) {
    // One box for each state the lineage can be in: missing (1), valid JSON with only the class
    // (2), unreadable JSON (3), and a box nobody has validated (4). The first three are to be
    // filled in, the last one is not.
    exec("INSERT INTO images (id, lr_id) VALUES (1, 'a'), (2, 'b'); INSERT INTO detections (id, image_id, bbox_x, "
         "bbox_y, bbox_w, bbox_h, animal_class, state, validated_species, validated_taxonomy, candidates) VALUES "
         "(1, 1, 0, 0, 1, 1, 'bird', 'validated', 'Parus major', NULL, '[]'), "
         "(2, 1, 0, 0, 1, 1, 'bird', 'overridden', 'Vulpes vulpes', '{\"class\":\"Mammalia\"}', '[]'), "
         "(3, 2, 0, 0, 1, 1, 'bird', 'validated', 'Corvus corone', '{bad', '[]'), "
         "(4, 2, 0, 0, 1, 1, 'bird', 'to_review', NULL, NULL, '[{\"label\":\"Parus major\"}]')");
    // Gives an empty string for a marker that was never written. The read lock is taken for each
    // call, so none is held while a backfill runs.
    auto marker = [&](const char* key) {
        auto r = state.read_pool->lock();
        return quillo_core::database_migrations::get_setting(*r, key, "");
    };
    // A failed query or a NULL column gives a null json. Text that does not parse gives a
    // discarded value instead of an exception, and that value is not an object either, so the
    // is_object() check further down catches both.
    auto lineage = [&](int id) {
        auto r = state.read_pool->lock();
        auto text = r->query_str(fmt::format("SELECT validated_taxonomy FROM detections WHERE id = {}", id));
        return text && *text ? json::parse(**text, nullptr, false) : json();
    };

    // First start, with no taxonomy installed: both passes have to leave their marker unset, or
    // the second start below would skip the work.
    run_startup_taxonomy_backfills(state);
    EXPECT_NE(marker("iucn_backfilled"), "1");
    EXPECT_NE(marker("validated_taxonomy_backfilled_v2"), "1");
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE iucn_rarity_score IS NOT NULL"), 0);

    auto tax = quillo_test::open_forms_taxonomy(tmp.path());
    ASSERT_TRUE(tax);
    install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);
    // Only the second start is captured, because its two log lines are compared word for word,
    // counts included.
    testing::internal::CaptureStderr();
    run_startup_taxonomy_backfills(state);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(marker("iucn_backfilled"), "1");
    EXPECT_EQ(marker("validated_taxonomy_backfilled_v2"), "1");
    EXPECT_NE(err.find("[quillo] backfilled IUCN rarity for 2 images (4 detections)"), std::string::npos) << err;
    // Three boxes here against four in the rarity line: a score goes to each box, a lineage only
    // to boxes 1 to 3, which have a validated species.
    EXPECT_NE(err.find("[taxonomie-validee] rattrapage: 3 detection(s) regroupee(s) sur l'espece corrigee"),
              std::string::npos)
        << err;
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE iucn_rarity_score IS NOT NULL"), 4);
    // The lineages of the taxonomy above.
    const struct {
        int id;
        const char *cls, *family, *species;
    } want[] = {{1, "Aves", "Paridae", "Parus major"},
                {2, "Mammalia", "Canidae", "Vulpes vulpes"},
                {3, "Aves", "Corvidae", "Corvus corone"}};
    for (const auto& w : want) {
        const json got = lineage(w.id);
        // This must be an ASSERT, since value() throws on a json that is not an object.
        ASSERT_TRUE(got.is_object()) << w.id << ": " << got.dump();
        EXPECT_EQ(got.value("class", ""), w.cls) << w.id;
        EXPECT_EQ(got.value("family", ""), w.family) << w.id;
        EXPECT_EQ(got.value("species", ""), w.species) << w.id;
    }
    // Box 4 names Parus major only as a candidate, and a candidate alone must not produce a
    // validated lineage.
    EXPECT_TRUE(lineage(4).is_null());

    // Done once: cleared values stay cleared at the next start.
    exec("UPDATE detections SET iucn_rarity_score = NULL, validated_taxonomy = NULL");
    // Both markers are still "1" from the run before, so the NULLs just written must survive. A
    // pass that looked for empty columns instead of its marker would fill them again.
    run_startup_taxonomy_backfills(state);
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE iucn_rarity_score IS NOT NULL"), 0);
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE validated_taxonomy IS NOT NULL"), 0);
}

TEST_F(Recompute, SkipPendingLeavesManualGatedLowAndNamedBoxesAlone) {
    exec("INSERT INTO images (id, lr_id, thumbnail_path) VALUES (1, 'a', 't'), (2, 'b', 't')");
    // Box 2 holds NULL in its candidates, confidence, flags and attempts. These have to count as
    // no name, no low confidence, not manual, not gated and not yet tried; a plain SQL comparison
    // with NULL is never true and would leave the box out.
    exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, candidates, "
         "rtdetr_confidence, manual, insect_gated, bioclip_attempts) VALUES "
         "(1, 1, 0, 0, 1, 1, 'bird', 'to_review', '[]', 0.9, FALSE, FALSE, 0),"   // waiting: given up
         "(2, 1, 0, 0, 1, 1, 'bird', 'to_review', NULL, NULL, NULL, NULL, NULL),"  // waiting, no confidence: given up
         "(3, 2, 0, 0, 1, 1, 'bird', 'to_review', '[]', 0.9, TRUE, FALSE, 0),"     // manual
         "(4, 2, 0, 0, 1, 1, 'bird', 'to_review', '[]', 0.2, FALSE, FALSE, 0),"    // below the detector floor
         "(5, 2, 0, 0, 1, 1, 'bird', 'to_review', '[]', 0.9, FALSE, TRUE, 0),"     // gated
         "(6, 2, 0, 0, 1, 1, 'bird', 'to_review', '[{\"label\":\"x\"}]', 0.9, FALSE, FALSE, 0),"  // named
         "(7, 2, 0, 0, 1, 1, 'bird', 'to_review', '', 0.9, FALSE, FALSE, 3)");      // already given up
    // Box 5 now carries both gates, the insect one from the insert and the blur one from here.
    exec("UPDATE detections SET blur_gated = TRUE WHERE id = 5");
    auto first = handle_bioclip_skip_pending(state);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["skipped"], 2);
    // Three boxes stand at 3 attempts although only two were skipped: box 7 had that value from
    // the start. The next check ties the two new ones to ids 1 and 2.
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE bioclip_attempts = 3"), 3);
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM detections WHERE id IN (1, 2) AND bioclip_attempts = 3"), 2);
    // Boxes given up on no longer count as waiting, so a repeated call finds nothing.
    EXPECT_EQ(handle_bioclip_skip_pending(state)["skipped"], 0);
}

TEST_F(Recompute, ProgressBeforeAnyStartAndOutsideAValidation) {
    EXPECT_EQ(handle_recalculate_progress(state),
              (json{{"active", false}, {"total", 0}, {"completed", 0}, {"recalculated", 0}, {"needsLightroom", 0},
                    {"lrConnected", false}}));
    EXPECT_EQ(handle_validate_progress(state), (json{{"active", false}, {"done", 0}, {"total", 0}}));
    // The values are positional: active, then done, then total.
    state.batches->validate_progress.set({true, 3, 10});
    EXPECT_EQ(handle_validate_progress(state), (json{{"active", true}, {"done", 3}, {"total", 10}}));
}

// What the plug-in's queue holds now, in order.
std::vector<json> plugin_queue(const quillo_tauri::server::ServerState& state) {
    // The returned vector is built while queue_mu is still held. It is a copy and nothing is taken
    // off the queue, so sizes read from it add up over a whole test.
    std::lock_guard lock(state.plugin->queue_mu);
    return {state.plugin->pending_actions.begin(), state.plugin->pending_actions.end()};
}

// Puts real JPEG files on disk next to their image rows, so that a test can measure what the
// recalculation did to the pixels. The file name comes from the id, which is how dims() finds
// again what thumb() wrote.
struct Thumbnails : Recompute {
    void thumb(int id, const std::string& lr_id, std::uint32_t w, std::uint32_t h) {
        // Three bytes per pixel of uniform grey. Widening w first makes the whole product size_t
        // arithmetic instead of 32-bit.
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 128);
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, w, h, 85);
        ASSERT_TRUE(jpeg);
        const auto path = tmp / fmt::format("t{}.jpg", id);
        ASSERT_TRUE(quillo_core::write_file_atomic(path, std::string(jpeg->begin(), jpeg->end())));
        exec(fmt::format("INSERT INTO images (id, lr_id, thumbnail_path) VALUES ({}, '{}', '{}')", id, lr_id,
                         path.string()));
    }
    // Decodes the file as it is now, not the size recorded anywhere. Call it only for an id that
    // thumb() has written, because both results are dereferenced directly.
    std::pair<std::uint32_t, std::uint32_t> dims(int id) {
        auto bytes = quillo_core::read_file(tmp / fmt::format("t{}.jpg", id));
        auto img = quillo_core::inference::decode_jpeg_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        return {img->width, img->height};
    }
};

TEST_F(Thumbnails, LargeOnesShrinkSmallLightroomOnesAreAskedOfThePlugin) {
    thumb(1, "fp:big", 2400, 1600);   // rewritten to fit 1600 x 1600
    thumb(2, "fp:fits", 1600, 1000);  // counted, left as it is
    thumb(3, "fp:small", 1200, 800);  // a folder photo: left alone, not counted
    thumb(4, "123", 1200, 800);       // a Lightroom Classic photo: needs the plug-in
    // No heartbeat has come yet. Photos 1 and 2 make up the 2 recalculated, photo 4 is the one
    // left needing Lightroom, and photo 3 shows up in neither count.
    auto silent = handle_recalculate_thumbnails(state);
    EXPECT_EQ(silent, (json{{"ok", true}, {"recalculated", 2}, {"requested", 0}, {"needsLightroom", 1},
                            {"lrConnected", false}, {"size", 1600}}));
    EXPECT_EQ(dims(1).first, 1600u);
    // 1600 * 1600 / 2400 is 1066.67, so the tolerance of 1 accepts rounding either way.
    EXPECT_NEAR(dims(1).second, 1067, 1);
    EXPECT_EQ(dims(2), (std::pair<std::uint32_t, std::uint32_t>{1600, 1000}));
    EXPECT_EQ(scalar(*this, "SELECT COUNT(*) FROM images WHERE lr_id = 'fp:big' AND thumb_version > 0"), 1);
    EXPECT_EQ(handle_recalculate_progress(state)["active"], false);

    // A heartbeat makes the plug-in connected; the rendering is asked of it on its queue.
    {
        // The block releases heartbeat_mu before the handler is called again.
        std::lock_guard lock(state.plugin->heartbeat_mu);
        state.plugin->lr_heartbeat_at = quillo_tauri::server::bridge::unix_now();
    }
    // The same photo 4 moves from needsLightroom to requested. The recalculation now stays active
    // until that rendering is delivered.
    auto connected = handle_recalculate_thumbnails(state);
    EXPECT_EQ(connected["requested"], 1);
    EXPECT_EQ(connected["needsLightroom"], 0);
    EXPECT_EQ(handle_recalculate_progress(state)["active"], true);
    const auto queued = plugin_queue(state);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], (json{{"lr_id", "123"}, {"prio", "background"}, {"size", 1600}, {"type", "request_hires"}}));
    note_recalc_delivery(state, "123");
    EXPECT_EQ(handle_recalculate_progress(state)["active"], false);
    EXPECT_EQ(handle_recalculate_progress(state)["completed"], 1);
}

// Outstanding means sent minus completed. The test walks one progress record through both limits,
// a delivery and the timeout, with nobody emptying the plug-in's queue meanwhile.
TEST_F(Recompute, FeedingKeepsAtMostSixteenOutstandingAndEightPerCall) {
    RecalcProgress p;
    for (int i = 0; i < 30; ++i) {
        p.queue.push_back(fmt::format("{}", i));
        p.pending.insert(fmt::format("{}", i));
    }
    p.total = 30;
    p.active = true;
    p.size = 1600;
    // A fresh activity time keeps the 45 s reset out of the first four steps.
    p.last_activity = std::chrono::steady_clock::now();
    state.batches->recalc.set(p);
    auto sent = [&] { return state.batches->recalc.get().sent; };
    // The sent and actions numbers are the totals expected after act has run, not what the step
    // adds.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint64_t sent, actions;
        bool clock_unmoved = false;  // a feed that hands nothing out leaves the activity time
    };
    // The steps build on each other and must keep this order. Sent goes 8, 16, 16; delivering "0"
    // brings the outstanding count to 15, so one more goes out and sent is 17. The reset then puts
    // sent back to 1 and 8 more make 9, while the queue, which never shrinks here, goes from 17 to
    // 25.
    const Step steps[] = {
        {"a start hands 8", [&] { feed_recalc(state); }, 8, 8},
        {"the next call 8 more", [&] { feed_recalc(state); }, 16, 16},
        {"16 outstanding: none", [&] { feed_recalc(state); }, 16, 16, true},
        {"a delivery frees one slot", [&] { note_recalc_delivery(state, "0"); }, 17, 17},
        {"after 45 s without activity the outstanding count resets",
         [&] {
             // Moving the time back by 46 s crosses the 45 s limit without the test having to
             // wait.
             state.batches->recalc.with([](RecalcProgress& r) {
                 r.last_activity = std::chrono::steady_clock::now() - std::chrono::seconds(46);
             });
             feed_recalc(state);
         },
         1 + 8, 25},  // sent := completed (1), then 8 more
    };
    for (const auto& s : steps) {
        // Taken before the step acts, so that a feed which refreshes the time without handing
        // anything out is noticed. Were it refreshed, frequent polling would put off the reset for
        // good.
        const auto before = state.batches->recalc.get().last_activity;
        s.act();
        EXPECT_EQ(sent(), s.sent) << s.what;
        EXPECT_EQ(plugin_queue(state).size(), s.actions) << s.what;
        // Requests that never come back are given up however often the plug-in polls.
        if (s.clock_unmoved) {
            EXPECT_EQ(state.batches->recalc.get().last_activity, before) << s.what;
        }
    }
    // Nothing is handed while a plug-in batch runs.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.kind = "lr";
    });
    // After the last step only 8 are outstanding (9 sent, 1 completed) and 25 actions have been
    // queued for 30 ids. Neither limit stands in the way, so the refusal comes from the running
    // batch.
    EXPECT_FALSE(feed_recalc(state));
}

}  // namespace

namespace {

// A recalculation with the plug-in connected, through the running program:
// the thumbnails of the photos the plug-in sent are smaller than the
// wanted size, so renderings are asked of the plug-in on its queue; it
// uploads them, and the recalculation ends once each has come back.
TEST(RecomputeProcess, RenderingsAskedOfTheConnectedPlugInComeBackAndEndTheRecalculation) {
    namespace fs = std::filesystem;
    const fs::path fx = quillo_test::fixtures_dir();
    const std::vector<std::pair<std::string, std::string>> photos = {
        {"101", "eagle.jpg"}, {"102", "dog.jpg"}, {"103", "giraffe.jpg"}};
    std::vector<fs::path> needed;
    for (const auto& [id, file] : photos) needed.push_back(fx / "darknet" / file);
    QUILLO_NEED_FIXTURES(quillo_test::PluginProgram::missing(needed));

    quillo_test::PluginProgram run("recalc");
    ASSERT_TRUE(run.up()) << run.stderr_text();
    // Guards the two containers below, which the request handler fills while the test thread reads
    // them with the plug-in still running. All three are declared before the plug-in and so are
    // destroyed after it, also when an ASSERT leaves the test early.
    std::mutex mu;
    std::map<std::string, std::string> uploaded;  // lr_id -> the JPEG sent
    std::vector<long> upload_status;
    quillo_test::FakePlugin plugin(run.port(), run.auth(), "Birds", 5);
    // The plug-in renders the photo at the asked size and uploads it.
    plugin.on("request_hires", [&](const json& action, quillo_test::PluginPoller& c) {
        const std::uint32_t size = action.value("size", 0u);
        // The size asked for becomes the long side of a 4:3 picture: 1600 gives 1600 x 1200.
        const std::uint32_t w = size, h = size * 3 / 4;
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 90);
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, w, h, 85);
        if (!jpeg) return;
        quillo_test::PluginForm form;
        form.field("lr_id", action.value("lr_id", ""));
        form.image = std::string(jpeg->begin(), jpeg->end());
        auto r = c.client.request(
            "POST", "/image-hires",
            c.with_auth({std::string("Content-Type: multipart/form-data; boundary=") + quillo_test::PluginForm::kBoundary,
                         "Expect:"}),
            form.body(), 60000);
        // Locked only once the upload has been answered, so mu is not held during the request. A
        // second upload of the same photo would overwrite its entry in the map but still add a
        // status, and the status count below would show it.
        std::lock_guard lock(mu);
        upload_status.push_back(r.status);
        uploaded[action.value("lr_id", "")] = *form.image;
    });
    plugin.start();
    // The recalculation must not start before a heartbeat has arrived: without one the plug-in
    // counts as not connected and the photos would end up under needsLightroom instead of being
    // requested.
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for([&] { return plugin.heartbeats() > 0; }, std::chrono::seconds(20)));

    std::vector<std::string> ids;
    for (const auto& [id, file] : photos) {
        ids.push_back(id);
        auto r = run.identify(*run.client, id, "Birds", quillo_test::read_bytes_of(fx / "darknet" / file));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_TRUE(run.wait_boxes(ids)) << run.stderr_text();

    const json started = run.post("/thumbnails/recalculate", json::object());
    EXPECT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["lrConnected"], true) << started.dump();
    EXPECT_EQ(started["requested"], photos.size()) << started.dump();
    EXPECT_EQ(started["needsLightroom"], 0) << started.dump();
    // Declared outside the wait so that a timeout can print the last answer received.
    json progress;
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for(
        [&] {
            progress = run.get("/thumbnails/recalculate");
            return progress.is_object() && progress["active"] == false;
        },
        std::chrono::seconds(60)))
        << progress.dump() << run.stderr_text();
    EXPECT_EQ(progress["completed"], photos.size()) << progress.dump();
    EXPECT_EQ(progress["total"], photos.size()) << progress.dump();

    // Each photo was asked for once, at the size the recalculation named,
    // and the rendering uploaded is what the program now serves for it.
    std::vector<std::string> asked;
    // The plug-in may have received other kinds of action too, so only the rendering requests are
    // looked at.
    for (const auto& a : plugin.received())
        if (a.value("type", "") == "request_hires") {
            asked.push_back(a.value("lr_id", ""));
            EXPECT_EQ(a["size"], started["size"]) << a.dump();
            EXPECT_EQ(a["prio"], "background") << a.dump();
        }
    // The requests may arrive in any order, whereas ids is already ascending. Comparing the full
    // lists also catches a photo asked for twice, which would give a fourth entry.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, ids);
    {
        std::lock_guard lock(mu);
        // Exactly one status of 200 per photo. This also makes sure that uploads took place, since
        // the loop below would check nothing on an empty map.
        EXPECT_EQ(upload_status, std::vector<long>(photos.size(), 200));
        for (const auto& [id, jpeg] : uploaded) {
            auto r = run.client->get("/image-hires/" + id, {run.auth()});
            EXPECT_EQ(r.status, 200) << id;
            EXPECT_TRUE(r.body == jpeg) << id << ": the served rendering is not the uploaded one";
        }
    }
    EXPECT_TRUE(plugin.refusals().empty());
    plugin.stop();
    EXPECT_EQ(run.stop(), 0) << run.stderr_text();
}

}  // namespace
