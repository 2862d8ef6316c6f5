// The gear summary from the database and from the home index.
#include <gtest/gtest.h>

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

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
// used in a function returning an index. A failed build is reported here, and the test goes on
// with an empty index instead of dereferencing an error.
HomeIndex index_of(quillo_core::db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

const auto kGroups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");

// Each photo carries one edge case of the summary. Four share the lens Zoom, so its row shows
// medians, dropped values and photos counted once, while the others test single values, key order
// and a blank lens.
struct SummaryDb : quillo_test::BoxDb {
    // The captured argument is pasted into the statement as an SQL expression, so it must be NULL
    // or a complete TIMESTAMP literal. The other values are bound, and nullopt becomes a null
    // column.
    std::int64_t shot(const std::string& lr_id, std::optional<std::string> lens, std::optional<double> focal,
                      std::optional<std::string> iso, const std::string& captured) {
        auto id = photo(lr_id);
        EXPECT_TRUE(c.execute("UPDATE images SET lens = ?, focal_mm = ?, iso = ?, captured_at = " + captured +
                                  " WHERE id = ?",
                              quillo_core::db::params(lens, focal, iso, id)));
        return id;
    }
    SummaryDb() {
        const auto bird = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        box(shot("q1", "Zoom", 100, "ISO 200", "TIMESTAMP '2024-01-05 10:00:00'"), {.candidates = bird});
        const auto q2 = shot("q2", "Zoom", 400, "400", "TIMESTAMP '2024-03-01 10:00:00'");
        // Two bird boxes and a fox on one photo: q2 adds one to bird and one to mammal, not two to
        // bird, and one to the row's photos.
        box(q2, {.candidates = bird});
        box(q2, {.candidates = bird});
        box(q2, {.candidates = fox});
        // A genus label is no species; no capture time: no day.
        box(shot("q3", "Zoom", 600, "", "NULL"),
            {.candidates = R"([{"label":"Anas sp.","taxonomy":{"class":"Aves","family":"Anatidae"}}])"});
        // Focal length 0 and ISO "0" mean no value. Counting the zero would make Zoom's minimum 0
        // and its median 250 instead of 400. The photo itself still counts, and its late hour
        // stays on 2023-12-31.
        box(shot("q4", "Zoom", 0, "0", "TIMESTAMP '2023-12-31 23:59:59'"), {.candidates = fox});
        box(shot("n1", "Nikon", 300, std::nullopt, "TIMESTAMP '2024-02-02 10:00:00'"), {.candidates = bird});
        box(shot("c1", "canon", std::nullopt, std::nullopt, "NULL"), {.candidates = bird});
        // The leading spaces stay in the key, and they sort this row ahead of Nikon and canon,
        // which also have one photo.
        box(shot("l1", "  lead", 200, "ISO 100", "NULL"), {.candidates = fox});
        // A lens of spaces alone gives no row, so distinct is 4: Zoom, Nikon, canon and the padded
        // lead.
        box(shot("b1", "   ", 200, "100", "NULL"), {.candidates = fox});
        // A rejected box counts nowhere.
        box(shot("r1", "Rejected", 200, "100", "NULL"), {.state = "rejected", .candidates = fox});
    }
};

TEST(GearSummary, RowsOfEachLens) {
    SummaryDb db;
    const auto ix = index_of(db.c);
    // Zoom's ISO median is (200 + 400) / 2 = 300, as q3's empty text and q4's zero drop out. A
    // single focal length gives a null focal, though a single ISO does give a median. Rows run by
    // photo count, then by key in byte order, which puts upper case before lower.
    const auto want = nlohmann::json::parse(R"({"distinct":4,"rows":[
      {"byGroup":{"bird":3,"mammal":2},"focal":{"max":600.0,"median":400.0,"min":100.0},"isoMedian":300.0,
       "key":"Zoom","photos":4,"span":{"from":"2023-12-31","to":"2024-03-01"},"species":2},
      {"byGroup":{"mammal":1},"focal":null,"isoMedian":100.0,"key":"  lead","photos":1,"span":null,"species":1},
      {"byGroup":{"bird":1},"focal":null,"isoMedian":null,"key":"Nikon","photos":1,
       "span":{"from":"2024-02-02","to":"2024-02-02"},"species":1},
      {"byGroup":{"bird":1},"focal":null,"isoMedian":null,"key":"canon","photos":1,"span":null,"species":1}]})");
    const auto sql = gear_summary_value(db.c, {}, kLensColumn, kGroups, 0.5f);
    EXPECT_FALSE(sql.failed);
    EXPECT_EQ(sql.value, want) << sql.value.dump();
    // The flag picks the column: false reads lenses, true cameras.
    const auto mem = agg::gear_summary_value(ix, {}, false, kGroups, 0.5f);
    ASSERT_TRUE(mem);
    EXPECT_EQ(*mem, want) << mem->dump();

    // Under a families list a photo counts only through its boxes of the
    // listed groups.
    CardScope mammals;
    mammals.fams = {"mammal"};
    // Zoom keeps q2, through its fox box alone, and q4. The only usable focal length left is 400,
    // hence the null focal.
    const auto fams = gear_summary_value(db.c, mammals, kLensColumn, kGroups, 0.5f).value;
    // Compared as text because JSON equality treats 400 and 400.0 as the same number; the dump
    // also pins how it is written.
    EXPECT_EQ(fams["rows"][0].dump(),
              R"({"byGroup":{"mammal":2},"focal":null,"isoMedian":400.0,)"
              R"("key":"Zoom","photos":2,"span":{"from":"2023-12-31","to":"2024-03-01"},"species":1})");
    EXPECT_EQ(*agg::gear_summary_value(ix, mammals, false, kGroups, 0.5f), fams);
    EXPECT_EQ(gear_summary_value(db.c, {}, kCameraColumn, kGroups, 0.5f).value.dump(), R"({"distinct":0,"rows":[]})");
}

TEST(GearSummary, AFailingStatementGivesTheErrorReply) {
    SummaryDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const auto sql = gear_summary_value(db.c, {}, kLensColumn, kGroups, 0.5f);
    EXPECT_TRUE(sql.failed);
    // The reply keeps the shape of an empty summary, so only the failed flag and the error text
    // tell the two apart.
    EXPECT_EQ(sql.value["distinct"], 0);
    EXPECT_EQ(sql.value["rows"], nlohmann::json::array());
    EXPECT_TRUE(sql.value["error"].is_string());
}

TEST(GearSummary, TheIndexAnswersAsTheDatabase) {
    quillo_test::BoxDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    // COALESCE is needed because NULL NOT IN (...) is null, not true, and rows without a state
    // would keep their species. Both updates must run before the index is built, since it answers
    // from the rows it read then.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    const auto ix = index_of(lib.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})");
    // The first scope stays unrestricted, the second narrows by catalog and the third by families.
    // With both columns that makes six comparisons.
    std::vector<CardScope> scopes(3);
    scopes[1].catalog = "Main";
    scopes[2].fams = {"bird", "x"};
    for (std::size_t s = 0; s < scopes.size(); ++s)
        for (bool camera : {false, true}) {
            const auto sql = gear_summary_value(lib.c, scopes[s], camera ? kCameraColumn : kLensColumn, groups, 0.35f);
            ASSERT_FALSE(sql.failed) << sql.value.dump();
            // Two empty replies would also be equal, so each scope must yield at least one row for
            // the comparison to mean anything.
            EXPECT_GT(sql.value["distinct"], 0) << s;
            const auto mem = agg::gear_summary_value(ix, scopes[s], camera, groups, 0.35f);
            ASSERT_TRUE(mem);
            EXPECT_EQ(*mem, sql.value) << s << " " << camera;
        }
}

}  // namespace
