// The species tree of a scope: chains, their counts and the group tallies.
#include "core/browse/tree_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/box_rows.h"
#include "support/migrated_db.h"

namespace browse = quillo_core::browse;
namespace coll = quillo_core::collections;
using quillo_tauri::server::CardScope;
using quillo_test::BoxRow;
using quillo_test::top_candidate;
using nlohmann::json;
namespace db = quillo_core::db;

namespace {

using Rows = std::vector<browse::TreeRow>;
using Tallies = std::map<std::string, browse::GroupTally>;

// Phylum and order come last, out of rank order, so that they can default to blank: among the
// expected rows only the one built from a validated taxonomy has them. The kingdom is the same for
// all.
browse::TreeRow row(std::string cls, std::string family, std::string genus, std::string species, std::uint64_t v,
                    std::uint64_t uv, std::string phylum = "", std::string order = "") {
    return {"Animalia", std::move(phylum), std::move(cls), std::move(order), std::move(family), std::move(genus),
            std::move(species), v, uv};
}

// One small library in which each box stands for one rule of the scan. The expected rows and
// tallies below are counted by hand from these boxes, so adding or changing one means recounting
// every case. Fields a box leaves out take BoxRow's defaults.
struct TreeDb : quillo_test::BoxDb {
    TreeDb() {
        const auto parus = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto sitta = top_candidate("Aves", "Sittidae", "Sitta", "europaea");
        const auto p1 = photo("p1"), p2 = photo("p2"), p3 = photo("p3"), p4 = photo("p4"), p5 = photo("p5"),
                   p6 = photo("p6"), p7 = photo("p7"), q1 = photo("q1", "Other");
        // With and without the common name in parentheses, the two boxes fall in the same Parus
        // major row and make its validated count 2.
        box(p1, {.state = "validated", .validated = "Parus major (Great Tit)", .candidates = parus});
        box(p1, {.state = "validated", .validated = "Parus major", .candidates = parus});
        box(p2, {.candidates = parus});
        // No chain at all: only the group tallies see it, under its detector label.
        box(p2, {.animal_class = "mammal", .candidates = "[]"});
        // Candidates that are not JSON: no chain, counted under the label.
        box(p2, {.candidates = "{bad"});
        // An empty genus gives the epithet alone; a genus without epithet no species.
        box(p3, {.candidates = R"([{"taxonomy":{"kingdom":"Animalia","class":"Mammalia","family":"Canidae",)"
                               R"("genus":"","species":"vulpes"}}])"});
        box(p3, {.candidates = R"([{"taxonomy":{"kingdom":"Animalia","class":"Mammalia","family":"Canidae",)"
                               R"("genus":"Canis"}}])"});
        // The decision outranks the candidate: the row reads 'Corvus sp.', with the genus taken
        // from its first word, while class and family still come from the corone candidate.
        box(p4, {.state = "validated",
                 .validated = "Corvus sp.",
                 .candidates = top_candidate("Aves", "Corvidae", "Corvus", "corone")});
        // This box and the next count nowhere: one is rejected, the other has a confidence of 0.1,
        // under the 0.5 the tests pass.
        box(p4, {.state = "rejected", .candidates = parus});
        box(p4, {.confidence = 0.1, .candidates = parus});
        // Of these three boxes two reach the tree, which is why Sitta europaea has 2: a missing
        // confidence passes the threshold and an empty state counts as not validated, but a null
        // state leaves the box out.
        box(p5, {.confidence = std::nullopt, .candidates = sitta});
        box(p5, {.state = "", .candidates = sitta});
        box(p5, {.state = std::nullopt, .candidates = sitta});
        // The geographic re-ranking is the chain.
        box(p6, {.candidates = parus, .candidates_geo = top_candidate("Aves", "Paridae", "Cyanistes", "caeruleus")});
        // The validated taxonomy replaces the whole Parus chain of the candidate, and the box is
        // tallied as a mammal. Its species is already the full binomial, whereas a candidate's
        // holds the epithet alone.
        box(p6, {.state = "validated",
                 .validated = "Vulpes vulpes (Red Fox)",
                 .taxonomy = R"({"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
                             R"("family":"Canidae","genus":"Vulpes","species":"Vulpes vulpes"})",
                 .candidates = parus});
        // Without a detector class the box is left out of the tree and of the tallies, even though
        // its candidate is complete.
        box(p7, {.animal_class = std::nullopt, .candidates = parus});
        // A great tit the classifier filed under the mammals: the species'
        // vote places it with the other great tits.
        box(p7, {.candidates = top_candidate("Mammalia", "Paridae", "Parus", "major")});
        // The one box outside the Main catalog. It raises the unvalidated Parus major count from 1
        // to 2 when the scope spans every catalog.
        box(q1, {.candidates = parus});
    }
};

// Scopes are built through from_params, from the same kind of key and value pairs a request would
// carry, so the cases cover that reading as well.
CardScope scope_of(const std::map<std::string, std::string, std::less<>>& q) { return CardScope::from_params(q); }

TEST(TreeScan, ChainsAndTalliesOfAScope) {
    TreeDb db;
    const coll::GearGroupMap groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"birds"},"other":"others"})");
    // The comparison is by position, so these stand in the scan's order: kingdom, phylum, class
    // and so on down. The Vulpes row comes last because its phylum 'Chordata' sorts after the
    // blank phylum of the others.
    const Rows main_rows = {
        row("Aves", "Corvidae", "Corvus", "Corvus sp.", 1, 0),
        row("Aves", "Paridae", "Cyanistes", "Cyanistes caeruleus", 0, 1),
        row("Aves", "Paridae", "Parus", "Parus major", 2, 1),
        row("Aves", "Sittidae", "Sitta", "Sitta europaea", 0, 2),
        row("Mammalia", "Canidae", "", "vulpes", 0, 1),
        row("Mammalia", "Canidae", "Canis", "", 0, 1),
        row("Mammalia", "Paridae", "Parus", "Parus major", 0, 1),
        row("Mammalia", "Canidae", "Vulpes", "Vulpes vulpes", 1, 0, "Chordata", "Carnivora"),
    };
    Rows every_rows = main_rows;
    every_rows[2].uv_count = 2;
    Rows birds_rows = every_rows;
    // Removes rows 4 and 5, the two Canidae without a phylum; pop_back then takes Vulpes. The
    // Mammalia row of Parus major stays: the rows show four boxes of that species under Aves
    // against one under Mammalia, so the vote puts them all in birds.
    birds_rows.erase(birds_rows.begin() + 4, birds_rows.begin() + 6);
    birds_rows.pop_back();
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> query;
        Rows rows;
        Tallies tallies;
    };
    // In the first case the birds are three validated boxes, two on p2, two on p5 and the
    // re-ranked one on p6, which makes 8; the first two numbers, 3 and 4, need not add up to the
    // third. In the section case the box with unreadable candidates drops out, as its bare label
    // isn't the section 'birds', so 9 becomes 8, and the only mammal left is the great tit kept by
    // its species' vote.
    for (const auto& c : std::vector<Case>{
             {"one catalog",
              {{"catalog", "Main"}},
              main_rows,
              {{"bird", {3, 4, 8}}, {"mammal", {1, 4, 5}}}},
             {"every catalog", {}, every_rows, {{"bird", {3, 5, 9}}, {"mammal", {1, 4, 5}}}},
             {"one section: the vote first, else the group map",
              {{"fams", "birds"}},
              birds_rows,
              {{"bird", {3, 4, 8}}, {"mammal", {0, 1, 1}}}},
             {"a section no box is in", {{"fams", "insects"}}, {}, {}},
         }) {
        auto got = browse::tree_scan_with(db.c, scope_of(c.query), groups, 0.5f);
        ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->first, c.rows) << c.name;
        EXPECT_EQ(got->second, c.tallies) << c.name;
    }
}

// No photo here has a place, so an empty tree is the right answer. The check on the result itself
// matters as much: a filter naming photo columns the statement can't reach would fail there
// instead of giving no rows.
TEST(TreeScan, PlaceFiltersOnBoxesReadThePhotoTable) {
    TreeDb db;
    CardScope scope;
    scope.text_places = {"Camargue"};
    auto got = browse::tree_scan_with(db.c, scope, {}, 0.5f);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->first.empty());
}

TEST(TreeScan, AFailedStatementIsAnErrorNotAnEmptyTree) {
    TreeDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    EXPECT_FALSE(browse::tree_scan_with(db.c, {}, {}, 0.5f));
    // Sections add the species' vote to the work, so the failure is tried with them too: an error
    // there must not turn into an empty vote and an empty tree.
    CardScope sections;
    sections.fams = {"birds"};
    EXPECT_FALSE(browse::tree_scan_with(db.c, sections, {}, 0.5f));
}

}  // namespace

namespace {

// The seven ranks read in one parse, DuckDB as the oracle: each rank read on
// its own with json_extract_string under TRY, as the tree read them before,
// for texts whose shape, escapes and faults make the two readings easy to
// tell apart.
TEST(TopChainSql, EqualsEachRankReadOnItsOwn) {
    quillo_test::MigratedDb m;
    const char* ranks[] = {"kingdom", "phylum", "class", "order", "family", "genus", "species"};
    // The leading constant lets each rank be appended with a comma in front, and it shifts the
    // pairs to columns 1 and 2 for kingdom, 3 and 4 for phylum, up to 13 and 14 for species.
    std::string sql = "SELECT 0";
    // DuckDB lists count from 1, hence k + 1. TRY turns the error of a malformed text into NULL,
    // so the reference column has an answer for every text.
    for (std::size_t k = 0; k < 7; ++k)
        sql += fmt::format(", chain_[{}], TRY(json_extract_string(t, '$[0].taxonomy.{}'))", k + 1, ranks[k]);
    // The inner SELECT names the parameter once, so both readings work on the same t, and the cast
    // gives a bound NULL a type.
    sql += fmt::format(" FROM (SELECT t, {} AS chain_ FROM (SELECT CAST(? AS VARCHAR) AS t))",
                       browse::top_chain_sql("t"));
    // The raw strings use the delimiter j because '(Red Fox)"' in the first text would end a plain
    // one. No expected values are listed: the texts only have to make both readings agree, through
    // reordered and repeated keys, ranks that aren't strings, a first element that isn't an
    // object, and broken JSON.
    const std::optional<std::string> texts[] = {
        R"j([{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora","family":"Canidae","genus":"Vulpes","species":"vulpes"},"commonName":"Red Fox","confidence":0.7},{"label":"Canis lupus","taxonomy":{"genus":"Canis","species":"lupus"}}])j",
        R"j([{"confidence":0.7,"taxonomy":{"species":"vulpes","genus":"Vulpes","class":"Mammalia","kingdom":"Animalia"},"label":"x"}])j",
        R"j(  [ { "taxonomy" : { "class" : "Aves" , "family" : "Ardeidae" , "genus" : "Ardea" } } ]  )j",
        R"j([{"taxonomy":{"genus":"Ar\"dea","species":"ci\\ne\/rea","family":"\u00c9\u0301t\ud83e\udd8a","class":"\n\t"}}])j",
        R"j([{"taxonomy":{"genus":"Ardea","genus":"Egretta","species":"alba"}}])j",
        R"j([{"taxonomy":{"class":3,"order":null,"family":true,"genus":["Ardea"],"species":{"name":"alba"}}}])j",
        R"j([{"taxonomy":{"class":"Aves","extra":{"taxonomy":{"class":"Mammalia"}}}}])j",
        R"j([{"taxonomy":"Aves"}])j",
        R"j([1,{"taxonomy":{"class":"Aves"}}])j",
        R"j([[{"taxonomy":{"class":"Aves"}}]])j",
        R"j({"taxonomy":{"class":"Aves"}})j",
        R"j({"0":{"taxonomy":{"class":"Aves"}}})j",
        R"j([{"taxonomy":{"class":"Aves"}},])j",
        R"j([{"taxonomy":{"class":"Aves"}}] trailing)j",
        R"j([{"taxonomy":{"class":"Aves"})j",
        R"j([{"taxonomy":{"class":"Aves", "confidence": NaN}}])j",
        "{bad",
        "[]",
        "[{}]",
        "null",
        "\"text\"",
        "",
        "   ",
        std::nullopt,
    };
    for (const auto& t : texts) {
        auto got = m.c.query_row(sql, db::params(t));
        // A malformed text must still give a row. A statement that fails and one that returns
        // nothing are both caught here, before the row is used.
        ASSERT_TRUE(got && *got) << t.value_or("NULL") << (got ? "" : got.error().to_string());
        const auto& r = **got;
        // Compared as optionals, so a rank that is NULL in one reading and empty in the other
        // counts as a difference.
        for (std::size_t k = 0; k < 7; ++k)
            EXPECT_EQ(r.opt_str(1 + 2 * k), r.opt_str(2 + 2 * k)) << ranks[k] << " of " << t.value_or("NULL");
    }
}

}  // namespace
