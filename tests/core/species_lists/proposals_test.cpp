/*
 * Checks how species proposals are built from three sources: the distribution cells of an area,
 * GBIF species counts and plain names. Tests of merging, the request URL and answer parsing call
 * free functions on values in memory, while the lookups run against a taxonomy database created in
 * a temporary directory for each test. The parser's key and count pairs have the same type that
 * the GBIF lookup takes as input. Expected node ids and counts in the database tests rest on the
 * support fixtures, so changing those data means changing the numbers here.
 */
#include "core/species_lists/proposals.h"

#include <gtest/gtest.h>

#include "core/species_lists/species_lists_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

namespace sl = quillo_core::species_lists;
using nlohmann::json;
using quillo_core::taxonomy::TaxonomyDb;
using sl::Area;
using sl::FacetPair;
using sl::Proposal;

// The argument order differs from the struct: records come before the class here, so that the
// class can have a default, but after it in Proposal.
Proposal prop(std::int64_t node, std::string name, std::uint64_t records, std::optional<std::string> cls = "Aves",
              bool identifiable = false) {
    return Proposal{node, std::move(name), std::move(cls), records, identifiable};
}

// (node id, records) of each proposal, in order: what the lists show.
std::vector<std::pair<std::int64_t, std::uint64_t>> ids_and_records(const std::vector<Proposal>& ps) {
    // The result is a vector, not a map, so comparing it also checks the order and would reveal a
    // node listed twice.
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const auto& p : ps) out.emplace_back(p.node_id, p.records);
    return out;
}

TEST(SpeciesListProposals, MergeFoldsANodeIntoItsFirstProposalAndOrders) {
    // Node 7 sums to 10 + 45 = 55 and so passes node 9 with 50, which shows that sorting follows
    // the summing. Nodes 3 and 4 tie at 5, and the tie goes to the name: "Ba" puts node 4 ahead of
    // node 3 despite its higher id.
    auto merged = sl::merge_proposals({prop(7, "Seven", 10, "Aves", true), prop(9, "Nine", 50),
                                       prop(7, "Other name", 45, std::nullopt, false), prop(3, "Bb", 5),
                                       prop(4, "Ba", 5)});
    ASSERT_EQ(merged.size(), 4u);
    // The first proposal of node 7 keeps its name, class and flag.
    EXPECT_EQ(merged[0], prop(7, "Seven", 55, "Aves", true));
    EXPECT_EQ(ids_and_records(merged), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{7, 55}, {9, 50}, {4, 5}, {3, 5}}));
    // The text comparison works because nlohmann::json keeps object keys sorted, whatever order
    // they were set in.
    EXPECT_EQ(sl::to_json(merged[0]).dump(),
              R"({"class":"Aves","identifiable":true,"nodeId":7,"records":55,"scientificName":"Seven"})");
    // A proposal without a class still writes the key, with null as its value; at() would throw if
    // the key were left out.
    EXPECT_EQ(sl::to_json(prop(1, "X", 0, std::nullopt)).at("class"), json(nullptr));
}

TEST(SpeciesListProposals, FacetUrlWritesFourDecimalsUnderTheConfiguredBase) {
    // The area reads south, west, north, east, while the URL groups by axis: 48.2 and 49.0 for
    // latitude, then -2.5 and -1.0 for longitude.
    const Area a{48.2, -2.5, 49.0, -1.0};
    EXPECT_EQ(sl::gbif_facet_url("https://api.gbif.org", a, 3000),
              "https://api.gbif.org/v1/occurrence/search?decimalLatitude=48.2000,49.0000"
              "&decimalLongitude=-2.5000,-1.0000&kingdomKey=1&occurrenceStatus=PRESENT"
              "&hasGeospatialIssue=false&facet=speciesKey&facetLimit=3000&limit=0");

    struct Case {
        const char* env;
        const char* base;
    };
    // An empty variable counts as unset and gives the default. The trailing slash is dropped
    // because the request path brings its own, as the URL above shows.
    const Case cases[] = {
        {nullptr, "https://api.gbif.org"},
        {"", "https://api.gbif.org"},
        {"http://127.0.0.1:5123/", "http://127.0.0.1:5123"},
    };
    for (const auto& c : cases) {
        quillo_test::ScopedEnv env("QUILLO_GBIF_API", c.env);
        EXPECT_EQ(sl::gbif_api_base(), c.base) << (c.env ? c.env : "(unset)");
    }
}

TEST(SpeciesListProposals, FacetParsingKeepsOnlyWellFormedSpeciesCounts) {
    // A malformed entry is skipped without failing the answer: a fraction, a negative or missing
    // count, a numeric name, or a key too large for 64 bits. The field matches in the spellings
    // "SPECIESKEY" and "species_key". "+21" is read as 21, and a count of 0 is kept.
    const json answer = json::parse(R"({
      "count": 1234,
      "facets": [
        {"field": "SPECIESKEY", "counts": [
          {"name": "2480506", "count": 40},
          {"name": "abc", "count": 9},
          {"name": "17", "count": 12.5},
          {"name": "18", "count": -3},
          {"name": 19, "count": 4},
          {"name": "20"},
          {"name": "+21", "count": 40},
          {"name": "99999999999999999999", "count": 1}
        ]},
        {"field": "classKey", "counts": [{"name": "212", "count": 1000}]},
        {"field": "species_key", "counts": [{"name": "5219173", "count": 0}]},
        {"field": 3, "counts": [{"name": "1", "count": 1}]},
        {"field": "speciesKey", "counts": "none"}
      ]})");
    auto pairs = sl::parse_gbif_species_facet(answer);
    ASSERT_TRUE(pairs) << pairs.error().to_string();
    // By count descending, then key.
    EXPECT_EQ(*pairs, (std::vector<FacetPair>{{21, 40}, {2480506, 40}, {5219173, 0}}));

    struct Case {
        const char* text;
        bool ok;
    };
    // Facets that are missing or not an array give an error, but an empty array is a valid answer
    // with no species, so callers can tell the two apart.
    const Case cases[] = {
        {R"({"count": 0})", false},
        {R"({"facets": {"field": "speciesKey"}})", false},
        {R"([1, 2])", false},
        {R"({"facets": []})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = sl::parse_gbif_species_facet(json::parse(c.text));
        if (c.ok) {
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "no facets in GBIF answer");
        }
    }
}

// Members are destroyed in reverse order, so the database in t closes before dir goes away. Keep
// dir declared first.
struct SpeciesListTaxonomy : ::testing::Test {
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> t;
    void SetUp() override {
        quillo_test::make_proposal_fixture(dir.path());
        auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(db) << db.error().to_string();
        // Without the distribution an area query succeeds with an empty list, so a missing
        // attachment is caught here. A failed assertion in SetUp keeps the test body from running.
        ASSERT_TRUE(db->geo_attached());
        t.emplace(std::move(*db));
    }
};

TEST_F(SpeciesListTaxonomy, LocalProposalsSumTheAnimalSpeciesCellsOfTheArea) {
    using Want = std::vector<std::pair<std::int64_t, std::uint64_t>>;
    struct Case {
        const char* name;
        Area area;
        Want want;
    };
    // The eagle, node 7, has 3 records in the single cell and 6 over its three cells. Its total
    // stays 6 for the whole globe, where equal counts list node 24 before 25.
    const Case cases[] = {
        // The eagle's three cells, the split member's one; the plant and the
        // genus sharing a cell with them are left out.
        {"around Vancouver", {48, -124, 50, -122}, {{7, 6}, {25, 1}}},
        {"one cell", {49.1, -123.9, 49.2, -123.8}, {{7, 3}}},
        {"only the 0/0 cell", {0, 0, 0.5, 0.5}, {}},
        // Every cell in one statement: the 0/0 records of the eagle never count.
        {"whole globe", {-90, -180, 90, 180}, {{7, 6}, {13, 5}, {16, 2}, {24, 1}, {25, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = t->species_list_proposals_in_area(c.area);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(ids_and_records(*r), c.want);
    }
    // The loop compares ids and counts only; this checks name, class and flag as well.
    auto r = t->species_list_proposals_in_area({48, -124, 50, -122});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], prop(7, "Haliaeetus leucocephalus", 6, "Aves", true));
    EXPECT_EQ((*r)[1], prop(25, "Aus two", 1, "Aves", false));
}

TEST(SpeciesListProposalsNoGeo, LocalProposalsAreEmptyWithoutTheDistribution) {
    quillo_test::TempDir dir;
    // This fixture comes without the distribution. Its absence is an empty success, not an error,
    // even for the whole globe.
    quillo_test::make_taxonomy_fixture(dir.path());
    auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    auto r = t->species_list_proposals_in_area({-90, -180, 90, 180});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->empty());
}

TEST_F(SpeciesListTaxonomy, GbifKeysMapThroughTheCrossReferenceInChunks) {
    // 2,500 keys span three statements; known keys sit in each of them.
    std::vector<FacetPair> pairs;
    // Index i holds key 1,000,000 + i, so the replacements below keep their keys and change only
    // the counts.
    for (std::int64_t k = 1'000'000; k < 1'002'500; ++k) pairs.emplace_back(k, 1);
    pairs[1] = {1'000'001, 30};     // eagle, first chunk
    pairs[1500] = {1'001'500, 20};  // wolf, second chunk
    pairs[2400] = {1'002'400, 4};   // great tit, third chunk ...
    pairs[2401] = {1'002'401, 5};   // ... and again under another key
    pairs.emplace_back(9000, 8);    // a genus: not a species, unmatched
    auto r = t->species_list_proposals_for_gbif(pairs);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& [found, unmatched] = *r;
    // The great tit's two keys add up to 4 + 5 = 9 under one node.
    EXPECT_EQ(ids_and_records(found), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{7, 30}, {13, 20}, {20, 9}}));
    EXPECT_EQ(found[0], prop(7, "Haliaeetus leucocephalus", 30, "Aves", true));
    // Of the 2500 generated keys 4 match, and the genus key is added, which leaves 2497 unmatched.
    ASSERT_EQ(unmatched.size(), 2500u - 4u + 1u);
    // In input order, with their counts.
    EXPECT_EQ(unmatched.front(), (FacetPair{1'000'000, 1}));
    // Key 1,000,001 matched the eagle, so the next unmatched key moves up to index 1.
    EXPECT_EQ(unmatched[1], (FacetPair{1'000'002, 1}));
    EXPECT_EQ(unmatched.back(), (FacetPair{9000, 8}));

    auto empty = t->species_list_proposals_for_gbif({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    EXPECT_TRUE(empty->second.empty());
}

TEST_F(SpeciesListTaxonomy, NamesResolveByOwnNameBeforeSynonymsAndNeverByHomonyms) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::int64_t> node;
    };
    const Case cases[] = {
        {"spaces folded", "  Haliaeetus   leucocephalus ", 7},
        {"letter case", "haliaeetus LEUCOCEPHALUS", 7},
        {"synonym", "Parus veterus", 20},
        // Node 28's own name and a synonym of node 13: the own name wins
        // although 13 is the lower id.
        {"own name over synonym", "Orcinus orca", 28},
        {"homonym only", "Homo falsus", std::nullopt},
        {"a genus", "Parus", std::nullopt},
        {"unknown", "Nothing here", std::nullopt},
        {"blank", " \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<std::string, std::uint64_t> one[] = {{c.text, 3}};
        // This lookup returns a plain vector, so a name that finds nothing shows only as a missing
        // entry.
        const auto r = t->species_list_proposals_by_names(one);
        if (c.node) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].node_id, *c.node);
            EXPECT_EQ(r[0].records, 3u);
        } else {
            EXPECT_TRUE(r.empty());
        }
    }
    // Two names of one species merge.
    const std::pair<std::string, std::uint64_t> two[] = {{"Parus major", 3}, {"Parus veterus", 4}, {"Canis lupus", 5}};
    // Both Parus names lead to node 20, and 3 + 4 = 7 places it before the wolf's 5.
    const auto merged = t->species_list_proposals_by_names(two);
    EXPECT_EQ(ids_and_records(merged), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{20, 7}, {13, 5}}));
    EXPECT_EQ(merged[0].scientific_name, "Parus major");
}

TEST_F(SpeciesListTaxonomy, CatalogEntriesCountPerAnimalGroup) {
    // Comparing whole maps also fails on a group that is not expected, not just on a wrong count.
    auto r = t->catalog_species_by_family();
    ASSERT_TRUE(r) << r.error().to_string();
    // Aquatic: the three entries without class, the Halacaridae mite and the fish.
    const std::map<std::string, std::int64_t> want = {
        {"aquatic", 5}, {"bird", 1}, {"insect", 1}, {"mammal", 1}, {"reptile", 2}};
    EXPECT_EQ(*r, want);
}

}  // namespace
