// Photos per key and dashboard group, read in one statement.
#include "app/home_index/group_sets.h"

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/home_index/gear_sql.h"
#include "app/home_index/iucn_sql.h"
#include "app/home_index/places_sql.h"
#include "app/home_index/timeline_sql.h"
#include "support/box_rows.h"

using namespace quillo_tauri::server;
namespace coll = quillo_core::collections;
using quillo_test::top_candidate;

namespace {

using Sets = std::map<std::string, std::map<std::string, std::set<std::int64_t>>>;

Sets ordered(const GroupSets& g) {
    Sets out;
    for (const auto& [k, m] : g)
        for (const auto& [name, ids] : m) out[k][name] = std::set<std::int64_t>(ids.begin(), ids.end());
    return out;
}

struct Fixture {
    quillo_test::BoxDb db;
    std::int64_t a, b, c;
    Fixture() {
        a = db.photo("a", "Main");
        b = db.photo("b", "Main");
        c = db.photo("c", "Other");
        // Photo a: a bird and a mammal.
        db.box(a, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
        db.box(a, {.candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        // Photo b: a bird without a detector confidence; a rejected and a
        // faint mammal; a box whose candidates are not JSON.
        db.box(b, {.confidence = std::nullopt, .candidates = top_candidate("Aves", "Corvidae", "Pica", "pica")});
        db.box(b, {.state = "rejected", .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        db.box(b, {.confidence = 0.2, .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
        db.box(b, {.animal_class = "mammal", .candidates = "{bad"});
        // Photo c: Parus major seen as a mammal once.
        db.box(c, {.candidates = top_candidate("Mammalia", "Paridae", "Parus", "major")});
    }
};

const auto kGroups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");

TEST(GroupSets, PhotosPerKeyAndGroup) {
    Fixture f;
    bool failed = false;
    auto sets = group_sets(f.db.c, kGroups, {}, "images", "i.catalog", 0.5f,
                           std::string(" AND ") + std::string(kIdentifiedSql), {}, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(ordered(sets), (Sets{{"Main", {{"bird", {f.a, f.b}}, {"mammal", {f.a, f.b}}}},
                                   {"Other", {{"mammal", {f.c}}}}}));
    // A photo in two listed groups counts once; unknown names add nothing.
    EXPECT_EQ(fams_union_len(sets, "Main", {"bird", "mammal", "bird"}), 2u);
    EXPECT_EQ(fams_union_len(sets, "Main", {"fish"}), 0u);
    EXPECT_EQ(fams_union_len(sets, "Other", {"bird"}), 0u);
    EXPECT_EQ(fams_union_len(sets, "Nowhere", {"bird"}), 0u);
    EXPECT_EQ(fams_union_len(sets, "Main", {}), 0u);
}

// The species vote places every box of a key in the key's group; the extra
// condition's values are bound after the floor.
TEST(GroupSets, TheVoteAndBoundConditions) {
    Fixture f;
    const coll::SectionMap sections{{"Parus major", "bird"}};
    auto sets = group_sets(f.db.c, kGroups, sections, "images", "'all'", 0.5f, " AND i.catalog = ?",
                           {std::string("Other")});
    EXPECT_EQ(ordered(sets), (Sets{{"all", {{"bird", {f.c}}}}}));
    // A null key is skipped.
    sets = group_sets(f.db.c, kGroups, {}, "images", "CAST(NULL AS VARCHAR)", 0.5f, "", {});
    EXPECT_TRUE(sets.empty());
}

TEST(GroupSets, AFailingStatementGivesNoSetsAndSaysSo) {
    Fixture f;
    ASSERT_TRUE(f.db.c.exec("DROP TABLE detections"));
    bool failed = false;
    auto sets = group_sets(f.db.c, kGroups, {}, "images", "i.catalog", 0.5f, "", {}, &failed);
    EXPECT_TRUE(sets.empty());
    EXPECT_TRUE(failed);
}

// Photos per species key under the families filter: the vote decides the
// group of all of a species' boxes, and breed cards split the dog's key.
struct FamsFixture {
    quillo_test::BoxDb db;
    std::int64_t p[10];
    FamsFixture() {
        for (int n = 0; n < 10; ++n) p[n] = db.photo("p" + std::to_string(n));
        const std::string tit_bird = top_candidate("Aves", "Paridae", "Parus", "major");
        const std::string tit_mammal = top_candidate("Mammalia", "Paridae", "Parus", "major");
        const std::string dog = top_candidate("Mammalia", "Canidae", "Canis", "lupus");
        const std::string fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        db.box(p[1], {.candidates = tit_bird});
        db.box(p[2], {.candidates = tit_mammal});  // outvoted: the tit is a bird
        db.box(p[3], {.candidates = tit_bird});
        const std::pair<int, std::optional<std::string>> dogs[] = {
            {4, "Labrador"}, {5, " Labrador "}, {6, "Wolf"}, {7, std::nullopt}};
        for (const auto& [n, breed] : dogs) {
            const auto id = db.box(p[n], {.animal_class = "dog", .candidates = dog});
            EXPECT_TRUE(db.c.execute("UPDATE detections SET breed = ? WHERE id = ?", quillo_core::db::params(breed, id)));
        }
        db.box(p[8], {.animal_class = "mammal", .candidates = "{bad"});
        db.box(p[9], {.state = "rejected", .candidates = fox});
        db.box(p[9], {.confidence = 0.2, .candidates = fox});
    }
};

TEST(FamsSpeciesSets, KeysGroupsAndBreeds) {
    FamsFixture f;
    auto* p = f.p;
    CardScope scope;
    scope.fams = {"mammal"};
    const std::set<std::int64_t> dogs{p[4], p[5], p[6], p[7]};
    const Sets plain{{"Canis lupus", {{"mammal", dogs}}}, {"Parus major", {{"bird", {p[1], p[2], p[3]}}}}};
    const Sets split{{"Canis lupus#Labrador", {{"mammal", {p[4], p[5]}}}},
                     {"Canis lupus", {{"mammal", {p[6], p[7]}}}},
                     {"Parus major", {{"bird", {p[1], p[2], p[3]}}}}};
    for (const bool breeds : {false, true}) {
        scope.breed_cards = breeds;
        const GroupSets sets = fams_species_sets(f.db.c, scope, kGroups, 0.5f);
        EXPECT_EQ(ordered(sets), breeds ? split : plain) << breeds;
        auto u = fams_photo_union(sets, {"mammal"});
        EXPECT_EQ(std::set<std::int64_t>(u.begin(), u.end()), dogs) << breeds;
        EXPECT_EQ(fams_distinct_from_sets(sets, {"bird", "mammal", "bird"}), 7u) << breeds;
        EXPECT_EQ(fams_distinct_from_sets(sets, {"fish"}), 0u) << breeds;
        EXPECT_EQ(fams_distinct_from_sets(sets, {}), 0u) << breeds;
        EXPECT_TRUE(fams_photo_union(sets, {}).empty()) << breeds;
    }
    // The scope's own conditions still apply (a catalog nobody has).
    scope.catalog = "Elsewhere";
    bool failed = false;
    EXPECT_TRUE(fams_species_sets(f.db.c, scope, kGroups, 0.5f, &failed).empty());
    EXPECT_FALSE(failed);
}

// The vote that fails gives no sets, as no keyed box would, and says so:
// the caller must not take it for an empty page.
TEST(FamsSpeciesSets, AFailedVoteIsReported) {
    FamsFixture f;
    CardScope scope;
    scope.fams = {"mammal"};
    ASSERT_TRUE(f.db.c.exec("ALTER TABLE species_current RENAME TO species_current_away"));
    bool failed = false;
    EXPECT_TRUE(fams_species_sets(f.db.c, scope, kGroups, 0.5f, &failed).empty());
    EXPECT_TRUE(failed);
}

// Under a families filter the places, the timeline, the gear and the rarity
// read the vote first: with its statement failing, each value is marked
// failed, so it is never kept, instead of a value of per-box groups kept as
// the filter's answer. Without the current-names table the vote fails,
// while the places, timeline and gear statements, which name no species
// when there is no vote, still run.
TEST(FamsDashboards, AFailedVoteMarksEveryValueFailed) {
    FamsFixture f;
    CardScope scope;
    scope.fams = {"mammal"};
    const struct {
        const char* name;
        std::function<DashValue()> value;
    } cases[] = {
        {"places", [&] { return places_value(f.db.c, scope, kGroups, 0.5f); }},
        {"timeline", [&] { return timeline_value(f.db.c, scope, kGroups, kDayFormat, 0.5f); }},
        {"gear rows", [&] { return gear_rows_value(f.db.c, scope, kLensColumn, kGroups, 0.5f); }},
        {"gear summary", [&] { return gear_summary_value(f.db.c, scope, kLensColumn, kGroups, 0.5f); }},
        {"rarity", [&] { return iucn_summary_value(f.db.c, scope, kGroups, 0.5f); }},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.value().failed) << c.name;
    ASSERT_TRUE(f.db.c.exec("ALTER TABLE species_current RENAME TO species_current_away"));
    for (const auto& c : cases) EXPECT_TRUE(c.value().failed) << c.name;
}

}  // namespace
