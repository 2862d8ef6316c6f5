// The families summary read from the database, on a small library whose
// figures are worked out by hand.
#include "app/home_index/families_sql.h"

#include <gtest/gtest.h>

#include "core/home_index/families_agg.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace coll = quillo_core::collections;
using nlohmann::json;
using quillo_test::top_candidate;

namespace {

// The keys are lower case while the boxes say "Aves" and "Mammalia", so the figures below also
// depend on the class lookup ignoring letter case.
const auto kGroups =
    coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal","reptilia":"reptile"}})");

// Ten boxes on six photos, of which six count at a floor of 0.5: four for Tie one, the fox on p1
// and the one on p5. A box added here shifts the figures in GroupsByVoteAndTotals.
struct Library : quillo_test::BoxDb {
    Library() {
        std::int64_t p[7];
        for (int n = 1; n <= 6; ++n) p[n] = photo("p" + std::to_string(n));
        // Tie one is seen twice as a mammal and twice as a bird: the bird
        // wins the tie by name and takes all four boxes.
        box(p[1], {.candidates = top_candidate("Mammalia", "Fam", "Tie", "one")});
        box(p[2], {.candidates = top_candidate("Mammalia", "Fam", "Tie", "one")});
        box(p[3], {.candidates = top_candidate("Aves", "Fam", "Tie", "one")});
        box(p[4], {.candidates = top_candidate("Aves", "Fam", "Tie", "one")});
        box(p[1], {.candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        // A group won only by a rank-level label.
        box(p[5], {.candidates = R"([{"label":"Corvus sp.","taxonomy":{"class":"Reptilia"}}])"});
        // Rejected, under the floor, or without any species: nothing.
        box(p[6], {.state = "rejected", .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        // If the floor let this one through, mammal would rise from 1 photo to 2, because p6 has
        // no other box that counts.
        box(p[6], {.confidence = 0.2, .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        box(p[6], {.candidates = "[]"});
        // Candidates that do not parse must be passed over without failing the whole summary.
        box(p[6], {.candidates = "{not json"});
    }
};

TEST(FamiliesSummarySql, GroupsByVoteAndTotals) {
    Library lib;
    // Bird holds p1 to p4, so one species gives 4 photos and 4 boxes. The reptile on p5 adds a
    // photo and a box but no species, and its 0 is still listed.
    const json groups = {{"species", {{"bird", 1}, {"mammal", 1}, {"reptile", 0}}},
                         {"photos", {{"bird", 4}, {"mammal", 1}, {"reptile", 1}}},
                         {"detections", {{"bird", 4}, {"mammal", 1}, {"reptile", 1}}}};
    struct Case {
        const char* name;
        std::optional<std::string_view> tot_groups;
        int species, photos;
    };
    // Photos are counted once across groups: with no choice the total is 5, not 4 + 1 + 1 = 6,
    // because p1 is both bird and mammal. An empty string acts as no choice, while ",, ," is a
    // choice that names no group and gives 0.
    const Case cases[] = {
        {"absent", std::nullopt, 2, 5},
        {"empty", "", 2, 5},
        {"bird", "bird", 1, 4},
        {"trimmed pieces", " mammal ,reptile,", 1, 2},
        {"only separators", ",, ,", 0, 0},
        {"letter case counts", "Bird", 0, 0},
    };
    for (const auto& c : cases) {
        const DashValue v = families_summary_value_with(lib.c, CardScope{}, kGroups, total_groups_of(c.tot_groups), 0.5f);
        EXPECT_FALSE(v.failed) << c.name;
        // Each case starts from the same maps, since the choice of groups may change the two
        // totals and nothing else.
        json want = groups;
        want["totalSpecies"] = c.species;
        want["totalPhotos"] = c.photos;
        EXPECT_EQ(v.value, want) << c.name << ": " << v.value.dump();
    }
}

TEST(FamiliesSummarySql, EmptyScopeAndFailure) {
    Library lib;
    CardScope scope;
    scope.catalog = "Nowhere";
    DashValue v = families_summary_value_with(lib.c, scope, kGroups, std::nullopt, 0.5f);
    // A scope without photos gives empty maps rather than groups at zero, yet both totals are
    // still present as 0.
    EXPECT_EQ(v.value.dump(), R"({"detections":{},"photos":{},"species":{},"totalPhotos":0,"totalSpecies":0})");
    ASSERT_TRUE(lib.c.exec("DROP TABLE detections"));
    v = families_summary_value_with(lib.c, CardScope{}, kGroups, std::nullopt, 0.5f);
    EXPECT_TRUE(v.failed);
    // The failed reply carries an error and leaves totalSpecies out, so a failure cannot be taken
    // for a library with no species.
    EXPECT_EQ(v.value.size(), 4u) << v.value.dump();
    EXPECT_EQ(v.value["species"], json::object());
    EXPECT_FALSE(v.value["error"].get<std::string>().empty());
    EXPECT_FALSE(v.value.contains("totalSpecies"));
}

// Both twins on the generated library with the hand-made rows above. The
// boxes whose photo row is gone are left out: the index never holds them.
TEST(FamiliesSummarySql, TheIndexAnswersAsTheDatabase) {
    Library lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    // COALESCE is needed because NULL NOT IN (...) is NULL in SQL, which would leave rows without
    // a state untouched.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // The NULL test is separate for the same reason: NOT IN alone would keep boxes whose image_id
    // is NULL. All the edits come before the build, so both sides work from the same rows.
    ASSERT_TRUE(lib.c.exec("DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)"));
    auto built = quillo_core::home_index::HomeIndex::build(lib.c, 1);
    ASSERT_TRUE(built) << built.error().to_string();
    // The braces deduce a std::initializer_list, which needs all three elements to be of one type.
    // The middle map is empty, so the twins must also agree when no class has a group.
    const auto maps = {kGroups, coll::GearGroupMap{},
                       coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird"},"other":"x"})")};
    std::vector<CardScope> scopes(3);
    scopes[1].catalog = "Main";
    scopes[2].places = {"France"};
    for (const auto& map : maps)
        for (std::size_t s = 0; s < scopes.size(); ++s)
            for (const auto tot : {std::optional<std::string_view>(), std::optional<std::string_view>("bird"),
                                   std::optional<std::string_view>(",, ,")})
                for (float floor : {0.0f, 0.5f}) {
                    const auto totals = total_groups_of(tot);
                    const auto sql = families_summary_value_with(lib.c, scopes[s], map, totals, floor);
                    ASSERT_FALSE(sql.failed);
                    // Without this, two empty answers would agree and prove nothing. It holds for
                    // ",, ," too, as that choice leaves the species map alone.
                    EXPECT_FALSE(sql.value["species"].empty()) << s;
                    const auto mem = quillo_core::home_index_agg::families_summary_value(*built, scopes[s], map,
                                                                                         totals, floor);
                    ASSERT_TRUE(mem);
                    EXPECT_EQ(*mem, sql.value) << s << " " << tot.value_or("(none)") << " " << floor;
                }
}

}  // namespace
