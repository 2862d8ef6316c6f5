/*
 * Starts a server over a temporary metadata state and checks its routes with real HTTP requests:
 * the status codes, the JSON bodies and how refusals are answered. Each test first puts the rows,
 * files or settings it needs in place, then asks the server, which works on that same state.
 * Several bodies are compared whole, so a field added to such an answer has to be added here too.
 */
#include "app/metadata/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/runtime/settings_mirrors.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using nlohmann::json;

// Members are destroyed in reverse order: the client first, then the server, then the state the
// server runs on. Keep `s` declared before `served`.
struct MetadataRoutes : ::testing::Test {
    void SetUp() override {
        served = quillo_test::serve_routes(*s.state);
        // A fatal failure here keeps the test body from running, so the tests may use the optional
        // client without checking it.
        ASSERT_NE(served.port, 0);
        client.emplace(served.port);
    }
    std::pair<long, json> get(const std::string& path) {
        auto r = client->request("GET", path);
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << path << ": " << r.body;
        return {r.status, j};
    }
    quillo_test::MetadataState s;
    quillo_test::TestServer served;
    std::optional<quillo_test::Client> client;
};

TEST_F(MetadataRoutes, PhotoSidecars) {
    const std::string raw = s.touch("IMG_1.CR3");
    s.touch("IMG_1.CR3.xmp");
    const std::string jpg = s.touch("IMG_2.jpg");
    // Two ways to name a sidecar: IMG_1.CR3.xmp keeps the photo's extension, IMG_2.xmp replaces
    // it. Both must count as xmp.
    s.touch("IMG_2.xmp");
    s.touch("IMG_2.jpg.dop");
    const std::string bare = s.touch("IMG_3.nef");
    s.add_photo("fp:1", "", raw);
    s.add_photo("fp:2", "", jpg);
    s.add_photo("fp:3", "", bare);
    s.add_photo("fp:4", "", "");
    // The frame flags are set in the row, while xmp and dop are expected from the files touched
    // above; fp:2 has both, so its four flags are true.
    s.exec("UPDATE images SET frame_basis = 'dxo', dxo_pending = TRUE WHERE lr_id = 'fp:2'");

    struct Case {
        const char* name;
        const char* query;
        long status;
        json body;
    };
    const Case cases[] = {
        {"sidecar named after the whole file", "?id=fp:1", 200,
         {{"dop", false}, {"dxoFrame", false}, {"dxoPending", false}, {"xmp", true}}},
        {"sidecar, dop and a DxO frame", "?id=fp:2", 200,
         {{"dop", true}, {"dxoFrame", true}, {"dxoPending", true}, {"xmp", true}}},
        {"nothing beside it", "?id=fp:3", 200,
         {{"dop", false}, {"dxoFrame", false}, {"dxoPending", false}, {"xmp", false}}},
        {"no path", "?id=fp:4", 200, {{"dop", false}, {"dxoFrame", false}, {"dxoPending", false}, {"xmp", false}}},
        {"unknown photo", "?id=fp:9", 404, {{"error", "unknown photo"}}},
        {"no id", "", 400, {{"error", "id"}}},
    };
    for (const auto& c : cases) {
        auto [status, body] = get(std::string("/photo-sidecars") + c.query);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
    }
}

TEST_F(MetadataRoutes, FileSyncStatus) {
    s.add_catalog("F", "folder");
    s.add_catalog("L", "lightroom");
    s.add_photo("fp:jpg", "F", s.touch("IMG_1.JPG"));
    // A path that is never created: the target is still the sidecar, with available false, and the
    // row inserted below keeps it pending.
    s.add_photo("fp:raw", "F", (s.tmp / "gone.CR3").string());
    s.add_photo("lr-1", "L", s.touch("a.cr3"));
    s.exec("INSERT INTO file_sync_pending (lr_id) VALUES ('fp:raw')");
    s.state->mirrors->auto_write_keywords.set(false);

    auto [st1, jpg] = get("/images/fp:jpg/file-sync");
    EXPECT_EQ(st1, 200);
    EXPECT_EQ(jpg, (json{{"target", "none"}, {"available", false}, {"pending", false}, {"auto", false},
                         {"consent", "jpeg"}}));
    auto [st2, raw] = get("/images/fp:raw/file-sync");
    EXPECT_EQ(raw, (json{{"target", "sidecar"}, {"available", false}, {"pending", true}, {"auto", false},
                         {"consent", nullptr}}))
        << "a moved file stays pending";
    auto [st3, lr] = get("/images/lr-1/file-sync");
    EXPECT_EQ(lr, (json{{"target", "lightroom"}, {"available", false}, {"pending", false}, {"auto", true},
                        {"consent", nullptr}}));
    auto [st4, unknown] = get("/images/nobody/file-sync");
    EXPECT_EQ(unknown["target"], "none") << "an unknown photo is never reported as sent to the plug-in";
}

TEST_F(MetadataRoutes, ImageLocation) {
    s.add_photo("fp:1", "", "");
    // The location text is only the coordinates, so place has to come from geo_city. 48.5 and 2.25
    // are exact in binary, which lets the test compare them with ==.
    s.exec("UPDATE images SET lat = 48.5, lon = 2.25, location = '48.50, 2.25', country = 'France', "
           "country_code = 'FR', geo_city = 'Paris' WHERE lr_id = 'fp:1'");
    s.add_photo("fp:2", "", "");
    auto [status, body] = get("/images/fp:1/location");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["place"], "Paris") << "a bare pair gives the nearest city";
    EXPECT_EQ(body["location"]["lat"], 48.5);
    EXPECT_EQ(body["location"]["countryCode"], "FR");
    EXPECT_EQ(body["location"]["manual"], false);
    // A photo without a place answers null, unlike the unknown fp:9, which is a 404.
    EXPECT_EQ(get("/images/fp:2/location").second["place"], nullptr);
    auto [missing, err] = get("/images/fp:9/location");
    EXPECT_EQ(missing, 404);
    EXPECT_EQ(err, (json{{"error", "image not found"}, {"ok", false}}));
}

TEST_F(MetadataRoutes, SyncFieldsAndPreview) {
    auto post = [&](const std::string& path, const std::string& body) {
        auto r = client->request("POST", path, {"Content-Type: application/json"}, body);
        auto j = json::parse(r.body, nullptr, false);
        return std::pair<long, json>{r.status, j};
    };
    auto [status, body] = post("/settings/sync/fields", R"({"field":"title","enabled":true,"template":"{date}"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, (json{{"ok", true}}));
    // Four languages against a maximum of three. The title saved just before must survive this
    // refusal, since the preview below uses it.
    std::tie(status, body) = post("/settings/sync/fields", R"({"altLanguages":["fr","de","it","es"]})");
    EXPECT_EQ(status, 200) << "a refusal is an answer, not an HTTP error";
    EXPECT_EQ(body, (json{{"ok", false}, {"error", "too_many_languages"}, {"max", 3}}));
    std::tie(status, body) = post("/sync/preview", R"({"facts":{"date":"2024-05-01"}})");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(body["fields"].size(), 2u) << "title and the keywords, on by default";
    EXPECT_EQ(body["fields"][0]["value"], "2024-05-01");
    // Text that is not JSON is an HTTP error, unlike a refused setting.
    EXPECT_EQ(client->request("POST", "/sync/preview", {"Content-Type: application/json"}, "{").status, 400);
}

}  // namespace
