/*
 * Checks the JSON that source::v1_sources builds from the catalogs and images tables: its order,
 * its fields, the defaults for NULL or unreadable columns, and which source is active. One test
 * fills both tables and reads the list while no plug-in is connected. It then records a heartbeat
 * and an open catalog and reads the list again, so the second half builds on the rows of the
 * first.
 */
#include "app/sources/source_list.h"

#include <gtest/gtest.h>

#include "app/batch/plugin_link.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/batch/batch_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;

namespace {

using V1Sources = quillo_test::batch::BatchFixture;

TEST_F(V1Sources, ExternalShapeOfTheSourceList) {
    std::filesystem::create_directories(tmp / "pics");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind, declared_by, links, scan_armed) VALUES "
                     "('Pics', '{}', 'folder', 'vantor', '{{\"a\": 1}}', FALSE), "
                     "('Bad', NULL, 'google', NULL, '[', NULL), "
                     "('__independent_files__', NULL, 'independent', NULL, NULL, NULL), "
                     "('zed', NULL, 'lrcloud', NULL, NULL, NULL)",
                     (tmp / "pics").string()));
    // Photo 3 belongs to 'Cat', which has no row in catalogs; the list still has to show it, as a
    // lightroom source with default values.
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'fp:1', 'Pics'), (2, 'fp:2', 'Pics'), (3, '7', 'Cat'), "
         "(4, 'if:1', '__independent_files__')");
    std::atomic<bool> fatal{false};
    const json got = source::v1_sources(state, fatal)["sources"];
    std::vector<std::string> ids;
    for (const auto& s : got) ids.push_back(s["id"]);
    // By name, the independent files last.
    EXPECT_EQ(ids, (std::vector<std::string>{"Bad", "Cat", "Pics", "zed", "__independent_files__"}));
    EXPECT_EQ(got[1], (json{{"id", "Cat"}, {"label", "Cat"}, {"kind", "lightroom"}, {"path", nullptr},
                            {"photoCount", 1}, {"reachable", false}, {"active", false}, {"declaredBy", nullptr},
                            {"scanArmed", true}, {"links", json::array()}}));
    EXPECT_EQ(got[2]["links"], (json{{"a", 1}}));
    EXPECT_EQ(got[2]["declaredBy"], "vantor");
    EXPECT_EQ(got[2]["scanArmed"], false);
    EXPECT_EQ(got[2]["photoCount"], 2);
    // The links text of 'Bad' is '[', which does not parse; it reads as an empty array instead of
    // failing the whole list.
    EXPECT_EQ(got[0]["links"], json::array());
    EXPECT_EQ(got[0]["scanArmed"], true);
    EXPECT_EQ(got[0]["photoCount"], 0);
    for (const auto& s : got) EXPECT_EQ(s["active"], false) << s["id"];

    // The catalog the connected plug-in has open is the active one.
    quillo_test::plugin_heartbeat(state);
    note_lr_catalog(state, "Cat", std::nullopt);
    EXPECT_EQ(source::v1_sources(state, fatal)["sources"][1]["active"], true);
    EXPECT_FALSE(fatal.load());
}

}  // namespace
