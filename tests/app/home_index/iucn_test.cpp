// The threatened-species card from the database and from the home index.
#include <gtest/gtest.h>

#include "app/home_index/iucn_sql.h"
#include "core/home_index/iucn_agg.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
namespace coll = quillo_core::collections;
using quillo_core::home_index::HomeIndex;
using quillo_test::top_candidate;

namespace {

// A failed build is recorded as a test failure and an empty index with the same number comes back,
// so the caller never moves out of an error.
HomeIndex index_of(quillo_core::db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

struct IucnDb : quillo_test::BoxDb {
    // The score is written by a second statement, addressed by the id the insert returned; nullopt
    // stores NULL.
    void scored(std::int64_t photo, std::optional<double> score, const quillo_test::BoxRow& row) {
        const auto id = box(photo, row);
        EXPECT_TRUE(c.execute("UPDATE detections SET iucn_rarity_score = ? WHERE id = ?",
                              quillo_core::db::params(score, id)));
    }
    IucnDb() {
        const auto tit = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        // The local c is the third photo and hides the connection c in this constructor; scored()
        // still reaches the connection, being a method of its own.
        const auto a = photo("a"), b = photo("b"), c = photo("c", "Other");
        // The scores sit on both sides of the level edges: 0.8499 is expected under CR and 0.8498
        // under EN, 0.4499 reaches VU and 0.4498 reaches no level.
        scored(a, 0.8499, {.candidates = tit});
        scored(a, 0.8499, {.state = "validated", .validated = "Vulpes vulpes", .candidates = fox});
        scored(a, 0.8498, {.candidates = top_candidate("Amphibia", "Bufonidae", "Bufo", "bufo")});
        // No species key: a photo, no species.
        scored(b, 0.4499, {.candidates = R"([{"confidence":0.5}])"});
        scored(b, 0.4498, {.candidates = tit});
        scored(b, std::nullopt, {.candidates = tit});
        scored(b, 0.9, {.state = "rejected", .candidates = tit});
        scored(b, 0.9, {.confidence = 0.1, .candidates = tit});
        scored(b, 0.9, {.confidence = std::nullopt, .candidates = tit});
        scored(b, 0.9, {.candidates = "{bad"});
        scored(c, 0.5, {.state = "validated", .validated = "Parus major", .candidates = tit});
        // A box without a state counts, unconfirmed, and the boxes after it
        // still count.
        scored(c, 0.5, {.state = std::nullopt, .candidates = fox});
        // Photo c now has a fox at 0.5 and one at 0.9, so the same photo and species count once
        // under VU and once more under CR.
        scored(c, 0.9, {.candidates = fox});
    }
};

// The confirmed figures are part of the totals, not added to them: CR with 2 species and 1
// confirmed is the tit and the fox, of which the fox is validated.
nlohmann::json level(const std::string& code, int species, int photos, int species_ok, int photos_ok) {
    return {{"code", code},
            {"species", species},
            {"photos", photos},
            {"speciesConfirmed", species_ok},
            {"photosConfirmed", photos_ok}};
}

TEST(IucnSummary, LevelsOfASmallLibrary) {
    IucnDb db;
    const auto ix = index_of(db.c);
    // The toad's class is not named in this map, so it is no mammal and EN drops out of the
    // "mammals" case.
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    CardScope main, mammals, fish;
    main.catalog = "Main";
    mammals.fams = {"mammal"};
    fish.fams = {"fish"};
    struct Case {
        std::string name;
        CardScope scope;
        nlohmann::json levels;
    };
    // Over the whole library CR holds photos a, b and c with two species. VU holds b's keyless
    // box, which adds a photo but no species, and c's validated tit and undecided fox. Under
    // "Main" photo c falls away, so VU keeps its one photo with zero species; a level without
    // photos is left out of the list.
    const std::vector<Case> cases = {
        {"all", {}, {level("CR", 2, 3, 1, 1), level("EN", 1, 1, 0, 0), level("VU", 2, 2, 1, 1)}},
        {"one catalog", main, {level("CR", 2, 2, 1, 1), level("EN", 1, 1, 0, 0), level("VU", 0, 1, 0, 0)}},
        {"mammals", mammals, {level("CR", 1, 2, 1, 1), level("VU", 1, 1, 0, 0)}},
        {"no such group", fish, nlohmann::json::array()},
    };
    for (const auto& c : cases) {
        const nlohmann::json want = {{"levels", c.levels}};
        const auto sql = iucn_summary_value(db.c, c.scope, groups, 0.5f);
        EXPECT_FALSE(sql.failed) << c.name;
        EXPECT_EQ(sql.value, want) << c.name << "\n" << sql.value.dump();
        const auto mem = agg::iucn_summary_value(ix, c.scope, groups, 0.5f);
        ASSERT_TRUE(mem) << c.name;
        EXPECT_EQ(*mem, want) << c.name << "\n" << mem->dump();
    }
    // The text form pins the alphabetical key order, which the JSON comparisons above cannot see.
    EXPECT_EQ(iucn_summary_value(db.c, {}, groups, 0.5f).value["levels"][0].dump(),
              R"({"code":"CR","photos":3,"photosConfirmed":1,"species":2,"speciesConfirmed":1})");
}

TEST(IucnSummary, AFailingStatementGivesNoLevels) {
    IucnDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    // A plain scope and one filtered by family must both report the failure and still give a
    // well-formed body.
    for (const auto& fams : {std::vector<std::string>{}, std::vector<std::string>{"bird"}}) {
        CardScope scope;
        scope.fams = fams;
        const auto sql = iucn_summary_value(db.c, scope, {}, 0.5f);
        EXPECT_TRUE(sql.failed);
        EXPECT_EQ(sql.value.dump(), R"({"levels":[]})");
    }
}

// Both twins on the generated library. The boxes whose photo row is gone are
// left out: the database counts them when no filter needs the photos, the
// index never holds them.
TEST(IucnSummary, TheIndexAnswersAsTheDatabase) {
    quillo_test::BoxDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    // The two species keys differ here: the database also reads the regional form and the
    // validated text of an undecided box, the index reads neither. Both are cleared so that the
    // counts can be compared.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // The NULL test stands on its own because NULL NOT IN (...) yields NULL, not true, and such
    // rows would stay.
    ASSERT_TRUE(lib.c.exec("DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)"));
    // Built after the edits above, so that both sides count the same rows.
    const auto ix = index_of(lib.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})");
    // The first scope keeps its defaults and filters nothing.
    std::vector<CardScope> scopes(4);
    scopes[1].catalog = "Main";
    scopes[2].fams = {"bird", "x"};
    scopes[3].places = {"France"};
    for (std::size_t s = 0; s < scopes.size(); ++s)
        for (float floor : {0.0f, 0.5f}) {
            const auto sql = iucn_summary_value(lib.c, scopes[s], groups, floor);
            ASSERT_FALSE(sql.failed);
            // Two empty lists would also be equal, so each scope must find something for the
            // comparison below to mean anything.
            EXPECT_FALSE(sql.value["levels"].empty()) << s;
            const auto mem = agg::iucn_summary_value(ix, scopes[s], groups, floor);
            ASSERT_TRUE(mem);
            EXPECT_EQ(*mem, sql.value) << s << " " << floor;
        }
}

}  // namespace
