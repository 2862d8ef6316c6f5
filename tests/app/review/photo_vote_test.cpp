/*
 * Checks the vote in which the sure boxes of a photo settle the species of an unsure box on the
 * same photo. The entries from harriers() go through photo_vote_apply, which writes a reordered
 * candidate list to candidates_geo, and the tests read that column back; NULL there means no vote
 * took place. The Vote fixture holds one photo without a place, four boxes and the setting
 * switched on, which is the state in which the vote goes through. The other tests change one
 * condition at a time, make the write fail, or switch the setting off.
 */
#include "app/review/photo_vote.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/app/classify/classify_support.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"

using namespace quillo_tauri::server;
namespace db = quillo_core::db;
using quillo_core::bioclip::SpeciesResult;

namespace {

// A negative angle leaves the candidate without an embedding. Otherwise it gets a unit vector in
// the plane of the first two axes, so the cosine between two candidates is the cosine of the
// difference of their angles.
SpeciesResult cand(std::string label, float conf, float cos, double angle = -1) {
    SpeciesResult r;
    r.label = std::move(label);
    r.confidence = conf;
    r.cosineSimilarity = cos;
    r.catalogId = 3;
    if (angle >= 0) {
        std::vector<float> e(8, 0.0f);
        e[0] = static_cast<float>(std::cos(angle));
        e[1] = static_cast<float>(std::sin(angle));
        r.embedding = std::make_shared<const std::vector<float>>(std::move(e));
    }
    return r;
}

// Three sure hen harriers and one box torn between the northern harrier
// and the hen harrier (cosine margin 0.02).
std::vector<VoteEntry> harriers() {
    std::vector<VoteEntry> v;
    // The sure boxes lie at angles 0, 0.1 and 0.2 with a cosine margin of 0.9 - 0.7 = 0.2. Box 4
    // lies at 0.15, so its cosine to each of them is at least cos(0.15), about 0.989.
    for (int i = 0; i < 3; ++i)
        v.push_back({i + 1, "bird",
                     {cand("Circus cyaneus (Hen Harrier)", 0.9f, 0.9f, 0.1 * i),
                      cand("Circus hudsonius (Northern Harrier)", 0.1f, 0.7f)}});
    v.push_back({4, "bird",
                 {cand("Circus hudsonius (Northern Harrier)", 0.5f, 0.62f, 0.15),
                  cand("Circus cyaneus (Hen Harrier)", 0.1f, 0.6f), cand("Circus aeruginosus", 0.05f, 0.5f)}});
    return v;
}

struct Vote : ::testing::Test {
    quillo_test::StateFixture fx;
    // The box ids handed to the vote as stored; a box missing from this list gets no vote written.
    std::vector<std::int64_t> stored{1, 2, 3, 4};

    void SetUp() override {
        fx.exec("INSERT INTO images (id, lr_id) VALUES (1, 'p1'); INSERT INTO settings (key, value) VALUES "
                "('photo_vote_enabled', '1')");
        for (int i = 1; i <= 4; ++i) fx.exec(fmt::format("INSERT INTO detections (id, image_id) VALUES ({}, 1)", i));
    }
    // Takes the writer lock itself, so a test that needs the lock calls this first. An error also
    // returns 0, but fails the test on the way, so it cannot pass for a vote that changed nothing.
    std::size_t apply(const std::vector<VoteEntry>& entries, const char* lr_id = "p1") {
        auto w = fx.state.writer->lock();
        auto r = photo_vote_apply(*w, lr_id, entries, stored);
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or(0);
    }
    std::optional<std::string> geo(int id) {
        return fx.rows(fmt::format("SELECT candidates_geo FROM detections WHERE id = {}", id))[0].opt_str(0);
    }
};

}  // namespace

TEST_F(Vote, PromotesTheCandidateTheNeighboursChose) {
    EXPECT_EQ(apply(harriers()), 1u);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(geo(i)) << i;
    // The winner moves to the front with its own confidence of 0.1, below the 0.5 that now follows
    // it, so the list is no longer in order of confidence. photoVote keeps the tally and the
    // former leader. The text is compared whole, key order included.
    EXPECT_EQ(*geo(4),
              R"j([{"label":"Circus cyaneus (Hen Harrier)","taxonomy":{},"commonName":null,"confidence":0.1,)j"
              R"j("cosineSimilarity":0.6,"catalogId":3,"photoVote":{"votes":3,"of":3,)j"
              R"j("was":"Circus hudsonius (Northern Harrier)","wasConfidence":0.5}},)j"
              R"j({"label":"Circus hudsonius (Northern Harrier)","taxonomy":{},"commonName":null,"confidence":0.5,)j"
              R"j("cosineSimilarity":0.62,"catalogId":3},)j"
              R"j({"label":"Circus aeruginosus","taxonomy":{},"commonName":null,"confidence":0.05,)j"
              R"j("cosineSimilarity":0.5,"catalogId":3}])j");

    // Switching the vote off clears voted lists only.
    fx.exec(R"j(INSERT INTO detections (id, image_id, candidates_geo) VALUES (9, 1, '[{"label":"x"}]'))j");
    {
        auto w = fx.state.writer->lock();
        // One row cleared, not two: box 9 has a list without photoVote and keeps it.
        EXPECT_EQ(photo_vote_clear(*w), 1);
    }
    EXPECT_FALSE(geo(4));
    EXPECT_EQ(geo(9), R"j([{"label":"x"}])j");
}

TEST_F(Vote, NothingHappensWhen) {
    struct Case {
        const char* name;
        std::function<void(Vote&, std::vector<VoteEntry>&)> setup;
        const char* lr_id = "p1";
    };
    // Each case breaks one condition of a vote that would otherwise go through. Erasing the first
    // two entries, for example, leaves box 4 with box 3 as its only neighbour.
    const std::vector<Case> cases{
        {"the setting is off", [](Vote& t, auto&) { t.fx.exec("UPDATE settings SET value = '0'"); }},
        {"the setting is missing", [](Vote& t, auto&) { t.fx.exec("DELETE FROM settings"); }},
        {"two boxes only", [](Vote&, auto& e) { e.erase(e.begin(), e.begin() + 2); }},
        {"the photo has coordinates", [](Vote& t, auto&) { t.fx.exec("UPDATE images SET lat = 1, lon = 2"); }},
        {"the photo has a country", [](Vote& t, auto&) { t.fx.exec("UPDATE images SET country = 'France'"); }},
        {"the photo has a country code", [](Vote& t, auto&) { t.fx.exec("UPDATE images SET country_code = 'FR'"); }},
        {"the photo is unknown", [](Vote&, auto&) {}, "nope"},
        {"the unsure box was not stored", [](Vote& t, auto&) { t.stored = {1, 2, 3}; }},
        {"the unsure box is a mammal", [](Vote&, auto& e) { e[3].animal_class = "mammal"; }},
        {"no embedding", [](Vote&, auto& e) { e[3].candidates[0].embedding.reset(); }},
        {"dog prototype", [](Vote&, auto& e) { e[3].candidates[0].viaDogPrototype = true; }},
    };
    for (const auto& c : cases) {
        auto entries = harriers();
        // Undoes the previous case. The UPDATE finds no row after the case that deleted the
        // setting, so the INSERT puts it back, and only then. candidates_geo needs no reset
        // because no case may write it.
        fx.exec("UPDATE settings SET value = '1'; UPDATE images SET lat = NULL, lon = NULL, country = NULL, "
                "country_code = NULL; INSERT INTO settings SELECT 'photo_vote_enabled', '1' WHERE NOT EXISTS "
                "(SELECT 1 FROM settings WHERE key = 'photo_vote_enabled')");
        stored = {1, 2, 3, 4};
        c.setup(*this, entries);
        EXPECT_EQ(apply(entries, c.lr_id), 0u) << c.name;
        EXPECT_FALSE(geo(4)) << c.name;
    }
    // Blank place fields are no place.
    fx.exec("UPDATE images SET country = '  ', country_code = '', lat = 3");
    // A latitude without a longitude is no place either, so the vote goes through again.
    EXPECT_EQ(apply(harriers()), 1u);
}

TEST_F(Vote, AFailedWriteAbortsTheCallersTransaction) {
    auto w = fx.state.writer->lock();
    auto tx = db::Transaction::begin(*w);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(w->exec("DROP TABLE detections"));  // the update cannot run
    // Called directly, since the test already holds the writer lock and the transaction.
    auto r = photo_vote_apply(*w, "p1", harriers(), stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "vote of detection 4");
    // The failed update leaves the transaction aborted, so the caller cannot commit the work done
    // before it, here the DROP.
    EXPECT_FALSE(tx->commit());
}

TEST_F(Vote, SettingsRouteSwitch) {
    EXPECT_EQ(apply(harriers()), 1u);
    auto w = fx.state.writer->lock();
    EXPECT_EQ(fx.state.settings->build_get(*w)["photo_vote_enabled"], true);
    // Posting the value that is already set keeps the voted list; only the change to false further
    // down clears it.
    ASSERT_TRUE(fx.state.settings->apply_post(*w, {{"photo_vote_enabled", true}}));
    EXPECT_TRUE(w->query_str("SELECT candidates_geo FROM detections WHERE id = 4").value());
    ASSERT_TRUE(fx.state.settings->apply_post(*w, {{"photo_vote_enabled", false}}));
    EXPECT_FALSE(w->query_str("SELECT candidates_geo FROM detections WHERE id = 4").value());
    // The empty default tells a stored "0" from a setting that was deleted.
    EXPECT_EQ(quillo_core::database_migrations::get_setting(*w, "photo_vote_enabled", ""), "0");
    EXPECT_EQ(fx.state.settings->build_get(*w)["photo_vote_enabled"], false);
}
