// The geographic prior pass, its tick and refresh, and the photo place
// readers, on a real database with the fixture taxonomy.
#include "app/places/geo_prior_pass.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime/background.h"
#include "app/places/geo_fixture.h"
#include "app/places/photo_places.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/places/country_index.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace dm = quillo_core::database_migrations;

// Canis lupus (range in France) a close first, the bald eagle (range around
// Vancouver) second; with the breed "wolf" the first is wild.
constexpr const char* kWolfEagle =
    R"([{"catalogId":102,"confidence":0.5},{"catalogId":100,"confidence":0.4,"commonName":"Bald Eagle"}])";

// Gives the tests a box whose lead depends on the place, a way to change settings, and a reader
// for the announcements of the pass.
class GeoPass : public quillo_test::PriorPassFixture {
protected:
    // The confidences 0.5 and 0.4 are close enough for the place to decide: near Vancouver the
    // second candidate overtakes the first, in France the order stands.
    std::int64_t wolf_eagle(std::int64_t image_id) {
        return detection(image_id, Box().cands(kWolfEagle).with_breed("'wolf'"));
    }
    void set(const std::string& key, const std::string& value) {
        auto w = state.writer->lock();
        ASSERT_TRUE(dm::set_setting(*w, key, value));
    }
    // Drains the receiver up to the first answer that is not an event. Events of other kinds are
    // dropped on the way, and a second call reports only what arrived in between.
    std::vector<std::vector<std::string>> geo_events(EventReceiver& rx) {
        std::vector<std::vector<std::string>> out;
        for (auto r = rx.try_recv(); r.status == Received::Status::Event; r = rx.try_recv())
            if (auto* g = std::get_if<UIEvent::GeoVerdicts>(&r.event->value)) out.push_back(g->lr_ids);
        return out;
    }
};

TEST_F(GeoPass, StoresVerdictsForPlacedPhotos) {
    auto d_van = wolf_eagle(image("van", "49.3", "-123.1"));
    auto d_fr = wolf_eagle(image("fr", "48.8", "2.3"));
    auto d_none = wolf_eagle(image("none"));
    // This box hangs on a photo that has a place, so its empty candidate list is the only thing
    // that can keep it without a verdict.
    auto d_empty = detection(count("SELECT id FROM images WHERE lr_id = 'van'"), Box().cands("[]"));

    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    // Four boxes exist, but the one without a place and the one without candidates are not
    // counted.
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(r->lr_ids, (std::vector<std::string>{"van", "fr"}));
    EXPECT_GT(state.last_background_write_ms->load(), 0);

    // Near Vancouver the eagle takes the lead: the full list is stored,
    // compact, with its keys in byte order.
    auto v = verdict(d_van);
    ASSERT_TRUE(v);
    auto j = json::parse(*v);
    // The JSON library sorts object keys and dumps without spaces, so the round trip gives back
    // the same text only if the stored text already had that form.
    EXPECT_EQ(j.dump(), *v);
    ASSERT_EQ(j.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"catalogId", "commonName", "confidence", "domestic", "geoBadge", "geoKm",
                                              "label", "taxonomy"}));
    EXPECT_EQ(j[0]["label"], "Haliaeetus leucocephalus (Bald Eagle)");
    EXPECT_EQ(j[0]["geoBadge"], "present");
    // The former leader is now second. Its breed "wolf" makes it not domestic, and its missing
    // common name is stored as an explicit null rather than left out.
    EXPECT_EQ(j[1]["geoBadge"], "unlikely");
    EXPECT_EQ(j[1]["domestic"], false);
    EXPECT_TRUE(j[1]["commonName"].is_null());
    // In France the wolf keeps the lead: evaluated, nothing to show.
    EXPECT_EQ(verdict(d_fr), "[]");
    // Neither box was evaluated, so the column stays NULL and does not become "[]".
    EXPECT_FALSE(verdict(d_none));
    EXPECT_FALSE(verdict(d_empty));
    // The pass records the version of its calculation; a later pass compares it to decide whether
    // stored verdicts still hold.
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'geo_prior_algo_version'"), "6-domestic-everywhere");

    // Nothing left.
    r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 0u);
}

TEST_F(GeoPass, SlicesAndOnePhoto) {
    auto van = image("van", "49.3", "-123.1");
    for (int i = 0; i < 3; ++i) wolf_eagle(van);
    auto fr = image("fr", "48.8", "2.3");
    auto d_fr = wolf_eagle(fr);
    // A slice writes at most its size.
    auto r = geo_prior_pass(state, 2, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 2u);
    // Both written boxes belong to the same photo, which is named once.
    EXPECT_EQ(r->lr_ids, (std::vector<std::string>{"van"}));
    // One photo only.
    r = geo_prior_pass(state, 400, "fr");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(verdict(d_fr), "[]");
    // Of four boxes, two were written by the slice and one by the single-photo call, which leaves
    // one box of "van".
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE candidates_geo IS NULL"), 1);

    // A slice in which nothing changes (here: its photo cannot be placed)
    // makes the pass go on to the next.
    exec("DELETE FROM detections");
    // This box is inserted before the one that can be placed, so with a slice size of 1 it fills a
    // slice by itself and yields no write.
    wolf_eagle(image("atlantis", "NULL", "NULL", "'Atlantis'"));
    auto later = wolf_eagle(fr);
    r = geo_prior_pass(state, 1, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(verdict(later), "[]");
}

TEST_F(GeoPass, SwitchedOffOrWithoutDistribution) {
    wolf_eagle(image("van", "49.3", "-123.1"));
    // Of the values tried here, "1" alone switches the pass on; "true" and an empty text count as
    // off, just like "0".
    for (const char* off : {"0", "true", ""}) {
        set("geo_prior_enabled", off);
        EXPECT_FALSE(geo_prior_pass(state, 400, std::nullopt)) << off;
        // A progress entry is opened first, so that the check below shows that a tick which finds
        // the pass switched off also closes it.
        state.passes->begin(kGeoPriorPassName, 5);
        EXPECT_EQ(geo_prior_tick(state, 400), (std::pair<bool, std::size_t>{false, 0}));
        EXPECT_FALSE(state.passes->is_running(kGeoPriorPassName));
    }
    set("geo_prior_enabled", "1");
    {
        // The handle is dropped under the slot's mutex, and the scope frees the mutex before the
        // pass runs.
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db.reset();
    }
    EXPECT_FALSE(geo_prior_pass(state, 400, std::nullopt));
    // Neither way of being unavailable may leave a mark on the box, or a later pass would take it
    // for evaluated.
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE candidates_geo IS NOT NULL"), 0);
}

TEST_F(GeoPass, TickAnnouncesAndCountsProgress) {
    auto rx = state.events->subscribe();
    wolf_eagle(image("van", "49.3", "-123.1"));
    wolf_eagle(image("fr", "48.8", "2.3"));
    // Makes sure no progress entry is open, so the first tick has to open one itself.
    state.passes->end(kGeoPriorPassName);
    // The pair tells whether the pass could run and how many verdicts it wrote.
    EXPECT_EQ(geo_prior_tick(state, 1), (std::pair<bool, std::size_t>{true, 1}));
    auto progress = state.passes->snapshot();
    ASSERT_TRUE(progress.contains("geoPrior"));
    EXPECT_EQ(progress["geoPrior"].total, 2u);  // one written, one left
    EXPECT_EQ(progress["geoPrior"].done, 1u);
    EXPECT_EQ(geo_prior_tick(state, 1), (std::pair<bool, std::size_t>{true, 1}));
    // With 2 of 2 done the entry is still there; it takes the next tick, which writes nothing, to
    // close it.
    EXPECT_EQ(state.passes->snapshot()["geoPrior"].done, 2u);
    EXPECT_EQ(geo_prior_tick(state, 1), (std::pair<bool, std::size_t>{true, 0}));
    EXPECT_FALSE(state.passes->is_running(kGeoPriorPassName));
    // Three ticks make two announcements, because a tick without a write sends none.
    EXPECT_EQ(geo_events(rx), (std::vector<std::vector<std::string>>{{"van"}, {"fr"}}));
    EXPECT_EQ(window_event_name(UIEvent(UIEvent::GeoVerdicts{{"van"}})), "quillo://geo-verdicts");
    EXPECT_EQ(window_payload(UIEvent(UIEvent::GeoVerdicts{{"van"}})).dump(), R"({"lrIds":["van"]})");
}

// A stored version that differs from the current one makes the pass drop old verdicts. Photo votes
// and context verdicts survive on photos without a place, since the geographic calculation has no
// part in them there.
TEST_F(GeoPass, NewCalibrationClearsOldVerdicts) {
    auto placed = image("placed", "49.3", "-123.1");
    auto bare = image("bare");
    struct Row {
        const char* name;
        std::int64_t image;
        // An SQL literal with its quotes, pasted into the insert as it is.
        const char* stored;
        bool kept;
    };
    // On the placed photo even a photo vote is cleared. On the bare photo the "[]" mark goes too,
    // while the vote and the context verdict stay.
    std::vector<Row> rows = {
        {"geographic verdict", placed, R"('[{"label":"x"}]')", false},
        {"photo vote of a placed photo", placed, R"('[{"photoVote":{"n":2}}]')", false},
        {"evaluated mark", bare, "'[]'", false},
        {"photo vote of a photo without place", bare, R"('[{"photoVote":{"n":2}}]')", true},
        {"context verdict of a photo without place", bare, R"('[{"context":{"anchors":[]}}]')", true},
    };
    std::vector<std::int64_t> ids;
    // Candidates "[]": cleared rows are not evaluated again.
    for (const auto& r : rows) ids.push_back(detection(r.image, Box().cands("[]").verdict(r.stored)));
    set("geo_prior_algo_version", "5-old");
    ASSERT_TRUE(geo_prior_pass(state, 400, std::nullopt));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(verdict(ids[i]).has_value(), rows[i].kept) << rows[i].name;
    // The new version is stored along with the clearing, so the next pass does not clear again.
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'geo_prior_algo_version'"), "6-domestic-everywhere");
}

// For a photo with a place, a stored photo vote or context verdict counts as open work and is
// replaced, while a plain verdict counts as final.
TEST_F(GeoPass, VotesAndContextGiveWayToAPlace) {
    auto img = image("p", "49.3", "-123.1");
    auto vote = detection(img, Box().cands(kWolfEagle).with_breed("'wolf'").verdict(R"('[{"photoVote":{"n":2}}]')"));
    auto ctx = detection(img, Box().cands(kWolfEagle).with_breed("'wolf'").verdict(R"('[{"context":{"x":1}}]')"));
    auto kept = detection(img, Box().cands(kWolfEagle).with_breed("'wolf'").verdict(R"('[{"label":"mine"}]')"));
    set("geo_prior_algo_version", "6-domestic-everywhere");
    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(json::parse(*verdict(vote))[0]["geoBadge"], "present");
    EXPECT_EQ(json::parse(*verdict(ctx))[0]["geoBadge"], "present");
    // The text is unchanged to the byte, which shows that the row was left out and not evaluated
    // to the same result.
    EXPECT_EQ(verdict(kept), R"([{"label":"mine"}])");
}

TEST_F(GeoPass, PlacesFromCountryAndLocation) {
    ASSERT_TRUE(state.geo_index) << "this build carries no country table";
    // The expected point is read from the index itself, so the check does not depend on the
    // coordinates in the table.
    auto ca = state.geo_index->centroid_for("CA", "");
    ASSERT_TRUE(ca);
    image("canada", "NULL", "NULL", "'Canada'");
    image("lyon", "NULL", "NULL", "'France'", "NULL", "'Lyon'");
    // A country code alone is enough, even in lower case with spaces around it.
    image("code", "NULL", "NULL", "NULL", "' fr '");
    image("atlantis", "NULL", "NULL", "'Atlantis'");
    // The coordinates and the stated country disagree on purpose: the coordinates win, and the
    // stored accuracy of 8000 m is kept.
    image("own", "45.5", "5.5", "'Canada'", "NULL", "NULL", "8000");
    // Coordinates of exactly 0, 0 count as no place.
    image("null-island", "0", "0");

    auto canada = place_of_image(state, "canada");
    ASSERT_TRUE(canada);
    EXPECT_EQ(canada->accuracy_m, 500'000);
    // An accuracy of 500 km widens the search to ring 5.
    EXPECT_EQ(canada->ring(), 5);
    EXPECT_DOUBLE_EQ(canada->lat, ca->lat);
    auto lyon = place_of_image(state, "lyon");
    ASSERT_TRUE(lyon);
    // A country with a known town is taken as accurate to 25 km, against 500 km for the country
    // alone.
    EXPECT_EQ(lyon->accuracy_m, 25'000);
    EXPECT_NEAR(lyon->lat, 45.76, 0.1);
    EXPECT_NEAR(lyon->lon, 4.84, 0.1);
    auto code = place_of_image(state, "code");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->accuracy_m, 500'000);
    EXPECT_FALSE(place_of_image(state, "atlantis"));
    EXPECT_FALSE(place_of_image(state, "null-island"));
    // A photo that does not exist gives an empty answer, just like one that cannot be placed.
    EXPECT_FALSE(place_of_image(state, "unknown"));
    auto own = place_of_image(state, "own");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->accuracy_m, 8000);
    EXPECT_DOUBLE_EQ(own->lat, 45.5);

    // The pass evaluates the country-only photo; the unplaceable ones stay
    // for later (their column stays empty).
    auto d_ca = wolf_eagle(count("SELECT id FROM images WHERE lr_id = 'canada'"));
    auto d_at = wolf_eagle(count("SELECT id FROM images WHERE lr_id = 'atlantis'"));
    auto d_null = wolf_eagle(count("SELECT id FROM images WHERE lr_id = 'null-island'"));
    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    // Three boxes were open, but only the photo with a resolvable country is written and named.
    EXPECT_EQ(r->lr_ids, (std::vector<std::string>{"canada"}));
    EXPECT_TRUE(verdict(d_ca));
    EXPECT_FALSE(verdict(d_at));
    EXPECT_FALSE(verdict(d_null));
}

TEST_F(GeoPass, OptimisticUpdateLosesToAReclassification) {
    auto img = image("van", "49.3", "-123.1");
    auto d = wolf_eagle(img);
    // The verdict was computed from candidates that changed since.
    exec("UPDATE detections SET candidates = '[{\"catalogId\":100,\"confidence\":0.9}]' WHERE id = " +
         std::to_string(d));
    {
        auto w = state.writer->lock();
        // Each entry carries the box id, the candidates the verdict was computed from, the photo
        // and the verdict. The write takes effect only while the row still holds those candidates;
        // here they differ, so neither a count nor a photo comes back.
        auto out = write_geo_verdicts(*w, {{d, kWolfEagle, "van", "[]"}}, *state.geo_prior);
        EXPECT_EQ(out.count, 0u);
        EXPECT_TRUE(out.lr_ids.empty());
    }
    // Read after the scope above has freed the writer lock, which this helper takes for itself.
    EXPECT_FALSE(verdict(d));
    // The next pass evaluates the new candidates.
    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(verdict(d), "[]");  // a single candidate keeps its lead
}

TEST_F(GeoPass, ABadRowNeitherVoidsTheSliceNorComesBack) {
    auto img = image("fr", "48.8", "2.3");
    auto a = wolf_eagle(img);
    auto b = wolf_eagle(img);
    auto c = wolf_eagle(img);
    // Every verdict here is "[]": a unique index lets only the first land,
    // so the slice's transaction fails on the second row.
    exec("CREATE UNIQUE INDEX one_verdict ON detections (candidates_geo)");
    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    // The failed transaction does not cost the good row: "a" is written on its own merits, and
    // just "b" and "c" are lost.
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(verdict(a), "[]");
    EXPECT_FALSE(verdict(b));
    EXPECT_FALSE(verdict(c));
    // The failed rows are set aside, not retried at every pass.
    exec("DROP INDEX one_verdict");
    r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 0u);
    EXPECT_FALSE(verdict(b));
    // New candidates bring a row back.
    exec("UPDATE detections SET candidates = candidates || ' ' WHERE id = " + std::to_string(b));
    r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    // One and not two: "c" kept its candidates and stays set aside.
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(verdict(b), "[]");
}

TEST_F(GeoPass, AFailedRankingLeavesTheBoxForALaterPass) {
    auto d = wolf_eagle(image("van", "49.3", "-123.1"));
    // The distribution database changed under the slot: the handle is let go,
    // the file altered, then installed again.
    auto reinstall_after = [&](const std::string& sql) {
        {
            std::lock_guard lock(state.taxonomy->mu);
            state.taxonomy->db.reset();
        }
        quillo_test::run_sql_file(tmp / "tax" / "geo.duckdb", sql);
        install();
    };
    // Without its range cells every ranking fails.
    reinstall_after("ALTER TABLE geo_cells RENAME TO geo_cells_away");
    auto r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    // Unlike a failed write, a failed ranking does not set the box aside; the same unchanged
    // candidates are taken up again below.
    EXPECT_EQ(r->count, 0u);
    EXPECT_FALSE(verdict(d));
    // An unreadable log becomes an empty text, so the search below fails with a message.
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("could not be computed, left for a later pass"), std::string::npos) << log;

    // Once the ranking works again the same box gets its verdict.
    reinstall_after("ALTER TABLE geo_cells_away RENAME TO geo_cells");
    r = geo_prior_pass(state, 400, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 1u);
    auto v = verdict(d);
    ASSERT_TRUE(v);
    // Near Vancouver the lead changes, so a real ranking has to store a list here; "[]" would mean
    // that the failure had passed for a result.
    EXPECT_NE(*v, "[]");
}

TEST_F(GeoPass, RefreshOnePhotoThenItsContext) {
    auto rx = state.events->subscribe();
    auto van = wolf_eagle(image("van", "49.3", "-123.1"));
    auto other = wolf_eagle(image("other", "49.3", "-123.1"));
    EXPECT_EQ(refresh_geo_verdicts_for_photo(state, "van"), (std::pair<bool, std::size_t>{true, 1}));
    EXPECT_TRUE(verdict(van));
    // This photo has the same place and the same candidates, so only the restriction to one photo
    // keeps it open.
    EXPECT_FALSE(verdict(other));
    EXPECT_EQ(geo_events(rx), (std::vector<std::vector<std::string>>{{"van"}}));

    // A photo without a place gets its context verdicts.
    auto bare = image("bare");
    detection(bare, Box().cands(quillo_test::kDuckCandidates));
    // A validated box gives the photo a confirmed species as context for its other boxes. Its own
    // candidate list is empty, and the offset keeps it apart from its neighbours.
    detection(bare, Box().cands("[]").with_state("validated").valid("'Corvus beta'").at(0.3f));
    auto heron = detection(bare, Box().cands(quillo_test::kHeronCandidates).at(0.6f));
    // The context verdict is stored, yet the count stays 0 because it covers geographic verdicts
    // alone; no announcement is sent either.
    EXPECT_EQ(refresh_geo_verdicts_for_photo(state, "bare"), (std::pair<bool, std::size_t>{true, 0}));
    ASSERT_TRUE(verdict(heron));
    EXPECT_NE(verdict(heron)->find("\"context\":{"), std::string::npos);
    EXPECT_TRUE(geo_events(rx).empty());

    set("geo_prior_enabled", "0");
    // "other" still has an open box, so the zero is due to the switch and not to a lack of work.
    EXPECT_EQ(refresh_geo_verdicts_for_photo(state, "other"), (std::pair<bool, std::size_t>{false, 0}));
}

TEST_F(GeoPass, UntilDoneWalksEverySlice) {
    auto rx = state.events->subscribe();
    for (int i = 0; i < 3; ++i) wolf_eagle(image("p" + std::to_string(i), "49.3", "-123.1"));
    // Returns when no open box is left that can be evaluated, so the test needs no loop of its
    // own.
    geo_prior_until_done(state);
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE candidates_geo IS NULL"), 0);
    // All three boxes fit into one slice, which makes one announcement with three photos.
    EXPECT_EQ(geo_events(rx), (std::vector<std::vector<std::string>>{{"p0", "p1", "p2"}}));
}

TEST_F(GeoPass, ForgetVerdictsWhenMoved) {
    auto img = image("p", "45.5", "5.5", "'France'", "'FR'", "'Lyon'");
    auto d1 = detection(img, Box().cands("[]").verdict("'[]'"));
    auto d2 = detection(img, Box().cands("[]").verdict(R"('[{"label":"x"}]')"));
    // The lock is held through the whole sequence, because these functions work on the connection
    // they are given.
    auto w = state.writer->lock();
    auto before = photo_point(*w, "p");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->lat, 45.5f);
    EXPECT_EQ(before->location, "Lyon");
    // Without an earlier point there is nothing to compare, so the verdicts stay.
    EXPECT_EQ(forget_geo_verdicts_if_moved(*w, "p", std::nullopt), 0u);
    // The same point (as single-precision values) is no move.
    ASSERT_TRUE(w->exec("UPDATE images SET lat = 45.500000001"));
    EXPECT_EQ(forget_geo_verdicts_if_moved(*w, "p", before), 0u);
    EXPECT_EQ(forget_geo_verdicts_if_moved(*w, "unknown", before), 0u);
    ASSERT_TRUE(w->exec("UPDATE images SET location = 'Grenoble'"));
    // The coordinates are unchanged, so the place name alone counts as a move. Both verdicts are
    // dropped, the "[]" mark included.
    EXPECT_EQ(forget_geo_verdicts_if_moved(*w, "p", before), 2u);
    // `verdict` locks the writer itself, so the lock has to be given back first.
    w.release();
    EXPECT_FALSE(verdict(d1));
    EXPECT_FALSE(verdict(d2));
}

TEST_F(GeoPass, LocationReaders) {
    auto img = image("p", "45.5", "5.5", "'France'", "'FR'", "'Lyon'", "500000");
    exec("UPDATE images SET location_manual = TRUE, trip_id = 7, pre_trip_country = 'Italy' WHERE id = " +
         std::to_string(img));
    auto w = state.writer->lock();
    auto snap = read_location_snapshot(*w, img);
    // Comparing the dumped text fixes the key names, the nulls and the three slots of `preTrip`,
    // of which the second is the country.
    EXPECT_EQ(to_json(snap).dump(),
              R"({"accuracyM":500000,"country":"France","countryCode":"FR","lat":45.5,"location":"Lyon","lon":5.5,)"
              R"("manual":true,"preTrip":[null,"Italy",null],"tripId":7})");
    auto back = location_snapshot_from_json(to_json(snap));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, snap);
    // An id without a row gives the empty snapshot and no error.
    EXPECT_EQ(to_json(read_location_snapshot(*w, 999)).dump(),
              R"({"accuracyM":null,"country":null,"countryCode":null,"lat":null,"location":null,"lon":null,)"
              R"("manual":false,"preTrip":[null,null,null],"tripId":null})");
    // `manual` is the one key that must be present; whatever else is missing takes its default.
    auto minimal = location_snapshot_from_json(json{{"manual", false}});
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, LocationSnapshot{});
    EXPECT_FALSE(location_snapshot_from_json(json{{"lat", 1.0}}));
    // A value of the wrong type is refused, not converted; the same goes for the numbers in
    // `preTrip` below.
    EXPECT_FALSE(location_snapshot_from_json(json{{"manual", false}, {"lat", "1"}}));
    EXPECT_FALSE(location_snapshot_from_json(json{{"manual", false}, {"preTrip", json::array({1, 2, 3})}}));

    // Placed by a trip: not a hand placement; 500,000 m is the country level.
    auto facts = location_facts_on(*w, "p");
    EXPECT_EQ(facts.lat, 45.5);
    EXPECT_EQ(facts.country_code, "FR");
    // The row has its manual flag set, but it also has a trip, and the trip decides.
    EXPECT_FALSE(facts.manual);
    EXPECT_TRUE(facts.country_level);
    // Without the trip the same flag counts as a hand placement, and 499,999 m is one metre below
    // the country level.
    ASSERT_TRUE(w->exec("UPDATE images SET trip_id = NULL, location_accuracy_m = 499999"));
    facts = location_facts_on(*w, "p");
    EXPECT_TRUE(facts.manual);
    EXPECT_FALSE(facts.country_level);
    EXPECT_EQ(location_facts_on(*w, "unknown"), quillo_core::metadata_sync::LocationFacts{});
}

TEST(IdentifyPlace, CatalogPlaceWinsButTheSentCountryStays) {
    IptcPlace sent{"France", "FR", "Arles", "Camargue", std::nullopt};
    IptcPlace in_catalog{"Frankreich", "FR", "Saintes-Maries", "Étang de Vaccarès", "PACA"};
    std::vector<std::string> asked;
    // The reader notes each request, so the test can also tell when the catalog was not consulted.
    CatalogPlaceReader reader = [&](const std::filesystem::path& p, std::string_view id) -> std::optional<IptcPlace> {
        asked.push_back(p.string() + "|" + std::string(id));
        if (id == "known") return in_catalog;
        return std::nullopt;
    };
    // The expected result has every field from the catalog except the country, which keeps the
    // sent spelling.
    IptcPlace merged = in_catalog;
    merged.country = "France";
    EXPECT_EQ(identify_place(reader, std::filesystem::path("/c.lrcat"), "known", sent), merged);
    IptcPlace no_country = sent;
    // A country of blanks counts as missing, so the catalog's own spelling stands.
    no_country.country = " ";
    EXPECT_EQ(identify_place(reader, std::filesystem::path("/c.lrcat"), "known", no_country), in_catalog);
    EXPECT_EQ(identify_place(reader, std::filesystem::path("/c.lrcat"), "unknown", sent), sent);
    // Without a catalog path the reader is not called, which is why four calls leave three entries
    // in `asked`.
    EXPECT_EQ(identify_place(reader, std::nullopt, "known", sent), sent);
    EXPECT_EQ(asked, (std::vector<std::string>{"/c.lrcat|known", "/c.lrcat|known", "/c.lrcat|unknown"}));
}

}  // namespace
