// The statistics card from the facts equals the one DuckDB's scan gives,
// on the generated library with its edge rows.
#include <gtest/gtest.h>

#include "app/home_index/stats_sql.h"
#include "core/home_index/stats_card.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
using quillo_core::home_index::StatsFacts;

namespace {

struct TwinLibrary : quillo_test::BoxDb {
    StatsFacts facts = StatsFacts::empty(0);
    TwinLibrary() {
        EXPECT_TRUE(quillo_tools::fill_listing_db(c, {400, 1200}));
        EXPECT_TRUE(quillo_tools::add_listing_edge_rows(c));
        // A species met with two families, a key voted 1–1 between two
        // sections, rank-level labels and a box of a photo that is gone.
        const auto p = photo("twin:1", "Main"), q = photo("twin:2", "Side");
        box(p, {.candidates = quillo_test::top_candidate("Aves", "Zfam", "Twin", "bird")});
        box(q, {.candidates = quillo_test::top_candidate("Aves", "Afam", "Twin", "bird")});
        box(p, {.candidates = quillo_test::top_candidate("Mammalia", "Fam", "Tie", "one")});
        box(q, {.candidates = quillo_test::top_candidate("Reptilia", "Fam", "Tie", "one")});
        box(p, {.state = "validated", .validated = "Anas sp.", .taxonomy = R"({"class":"Aves","family":"Anatidae"})"});
        box(q, {.candidates = R"([{"label":"Corvus sp.","taxonomy":{"class":"Aves"}}])"});
        EXPECT_TRUE(c.execute("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) "
                              "VALUES (888888, 'to_review', 'bird', NULL, ?)",
                              quillo_core::db::params(quillo_test::top_candidate("Aves", "Paridae", "Parus", "major"))));
        auto built = StatsFacts::build(c, 1);
        EXPECT_TRUE(built) << built.error().to_string();
        if (built) facts = std::move(*built);
    }
};

TEST(StatsCardTwins, TheFactsGiveTheScansCard) {
    TwinLibrary lib;
    for (float floor : {0.0f, 0.35f, 0.5f, 0.9f}) {
        const auto sql = stats_value(lib.c, floor);
        ASSERT_FALSE(sql.failed);
        EXPECT_EQ(agg::stats_value(lib.facts, floor).dump(), sql.value.dump()) << floor;
        // The second answer of a floor comes from the memo and is the same.
        EXPECT_EQ(agg::stats_value(lib.facts, floor).dump(), sql.value.dump()) << floor;
        EXPECT_NE(sql.value["speciesFound"], 0);
    }
}

TEST(StatsCardTwins, TheFactsGiveEachCatalogsCard) {
    TwinLibrary lib;
    std::vector<std::string> catalogs = {"main", "", "Nowhere"};
    auto rows = lib.c.query("SELECT DISTINCT catalog FROM images WHERE catalog IS NOT NULL");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& r) {
        catalogs.push_back(r.str(0));
        return true;
    }));
    ASSERT_GE(catalogs.size(), 5u);
    for (const auto& catalog : catalogs)
        for (float floor : {0.0f, 0.5f}) {
            const auto sql = catalog_stats_value(lib.c, catalog, floor);
            ASSERT_FALSE(sql.failed);
            EXPECT_EQ(agg::catalog_stats_value(lib.facts, catalog, floor).dump(), sql.value.dump())
                << catalog << " " << floor;
        }
}

}  // namespace
