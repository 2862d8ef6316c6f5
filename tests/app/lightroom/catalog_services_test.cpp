/*
 * Checks how a request's list of photo ids is cleaned, how a catalog name becomes a file path, and
 * which photo ids the database holds for a catalog. The first check runs a table of JSON bodies
 * through a plain call; the others seed rows through the batch fixture and read them back through
 * its state. The path checks depend on their order, because the reported path is set halfway
 * through them.
 */
#include "tests/app/bridge/heartbeat_now.h"
#include "app/lightroom/catalog_services.h"

#include "app/analysis/identify_session.h"
#include "app/lightroom/registry.h"

#include <gtest/gtest.h>

#include "tests/app/batch/batch_fixture.h"

using nlohmann::json;
using quillo_tauri::lrcat::known_lr_ids;
using quillo_tauri::lrcat::lrcat_path_for;
using quillo_tauri::lrcat::rerun_lr_ids;

TEST(RerunLrIds, ReadsTheListOfARequest) {
    struct Case {
        const char* what;
        json body;
        std::vector<std::string> want;
    };
    // The duplicates case traced: " c" trims to "c", which is already taken, and the second "a" is
    // dropped too, so c, a, " c", b, a gives c, a, b.
    const Case cases[] = {
        {"absent", json::object(), {}},
        {"not an array", {{"lr_ids", "a"}}, {}},
        {"body not an object", json::array({"a"}), {}},
        {"trimmed, blanks and non-strings left out",
         {{"lr_ids", json::array({" a ", "", "  ", 3, nullptr, "b\t", json::object()})}},
         {"a", "b"}},
        {"duplicates after trimming keep the first, in array order",
         {{"lr_ids", json::array({"c", "a", " c", "b", "a"})}},
         {"c", "a", "b"}},
        {"inner spaces kept", {{"lr_ids", json::array({"fp:My Photos/x.jpg"})}}, {"fp:My Photos/x.jpg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rerun_lr_ids(c.body), c.want) << c.what;
}

using CatalogServices = quillo_test::batch::BatchFixture;

TEST_F(CatalogServices, PathAndPhotosOfACatalog) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', '/x/Cat.lrcat', 'lightroom'), ('Empty', '', "
         "'lightroom'), ('NoPath', NULL, 'lightroom')");
    // Photo 3 belongs to another catalog, so a lookup that ignored the catalog name would return
    // "c" as well.
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'a', 'Cat'), (2, 'b', 'Cat'), (3, 'c', 'Other')");
    EXPECT_EQ(lrcat_path_for(state, "Cat"), "/x/Cat.lrcat");
    EXPECT_EQ(lrcat_path_for(state, "Empty"), std::nullopt);
    EXPECT_EQ(lrcat_path_for(state, "NoPath"), std::nullopt);
    EXPECT_EQ(lrcat_path_for(state, "Missing"), std::nullopt);
    // No name, or a blank one: the path the plug-in last reported.
    EXPECT_EQ(lrcat_path_for(state, std::nullopt), std::nullopt);
    quillo_test::set_reported_path(state, "/open/Now.lrcat");
    EXPECT_EQ(lrcat_path_for(state, "  "), "/open/Now.lrcat");
    EXPECT_EQ(lrcat_path_for(state, std::nullopt), "/open/Now.lrcat");
    // A known name still gives its own stored path once a reported path exists.
    EXPECT_EQ(lrcat_path_for(state, "Cat"), "/x/Cat.lrcat");
    EXPECT_EQ(known_lr_ids(*state.read_pool, "Cat"), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(known_lr_ids(*state.read_pool, "Missing").empty());
}
