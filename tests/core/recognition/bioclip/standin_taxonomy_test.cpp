// The stand-in recognition engine against the real taxonomy: both are built
// by scripts/bootstrap into a cache outside the repository (tools/
// fetch_standin_engine, tools/fetch_taxonomy_data). Without them these tests
// skip, unless CI or QUILLO_REQUIRE_FIXTURES is set.
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/recognition/bioclip/engine.h"
#include "core/inference/detector.h"
#include "core/taxonomy/taxonomy_db.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_core;


class StandinTaxonomy : public ::testing::Test {
protected:
    void SetUp() override {
        engine_dir = fx / "engine";
        QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({engine_dir / "encoder.onnx", engine_dir / "catalog.json",
                                                           engine_dir / "index", fx / "taxonomy" / "taxonomy.duckdb",
                                                           fx / "darknet" / "eagle.jpg"}));
        auto t = taxonomy::TaxonomyDb::open(fx / "taxonomy" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }

    // The node of `catalog_id` and its lineage, checked from kingdom to genus
    // when `full` (WordNet leaves some ranks out for a few taxa).
    std::pair<std::int64_t, taxonomy::Taxonomy> resolve(std::uint64_t catalog_id, bool full = true) {
        auto node = tax->node_id_for_catalog(static_cast<std::int64_t>(catalog_id));
        EXPECT_TRUE(node) << node.error().to_string();
        if (!node || !*node) {
            ADD_FAILURE() << "catalog id " << catalog_id << " has no species node";
            return {};
        }
        std::vector<std::int64_t> ids{**node};
        auto lineage = tax->taxonomy_of(ids);
        EXPECT_TRUE(lineage) << lineage.error().to_string();
        if (!lineage || !lineage->contains(**node)) {
            ADD_FAILURE() << "no lineage for node " << **node;
            return {**node, {}};
        }
        const auto& t = lineage->at(**node);
        EXPECT_TRUE(t.kingdom && t.genus) << "catalog id " << catalog_id;
        if (!full) return {**node, t};
        for (const auto* rank : {&t.kingdom, &t.phylum, &t.class_, &t.order, &t.family, &t.genus})
            EXPECT_TRUE(*rank && !(*rank)->empty()) << "catalog id " << catalog_id;
        return {**node, t};
    }

    // Read before the isolated home replaces HOME; the engine's durable log
    // goes to the throwaway home.
    fs::path fx = quillo_test::fixtures_dir();
    quillo_test::IsolatedHome home;
    fs::path engine_dir;
    std::optional<taxonomy::TaxonomyDb> tax;
};

TEST_F(StandinTaxonomy, EagleCropResolvesToItsNode) {
    auto engine = bioclip::BioclipEngine::from_file(engine_dir / "encoder.onnx", engine_dir / "index",
                                                    engine_dir / "catalog.json", false, true, std::nullopt, false);
    ASSERT_TRUE(engine) << engine.error().to_string();
    std::ifstream f(fx / "darknet" / "eagle.jpg", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto img = inference::decode_jpeg_bytes(bytes);
    ASSERT_TRUE(img) << img.error().to_string();
    inference::Detection box;
    box.x1 = 0.2f;
    box.y1 = 0.2f;
    box.x2 = 0.75f;
    box.y2 = 0.85f;
    auto found = (*engine)->identify_sync(img->rgba, img->width, img->height, box, 5);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_FALSE(found->candidates.empty());
    const auto& top = found->candidates.front();
    EXPECT_EQ(top.label, "Haliaeetus leucocephalus (bald eagle)");

    auto eagle = tax->by_name("Haliaeetus leucocephalus");
    ASSERT_TRUE(eagle && *eagle);
    const auto [node, lineage] = resolve(top.catalogId);
    EXPECT_EQ(node, (*eagle)->id);
    EXPECT_EQ(lineage.kingdom, "Animalia");
    EXPECT_EQ(lineage.class_, "Aves");
    EXPECT_EQ(lineage.family, "Accipitridae");
    EXPECT_EQ(lineage.genus, "Haliaeetus");
    // The candidate's own lineage is the taxonomy's.
    EXPECT_EQ(top.taxonomy.value("family", ""), "Accipitridae");
}

// Every row of the stand-in catalog is the taxonomy's species of that
// catalog id, with the same lineage; the species of the reference photos
// have every rank from kingdom to genus.
TEST_F(StandinTaxonomy, EveryCatalogRowResolves) {
    auto catalog = bioclip::load_catalog(engine_dir / "catalog.json");
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    ASSERT_GT(catalog->size(), 1000u);
    const std::set<std::string> reference = {"Haliaeetus leucocephalus", "Giraffa camelopardalis", "Equus burchelli",
                                             "Equus caballus", "Canis familiaris", "Panthera tigris"};
    std::size_t references_seen = 0;
    for (std::size_t i = 0; i < catalog->size(); ++i) {
        const auto& ranks = (*catalog)[i].ranks;
        ASSERT_EQ(ranks.size(), bioclip::kRankCount) << "row " << i;
        ASSERT_TRUE(ranks[bioclip::kGenusRank] && ranks[bioclip::kEpithetRank]) << "row " << i;
        const auto name = *ranks[bioclip::kGenusRank] + " " + *ranks[bioclip::kEpithetRank];
        const bool is_reference = reference.contains(name);
        references_seen += is_reference;
        const auto [node, t] = resolve(i, is_reference);
        if (is_reference) {
            auto taxon = tax->by_name(name);
            ASSERT_TRUE(taxon && *taxon) << name;
            EXPECT_EQ((*taxon)->id, node) << name;
        }
        EXPECT_EQ(t.kingdom, ranks[0]) << "row " << i;
        EXPECT_EQ(t.phylum, ranks[1]) << "row " << i;
        EXPECT_EQ(t.class_, ranks[2]) << "row " << i;
        EXPECT_EQ(t.order, ranks[3]) << "row " << i;
        EXPECT_EQ(t.family, ranks[4]) << "row " << i;
        EXPECT_EQ(t.genus, ranks[5]) << "row " << i;
        if (HasFailure()) break;
    }
    EXPECT_EQ(references_seen, reference.size());
}

}  // namespace
