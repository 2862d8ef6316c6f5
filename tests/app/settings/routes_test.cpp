// Every setting some part of the program reads can be changed through POST
// /settings: GET then reports the new value and the part that reads it sees
// it.
#include "app/settings/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/analysis/scan_workers.h"
#include "app/runtime/settings_mirrors.h"
#include "core/migrations/settings.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using nlohmann::json;
namespace dm = quillo_core::database_migrations;
using quillo_tauri::server::ServerState;

using SettingsRoute = ingest_test::StateFixture;

// What the part that reads the key sees now.
using Reader = std::function<json(ServerState&)>;

// Builds a reader for a flag kept in the database. The key is captured by value because the reader
// is called long after this function has returned. Callers pass the opposite of the posted value
// as default, so a setting that was never stored can't pass for one that was.
Reader stored_flag(std::string key, bool dflt) {
    return [key, dflt](ServerState& s) {
        auto r = s.read_pool->lock();
        return json(dm::get_setting_flag(*r, key, dflt));
    };
}

// One setting to post and what must come back. Posted and reported differ where the route
// normalises its input, such as 99 workers becoming 32.
struct Case {
    const char* name;
    const char* key;
    json posted;
    json reported;  // by GET and by the reader
    Reader reader;
};

TEST_F(SettingsRoute, EveryReadSettingIsSetThroughThePostAndReadBack) {
    // Some readers query the database and others the in-memory mirrors, so a post has to update
    // whichever one the program uses. The cases share one state and run in order: the three
    // scan_workers rows each replace the value left by the one before. 0.25 is exact in binary, so
    // comparing it with equality is sound.
    const std::vector<Case> cases = {
            {"low-quality gate on", "low_quality_gate_enabled", true, true,
             stored_flag("low_quality_gate_enabled", false)},
            {"blur gate on", "focus_advanced_gate_enabled", true, true,
             stored_flag("focus_advanced_gate_enabled", false)},
            {"stacks off", "stacks_enabled", false, false, stored_flag("stacks_enabled", true)},
            {"RAW+JPEG pairing off", "folder_pair_raw_jpeg", false, false, stored_flag("folder_pair_raw_jpeg", true)},
            {"stress workers on", "stress_test_workers", true, true,
             [](ServerState& s) { return json(s.mirrors->stress_test_workers.get()); }},
            {"species floor", "bioclip_min_confidence", 0.25, 0.25,
             [](ServerState& s) { return json(s.mirrors->bioclip_min_confidence.get()); }},
            {"scan workers", "scan_workers", 7, 7,
             [](ServerState& s) {
                 // Held until the reader returns, since the query runs on the connection it
                 // guards.
                 auto r = s.read_pool->lock();
                 return json(quillo_tauri::server::scan_workers(*r));
             }},
            // Out-of-range numbers are clamped, as every number setting is.
            {"scan workers above 32", "scan_workers", 99, 32,
             [](ServerState& s) {
                 auto r = s.read_pool->lock();
                 return json(quillo_tauri::server::scan_workers(*r));
             }},
            {"scan workers below 1", "scan_workers", 0, 1,
             [](ServerState& s) {
                 auto r = s.read_pool->lock();
                 return json(quillo_tauri::server::scan_workers(*r));
             }},
            // Known families only, each once, in their canonical order.
            {"family interests", "interest_families", json::parse(R"(["insect", "BIRD", 3, "bird"])"),
             json::parse(R"(["bird", "insect"])"),
             [](ServerState& s) {
                 // From the posted list, "BIRD" is lowered, 3 is dropped for not being text, the
                 // second bird is a duplicate, and bird moves ahead of insect.
                 auto r = s.read_pool->lock();
                 // The stored text, comma-separated.
                 const std::string text = dm::get_setting(*r, "interest_families", "?");
                 json list = json::array();
                 // Splits at commas, with the end of the text standing in for the last comma. For
                 // "bird,insect" the pieces start at 0 and 5; then at becomes 12, past the size of
                 // 11, and the loop ends. A setting that is missing gives the single piece "?",
                 // which can't match the expected list.
                 for (std::size_t at = 0, comma; at <= text.size(); at = comma + 1) {
                     comma = std::min(text.find(',', at), text.size());
                     list.push_back(text.substr(at, comma - at));
                 }
                 return list;
             }},
    };
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Posts a single key, so each case also shows that the route accepts a partial set of
        // settings.
        auto post = client.request("POST", "/settings", {"Content-Type: application/json"},
                                   json{{c.key, c.posted}}.dump());
        ASSERT_EQ(post.status, 200) << post.body;
        EXPECT_EQ(json::parse(post.body), (json{{"ok", true}}));
        auto got = client.get("/settings");
        ASSERT_EQ(got.status, 200) << got.body;
        // Looked up with at, which throws when the key is missing from the reply, so a setting
        // that GET leaves out fails the test.
        EXPECT_EQ(json::parse(got.body).at(c.key), c.reported);
        EXPECT_EQ(c.reader(state), c.reported);
    }
}

// A worker count that is not a whole number is not a count: the stored one stays.
TEST_F(SettingsRoute, AFractionalWorkerCountLeavesTheStoredOne) {
    // The post with 2.5 still gets 200: the value is skipped, neither rounded to 2 or 3 nor
    // answered with an error. Storing 5 first gives a known value to find again, both through GET
    // and through scan_workers.
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    ASSERT_EQ(client.request("POST", "/settings", {"Content-Type: application/json"}, R"({"scan_workers": 5})").status,
              200);
    ASSERT_EQ(client.request("POST", "/settings", {"Content-Type: application/json"}, R"({"scan_workers": 2.5})").status,
              200);
    EXPECT_EQ(json::parse(client.get("/settings").body).at("scan_workers"), 5);
    auto r = state.read_pool->lock();
    EXPECT_EQ(quillo_tauri::server::scan_workers(*r), 5u);
}

TEST_F(SettingsRoute, TurningTheAnalysisDumpOnStartsItAfresh) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const auto dump = tmp / "analysis_diag";
    // A link inside the dump goes, the file it names stays.
    std::ofstream(tmp / "outside.txt") << "kept";
    // Puts the dump back before each step, because the step that turns it on removes it. After a
    // step that kept the dump the link is still there and creating it again fails; the error code
    // absorbs that instead of throwing.
    auto refill = [&] {
        std::filesystem::create_directories(dump);
        std::ofstream(dump / "analysis_diag.csv") << "tag\n";
        std::error_code ec;
        std::filesystem::create_symlink(tmp / "outside.txt", dump / "link", ec);
    };
    // One post with the state expected after it: whether the dump directory is still there and
    // what the mirror holds.
    struct Step {
        const char* body;
        bool dump_left;
        bool mirror;
    };
    // The order matters. Turning the setting off keeps the old dump, turning it on deletes it, and
    // "yes" is no boolean, so it changes nothing: the dump stays and the mirror keeps the true
    // from the step before.
    for (const Step st : {Step{R"({"diag_dump": false})", true, false}, Step{R"({"diag_dump": true})", false, true},
                          Step{R"({"diag_dump": "yes"})", true, true}}) {
        SCOPED_TRACE(st.body);
        refill();
        client.request("POST", "/settings", {"Content-Type: application/json"}, st.body);
        EXPECT_EQ(std::filesystem::exists(dump), st.dump_left);
        EXPECT_EQ(state.mirrors->diag_dump.get(), st.mirror);
    }
    EXPECT_TRUE(std::filesystem::exists(tmp / "outside.txt"));
}

}  // namespace
