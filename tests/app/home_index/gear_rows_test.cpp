// The gear page's rows and cells from the database and from the home index.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "app/home_index/gear_sql.h"
#include "core/home_index/gear_agg.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
namespace coll = quillo_core::collections;
using quillo_core::home_index::HomeIndex;
using quillo_test::top_candidate;

namespace {

// EXPECT is used because ASSERT returns void and cannot stand in a function with a result. After a
// failed build the test is already marked as failed and goes on with an empty index.
HomeIndex index_of(quillo_core::db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

using Fact = std::tuple<std::string, std::int64_t, std::string, std::string>;
using CellFact = std::tuple<std::string, std::string, std::uint64_t, std::map<std::string, std::uint64_t>>;

// A row is [gear index, photo id, group index, day]. The indexes are swapped for the names they
// point to, so two replies that number their gears or groups differently still compare equal. The
// multiset ignores row order but keeps repeats, so a row given twice is noticed.
std::multiset<Fact> facts_of(const nlohmann::json& reply) {
    std::multiset<Fact> out;
    for (const auto& r : reply.at("rows"))
        out.emplace(reply.at("gears").at(r[0].get<std::size_t>()), r[1].get<std::int64_t>(),
                    reply.at("groups").at(r[2].get<std::size_t>()), r[3].get<std::string>());
    return out;
}

// A cell is [gear index, month, photo count, [[group index, count], ...]], turned into names in
// the same way. The order of cells is lost here, so a test that cares about it must look at the
// reply itself.
std::multiset<CellFact> cells_of(const nlohmann::json& reply) {
    std::multiset<CellFact> out;
    for (const auto& c : reply.at("cells")) {
        std::map<std::string, std::uint64_t> pairs;
        for (const auto& p : c[3]) pairs[reply.at("groups").at(p[0].get<std::size_t>())] = p[1];
        out.emplace(reply.at("gears").at(c[0].get<std::size_t>()), c[1], c[2], pairs);
    }
    return out;
}

struct GearDb : quillo_test::BoxDb {
    // Only photos that should yield rows keep their id. The others, p4 to p7, lack a usable lens
    // or a capture time and must not appear.
    std::int64_t p1, p2, p3, p8;
    // The captured text becomes part of the statement, so it must be an SQL expression such as a
    // TIMESTAMP literal or NULL. The lens and the id are bound as parameters.
    std::int64_t shot(const std::string& lr_id, std::optional<std::string> lens, const std::string& captured) {
        auto id = photo(lr_id);
        EXPECT_TRUE(c.execute("UPDATE images SET lens = ?, captured_at = " + captured + " WHERE id = ?",
                              quillo_core::db::params(lens, id)));
        return id;
    }
    GearDb() {
        const auto bird = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        p1 = shot("p1", "EF 70-200", "TIMESTAMP '2024-01-31 10:00:00'");
        box(p1, {.candidates = bird});
        box(p1, {.candidates = fox});
        p2 = shot("p2", "ef 70-200", "TIMESTAMP '2024-02-01 10:00:00'");
        // Three boxes of one group on one photo must still come out as a single row.
        for (int k = 0; k < 3; ++k) box(p2, {.candidates = bird});
        p3 = shot("p3", " EF 70-200 ", "TIMESTAMP '2024-01-31 12:00:00'");
        box(p3, {.candidates = bird});
        // A lens of blanks, an empty one and a NULL one all count as no lens, although the blanks
        // around p3's lens are kept.
        for (const auto& [id, lens] : std::vector<std::pair<std::string, std::optional<std::string>>>{
                 {"p4", "   "}, {"p5", ""}, {"p6", std::nullopt}})
            box(shot(id, lens, "TIMESTAMP '2024-01-31 10:00:00'"), {.candidates = bird});
        box(shot("p7", "EF 70-200", "NULL"), {.candidates = bird});
        p8 = shot("p8", "EF 70-200", "TIMESTAMP '2024-02-15 10:00:00'");
        // Rejection wins over the validated name, so this fox gives no row.
        box(p8, {.state = "rejected", .validated = "Vulpes vulpes", .candidates = fox});
        // A box without a confidence passes the floor, which is why p8 shows up as bird. The fox
        // at 0.1 after it does not.
        box(p8, {.confidence = std::nullopt, .candidates = bird});
        box(p8, {.confidence = 0.1, .candidates = fox});
    }
};

const auto kGroups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");

TEST(GearRows, RowsAndCellsOfEachLens) {
    GearDb db;
    const auto ix = index_of(db.c);
    // Lens names are compared as written: case and outer blanks make three separate gears. p1 has
    // one row per group, and p7 has none for want of a date.
    const std::multiset<Fact> want = {{"EF 70-200", db.p1, "bird", "2024-01-31"},
                                      {"EF 70-200", db.p1, "mammal", "2024-01-31"},
                                      {"ef 70-200", db.p2, "bird", "2024-02-01"},
                                      {" EF 70-200 ", db.p3, "bird", "2024-01-31"},
                                      {"EF 70-200", db.p8, "bird", "2024-02-15"}};
    const auto sql = gear_rows_value(db.c, {}, kLensColumn, kGroups, 0.5f);
    EXPECT_FALSE(sql.failed);
    EXPECT_EQ(facts_of(sql.value), want);
    // The index takes a flag where the SQL twin takes a column: false is the lens, true the
    // camera.
    const auto mem = agg::gear_rows_value(ix, {}, false, kGroups, 0.5f);
    ASSERT_TRUE(mem);
    EXPECT_EQ(facts_of(*mem), want);
    // The gears follow the photos p1, p2, p3 and not byte order, which would put the name with the
    // leading blank first.
    EXPECT_EQ((*mem)["gears"], (nlohmann::json{"EF 70-200", "ef 70-200", " EF 70-200 "}));

    // The third value counts photos, not the sum of the groups: p1 is one photo in January
    // although it adds 1 to bird and 1 to mammal.
    const std::multiset<CellFact> cells = {{"EF 70-200", "2024-01", 1, {{"bird", 1}, {"mammal", 1}}},
                                           {"EF 70-200", "2024-02", 1, {{"bird", 1}}},
                                           {"ef 70-200", "2024-02", 1, {{"bird", 1}}},
                                           {" EF 70-200 ", "2024-01", 1, {{"bird", 1}}}};
    const auto mem_cells = agg::gear_cells_value(ix, {}, false, kGroups, 0.5f);
    ASSERT_TRUE(mem_cells);
    EXPECT_EQ(cells_of(*mem_cells), cells);
    // Folding the database rows must give the same cells as the index makes directly.
    EXPECT_EQ(cells_of(agg::gear_cells_from_rows(sql.value)), cells);
    // Ordered by gear, then month.
    EXPECT_EQ((*mem_cells)["cells"][0].dump(), R"([0,"2024-01",1,[[0,1],[1,1]]])");
    // This is p8 alone, so group 0 is bird and the mammal pair is left out rather than given as 0.
    EXPECT_EQ((*mem_cells)["cells"][1].dump(), R"([0,"2024-02",1,[[0,1]]])");
}

TEST(GearRows, TheFamiliesFilterAndTheCameraAxis) {
    GearDb db;
    const auto ix = index_of(db.c);
    // The filter works on rows, not on whole photos: with "mammal" chosen, p1 keeps its fox row
    // and loses its bird row. For "fish", the gear and group lists must be empty as well, with no
    // unused names left in them.
    CardScope mammals, fish;
    mammals.fams = {"mammal"};
    fish.fams = {"fish"};
    const std::multiset<Fact> want = {{"EF 70-200", db.p1, "mammal", "2024-01-31"}};
    EXPECT_EQ(facts_of(gear_rows_value(db.c, mammals, kLensColumn, kGroups, 0.5f).value), want);
    EXPECT_EQ(facts_of(*agg::gear_rows_value(ix, mammals, false, kGroups, 0.5f)), want);
    const std::string empty = R"({"gears":[],"groups":[],"rows":[]})";
    EXPECT_EQ(gear_rows_value(db.c, fish, kLensColumn, kGroups, 0.5f).value.dump(), empty);
    EXPECT_EQ(agg::gear_rows_value(ix, fish, false, kGroups, 0.5f)->dump(), empty);
    EXPECT_EQ(agg::gear_cells_value(ix, fish, false, kGroups, 0.5f)->dump(), R"({"cells":[],"gears":[],"groups":[]})");
    // No photo has a body.
    EXPECT_EQ(gear_rows_value(db.c, {}, kCameraColumn, kGroups, 0.5f).value.dump(), empty);
    EXPECT_EQ(agg::gear_rows_value(ix, {}, true, kGroups, 0.5f)->dump(), empty);
}

TEST(GearRows, AFailingStatementAndFoldedShapes) {
    GearDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const auto sql = gear_rows_value(db.c, {}, kLensColumn, kGroups, 0.5f);
    EXPECT_TRUE(sql.failed);
    ASSERT_TRUE(sql.value.contains("error"));
    EXPECT_EQ(sql.value["rows"], nlohmann::json::array());
    // The fold accepts a failed reply: its empty rows give no cells, and the error key is not
    // carried over.
    EXPECT_EQ(agg::gear_cells_from_rows(sql.value).dump(), R"({"cells":[],"gears":[],"groups":[]})");
    // The rows with photo 1.5, group -1, the bare "x" and the one with three values are skipped.
    // Left are photo 1 in group 1 and photo 2 in groups 0 and 1. Both days fall in 2024-01, so the
    // cell has 2 photos, 1 for group 0 and 2 for group 1.
    const auto folded = agg::gear_cells_from_rows(nlohmann::json::parse(
        R"({"gears":["a"],"groups":["g","h"],"rows":[[0,1,1,"2024-01-02"],[0,1.5,0,"2024-01-02"],[0,2,-1,"2024-01-02"],)"
        R"([0,2,0,"2024-01-03"],[0,2,1,"2024-01-03"],"x",[0,3,0]]})"));
    EXPECT_EQ(folded.dump(), R"({"cells":[[0,"2024-01",2,[[0,1],[1,2]]]],"gears":["a"],"groups":["g","h"]})");
    // Missing lists come back as null, while cells is an array even then.
    EXPECT_EQ(agg::gear_cells_from_rows(nlohmann::json::object()).dump(), R"({"cells":[],"gears":null,"groups":null})");
}

TEST(GearRows, TheIndexAnswersAsTheDatabase) {
    quillo_test::BoxDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // Built after the updates, so that the index and the queries see the same validated names.
    const auto ix = index_of(lib.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})");
    std::vector<CardScope> scopes(3);
    scopes[1].catalog = "Main";
    // "x" is the name the map gives under "other", so this scope tests that name in the filter
    // next to an ordinary group.
    scopes[2].fams = {"bird", "x"};
    for (std::size_t s = 0; s < scopes.size(); ++s)
        for (bool camera : {false, true}) {
            const auto sql = gear_rows_value(lib.c, scopes[s], camera ? kCameraColumn : kLensColumn, groups, 0.35f);
            ASSERT_FALSE(sql.failed) << sql.value.dump();
            // Every scope must find rows on both axes, or the comparisons below could pass on two
            // empty replies.
            EXPECT_FALSE(sql.value["rows"].empty()) << s;
            const auto mem = agg::gear_rows_value(ix, scopes[s], camera, groups, 0.35f);
            ASSERT_TRUE(mem);
            EXPECT_EQ(facts_of(*mem), facts_of(sql.value)) << s << " " << camera;
            const auto cells = agg::gear_cells_value(ix, scopes[s], camera, groups, 0.35f);
            ASSERT_TRUE(cells);
            // The cells are checked apart from the rows because the index builds them by its own
            // call, while the database side folds the rows it has already read.
            EXPECT_EQ(cells_of(*cells), cells_of(agg::gear_cells_from_rows(sql.value))) << s << " " << camera;
        }
}

}  // namespace
