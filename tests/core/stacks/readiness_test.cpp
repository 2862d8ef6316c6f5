/*
 * Checks how stacks::readiness sorts the photo sources of a migrated test database into those that
 * need a sync, cannot be reached or are ready. One table of sources drives the first test: the
 * loop turns its rows into catalogs, meta_rev settings and images, and a single call is then
 * compared by order, reasons and totals. The second test drops the catalogs table and expects the
 * same JSON shape with zero counts.
 */
#include "core/stacks/readiness.h"

#include <gtest/gtest.h>

#include "core/migrations/settings.h"
#include "tests/core/stacks/stack_catalog.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
namespace dm = quillo_core::database_migrations;
using nlohmann::json;

TEST(StacksReadiness, EachSourceIsReadyNeedsASyncOrCannotBeReached) {
    quillo_test::MigratedDb m;
    quillo_test::TempDir tmp;
    const auto cat = tmp / "Here.lrcat";
    ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(cat, {{"G1"}}));
    std::filesystem::create_directories(tmp / "folder");
    const auto folder = (tmp / "folder").string();
    struct Source {
        std::string name, kind;
        std::optional<std::string> path, mark;
        int photos;
    };
    const std::vector<Source> sources = {
        {"B", "folder", folder, "1", 2},                      // marked below 2, folder there
        {"A", "apple", std::nullopt, std::nullopt, 3},       // never marked
        {"C", "folder", "/nonexistent/gone", "2", 1},         // marked 2: ready even with its folder gone
        {"D", "lightroom", "/nonexistent/D.lrcat", std::nullopt, 4},
        {"E", "folder", "/nonexistent/gone", "1", 5},         // folder gone
        {"F", "folder", "  ", "abc", 1},                      // no usable path
        {"G", "folder", folder, "+2", 1},
        {"H", "folder", folder, "-3", 1},
        {"I", "lightroom", cat.string(), std::nullopt, 2},
        {"J", "lrcloud", std::nullopt, std::nullopt, 7},      // not a kind stacks read
        {"K", "google", std::nullopt, std::nullopt, 7},
        {"L", "folder", folder, std::nullopt, 0},             // no photos: absent
    };
    // Runs on across the sources, so no lr_id repeats between catalogs.
    int n = 0;
    for (const auto& s : sources) {
        ASSERT_TRUE(m.c.execute("INSERT INTO catalogs (name, kind, path) VALUES (?, ?, ?)",
                                db::params(s.name, s.kind, s.path)));
        if (s.mark) {
            ASSERT_TRUE(dm::set_setting(m.c, "meta_rev:" + s.name, *s.mark));
        }
        for (int i = 0; i < s.photos; ++i)
            ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, catalog) VALUES (?, ?)",
                                    db::params(fmt::format("p{}", n++), s.name)));
    }
    // A photo without an lr_id is not counted.
    ASSERT_TRUE(m.c.execute("INSERT INTO images (catalog) VALUES ('B')"));

    const json r = stacks::readiness(m.c);
    // Groups come as needs_sync, unreachable, ready, and by name within a group, although B was
    // inserted before A.
    std::vector<std::string> order;
    // A null reason becomes a dash, because get<std::string>() throws on a JSON null.
    for (const auto& s : r["sources"]) order.push_back(s["name"].get<std::string>() + ":" + s["state"].get<std::string>() +
                                                       ":" + (s["reason"].is_null() ? "-" : s["reason"].get<std::string>()));
    EXPECT_EQ(order, (std::vector<std::string>{"A:needs_sync:-", "B:needs_sync:-", "H:needs_sync:-",
                                               "D:unreachable:lrcat_missing", "E:unreachable:folder_missing",
                                               "F:unreachable:folder_missing", "C:ready:-", "G:ready:-", "I:ready:-"}));
    EXPECT_EQ(r["currentRev"], 2);
    // A 3 + B 2 + H 1 = 6; counting B's extra row without an lr_id would give 7.
    EXPECT_EQ(r["needsSync"], json({{"photos", 6}, {"sources", 3}}));
    EXPECT_EQ(r["unreachable"], json({{"photos", 10}, {"sources", 3}}));
    // nlohmann::json keeps object keys sorted, so the dumped text can be compared exactly.
    EXPECT_EQ(r["sources"][0].dump(), R"({"kind":"apple","name":"A","photos":3,"reason":null,"state":"needs_sync"})");
}

TEST(StacksReadiness, AFailingQueryGivesNoSources) {
    quillo_test::MigratedDb m;
    ASSERT_TRUE(m.c.exec("DROP TABLE catalogs"));
    EXPECT_EQ(stacks::readiness(m.c).dump(),
              R"({"currentRev":2,"needsSync":{"photos":0,"sources":0},"sources":[],)"
              R"("unreachable":{"photos":0,"sources":0}})");
}
