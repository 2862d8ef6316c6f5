// The context prior pass on a real database with the fixture taxonomy.
#include "app/places/geo_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/places/geo_fixture.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kDuckCandidates;
using quillo_test::kHeronCandidates;

// Checks how sure birds in a photo without a place act as anchors that settle an unsure one. Most
// tests build the same photo of duck, crow and heron, start the pass directly, through the
// backfill or through a refresh, and then read the heron's stored verdict. The backfill walks the
// photos by a cursor that the test owns and passes to each tick, while a version in the settings
// tells whether the walk is finished. The settings tests change the switch and that version to see
// verdicts cleared and computed again.
class GeoContext : public quillo_test::PriorPassFixture {
protected:
    // A photo without a place: a confident duck, a validated crow and an
    // unsure heron. Returns the heron's detection id.
    std::int64_t duck_crow_heron(const std::string& lr_id, Box heron = Box()) {
        auto img = image(lr_id);
        detection(img, Box().cands(kDuckCandidates));
        // The crow has no candidates, so it can be an anchor only through its validated species.
        crow = detection(img, Box().cands("[]").with_state("validated").valid("'Corvus beta (Beta Crow)'").at(0.3f));
        // Replaces whatever candidates the caller's box had; callers vary only its other
        // properties, such as its state or a verdict already stored.
        heron.candidates = kHeronCandidates;
        heron.x = 0.6f;
        return detection(img, heron);
    }
    std::size_t run(const std::string& lr_id) {
        auto id = count("SELECT id FROM images WHERE lr_id = '" + lr_id + "'");
        std::pair<std::int64_t, std::string> one[] = {{id, lr_id}};
        return context_for_images(state, one);
    }
    // Searches for the key with its opening brace, so a label that merely reads "context" does not
    // match. It relies on JSON stored without a space after the colon. A box without a verdict
    // gives false.
    bool is_context(std::int64_t det) {
        auto v = verdict(det);
        return v && v->find("\"context\":{") != std::string::npos;
    }
    // The crow of the latest duck_crow_heron call; a second call overwrites it.
    std::int64_t crow = 0;
};

TEST_F(GeoContext, PhotoWithoutPlaceGetsVerdicts) {
    auto heron = duck_crow_heron("a");
    EXPECT_EQ(run("a"), 1u);
    auto v = verdict(heron);
    ASSERT_TRUE(v);
    auto j = nlohmann::json::parse(*v);
    EXPECT_EQ(j[0]["label"], "Ardea near (Near Heron)");
    // The duck counts through its candidates and the crow through its validation. Anchors carry
    // the scientific name alone, so "Corvus beta (Beta Crow)" becomes "Corvus beta".
    EXPECT_EQ(j[0]["context"]["anchors"], (nlohmann::json{"Anas alpha", "Corvus beta"}));
    EXPECT_FALSE(j[1].contains("context"));
    // The one row is the heron's: the anchors themselves get no verdict.
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE candidates_geo IS NOT NULL"), 1);
    // A second run finds the column taken and changes nothing.
    EXPECT_EQ(run("a"), 0u);
}

TEST_F(GeoContext, WhatIsNeverWritten) {
    struct Case {
        const char* name;
        std::string place;  // SQL assignment applied to the photo
        Box heron;
        std::string edit;   // SQL applied to the photo's boxes
    };
    // Each case changes one thing in a photo that otherwise gets a verdict, so a result of 0 comes
    // from that change. The last two take the crow away as an anchor, and the duck alone is not
    // enough.
    for (const Case& c : std::vector<Case>{
             {"photo with a country", "country = 'France'", Box(), ""},
             {"photo with a country code", "country_code = 'FR'", Box(), ""},
             {"photo with coordinates", "lat = 45.5, lon = 5.5", Box(), ""},
             {"box drawn by hand", "", Box().by_hand(), ""},
             {"box already decided", "", Box().with_state("validated").valid("'Egretta far'"), ""},
             {"column holds the evaluated-without-change mark", "", Box().verdict("'[]'"), ""},
             {"crow rejected: one anchor left", "", Box(), "UPDATE detections SET state = 'rejected' WHERE id = {crow}"},
             {"crow below the detector threshold", "", Box(), "UPDATE detections SET rtdetr_confidence = 0.3 WHERE id = {crow}"},
         }) {
        SCOPED_TRACE(c.name);
        // The updates below name no photo, so rows left from the previous case would be changed
        // too.
        exec("DELETE FROM detections; DELETE FROM images;");
        auto heron = duck_crow_heron("p", c.heron);
        if (!c.place.empty()) exec("UPDATE images SET " + c.place);
        if (!c.edit.empty()) {
            std::string sql = c.edit;
            // The crow's id is known only once the photo is built, hence the placeholder. An edit
            // without {crow} would make replace throw.
            sql.replace(sql.find("{crow}"), 6, std::to_string(crow));
            exec(sql);
        }
        // Not always NULL: one case starts with '[]', which must survive as it is.
        auto before = verdict(heron);
        EXPECT_EQ(run("p"), 0u);
        EXPECT_EQ(verdict(heron), before);
    }
}

TEST_F(GeoContext, DetectorThresholdAndMissingConfidence) {
    // Without a detector confidence a box counts with 1.0.
    auto heron = duck_crow_heron("a");
    exec("UPDATE detections SET rtdetr_confidence = NULL WHERE id = " + std::to_string(crow));
    EXPECT_EQ(run("a"), 1u);
    EXPECT_TRUE(is_context(heron));
    // No taxonomy installed: nothing happens.
    exec("UPDATE detections SET candidates_geo = NULL");
    {
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db.reset();
    }
    EXPECT_EQ(run("a"), 0u);
}

TEST_F(GeoContext, BackfillRunsOncePerVersion) {
    namespace dm = quillo_core::database_migrations;
    auto h1 = duck_crow_heron("a");
    auto lone = image("lone");  // one box that is not rejected: never selected
    detection(lone, Box().cands(kHeronCandidates));
    detection(lone, Box().cands(kHeronCandidates).with_state("rejected"));
    auto h2 = duck_crow_heron("b");

    std::int64_t cursor = 0;
    // A batch of one stops after photo a and leaves the cursor on its id, so photo b is still
    // untouched.
    EXPECT_TRUE(context_backfill_tick(state, 1, cursor));
    EXPECT_EQ(cursor, count("SELECT id FROM images WHERE lr_id = 'a'"));
    EXPECT_TRUE(is_context(h1));
    EXPECT_FALSE(is_context(h2));
    EXPECT_TRUE(context_backfill_tick(state, 100, cursor));
    EXPECT_EQ(cursor, count("SELECT id FROM images WHERE lr_id = 'b'"));
    EXPECT_TRUE(is_context(h2));
    // The tick that finds no further photo returns false and sets the cursor back to 0; the
    // version is stored by then.
    EXPECT_FALSE(context_backfill_tick(state, 100, cursor));
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'geo_context_algo_version'"), "1-context-prior");

    // Done: the next tick does nothing, even over a cleared verdict.
    exec("UPDATE detections SET candidates_geo = NULL WHERE id = " + std::to_string(h1));
    EXPECT_FALSE(context_backfill_tick(state, 100, cursor));
    EXPECT_FALSE(verdict(h1));

    // Another version: old context verdicts go, all are computed again.
    exec("UPDATE detections SET candidates_geo = '[{\"context\":{}}]' WHERE id = " + std::to_string(h1));
    exec("UPDATE settings SET value = 'old' WHERE key = 'geo_context_algo_version'");
    // The first tick under a changed version clears the old verdicts of all photos, but computes
    // only one photo here: a has its verdict again while b waits for the next tick.
    EXPECT_TRUE(context_backfill_tick(state, 1, cursor));
    EXPECT_TRUE(is_context(h1));
    EXPECT_FALSE(verdict(h2));  // cleared, not yet recomputed
    EXPECT_TRUE(context_backfill_tick(state, 100, cursor));
    EXPECT_TRUE(is_context(h2));

    // Switched off: neither the backfill nor the refresh writes.
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(dm::set_setting(*w, "geo_context_enabled", "0"));
        // With the version emptied the backfill would have work to do, so only the switch can be
        // what holds it back.
        ASSERT_TRUE(dm::set_setting(*w, "geo_context_algo_version", ""));
    }
    exec("UPDATE detections SET candidates_geo = NULL");
    cursor = 0;
    EXPECT_FALSE(context_backfill_tick(state, 100, cursor));
    EXPECT_EQ(refresh_context_for_photo(state, "a"), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE candidates_geo IS NOT NULL"), 0);
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(dm::set_setting(*w, "geo_context_enabled", "1"));
    }
    // The same call gave 0 while switched off. The refresh does not wait for the backfill, whose
    // version is still empty.
    EXPECT_EQ(refresh_context_for_photo(state, "a"), 1u);
    EXPECT_EQ(refresh_context_for_photo(state, "unknown"), 0u);
}

TEST_F(GeoContext, ClearTakesOnlyContextVerdicts) {
    auto img = image("a");
    auto ctx = detection(img, Box().cands("[]").verdict(R"('[{"context":{"anchors":[]},"label":"x"}]')"));
    auto vote = detection(img, Box().cands("[]").verdict(R"('[{"photoVote":{"n":2}}]')"));
    // Here "context" is a value and not a key, so the clear must leave this verdict alone.
    auto geo = detection(img, Box().cands("[]").verdict(R"('[{"label":"context"}]')"));
    auto w = state.writer->lock();
    EXPECT_EQ(context_clear(*w), 1u);
    w.release();
    EXPECT_FALSE(verdict(ctx));
    EXPECT_TRUE(verdict(vote));
    EXPECT_TRUE(verdict(geo));
}

TEST_F(GeoContext, SwitchingItOffClearsVerdictsAndVersion) {
    auto heron = duck_crow_heron("a");
    std::int64_t cursor = 0;
    // Runs to the end so that the version is stored; otherwise finding it empty later would prove
    // nothing.
    while (context_backfill_tick(state, 100, cursor)) {
    }
    ASSERT_TRUE(is_context(heron));
    auto w = state.writer->lock();
    auto out = state.settings->apply_post(*w, nlohmann::json{{"geo_context_enabled", false}});
    ASSERT_TRUE(out);
    // Only the posted key is reported, although the version is emptied along with it.
    EXPECT_EQ(out->stored, (std::vector<std::string>{"geo_context_enabled"}));
    w.release();
    EXPECT_FALSE(verdict(heron));
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'geo_context_algo_version'"), "");
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'geo_context_enabled'"), "0");

    // On again: the backfill runs anew.
    {
        auto w2 = state.writer->lock();
        ASSERT_TRUE(state.settings->apply_post(*w2, nlohmann::json{{"geo_context_enabled", true}}));
    }
    // The finished loop left the cursor at 0 and switching off emptied the version, so the walk
    // starts again from the first photo.
    EXPECT_TRUE(context_backfill_tick(state, 100, cursor));
    EXPECT_TRUE(is_context(heron));
}

}  // namespace
