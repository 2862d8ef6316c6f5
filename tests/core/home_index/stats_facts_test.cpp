/*
 * Builds StatsFacts from a DuckDB library and checks its columns against the same rows read
 * through SQL. The facts hold one entry per detection box in parallel columns, and texts are
 * stored as ids into a shared string table, so comparisons go through text_of. The first test
 * checks flags, photo fields and species keys in bulk; the second cuts the library down to its
 * edge rows and checks exact values; the last builds from a database without rows.
 */
#include "core/home_index/stats_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/review/collections/species_key.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

using namespace quillo_core;
using namespace quillo_core::home_index;

namespace {

// Maps kNone to nullopt, the same value opt_str gives for SQL NULL, so a missing text stays
// distinct from an empty one.
std::optional<std::string> text_of(const StatsFacts& f, std::uint32_t id) {
    if (id == kNone) return std::nullopt;
    EXPECT_LT(id, f.strs.strs.size());
    return f.strs.strs[id];
}

// Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow.
struct Library : quillo_test::MigratedDb {
    Library() {
        EXPECT_TRUE(quillo_tools::fill_listing_db(c, {300, 900}));
        EXPECT_TRUE(quillo_tools::add_listing_edge_rows(c));
    }
};

using Fact = std::tuple<int, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

// Each row's flags, photo's catalog and country and species key against
// DuckDB reading the same rows (the SQL key reads texts that are not JSON
// as missing, as the facts do, and without the regional form, which the
// key of a box does not read); the rows in photo order, those without a
// photo id last.
TEST(StatsFacts, RowsMatchWhatDuckDbReads) {
    Library lib;
    auto built = StatsFacts::build(lib.c, 5);
    ASSERT_TRUE(built) << built.error().to_string();
    const StatsFacts& f = *built;
    EXPECT_EQ(f.generation, 5u);

    // The flags are added as separate bits: a validated box with its photo and no null field gives
    // 1 + 8 + 16 + 32 = 57. COALESCE around the state matters for bit 8, since NULL <> 'rejected'
    // is NULL and would drop a box that has candidates but no state. The LEFT JOIN keeps boxes
    // whose photo is missing.
    auto q = lib.c.query(fmt::format(
        "SELECT (CASE WHEN d.state IN ('validated','overridden') THEN 1 ELSE 0 END) + "
        "(CASE WHEN d.state = 'to_review' THEN 2 ELSE 0 END) + (CASE WHEN d.state = 'rejected' THEN 4 ELSE 0 END) + "
        "(CASE WHEN ((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species "
        "IS NOT NULL OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected' THEN 8 ELSE 0 "
        "END) + (CASE WHEN d.state IN ('validated','overridden') OR COALESCE(d.validated_species, '') <> '' OR "
        "COALESCE(TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), '$[0].label')), "
        "'') <> '' THEN 16 ELSE 0 END) + (CASE WHEN i.id IS NOT NULL THEN 32 ELSE 0 END) + (CASE WHEN "
        "d.animal_class IS NULL OR d.state IS NULL OR d.image_id IS NULL THEN 64 ELSE 0 END), i.catalog, i.country, "
        "k.key_ FROM detections d LEFT JOIN images i ON i.id = d.image_id JOIN (SELECT d.id, {} AS key_ FROM (SELECT * "
        "REPLACE (CASE WHEN json_valid(candidates) THEN candidates END AS candidates, NULL AS validated_form) FROM "
        "detections) d) k ON k.id = d.id",
        collections::species_key_sql("d")));
    ASSERT_TRUE(q) << q.error().to_string();
    std::vector<Fact> want, got;
    ASSERT_TRUE(q->for_each([&](const db::Row& r) {
        want.emplace_back(static_cast<int>(r.i64(0)), r.opt_str(1), r.opt_str(2), r.opt_str(3));
        return true;
    }));
    // Both sides must have one entry per box before the columns are read row by row.
    ASSERT_EQ(f.size(), want.size());
    for (std::size_t r = 0; r < f.size(); ++r)
        got.emplace_back(f.flags[r], text_of(f, f.catalog[r]), text_of(f, f.country[r]),
                         text_of(f, f.species_key[r]));
    // The query has no ORDER BY and set_difference needs sorted input. Duplicates count: a fact
    // wanted three times but built twice leaves one copy in only_want.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::vector<Fact> only_got, only_want;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only_got));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only_want));
    EXPECT_TRUE(only_got.empty() && only_want.empty()) << testing::PrintToString(only_got) << " vs "
                                                        << testing::PrintToString(only_want);

    // Equal neighbours are allowed because one photo can have several boxes.
    for (std::size_t r = 1; r < f.size(); ++r) EXPECT_LE(f.photo[r - 1], f.photo[r]) << r;
    // The box without a photo id comes last, with a number of its own.
    EXPECT_TRUE(f.flags.back() & stats_flag::kSomethingNull);
    EXPECT_GT(f.photo.back(), f.photo[f.size() - 2]);

    auto photos = lib.c.query_i64("SELECT count(*) FROM images");
    EXPECT_EQ(static_cast<std::int64_t>(f.photo_total), **photos);
    // Photos without a catalog count in photo_total but must not appear under any key here.
    auto per_catalog = lib.c.query("SELECT catalog, count(*) FROM images WHERE catalog IS NOT NULL GROUP BY 1");
    ASSERT_TRUE(per_catalog);
    std::map<std::string, std::int64_t> counts;
    ASSERT_TRUE(per_catalog->for_each([&](const db::Row& r) {
        counts[r.str(0)] = r.i64(1);
        return true;
    }));
    EXPECT_EQ(f.catalog_photos, counts);
    // Unlike family, the group is set on every row, even one without a species key.
    for (const auto& t : f.group) EXPECT_NE(t, kNone);
}

// The edge boxes, found by their species key.
TEST(StatsFacts, EdgeBoxesReadAsTheyMust) {
    Library lib;
    // AND binds tighter than OR. For a NULL image_id the NOT IN test yields NULL and deletes
    // nothing, so the second condition is what removes boxes without a photo id, except the bird.
    ASSERT_TRUE(lib.c.exec("DELETE FROM detections WHERE image_id NOT IN (SELECT id FROM images WHERE lr_id LIKE "
                           "'edge:%') OR image_id IS NULL AND animal_class <> 'bird'"));
    auto built = StatsFacts::build(lib.c, 1);
    ASSERT_TRUE(built) << built.error().to_string();
    const StatsFacts& f = *built;
    // Must stop the test on failure: with no rows, size() - 1 would wrap around.
    ASSERT_EQ(f.size(), 7u);
    // The box without a photo id.
    const std::size_t last = f.size() - 1;
    EXPECT_EQ(text_of(f, f.species_key[last]), "Ardea cinerea");
    EXPECT_EQ(f.section[last], 1);  // its detector class "bird"
    // No state bit is set and 32 is missing because there is no photo; the NULL image_id adds 64.
    EXPECT_EQ(f.flags[last], 8 | 16 | 64);
    EXPECT_EQ(text_of(f, f.current_name[last]), "Ardea cinerea");
    // The rejected fox: flag 4, never 8.
    bool fox = false;
    for (std::size_t r = 0; r < f.size(); ++r) {
        if (text_of(f, f.species_key[r]) != "Vulpes vulpes") continue;
        // Records that a fox was found, since the checks in this loop would pass unnoticed if no
        // row matched.
        fox = true;
        // A rejected box keeps its name bit, so the sum is 4 + 16 + 32 = 52.
        EXPECT_EQ(f.flags[r], 4 | 16 | 32);
        EXPECT_EQ(f.section[r], 2);
        EXPECT_EQ(text_of(f, f.family[r]), "Canidae");
        EXPECT_EQ(text_of(f, f.group[r]), "mammal");
        EXPECT_EQ(text_of(f, f.lineage_species[r]), "Vulpes vulpes");
    }
    EXPECT_TRUE(fox);
    // A box without species key has section 0 and no family.
    for (std::size_t r = 0; r < f.size(); ++r) {
        if (f.species_key[r] != kNone) continue;
        EXPECT_EQ(f.section[r], 0);
        EXPECT_EQ(f.family[r], kNone);
    }
}

// Having no rows is a valid result, not an error: the build succeeds with zero totals and an empty
// catalog map.
TEST(StatsFacts, AnEmptyDatabase) {
    quillo_test::MigratedDb db;
    auto f = StatsFacts::build(db.c, 2);
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->size(), 0u);
    EXPECT_EQ(f->photo_total, 0u);
    EXPECT_TRUE(f->catalog_photos.empty());
}

}  // namespace
