// The values the filter panel offers: every list over a small library,
// restricted by the card scope, the focal texts, the rarity levels written
// with their thresholds, the date bounds, and a failing statement that
// empties its own list only.
#include "app/browse/filter_options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/browse/tree_routes.h"
#include "app/runtime/settings_mirrors.h"
#include "support/migrated_db.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace db = quillo_core::db;
using nlohmann::json;
using quillo_tauri::server::CardScope;
using quillo_tauri::server::browse::filter_options_value;
using quillo_tauri::server::browse::focal_text;

namespace {

// Most tests call filter_options_value directly on a small migrated database, giving it a card
// scope and a confidence threshold, and compare the JSON it builds; the last one goes through the
// HTTP route. This constant is the full answer when there is nothing to offer: the lists are empty
// arrays, never null, and only the two dates are null.
const json kEmpty = {{"ratings", json::array()},  {"colors", json::array()},  {"formats", json::array()},
                     {"focals", json::array()},   {"lenses", json::array()},  {"cameras", json::array()},
                     {"countries", json::array()}, {"places", json::array()}, {"catalogs", json::array()},
                     {"iucn", json::array()},     {"focus", json::array()},   {"dateMin", nullptr},
                     {"dateMax", nullptr}};

// Every test gets a fresh database with four photos, three in Main and one in Other, and six
// boxes, so a test may drop a table without harm to the next.
struct FilterOptions : testing::Test {
    void SetUp() override {
        // The rows carry the odd values on purpose: two spellings of red, a path without
        // extension, a Windows path, a focal length of 0, an empty lens, coordinates in place of a
        // location, and a photo with no date.
        ASSERT_TRUE(db_.c.exec(
            "INSERT INTO images (lr_id, catalog, rating, color_label, lr_path, focal_mm, lens, camera_model, "
            "country, location, geo_city, captured_at) VALUES "
            "('a', 'Main', 0, 'Red', '/p/a.NEF', 50.0, 'L1', 'C1', 'France', 'Paris', NULL, "
            "TIMESTAMP '2024-05-01 23:59:00'), "
            "('b', 'Main', 3, 'RED', 'C:\\p\\b.jpeg', 50.04, 'L2', 'C1', 'France', '48.85, 2.35', 'Lyon', "
            "TIMESTAMP '2023-02-03 10:00:00'), "
            "('c', 'Main', 5, 'green', '/p/c', 56.25, '', NULL, 'Spain', 'Unnamed Road', '', NULL), "
            "('d', 'Other', 2, 'Blue', '/p/d.tif', 0, 'L3', 'C2', 'Italy', 'Roma', NULL, "
            "TIMESTAMP '2025-01-01 00:00:00')"));
        // The photo is looked up by lr_id, so a mistyped id would insert no box and still succeed.
        auto box = [&](const char* lr_id, const char* state, double conf, double rarity, const char* focus) {
            auto r = db_.c.execute(
                "INSERT INTO detections (image_id, state, rtdetr_confidence, iucn_rarity_score, "
                "focus_label_advanced) SELECT id, ?, ?, ?, ? FROM images WHERE lr_id = ?",
                db::params(state, conf, rarity, focus, lr_id));
            ASSERT_TRUE(r) << r.error().to_string();
        };
        // The scores 0.85, 0.65 and 0.45 sit on the lower edges that give CR, EN and VU; the 0.44
        // of the next box must add no further level.
        box("a", "to_review", 0.9, 0.85, "sharp");
        box("a", "to_review", 0.9, 0.44, "soft");
        box("b", "validated", 0.9, 0.65, "blurry");
        // The rejected box has a label of its own, since its rarity of 0.95 would only repeat a CR
        // that is already listed.
        box("b", "rejected", 0.9, 0.95, "rejected-label");
        box("c", "to_review", 0.1, 0.95, "faint-label");  // below the threshold
        // An empty label must not become an entry of the focus list, though the same box still
        // supplies VU.
        box("d", "to_review", 0.9, 0.45, "");
    }
    quillo_test::MigratedDb db_;
};

TEST_F(FilterOptions, EveryListOverTheLibrary) {
    const json got = filter_options_value(db_.c, CardScope{}, 0.5f);
    // The rating 0 and the focal length 0 are left out. 50.0 and 50.04 are distinct values that
    // are both written "50", hence the repeated entry. Photo b's coordinates give way to its
    // geo_city Lyon, and 'Unnamed Road' is dropped with nothing to replace it.
    const json want = {{"ratings", {2, 3, 5}},
                       {"colors", {"blue", "green", "red"}},
                       {"formats", {"JPEG", "RAW", "TIFF"}},
                       {"focals", {"50", "50", "56.3"}},
                       {"lenses", {"L1", "L2", "L3"}},
                       {"cameras", {"C1", "C2"}},
                       {"countries", {"France", "Italy", "Spain"}},
                       {"places", {"Lyon", "Paris", "Roma"}},
                       {"catalogs", {"Main", "Other"}},
                       {"iucn", {"CR", "EN", "VU"}},
                       {"focus", {"blurry", "sharp", "soft"}},
                       {"dateMin", "2023-02-03"},
                       {"dateMax", "2025-01-01"}};
    EXPECT_EQ(got, want);
}

TEST_F(FilterOptions, TheScopeRestrictsEveryList) {
    // Only photo d is in this catalog, so each list shrinks to its values: rating 2, VU from 0.45,
    // and no focus label because its own is empty.
    const json other = filter_options_value(db_.c, CardScope::from_params({{"catalog", "Other"}}), 0.5f);
    EXPECT_EQ(other.at("ratings"), json({2}));
    EXPECT_EQ(other.at("iucn"), json({"VU"}));
    EXPECT_EQ(other.at("focus"), json::array());
    EXPECT_EQ(other.at("dateMin"), "2025-01-01");
    // A box condition narrows the photo lists through its EXISTS.
    const json sharp = filter_options_value(db_.c, CardScope::from_params({{"focus", "sharp"}}), 0.5f);
    // Photo a alone has a sharp box.
    EXPECT_EQ(sharp.at("catalogs"), json({"Main"}));
    EXPECT_EQ(sharp.at("ratings"), json::array());  // photo a is rated 0
    // The box lists keep to the matching box too: 0.85 gives CR, while the EN of photo b and the
    // VU of photo d disappear.
    EXPECT_EQ(sharp.at("iucn"), json({"CR"}));
    // A lower threshold lets the faint box in.
    EXPECT_EQ(filter_options_value(db_.c, CardScope{}, 0.05f).at("focus"),
              json({"blurry", "faint-label", "sharp", "soft"}));
}

TEST_F(FilterOptions, AFailedStatementEmptiesItsOwnList) {
    // The two lists read from boxes lose their table. The scope has no box condition, so the photo
    // lists do not need it and must come back complete.
    ASSERT_TRUE(db_.c.exec("DROP TABLE detections"));
    const json got = filter_options_value(db_.c, CardScope{}, 0.5f);
    EXPECT_EQ(got.at("iucn"), json::array());
    EXPECT_EQ(got.at("focus"), json::array());
    EXPECT_EQ(got.at("ratings"), json({2, 3, 5}));
    EXPECT_EQ(got.at("dateMax"), "2025-01-01");
}

// The schema is there but holds no rows, so every statement succeeds and finds nothing, unlike the
// failing case above.
TEST(FilterOptionsEmpty, AnEmptyDatabase) {
    quillo_test::MigratedDb db;
    EXPECT_EQ(filter_options_value(db.c, CardScope{}, 0.5f), kEmpty);
}

TEST(FocalText, WholeAndTenths) {
    // Text is rounded to a tenth and a final ".0" is dropped: 35.95 becomes 36.0, then "36". 56.25
    // and 0.25 are exact halves in binary and must go up, to 56.3 and 0.3, where rounding half to
    // even would give 56.2 and 0.2.
    const std::pair<double, const char*> cases[] = {{50.0, "50"},   {56.25, "56.3"}, {50.04, "50"},
                                                    {17.5, "17.5"}, {24.05, "24.1"}, {600.0, "600"},
                                                    {0.25, "0.3"},  {35.95, "36"}};
    for (const auto& [mm, want] : cases) EXPECT_EQ(focal_text(mm), want) << mm;
}

// The route needs a full server state, which the batch fixture supplies, and not just a database.
struct FilterOptionsHttp : quillo_test::batch::BatchFixture {};

TEST_F(FilterOptionsHttp, AnswersTheScopeOfTheQuery) {
    // The two photos differ in catalog and rating, so an ignored query parameter would show in
    // both lists.
    exec("INSERT INTO images (lr_id, catalog, rating) VALUES ('p1', 'Main', 4), ('p2', 'Other', 2)");
    state.mirrors->rtdetr_min_confidence.set(0.5f);
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    auto r = client.get("/filter/options?catalog=Other");
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body.at("ratings"), json({2}));
    EXPECT_EQ(body.at("catalogs"), json({"Other"}));
    // Thirteen is the number of keys in kEmpty: the route sends them all, even for lists with no
    // values.
    EXPECT_EQ(body.size(), 13u);
    // A parameter given twice is refused with 400; neither value is silently picked.
    EXPECT_EQ(client.get("/filter/options?catalog=a&catalog=b").status, 400);
}

}  // namespace
