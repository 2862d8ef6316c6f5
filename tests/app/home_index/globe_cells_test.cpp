// The globe's cells over the fixture taxonomy and its range cells.
#include "app/home_index/globe_cells.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/box_rows.h"
#include "support/test_support.h"

using namespace quillo_tauri::server;
namespace coll = quillo_core::collections;
using nlohmann::json;
using quillo_test::top_candidate;

namespace {

// Cell number as the range table stores it: 361 longitudes per latitude, as -180 and 180 both have
// a column. For (48, 2) that is 138 * 361 + 182 = 50000. Returned as text to be joined into the
// INSERT.
std::string cell(int lat, int lon) { return std::to_string((lat + 90) * 361 + (lon + 180)); }

TEST(GlobeCells, EachCellOnceWithItsLeadingClass) {
    quillo_test::TempDir tmp;
    quillo_test::make_taxonomy_fixture(tmp.path(), "fix-1");
    // A wolf beside the two birds of (49, -123); at (48, 2) the wolf and a
    // cat outnumber an eagle.
    quillo_test::run_sql_file(tmp.path() / "geo.duckdb", "INSERT INTO geo_cells VALUES (13, " + cell(49, -123) +
                                                             ", 1), (7, " + cell(48, 2) + ", 1), (16, " +
                                                             cell(48, 2) + ", 1);");
    TaxonomySlot slot;
    const std::vector<std::string> names = {"Haliaeetus leucocephalus", "Aus two", "Canis lupus", "Felis catus",
                                            "Nobody knows"};
    // With no database in the slot the reply carries an error and leaves out count and species,
    // unlike the reply for an empty list below.
    EXPECT_EQ(globe_reply(slot, names).dump(), R"({"cells":[],"classes":[],"error":"taxonomy not loaded"})");
    auto db = quillo_core::taxonomy::TaxonomyDb::open(tmp.path() / "taxonomy.duckdb");
    ASSERT_TRUE(db) << db.error().to_string();
    slot.db = std::move(*db);
    // Cells are flat triples of latitude, longitude and an index into classes, ordered by latitude
    // and then longitude. So 48,2,0 is led by Mammalia and 49,-123,1 by Aves. Species is 5 because
    // it counts the names asked for, including the unknown one.
    EXPECT_EQ(globe_reply(slot, names),
              json::parse(R"({"cells":[0,-180,0, 0,179,0, 48,-123,1, 48,2,0, 49,-124,1, 49,-123,1],)"
                          R"("classes":["Mammalia","Aves"],"count":6,"species":5})"));
    EXPECT_EQ(globe_reply(slot, {}).dump(), R"({"cells":[],"classes":[],"count":0,"species":0})");
}

TEST(GlobeCells, TheScopesSpecies) {
    quillo_test::BoxDb lib;
    const auto a = lib.photo("a"), b = lib.photo("b");
    lib.box(a, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    lib.box(a, {.candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
    lib.box(b, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    lib.box(b, {.state = "rejected", .candidates = top_candidate("Aves", "Corvidae", "Pica", "pica")});
    // Unreadable candidates must add no species and must not make the whole statement fail.
    lib.box(b, {.candidates = "{not json"});
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    // Sorting a copy keeps the check independent of the order in which species come back.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    CardScope scope;
    // Parus major is boxed on both photos but listed once; the rejected Pica pica is absent.
    EXPECT_EQ(sorted(globe_species(lib.c, scope, groups, 0.5f)),
              (std::vector<std::string>{"Parus major", "Vulpes vulpes"}));
    scope.fams = {"mammal"};
    // The filter works per box: photo a also holds a bird, yet only its fox is listed.
    EXPECT_EQ(globe_species(lib.c, scope, groups, 0.5f), (std::vector<std::string>{"Vulpes vulpes"}));
    // A family no box belongs to must give an empty list, not fall back to the unfiltered one.
    scope.fams = {"fish"};
    EXPECT_TRUE(globe_species(lib.c, scope, groups, 0.5f).empty());
}

}  // namespace
