// Distribution and place queries, candidate resolution and geographic
// ranking, on the fixture taxonomy and distribution.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_core::geo_prior::GeoStatus;
using quillo_core::geo_prior::Place;
using quillo_test::TempDir;
using Cands = std::vector<std::pair<std::int64_t, float>>;

class Geo : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(Geo, RangesAndGlobe) {
    std::int64_t ids[] = {7, 13, 12, 16};
    EXPECT_EQ(*tax->species_with_range(ids), (std::set<std::int64_t>{7, 13, 16}));
    // Two adjacent cells on one row make one run; 0/0 never counts.
    EXPECT_EQ(*tax->geo_range(7), (std::vector<RangeRun>{{48, -123, 1}, {49, -124, 2}}));
    // 179 and -180 on one row are two runs.
    EXPECT_EQ(*tax->geo_range(16), (std::vector<RangeRun>{{0, -180, 1}, {0, 179, 1}}));
    EXPECT_EQ(*tax->geo_range_quality(7), std::nullopt);
    std::vector<std::string> names = {"Haliaeetus leucocephalus", "Aus two", "O'Brien's bird"};
    auto globe = tax->globe_cells(names);
    ASSERT_TRUE(globe) << globe.error().to_string();
    EXPECT_EQ(*globe, (std::vector<GlobeCell>{{48, -123, "Aves"}, {49, -124, "Aves"}, {49, -123, "Aves"}}));
}

TEST_F(Geo, Places) {
    // One degree of the sphere's great circle (6371 km radius) is 111.195 km.
    auto boxes = places_near_boxes(0, 179.5, 111.195);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NEAR(boxes[0].west, 178.5f, 1e-4);
    EXPECT_FLOAT_EQ(boxes[0].east, 180.f);
    EXPECT_FLOAT_EQ(boxes[1].west, -180.f);
    EXPECT_NEAR(boxes[1].east, -179.5f, 1e-4);
    // Away from the equator the span is the circle's widest, a little more
    // than the radius over the latitude's cosine: at 60 degrees, 40 km reach
    // 0.7195 degrees east and west, not 0.7186.
    const auto north = places_near_boxes(60, 10, 40);
    ASSERT_EQ(north.size(), 1u);
    EXPECT_NEAR(north[0].east - 10, 0.71947, 1e-4);
    // Past the pole every longitude is in reach.
    const auto pole = places_near_boxes(89.9, 10, 40);
    EXPECT_FLOAT_EQ(pole[0].west, -170.f);
    auto huge = places_near_boxes(0, 10, 30000);
    ASSERT_EQ(huge.size(), 2u);
    EXPECT_FLOAT_EQ(huge[0].west, -170.f);
    EXPECT_NEAR(huge[0].north, 272.7f, 0.1);

    auto near = tax->places_near(49.26, -123.14, 10);
    ASSERT_TRUE(near) << near.error().to_string();
    ASSERT_EQ(near->size(), 2u);
    EXPECT_TRUE(std::any_of(near->begin(), near->end(), [](auto& c) { return c.name == "Kitsilano" && c.section; }));
    EXPECT_TRUE(tax->places_near(91, 0, 10)->empty());
    EXPECT_TRUE(tax->places_near(0, NAN, 10)->empty());

    std::vector<std::pair<double, double>> pts = {{49.26, -123.14}, {48.85, 2.35}};
    auto many = tax->places_near_many(pts, 20);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[0].size(), 2u);
    ASSERT_EQ((*many)[1].size(), 1u);
    EXPECT_EQ((*many)[1][0].name, "Paris");
    // Across the antimeridian each point is answered on its own.
    std::vector<std::pair<double, double>> fiji = {{-16.8, 179.9}};
    auto f = tax->places_near_many(fiji, 50);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].size(), 1u);
    EXPECT_TRUE(tax->places_near_many(std::vector<std::pair<double, double>>{}, 5)->empty());

    auto found = tax->search_places(" PARIS ", 5);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].name, "Paris");    // larger population first among exact matches
    EXPECT_EQ((*found)[1].population, 0u);   // NULL population reads as 0
    EXPECT_TRUE(tax->search_places(" p ", 5)->empty());
    EXPECT_TRUE(tax->search_places("kits", 5)->empty());  // sections excluded
}

TEST_F(Geo, ResolutionOrigins) {
    // eagle, classifier node renamed, split label, homonym, also known as,
    // unknown id.
    Cands in = {{100, 0.4f}, {105, 0.2f}, {106, 0.1f}, {107, 0.1f}, {109, 0.1f}, {999, 0.1f}};
    auto r = tax->resolve_candidates(in);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 6u);
    auto find = [&](std::int64_t id) -> const ResolvedCandidate& {
        return *std::find_if(r->begin(), r->end(), [&](auto& c) { return c.node_id == id; });
    };
    EXPECT_EQ(to_json(find(7).origin).dump(), R"({"kind":"direct"})");
    EXPECT_EQ(to_json(find(20).origin).dump(), R"({"from":"Parus oldus","kind":"renamed"})");
    EXPECT_EQ(find(20).catalog_id, std::nullopt);
    EXPECT_EQ(to_json(find(24).origin).dump(), R"({"from":"Aus splitus","kind":"split_member","tied":true})");
    EXPECT_EQ(find(24).catalog_id, 108);
    EXPECT_EQ(find(25).score, 0.1f);
    EXPECT_EQ(to_json(find(27).origin).dump(), R"({"kind":"homonym","targets":["Aus one","Aus two"]})");
    EXPECT_EQ(to_json(find(28).origin).dump(),
              R"({"confidence":"probable","kind":"also_known_as","target":"Canis lupus"})");
    EXPECT_TRUE(find(7).has_range);
    EXPECT_EQ(find(7).taxonomy.family, "Accipitridae");
    EXPECT_EQ(r->front().node_id, 7);
    // Split members: nominate first.
    auto s24 = std::find_if(r->begin(), r->end(), [](auto& c) { return c.node_id == 24; });
    auto s25 = std::find_if(r->begin(), r->end(), [](auto& c) { return c.node_id == 25; });
    EXPECT_LT(s24, s25);
    auto j = to_json(find(7));
    EXPECT_FALSE(j.contains("geo_badge"));
    EXPECT_FALSE(j.contains("domestic"));
    EXPECT_TRUE(tax->resolve_candidates(Cands{})->empty());
    EXPECT_TRUE(tax->resolve_candidates(Cands{{999, 1.f}})->empty());
}

// A second source recording the same rename and the same split changes
// nothing: a name on one species is not a homonym, and a split member seen
// twice is still one member with its share.
TEST_F(Geo, RecordsOfSeveralSourcesCountOnce) {
    tax.reset();
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", R"SQL(
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type, source) VALUES
 ('Parus oldus', 20, 'probable', 'moved', 'ioc');
INSERT INTO taxon_splits (legacy_node_id, candidate_node_id, is_nominate, source) VALUES
 (23, 24, true, 'ioc'), (23, 25, false, 'ioc');
INSERT INTO taxon_splits (legacy_node_id, candidate_node_id, is_nominate, source) VALUES (21, 20, false, 'a'), (21, 20, true, 'b');
)SQL");
    auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t) << t.error().to_string();
    tax.emplace(std::move(*t));
    auto r = tax->resolve_candidates(Cands{{105, 0.2f}, {106, 0.2f}});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 3u);
    auto find = [&](std::int64_t id) -> const ResolvedCandidate& {
        return *std::find_if(r->begin(), r->end(), [&](auto& c) { return c.node_id == id; });
    };
    // 105's label is now split into one member recorded by two sources.
    EXPECT_EQ(to_json(find(20).origin).dump(), R"({"from":"Parus oldus","kind":"split_member","tied":false})");
    EXPECT_EQ(to_json(find(24).origin).dump(), R"({"from":"Aus splitus","kind":"split_member","tied":true})");
    EXPECT_EQ(find(24).score, find(25).score);

    // Without the split, the rename recorded twice stays a rename.
    tax.reset();
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "DELETE FROM taxon_splits WHERE legacy_node_id = 21;");
    t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t) << t.error().to_string();
    tax.emplace(std::move(*t));
    r = tax->resolve_candidates(Cands{{105, 0.2f}});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(to_json(r->front().origin).dump(), R"({"from":"Parus oldus","kind":"renamed"})");
}

TEST_F(Geo, MergeRedistributesTheOverlap) {
    // 105 (renamed) and a direct "Parus major" do not exist as two ids here;
    // the same catalog id twice lands on one node.
    Cands in = {{100, 0.5f}, {100, 0.3f}, {103, 0.2f}};
    auto r = tax->resolve_candidates(in);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    // T = 1.0, overlap 0.3: scores times 1/0.7.
    EXPECT_NEAR(r->at(0).score, 0.5f / 0.7f, 1e-6);
    EXPECT_NEAR(r->at(1).score, 0.2f / 0.7f, 1e-6);
    EXPECT_TRUE(r->at(1).domestic);
    EXPECT_TRUE(r->at(1).has_range);  // domestic with the distribution attached
}

TEST_F(Geo, StatusesAndRing) {
    std::int64_t ids[] = {7, 13};
    auto at = [&](double lat, double lon, std::optional<std::int64_t> acc) {
        return *tax->geo_status_of(ids, Place{acc, lat, lon});
    };
    auto here = at(49.3, -123.1, std::nullopt);
    EXPECT_EQ(here.at(7).first, GeoStatus::present);
    EXPECT_EQ(here.at(13).first, GeoStatus::unlikely);
    // Three cells west with ring 1 is not present; ring 5 reaches it.
    EXPECT_EQ(at(49.3, -119.5, 50'000).at(7).first, GeoStatus::distant);
    EXPECT_EQ(at(49.3, -119.5, 500'000).at(7).first, GeoStatus::present);
    auto wrap = tax->geo_status_of(std::vector<std::int64_t>{16}, Place{200'000, 0.5, 179.5});
    EXPECT_EQ(wrap->at(16).first, GeoStatus::present);
}

TEST_F(Geo, PriorReordersWithinATier) {
    // Canis lupus (range in France) first by the classifier, the eagle a
    // close second: photographed near Vancouver the eagle rises.
    Cands in = {{102, 0.5f}, {100, 0.4f}};
    Place van{std::nullopt, 49.3, -123.1};
    auto r = tax->resolve_candidates_for(in, van, std::string("wolf"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(0).node_id, 7);
    EXPECT_EQ(r->at(0).geo_badge, "present");
    EXPECT_EQ(r->at(1).geo_badge, "unlikely");
    EXPECT_GT(*r->at(1).geo_km, 1000.0);
    // Canis lupus is domestic unless the breed says wolf.
    auto wolfless = tax->resolve_candidates_for(in, van, std::string("husky"));
    EXPECT_EQ(wolfless->at(0).geo_badge, "domestic");
    // A ratio above 3 keeps the classifier's order.
    Cands far = {{102, 0.8f}, {100, 0.2f}};
    EXPECT_EQ(tax->resolve_candidates_for(far, van, std::string("wolf"))->at(0).node_id, 13);

    std::string stored = R"([{"catalogId":102,"confidence":0.5},{"catalogId":100,"confidence":0.4,"commonName":"Bald Eagle"},{"catalogId":1.5},{"catalogId":"x"}])";
    auto text = tax->geo_ranked_candidates_json(stored, van, std::string("wolf"));
    ASSERT_TRUE(text && *text);
    auto j = nlohmann::json::parse(**text);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["label"], "Haliaeetus leucocephalus (Bald Eagle)");
    EXPECT_EQ(j[0]["geoBadge"], "present");
    EXPECT_EQ(j[0]["taxonomy"]["species"], "leucocephalus");
    EXPECT_TRUE(j[1]["commonName"].is_null());
    // In France the order does not change: nothing to store.
    auto paris = tax->geo_ranked_candidates_json(stored, Place{std::nullopt, 48.8, 2.3}, std::string("wolf"));
    ASSERT_TRUE(paris);
    EXPECT_FALSE(*paris);
    EXPECT_FALSE(*tax->geo_ranked_candidates_json("{}", van, std::nullopt));
    EXPECT_FALSE(*tax->geo_ranked_candidates_json("[]", van, std::nullopt));
}

TEST_F(Geo, SplitMembersShareTheBestStatus) {
    // Aus two has range near Vancouver, Aus one in Africa; without a
    // split_range_groups row both count as present.
    Cands in = {{106, 0.6f}, {102, 0.4f}};
    auto r = tax->resolve_candidates_for(in, Place{std::nullopt, 49.3, -123.1}, std::string("wolf"));
    ASSERT_TRUE(r);
    auto one = std::find_if(r->begin(), r->end(), [](auto& c) { return c.node_id == 24; });
    auto two = std::find_if(r->begin(), r->end(), [](auto& c) { return c.node_id == 25; });
    EXPECT_EQ(one->geo_badge, "unlikely");  // own badge kept
    EXPECT_EQ(two->geo_badge, "present");
    EXPECT_FLOAT_EQ(one->score, two->score);  // but weighted alike
    EXPECT_EQ(*tax->split_can_decide(23), false);
    // The table exists without a row for the split: location cannot decide.
    EXPECT_FALSE(*tax->location_can_decide(23, 25));
}

TEST(GeoPrior, ReweightAndOrder) {
    using quillo_core::geo_prior::constrained_order;
    using S = std::pair<GeoStatus, double>;
    EXPECT_EQ(constrained_order({0.6f, 0.25f, 0.15f}, {0.1f, 0.2f, 0.7f},
                                {S{GeoStatus::distant, 0}, S{GeoStatus::present, 0}, S{GeoStatus::present, 0}}),
              (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(constrained_order({0.8f, 0.2f}, {0.1f, 0.9f}, {S{GeoStatus::distant, 0}, S{GeoStatus::present, 0}}),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(constrained_order({0.5f, 0.4f}, {0.4f, 0.6f}, {S{GeoStatus::present, 0}, S{GeoStatus::distant, 0}}),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(constrained_order({}, {}, {}).empty());
    std::vector<std::tuple<float, GeoStatus, double>> w = {{0.5f, GeoStatus::present, 0}, {0.5f, GeoStatus::distant, 0}};
    quillo_core::geo_prior::reweight(w);
    EXPECT_NEAR(std::get<0>(w[0]), 0.75f, 1e-6);
    EXPECT_TRUE(quillo_core::geo_prior::is_domestic(" felis CATUS ", std::nullopt));
    EXPECT_FALSE(quillo_core::geo_prior::is_domestic("Canis lupus", std::string(" wolf ")));
    EXPECT_TRUE(quillo_core::geo_prior::is_domestic("canis lupus", std::string("wolf")));
}

}  // namespace
