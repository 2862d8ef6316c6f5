// Checks on the real taxonomy built from WordNet and CLDR by
// tools/fetch_taxonomy_data (skipped when it has not been built, except
// under CI or QUILLO_REQUIRE_FIXTURES, where that fails).
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "core/taxonomy/best_name.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using V = std::vector<std::string>;

// Asks the opened taxonomy for species, names, renames and places, and checks that separate routes
// to one fact agree. Reference names go to node ids, from there to a lineage and a catalog id, and
// back again. The last test sets names computed in SQL against those the taxonomy object picks in
// memory. The class only gives these tests their own suite name; opening the database and holding
// it in `tax` is left to the base fixture.
class RealTaxonomy : public quillo_test::RealTaxonomyTest {};

// The animals of the recognition engine's reference photos.
const V kReference = {"Haliaeetus leucocephalus", "Giraffa camelopardalis", "Equus burchelli", "Equus caballus",
                      "Canis familiaris", "Felis catus", "Procyon lotor", "Mandrillus sphinx", "Sitta europaea",
                      "Panthera tigris"};

// The asserts before the loop matter: `cur` is a result that has to hold a value before it is
// searched, and each name must be in the map before `at` is called on it.
TEST_F(RealTaxonomy, ReferenceSpeciesHaveAFullLineage) {
    EXPECT_TRUE(tax->missing_required_tables().empty());
    EXPECT_TRUE(tax->geo_attached());
    EXPECT_TRUE(tax->has_geo_places());
    auto cur = tax->current_nodes(kReference);
    ASSERT_TRUE(cur) << cur.error().to_string();
    for (const auto& name : kReference) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(cur->contains(name));
        // The chain runs from the top down and includes the node itself: for "Panthera tigris" the
        // front is the kingdom Animalia and the back is the species. Ranks in between are only
        // required to be present, so further ranks in the chain do not fail the test.
        auto chain = tax->ancestors(cur->at(name).id);
        ASSERT_TRUE(chain);
        ASSERT_FALSE(chain->empty());
        EXPECT_EQ(chain->front().rank, "kingdom");
        EXPECT_EQ(chain->front().name, "Animalia");
        for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus"})
            EXPECT_TRUE(std::any_of(chain->begin(), chain->end(), [&](const Taxon& t) { return t.rank == rank; }))
                << rank;
        EXPECT_EQ(chain->back().rank, "species");
        EXPECT_TRUE(tax->validated_taxonomy_json(name)) << name;
        // Its catalog id leads back to it, and the catalog row at that id
        // names it.
        auto cid = tax->conn().query_i64("SELECT bioclip_catalog_id FROM nodes WHERE id = ?",
                                         quillo_core::db::params(cur->at(name).id));
        ASSERT_TRUE(cid) << cid.error().to_string();
        // Two layers are checked: the result above says that the query ran, the optional inside it
        // that the column was not NULL. Both must hold before `**cid` is read.
        ASSERT_TRUE(*cid);
        EXPECT_EQ(*tax->node_id_for_catalog(**cid), cur->at(name).id);
        // Genus and epithet are joined with a blank, so "Panthera" and "tigris" must give the very
        // name the lookup began with. A count always returns a row, so a catalog id naming another
        // species shows up as 0, not as a missing value.
        auto row = tax->conn().query_i64("SELECT count(*) FROM bioclip_catalog WHERE catalog_id = ? AND "
                                         "genus || ' ' || species_epithet = ?",
                                         quillo_core::db::params(**cid, name));
        ASSERT_TRUE(row);
        EXPECT_EQ(*row, std::optional<std::int64_t>(1));
    }
}

TEST_F(RealTaxonomy, BaldEagle) {
    V eagle = {"Haliaeetus leucocephalus"};
    auto en = tax->common_names(eagle, "en");
    ASSERT_TRUE(en);
    ASSERT_TRUE(en->contains(eagle[0]));
    EXPECT_EQ(en->at(eagle[0]), "bald eagle");
    auto de = tax->common_names(eagle, "de");
    ASSERT_TRUE(de);
    EXPECT_EQ(de->at(eagle[0]), "Adler");
    auto json = tax->validated_taxonomy_json(eagle[0]);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("family":"Accipitridae")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("class":"Aves")"), std::string::npos) << *json;
    auto cid = tax->conn().query_i64("SELECT bioclip_catalog_id FROM nodes WHERE id = 1614925");
    ASSERT_TRUE(cid);
    // A NULL catalog id becomes -1 here, so the empty optional is not dereferenced; the size check
    // below then decides whether the candidate was resolved.
    auto r = tax->resolve_candidates(std::vector<std::pair<std::int64_t, float>>{{cid->value_or(-1), 0.9f}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().taxonomy.family, "Accipitridae");
    auto paris = tax->search_places("Paris", 3);
    ASSERT_TRUE(paris);
    ASSERT_FALSE(paris->empty());
    EXPECT_EQ(paris->front().country_code, "FR");
}

TEST_F(RealTaxonomy, RenamesFromWordNetSynonyms) {
    auto renames = tax->renamed_species();
    ASSERT_TRUE(renames) << renames.error().to_string();
    EXPECT_FALSE(renames->empty());
    auto cat = std::find_if(renames->begin(), renames->end(), [](auto& r) { return r.old_name == "Felis domesticus"; });
    // Needed before the iterator is used: without the rename in the list, `cat` is the end
    // iterator and must not be dereferenced.
    ASSERT_NE(cat, renames->end());
    EXPECT_EQ(cat->current_name, "Felis catus");
    EXPECT_EQ(cat->family, "Felidae");
}

// The SQL best-name expression and the in-memory choice agree on every
// species of a random sample, in random plain languages.
TEST_F(RealTaxonomy, BestNameSqlTwinAgrees) {
    // The length test keeps codes such as "en" and leaves out longer tags such as "pt-BR". The
    // order is fixed because languages are later drawn by index, and a changing order would change
    // the sample.
    auto res = tax->conn().query("SELECT DISTINCT v.language FROM vernacular_names v WHERE length(v.language) = 2 "
                                 "ORDER BY 1");
    ASSERT_TRUE(res);
    V langs;
    auto lang_rows = res->rows();
    ASSERT_TRUE(lang_rows);
    for (const auto& r : *lang_rows) langs.push_back(r.str(0));
    ASSERT_GT(langs.size(), 20u);
    auto sp = tax->conn().query("SELECT DISTINCT n.scientific_name FROM nodes n JOIN vernacular_names v ON "
                                "v.node_id = n.id WHERE n.rank = 'species' ORDER BY 1");
    ASSERT_TRUE(sp);
    V species;
    auto sp_rows = sp->rows();
    ASSERT_TRUE(sp_rows);
    for (const auto& r : *sp_rows) species.push_back(r.str(0));
    // With a fixed seed the generator yields the same numbers on each run, and indexes are taken
    // by remainder, so the same data gives the same sample and a mismatch can be reproduced.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 12; ++trial) {
        std::string lang = langs[rng() % langs.size()];
        V names;
        for (int i = 0; i < 40; ++i) names.push_back(species[rng() % species.size()]);
        // Draws can repeat, and `unique` drops only neighbouring duplicates, hence the sort first.
        // A trial may therefore test fewer than 40 names.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        auto mem = tax->common_names_in(names, V{lang});
        ASSERT_TRUE(mem) << mem.error().to_string();
        // The expression refers to the nodes table by the alias passed here, so "n" must match the
        // alias in the query below.
        auto sql = best_common_sql("n", lang, tax->has_is_canonical());
        ASSERT_TRUE(sql);
        // The names are bound as a single list parameter, which `unnest` turns into rows; the
        // statement stays the same however many names are left after removing duplicates.
        auto rows = tax->conn().query("SELECT n.scientific_name, " + *sql +
                                          " FROM nodes n WHERE n.rank = 'species' AND n.scientific_name IN (SELECT "
                                          "unnest(?))",
                                      quillo_core::db::params(quillo_core::db::TextList{names}));
        ASSERT_TRUE(rows) << rows.error().to_string();
        auto all = rows->rows();
        ASSERT_TRUE(all);
        for (const auto& r : *all) {
            // A species without a name in this language is missing from the map but still has a
            // row in the query, with NULL in its second column. Both become an empty optional, so
            // the two sides must also agree on having no name.
            auto want = mem->contains(r.str(0)) ? std::optional<std::string>(mem->at(r.str(0))) : std::nullopt;
            EXPECT_EQ(r.opt_str(1), want) << r.str(0) << " in " << lang;
        }
    }
}

}  // namespace
