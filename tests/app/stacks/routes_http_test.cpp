// The stacks routes over HTTP on a server state of their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/stacks/stacks_state.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

// Ten folder photos of one body: a1..a4 100 ms apart, b1..b3 100 ms apart
// ten seconds later, and c1..c3 minutes apart.
struct StacksRoutes : ::testing::Test, quillo_test::StateFixture {
    // The base class has built the state before this member starts a server on it, and the client
    // below needs the server's port, so the order of declaration matters. The photos are inserted
    // later, in SetUp, while the server is already there.
    quillo_test::TestServer served = quillo_test::serve_routes(state);
    quillo_test::Client client{served.port};

    void SetUp() override {
        exec("INSERT INTO catalogs (name, kind, path) VALUES ('Walks', 'folder', '/walks')");
        std::string values;
        auto add = [&](const std::string& id, const std::string& at) {
            // The rows are gathered into one INSERT, with a comma before each row but the first.
            values += fmt::format("{}('{}', 'Walks', TIMESTAMP '{}', 'Canon', 'EOS R5', 'S1')", values.empty() ? "" : ",",
                                  id, at);
        };
        // The digit before the 5 is the tenth of a second, so i = 2 gives a3 the time 07:30:12.25,
        // which is 200 ms after a1.
        for (int i = 0; i < 4; ++i) add(fmt::format("a{}", i + 1), fmt::format("2024-05-01 07:30:12.{}5", i));
        for (int i = 0; i < 3; ++i) add(fmt::format("b{}", i + 1), fmt::format("2024-05-01 07:30:22.{}5", i));
        for (int i = 0; i < 3; ++i) add(fmt::format("c{}", i + 1), fmt::format("2024-05-01 07:4{}:00", i));
        exec("INSERT INTO images (lr_id, catalog, captured_at, camera_make, camera_model, camera_serial) VALUES " +
             values);
    }
    // A wrong status does not stop the test, and a body that is not JSON gives a discarded value
    // instead of an exception, so the comparisons that follow still report.
    json get(const std::string& path) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    quillo_test::Reply post(const std::string& path, const std::string& body) {
        return client.request("POST", path, {"Content-Type: application/json"}, body);
    }
    // Joins the first column with commas and gives an empty string for no rows. Callers that
    // expect several rows need an ORDER BY for a stable text.
    std::string column(const std::string& sql) {
        std::string out;
        for (const auto& r : rows(sql)) out += (out.empty() ? "" : ",") + r.str(0);
        return out;
    }
};

TEST_F(StacksRoutes, ListingCountsCardsAndShowsEachStack) {
    ASSERT_NE(served.port, 0);
    const json all = get("/stacks");
    EXPECT_EQ(all["photos"], 10);
    EXPECT_EQ(all["inStacks"], 7);
    EXPECT_EQ(all["stackCount"], 2);
    // A stack shows as one card: 10 photos less the 7 in stacks, plus 2 stacks, makes 5.
    EXPECT_EQ(all["cards"], 5);
    EXPECT_EQ(all["natives"], 0);
    EXPECT_EQ(all["enabled"], true);
    EXPECT_EQ(all["gapMs"], 500);
    // The b photos start 10.05 s after the base second worked out below, hence 1714548622050 for
    // b1, and b3 is 200 ms later, hence the span.
    ASSERT_EQ(all["stacks"].size(), 2u);
    // 2024-05-01 07:30:12 UTC is 1714548612 s after 1970.
    EXPECT_EQ(all["stacks"][1].dump(),
              R"({"cover":"b1","key":"t:b1:0","members":["b1","b2","b3"],"native":false,"span":200,)"
              R"("timesMs":[1714548622050,1714548622150,1714548622250],"timesSubsec":[true,true,true]})");

    // The gap is clamped to 50..5000 ms, and text that is no number falls back to the setting of
    // 500. %2B decodes to a plus sign, which is accepted before the digits. Only summary=1 drops
    // the list, "true" does not, and an empty catalog means no filter.
    struct Case {
        const char* query;
        std::int64_t gap, stacks, photos;
        bool listed;
    } cases[] = {
        {"?gap_ms=10", 50, 0, 10, true},
        {"?gap_ms=abc", 500, 2, 10, true},
        {"?gap_ms=%2B700", 700, 2, 10, true},
        {"?gap_ms=99999999", 5000, 2, 10, true},
        {"?summary=1", 500, 2, 10, false},
        {"?summary=true", 500, 2, 10, true},
        {"?catalog=Nowhere", 500, 0, 0, true},
        {"?catalog=Walks", 500, 2, 10, true},
        {"?catalog=", 500, 2, 10, true},
    };
    for (const auto& c : cases) {
        const json r = get(std::string("/stacks") + c.query);
        EXPECT_EQ(r["gapMs"], c.gap) << c.query;
        EXPECT_EQ(r["stackCount"], c.stacks) << c.query;
        EXPECT_EQ(r["photos"], c.photos) << c.query;
        // A summary leaves the key out altogether; it does not send an empty array.
        EXPECT_EQ(r.contains("stacks"), c.listed) << c.query;
        if (c.photos == 0) {
            EXPECT_EQ(r["cards"], 0) << c.query;
        }
    }
    // 100 ms apart: a gap of 50 (10 clamped) splits every run.
    EXPECT_EQ(get("/stacks?gap_ms=10")["stacks"], json::array());
}

TEST_F(StacksRoutes, OffStacksComputeOnlyForAPreview) {
    state.stacks->settings.enabled = false;
    auto r = client.get("/stacks");
    EXPECT_EQ(r.body, R"({"enabled":false,"gapMs":500,"stacks":[]})");
    // The gap asked for equals the default, so it is the presence of the parameter, not its value,
    // that makes the server compute while stacks are off.
    const json preview = get("/stacks?gap_ms=500");
    EXPECT_EQ(preview["enabled"], false);
    EXPECT_EQ(preview["stackCount"], 2);
}

TEST_F(StacksRoutes, ExclusionsChangeTheNextListing) {
    // Without "excluded" the request means true, as the row stored for a2 shows.
    auto r = post("/stacks/exclude", R"({"lr_ids":["a2"]})");
    EXPECT_EQ(r.body, R"({"changed":1,"ok":true})");
    r = post("/stacks/exclude", R"({"lr_ids":["a2"],"excluded":true})");
    // changed counts real changes, not names sent: a2 is already excluded, so the repeat gives 0.
    // Below, c1 was never excluded, so putting back a2 and c1 gives 1.
    EXPECT_EQ(r.body, R"({"changed":0,"ok":true})");
    EXPECT_EQ(column("SELECT lr_id FROM stack_exclusions"), "a2");
    // Without a2, a1 and a3 are 200 ms apart, still inside the 500 ms gap, so the rest stays one
    // stack.
    EXPECT_EQ(get("/stacks")["stacks"][0]["members"], json({"a1", "a3", "a4"}));
    r = post("/stacks/exclude", R"({"lr_ids":["a2","c1"],"excluded":false})");
    EXPECT_EQ(r.body, R"({"changed":1,"ok":true})");
    EXPECT_EQ(get("/stacks")["stacks"][0]["members"], json({"a1", "a2", "a3", "a4"}));
    // Bodies of the wrong shape never reach the handler.
    EXPECT_EQ(post("/stacks/exclude", R"({"excluded":true})").status, 422);
    EXPECT_EQ(post("/stacks/exclude", R"({"lr_ids":"a1"})").status, 422);
}

// A statement that fails takes the whole request back with it.
TEST_F(StacksRoutes, AFailedStatementKeepsNothingOfItsRequest) {
    // The replacement table refuses one id, so the request fails on its second name, with a valid
    // one on either side.
    exec("DROP TABLE stack_exclusions; CREATE TABLE stack_exclusions (lr_id VARCHAR PRIMARY KEY "
         "CHECK (lr_id <> 'boom'), created_at TIMESTAMP DEFAULT now())");
    auto r = post("/stacks/exclude", R"({"lr_ids":["a1","boom","a3"]})");
    EXPECT_EQ(r.status, 500);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string());
    // An empty table shows that a1, named before the failing id, was not kept either.
    EXPECT_EQ(column("SELECT lr_id FROM stack_exclusions"), "");

    // The cover's delete and insert commit together: the old cover stays.
    exec("DROP TABLE stack_covers; CREATE TABLE stack_covers (lr_id VARCHAR PRIMARY KEY "
         "CHECK (lr_id <> 'a4'), created_at TIMESTAMP DEFAULT now())");
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"a2"})").body, R"({"ok":true})");
    // a4 is in the same stack as a2, so choosing it means removing a2's row as well as adding its
    // own, and the CHECK refuses the new row.
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"a4"})").status, 500);
    EXPECT_EQ(column("SELECT lr_id FROM stack_covers"), "a2");
}

TEST_F(StacksRoutes, ACoverIsOnePerStackAndOnlyForStackedPhotos) {
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"a1"})").body, R"({"ok":true})");
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"b3"})").body, R"({"ok":true})");
    // a3 shares a stack with a1 and takes its place, while b3 in the other stack keeps its cover.
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"a3"})").body, R"({"ok":true})");
    EXPECT_EQ(column("SELECT lr_id FROM stack_covers ORDER BY lr_id"), "a3,b3");
    const json listed = get("/stacks");
    EXPECT_EQ(listed["stacks"][0]["cover"], "a3");
    EXPECT_EQ(listed["stacks"][1]["cover"], "b3");

    // c1 is a minute away from its nearest neighbour, so it belongs to no stack that could have a
    // cover.
    auto r = post("/stacks/cover", R"({"lr_id":"c1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"not_in_a_stack"})");
    // With stacks off even a1 is refused, and the covers chosen earlier stay stored.
    state.stacks->settings.enabled = false;
    EXPECT_EQ(post("/stacks/cover", R"({"lr_id":"a1"})").status, 400);
    EXPECT_EQ(column("SELECT lr_id FROM stack_covers ORDER BY lr_id"), "a3,b3");
}

}  // namespace
