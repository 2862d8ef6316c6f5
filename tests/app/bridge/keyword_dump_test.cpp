// What the plug-in reports reading from one photo, and the request that
// asks it to read again, over HTTP.
#include <mutex>

#include <gtest/gtest.h>

#include "tests/app/bridge/bridge_http.h"

namespace {

using nlohmann::json;

// The server runs with no plug-in polling it, so every queued action stays where the test can
// count it.
struct KeywordDumpTest : quillo_test::BridgeHttp, ::testing::Test {
    void SetUp() override { serve(); }
    // Copies the queue under its lock, oldest action first.
    json queued_actions() {
        std::lock_guard lock(state->plugin->queue_mu);
        json out = json::array();
        for (const auto& a : state->plugin->pending_actions) out.push_back(a);
        return out;
    }
};

TEST_F(KeywordDumpTest, ReportedFromTheKeywordReportUntilTheNextDump) {
    // Keywords are null for a photo never reported, which differs from the empty array of a photo
    // reported without keywords, as Q shows below.
    const json nothing = {{"lr_id", "P"}, {"reported", false}, {"keywords", nullptr}, {"fields", nullptr}};
    EXPECT_EQ(get("/debug/lr-keywords/P").second, nothing);

    ASSERT_EQ(post("/lr-keywords/report", R"({"lr_id":"P","keywords":["Robin","Birds|Robin"],"fields":{"title":"T"}})")
                  .first,
              200);
    // A second photo, to show that a dump request for P clears P's report alone. Without "fields"
    // in the report they read back as null.
    ASSERT_EQ(post("/lr-keywords/report", R"({"lr_id":"Q","keywords":[]})").first, 200);
    EXPECT_EQ(get("/debug/lr-keywords/P").second, json({{"lr_id", "P"},
                                                        {"reported", true},
                                                        {"keywords", {"Robin", "Birds|Robin"}},
                                                        {"fields", {{"title", "T"}}}}));
    EXPECT_EQ(get("/debug/lr-keywords/Q").second,
              json({{"lr_id", "Q"}, {"reported", true}, {"keywords", json::array()}, {"fields", nullptr}}));

    // Asked twice, without a plug-in connected: two actions wait, and the
    // old report no longer shows.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(post("/debug/dump-keywords", R"({"lr_id":"P"})").second, json({{"ok", true}, {"lr_id", "P"}}));
    // Equal requests are not merged: each one queues its own action.
    EXPECT_EQ(queued_actions(), json::array({{{"type", "dump_keywords"}, {"lr_id", "P"}},
                                             {{"type", "dump_keywords"}, {"lr_id", "P"}}}));
    EXPECT_EQ(get("/debug/lr-keywords/P").second, nothing);
    EXPECT_EQ(get("/debug/lr-keywords/Q").second["reported"], true) << "another photo's report stays";

    // The new report replaces the old one whole: it names no fields, so the earlier title "T" does
    // not come back.
    ASSERT_EQ(post("/lr-keywords/report", R"({"lr_id":"P","keywords":["Wren"]})").first, 200);
    EXPECT_EQ(get("/debug/lr-keywords/P").second,
              json({{"lr_id", "P"}, {"reported", true}, {"keywords", {"Wren"}}, {"fields", nullptr}}));

    // The photo id is required and must be text.
    EXPECT_EQ(post("/debug/dump-keywords", R"({})").first, 422);
    EXPECT_EQ(post("/debug/dump-keywords", R"({"lr_id":3})").first, 422);
}

}  // namespace
