// The plug-in's metadata sync over HTTP, as the plug-in sends it: a body of
// 1,000 photos among which a folder photo whose path must not change, a
// latitude off the globe and an item whose capture time the database
// refuses, which alone is rolled back and reported.
#include <gtest/gtest.h>

#include <string>

#include "app/metadata/image_metadata.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using nlohmann::json;
using quillo_core::db::params;
using quillo_tauri::server::MetadataSyncProgress;

struct ImageMetadataSync : ::testing::Test {
    quillo_test::MetadataState m;
    quillo_test::TestServer served;
    std::unique_ptr<quillo_test::Client> client;

    void SetUp() override {
        m.add_catalog("Lr", "lightroom");
        m.add_catalog("Folder", "folder");
        served = quillo_test::serve_routes(*m.state);
        ASSERT_NE(served.port, 0);
        client = std::make_unique<quillo_test::Client>(served.port);
    }
    void TearDown() override {
        client.reset();
        served.server.reset();
    }
    std::optional<std::string> col(const std::string& lr_id, const std::string& column) {
        auto w = m.state->writer->lock();
        auto r = w->query_row("SELECT CAST(" + column + " AS VARCHAR) FROM images WHERE lr_id = ?", params(lr_id));
        EXPECT_TRUE(r && *r) << lr_id;
        return (*r)->opt_str(0);
    }
};

TEST_F(ImageMetadataSync, ThousandItemsWithAFolderPhotoAnOffGlobeLatitudeAndAFailingItem) {
    m.exec("INSERT INTO images (lr_id, catalog, lr_path, rating) "
           "SELECT 'lr:' || i, 'Lr', '/old/' || i || '.jpg', 1 FROM range(997) t(i)");
    m.add_photo("fp:1", "Folder", "/photos/a.jpg");
    m.add_photo("lr:lat95", "Lr", "/old/lat95.jpg");
    m.add_photo("lr:bad", "Lr", "/old/bad.jpg");
    m.exec("UPDATE images SET rating = 3, lat = 1, lon = 2 WHERE lr_id IN ('lr:bad', 'lr:lat95', 'fp:1')");

    json items = json::array();
    for (int i = 0; i < 997; ++i) {
        json it = {{"lr_id", "lr:" + std::to_string(i)}, {"rating", 4}, {"color_label", " Red "},
                   {"path", "/new/" + std::to_string(i) + ".jpg"}, {"lat", "45.5"}, {"lon", "6.25"},
                   {"lens", "EF 100-400mm"}, {"focal_length", "400 mm"}};
        if (i == 1) it["path"] = "relative/1.jpg";
        if (i == 2) it["path"] = "/new/2\n.jpg";
        items.push_back(it);
    }
    items.push_back({{"lr_id", "fp:1"}, {"rating", 5}, {"path", "/elsewhere/a.jpg"}});
    items.push_back({{"lr_id", "lr:lat95"}, {"rating", 2}, {"lat", "95"}, {"lon", "10"}});
    items.push_back({{"lr_id", "lr:bad"}, {"rating", 5}, {"captured_at", "not a time"}, {"lat", "3"}, {"lon", "4"}});
    ASSERT_EQ(items.size(), 1000u);

    const auto reply = quillo_test::post_metadata(*client, items, 1000, 5000);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json got = json::parse(reply.body);
    EXPECT_EQ(got, json({{"failed", {"lr:bad"}}, {"ok", true}, {"updated", 999}}));

    // A catalog photo follows its catalog, unless the path is not a clean absolute one.
    EXPECT_EQ(col("lr:0", "lr_path"), "/new/0.jpg");
    EXPECT_EQ(col("lr:1", "lr_path"), "/old/1.jpg");
    EXPECT_EQ(col("lr:2", "lr_path"), "/old/2.jpg");
    EXPECT_EQ(col("lr:0", "rating"), "4");
    EXPECT_EQ(col("lr:0", "color_label"), "red");
    EXPECT_EQ(col("lr:0", "lat"), "45.5");
    EXPECT_EQ(col("lr:0", "lens"), "EF 100-400mm");
    EXPECT_EQ(col("lr:0", "focal_mm"), "400.0");
    // A folder photo keeps the path its scan found.
    EXPECT_EQ(col("fp:1", "lr_path"), "/photos/a.jpg");
    EXPECT_EQ(col("fp:1", "rating"), "5");
    // Latitude 95 is no latitude: only the longitude is stored.
    EXPECT_EQ(col("lr:lat95", "lat"), "1.0");
    EXPECT_EQ(col("lr:lat95", "lon"), "10.0");
    // The failing item is rolled back whole.
    EXPECT_EQ(col("lr:bad", "rating"), "3");
    EXPECT_EQ(col("lr:bad", "lat"), "1.0");

    const auto progress = m.state->metadata_sync->with([](MetadataSyncProgress& p) { return p; });
    EXPECT_EQ(progress.done, 1000u);
    EXPECT_EQ(progress.total, 5000u);
    EXPECT_GT(progress.updated_at, 0u);

    // A report without items keeps the done count and takes the total.
    const auto empty = quillo_test::post_metadata(*client, json::array(), std::nullopt, 120);
    EXPECT_EQ(json::parse(empty.body), json({{"failed", json::array()}, {"ok", true}, {"updated", 0}}));
    const auto after = m.state->metadata_sync->with([](MetadataSyncProgress& p) { return p; });
    EXPECT_EQ(after.done, 1000u);
    EXPECT_EQ(after.total, 120u);
}

// Absent GPS clears a photo's point unless a trip or the user placed it.
TEST_F(ImageMetadataSync, AbsentGpsSparesTripAndManualPlaces) {
    m.add_photo("lr:plain", "Lr", "");
    m.add_photo("lr:trip", "Lr", "");
    m.add_photo("lr:manual", "Lr", "");
    m.exec("UPDATE images SET lat = 1, lon = 2, country = 'France', country_code = 'FR'");
    m.exec("UPDATE images SET trip_id = 9 WHERE lr_id = 'lr:trip'");
    m.exec("UPDATE images SET location_manual = TRUE WHERE lr_id = 'lr:manual'");
    json items = json::array();
    for (const char* id : {"lr:plain", "lr:trip", "lr:manual"})
        items.push_back({{"lr_id", id}, {"gps_absent", true}, {"country_absent", true}});
    const auto reply = quillo_test::post_metadata(*client, items);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(col("lr:plain", "lat"), std::nullopt);
    EXPECT_EQ(col("lr:plain", "country"), std::nullopt);
    EXPECT_EQ(col("lr:trip", "lat"), "1.0");
    EXPECT_EQ(col("lr:manual", "country"), "France");
}

TEST_F(ImageMetadataSync, MalformedBodiesAreRefusedBeforeAnyWrite) {
    const auto no_items = client->request("POST", "/image-metadata", {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(no_items.status, 422);
    const auto bad_rating = quillo_test::post_metadata(*client, json::array({{{"lr_id", "x"}, {"rating", "four"}}}));
    EXPECT_EQ(bad_rating.status, 422);
}

}  // namespace
