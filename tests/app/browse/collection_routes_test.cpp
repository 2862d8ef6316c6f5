// GET /collections, /collection/{id}/shots and /collection/{id}/species/{name}
// over HTTP on a server state of its own: the keys the collection view
// reads, the 404 of a species the collection does not show, and a failed
// query answered as a failure, and a species sheet read while a sync
// commits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/browse/collection_routes.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

// Each test serves the routes on a port of its own and reads them as a client would, over the
// three photos, three boxes and two collections that SetUp writes. The first test fixes the exact
// JSON of a good answer, the second drops a table to get failures, and the third uses the listing
// hook to commit a sync in the middle of a read. SetUp must fill the base fixture's database
// before a test serves its state, and the expected counts, orders and dates follow from these
// rows.
struct CollectionRoutes : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        // The text goes to fmt::format as an argument, not as part of the format string, so its
        // braces are not taken for placeholders.
        const std::string tit =
            R"([{"label":"Parus major","confidence":0.7,"taxonomy":{"kingdom":"Animalia","class":"Aves",)"
            R"("family":"Paridae","genus":"Parus","species":"major"}}])";
        exec("INSERT INTO images (lr_id, catalog, captured_at, rating, country_code, thumb_version) VALUES "
             "('p1', 'Birds', TIMESTAMP '2024-05-01 10:00:00', 3, 'FR', 2), "
             "('p2', 'Birds', TIMESTAMP '2024-06-01 10:00:00', 5, 'FR', 0), "
             "('p3', 'Birds', NULL, 1, 'DE', 0)");
        // A faint box counts too: the collection view applies no threshold.
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates, "
                         "aesthetics_score) SELECT id, 'to_review', 'bird', 0.05, '{}', 0.4 FROM images",
                         tit));
        // The stored photo_count is a figure apart from the analysed members: Garden says 4 but
        // has three members in images, and Empty says 3 but has none. The listing must report
        // both, as totalPhotos and photos.
        exec("INSERT INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, photo_count) VALUES "
             "('Birds:1', 'Birds', '1', 'Garden', 'Trips/2024', 'manual', 4), "
             "('Mammals:7', 'Mammals', '7', 'Empty', '', 'smart', 3)");
        // 'never-analysed' and 'x' have no row in images, so they must add nothing to photos,
        // covers or shots.
        exec("INSERT INTO lr_collection_members VALUES ('Birds:1', 'p1'), ('Birds:1', 'p2'), ('Birds:1', 'p3'), "
             "('Birds:1', 'never-analysed'), ('Mammals:7', 'x')");
        // The threshold of 0.5 lies above the 0.05 of every box, so a route that applied it would
        // lose all three photos and the species.
        state.mirrors->rtdetr_min_confidence.set(0.5f);
    }
};

TEST_F(CollectionRoutes, ListingShotsAndSpeciesSheet) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    auto all = client.get("/collections");
    ASSERT_EQ(all.status, 200) << all.body;
    const json list = json::parse(all.body);
    EXPECT_EQ(list.at("count"), 2);
    // Ordered by set path: the top-level "Empty" first.
    EXPECT_EQ(list.at("collections").at(0),
              (json{{"id", "Mammals:7"}, {"name", "Empty"}, {"setPath", ""}, {"kind", "smart"}, {"photos", 0},
                    {"totalPhotos", 3}, {"species", 0}, {"covers", json::array()}, {"countryCode", nullptr}}));
    // Covers follow the ratings 5, 3, 1, hence p2, p1, p3. FR wins the country with two photos
    // against one for DE. Comparing whole objects also catches a key added or missing.
    EXPECT_EQ(list.at("collections").at(1),
              (json{{"id", "Birds:1"}, {"name", "Garden"}, {"setPath", "Trips/2024"}, {"kind", "manual"},
                    {"photos", 3}, {"totalPhotos", 4}, {"species", 1},
                    {"covers", {{{"lrId", "p2"}, {"thumbVersion", 0}}, {{"lrId", "p1"}, {"thumbVersion", 2}},
                                {{"lrId", "p3"}, {"thumbVersion", 0}}}},
                    {"countryCode", "FR"}}));
    // "?catalog=" is nine characters long, so q[9] is the terminating zero for the empty filter,
    // which lists both collections, and 'B' for the other, which lists one.
    for (const char* q : {"?catalog=", "?catalog=Birds"}) {
        auto r = client.get(std::string("/collections") + q);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body).at("count"), q[9] ? 1 : 2) << q;
    }

    // The colon of the id is percent-encoded here and plain in the sheet's path below; both forms
    // must reach the same collection.
    auto shots = client.get("/collection/Birds%3A1/shots");
    ASSERT_EQ(shots.status, 200) << shots.body;
    const json s = json::parse(shots.body);
    EXPECT_EQ(s.at("count"), 3);
    std::vector<std::string> ids;
    for (const auto& shot : s.at("shots")) {
        ids.push_back(shot.at("lrId"));
        // Every photo has a box, yet the key must be present and null: at() throws if it is
        // absent.
        EXPECT_TRUE(shot.at("detectionId").is_null());
    }
    // The order fits capture time, newest first with the undated p3 last, and also the ratings 5,
    // 3, 1.
    EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p1", "p3"}));
    // An unknown collection is an empty list with status 200 here, whereas the species sheet
    // answers 404 when it has nothing to show.
    auto unknown = client.get("/collection/nothing/shots");
    ASSERT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body), (json{{"shots", json::array()}, {"count", 0}}));

    auto sheet = client.get("/collection/Birds:1/species/Parus%20major");
    ASSERT_EQ(sheet.status, 200) << sheet.body;
    const json e = json::parse(sheet.body);
    for (const char* key : {"dexNum", "group", "name", "sci", "captures", "places", "bestConf", "firstSeen",
                            "lastSeen", "sightings"})
        EXPECT_TRUE(e.contains(key)) << key;
    // With the ten keys found above, a size of ten means there is no other.
    EXPECT_EQ(e.size(), 10u);
    EXPECT_EQ(e.at("sci"), "Parus major");
    EXPECT_EQ(e.at("group"), "Aves");
    EXPECT_EQ(e.at("captures"), 3);
    // This is the confidence of the species candidate, 0.7, and not the box's own 0.05.
    EXPECT_DOUBLE_EQ(e.at("bestConf").get<double>(), 0.7);
    // p3 has no capture time: it counts among the three captures but leaves both dates to p1 and
    // p2.
    EXPECT_EQ(e.at("lastSeen"), "2024-06-01 10:00:00");
    EXPECT_EQ(e.at("firstSeen"), "2024-05-01 10:00:00");
    // Every shot of this collection shows the species, so the sightings must equal the full list
    // in content and order.
    EXPECT_EQ(e.at("sightings"), s.at("shots"));

    // The first path differs only in the case of one letter, so names match exactly; the second
    // names a collection that exists but has no analysed photo.
    for (const char* path : {"/collection/Birds:1/species/parus%20major", "/collection/Mammals:7/species/Parus%20major"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(json::parse(r.body), (json{{"error", "species not found in collection"}})) << path;
    }
}

TEST_F(CollectionRoutes, AFailedQueryAnswersItsError) {
    // All three routes read the membership table, so one drop makes each fail, and the table's
    // name in the error shows that the database's own message gets through.
    exec("DROP TABLE lr_collection_members");
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    for (const char* path : {"/collections", "/collection/Birds:1/shots", "/collection/Birds:1/species/Parus%20major"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 500) << path;
        // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
        // next check fails and prints the body instead of throwing.
        const json body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_NE(body.at("error").get<std::string>().find("lr_collection_members"), std::string::npos) << r.body;
    }
}


// A sync that the plug-in commits between the sheet's read of its shots and
// its read of their boxes: the sheet is the one of before the sync or the
// one of after it, never the shots of one with the boxes of the other (a
// dropped collection's photos with no class and no confidence, or a surer
// box counted in without its photo).
TEST_F(CollectionRoutes, ASpeciesSheetReadWhileASyncCommitsIsWhollyBeforeOrAfterIt) {
    // p4 is in the library but in no collection yet; its 0.95 candidate beats the 0.7 of the
    // others, so its joining changes both captures and bestConf.
    exec("INSERT INTO images (lr_id, catalog, captured_at, rating, country_code) VALUES "
         "('p4', 'Birds', TIMESTAMP '2024-07-01 10:00:00', 2, 'FR')");
    exec("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
         "'to_review', 'bird', 0.9, '[{\"label\":\"Parus major\",\"confidence\":0.95,\"taxonomy\":{\"class\":"
         "\"Aves\",\"genus\":\"Parus\",\"species\":\"major\"}}]' FROM images WHERE lr_id = 'p4'");
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::FakePlugin plugin(served.port, "", "Birds");
    quillo_test::Client client(served.port);
    // The catalog "Birds" and local id "1" lead to the id Birds:1 that the sheet's path uses. The
    // additional braces around the collection make an array of one object.
    auto garden = [](std::vector<std::string> members) {
        return json{{"catalog", "Birds"},
                    {"collections",
                     {{{"lr_local_id", "1"}, {"name", "Garden"}, {"set_path", "Trips/2024"}, {"kind", "manual"},
                       {"lr_ids", members}}}}}
            .dump();
    };
    const std::string as_set_up = garden({"p1", "p2", "p3", "never-analysed"});
    const std::string sheet = "/collection/Birds:1/species/Parus%20major";
    // The after_ fields describe the sheet once the sync has committed; captures and best are
    // compared only when the status is 200.
    struct Case {
        const char* what;
        std::string sync;
        long after_status;
        int after_captures;
        double after_best;
    };
    const Case cases[] = {
        {"the collection is dropped", R"({"catalog":"Birds","collections":[]})", 404, 0, 0},
        {"a photo with a surer box joins it", garden({"p1", "p2", "p3", "never-analysed", "p4"}), 200, 4, 0.95},
    };
    // A failed ASSERT returns from the test at once. The destructor still removes the hook, which
    // would otherwise outlive the locals it captures by reference.
    struct ClearHook {
        ~ClearHook() { quillo_tauri::server::browse::set_collections_listing_hook_for_tests({}); }
    } clear;
    for (const auto& c : cases) {
        // Each case starts from the same membership: the first one drops the collection, so the
        // second needs it put back.
        ASSERT_EQ(plugin.sync_collections(as_set_up).status, 200) << c.what;
        const auto before = client.get(sheet);
        ASSERT_EQ(before.status, 200) << c.what << ": " << before.body;
        EXPECT_EQ(json::parse(before.body).at("captures"), 3) << c.what;
        EXPECT_DOUBLE_EQ(json::parse(before.body).at("bestConf").get<double>(), 0.7) << c.what;

        int calls = 0;
        quillo_test::Reply synced;
        // Only the first call posts the sync, through a second client because the first is still
        // waiting for its sheet. The 30 s limit is shorter than the 60 s of the held request, so a
        // sync blocked by the read shows up as a failed status and not as a hang.
        quillo_tauri::server::browse::set_collections_listing_hook_for_tests([&](std::size_t) {
            if (calls++) return;
            quillo_test::Client other(served.port);
            synced = other.request("POST", "/collections/sync", {"Content-Type: application/json"}, c.sync, 30000);
        });
        const auto held = client.request("GET", sheet, {}, {}, 60000);
        // The hook goes before the next read, so that neither the count nor the sync is touched
        // again.
        quillo_tauri::server::browse::set_collections_listing_hook_for_tests({});
        // Exactly one call proves that the sync ran inside the held request; with none, the
        // comparison below would prove nothing.
        ASSERT_EQ(calls, 1) << c.what;
        ASSERT_EQ(synced.status, 200) << c.what << ": " << synced.body << synced.error;
        EXPECT_EQ(json::parse(synced.body).at("ok"), true) << c.what << ": " << synced.body;

        const auto after = client.get(sheet);
        ASSERT_EQ(after.status, c.after_status) << c.what << ": " << after.body;
        if (c.after_status == 200) {
            EXPECT_EQ(json::parse(after.body).at("captures"), c.after_captures) << c.what;
            EXPECT_DOUBLE_EQ(json::parse(after.body).at("bestConf").get<double>(), c.after_best) << c.what;
        }
        // Status and body must both match one side. Three captures with a bestConf of 0.95, or
        // four with 0.7, would equal neither.
        const bool as_before = held.status == before.status && held.body == before.body;
        const bool as_after = held.status == after.status && held.body == after.body;
        EXPECT_TRUE(as_before || as_after) << c.what << ": " << held.status << " " << held.body;
    }
}

}  // namespace
