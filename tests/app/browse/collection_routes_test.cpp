// GET /collections, /collection/{id}/shots and /collection/{id}/species/{name}
// over HTTP on a server state of its own: the keys the collection view
// reads, the 404 of a species the collection does not show, and a failed
// query answered as a failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

struct CollectionRoutes : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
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
        exec("INSERT INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, photo_count) VALUES "
             "('Birds:1', 'Birds', '1', 'Garden', 'Trips/2024', 'manual', 4), "
             "('Mammals:7', 'Mammals', '7', 'Empty', '', 'smart', 3)");
        exec("INSERT INTO lr_collection_members VALUES ('Birds:1', 'p1'), ('Birds:1', 'p2'), ('Birds:1', 'p3'), "
             "('Birds:1', 'never-analysed'), ('Mammals:7', 'x')");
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
    EXPECT_EQ(list.at("collections").at(1),
              (json{{"id", "Birds:1"}, {"name", "Garden"}, {"setPath", "Trips/2024"}, {"kind", "manual"},
                    {"photos", 3}, {"totalPhotos", 4}, {"species", 1},
                    {"covers", {{{"lrId", "p2"}, {"thumbVersion", 0}}, {{"lrId", "p1"}, {"thumbVersion", 2}},
                                {{"lrId", "p3"}, {"thumbVersion", 0}}}},
                    {"countryCode", "FR"}}));
    for (const char* q : {"?catalog=", "?catalog=Birds"}) {
        auto r = client.get(std::string("/collections") + q);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body).at("count"), q[9] ? 1 : 2) << q;
    }

    auto shots = client.get("/collection/Birds%3A1/shots");
    ASSERT_EQ(shots.status, 200) << shots.body;
    const json s = json::parse(shots.body);
    EXPECT_EQ(s.at("count"), 3);
    std::vector<std::string> ids;
    for (const auto& shot : s.at("shots")) {
        ids.push_back(shot.at("lrId"));
        EXPECT_TRUE(shot.at("detectionId").is_null());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p1", "p3"}));
    auto unknown = client.get("/collection/nothing/shots");
    ASSERT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body), (json{{"shots", json::array()}, {"count", 0}}));

    auto sheet = client.get("/collection/Birds:1/species/Parus%20major");
    ASSERT_EQ(sheet.status, 200) << sheet.body;
    const json e = json::parse(sheet.body);
    for (const char* key : {"dexNum", "group", "name", "sci", "captures", "places", "bestConf", "firstSeen",
                            "lastSeen", "sightings"})
        EXPECT_TRUE(e.contains(key)) << key;
    EXPECT_EQ(e.size(), 10u);
    EXPECT_EQ(e.at("sci"), "Parus major");
    EXPECT_EQ(e.at("group"), "Aves");
    EXPECT_EQ(e.at("captures"), 3);
    EXPECT_DOUBLE_EQ(e.at("bestConf").get<double>(), 0.7);
    EXPECT_EQ(e.at("lastSeen"), "2024-06-01 10:00:00");
    EXPECT_EQ(e.at("firstSeen"), "2024-05-01 10:00:00");
    EXPECT_EQ(e.at("sightings"), s.at("shots"));

    for (const char* path : {"/collection/Birds:1/species/parus%20major", "/collection/Mammals:7/species/Parus%20major"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(json::parse(r.body), (json{{"error", "species not found in collection"}})) << path;
    }
}

TEST_F(CollectionRoutes, AFailedQueryAnswersItsError) {
    exec("DROP TABLE lr_collection_members");
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    for (const char* path : {"/collections", "/collection/Birds:1/shots", "/collection/Birds:1/species/Parus%20major"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 500) << path;
        const json body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_NE(body.at("error").get<std::string>().find("lr_collection_members"), std::string::npos) << r.body;
    }
}

}  // namespace
