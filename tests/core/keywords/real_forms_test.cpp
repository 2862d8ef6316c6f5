// The dog, breed and subject steps of keyword naming on the real taxonomy
// built from WordNet and CLDR by tools/fetch_taxonomy_data (skipped when it
// has not been built, except under CI or QUILLO_REQUIRE_FIXTURES). What is
// expected is read from the same database with the test's own SQL.
#include <set>

#include <gtest/gtest.h>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/subject.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "core/text/text.h"
#include "support/migrated_db.h"

namespace {

using namespace quillo_core::keywords;
using V = std::vector<std::string>;
namespace db = quillo_core::db;

// Joins two databases in one fixture: `tax` is the real taxonomy, from which the helpers read
// expected values, and `c` is the migrated library database that holds the detections. The helpers
// query the taxonomy tables directly, so expectations don't pass through the keyword functions
// being tested.
class RealForms : public quillo_test::RealTaxonomyTest, protected quillo_test::MigratedDb {
protected:
    // rank -> scientific name along the parents of the accepted species `name`.
    std::map<std::string, std::string> ranks_of(const std::string& name, std::int64_t* id_out = nullptr) {
        std::map<std::string, std::string> out;
        auto& t = tax->conn();
        // A name can occur on more than one species node. The boolean sorted DESC puts accepted
        // nodes first, a NULL status counting as accepted, and the lowest id breaks ties.
        auto id = t.query_i64("SELECT id FROM nodes WHERE scientific_name = ? AND rank = 'species' "
                              "ORDER BY coalesce(taxon_status, 'accepted') = 'accepted' DESC, id LIMIT 1",
                              db::params(name));
        EXPECT_TRUE(id && *id) << name;
        // EXPECT_TRUE doesn't stop the function, and ASSERT can't be used where a value is
        // returned, so a failed lookup leaves here with an empty map and `id_out` untouched.
        if (!id || !*id) return out;
        if (id_out) *id_out = **id;
        // Starts at the species and climbs `parent_id` until no node matches. Row order doesn't
        // matter, since the map is keyed by rank; if a rank repeats, the last row read wins.
        auto res = t.query("WITH RECURSIVE chain AS (SELECT id, rank, scientific_name, parent_id FROM nodes "
                           "WHERE id = ? UNION ALL SELECT n.id, n.rank, n.scientific_name, n.parent_id FROM nodes n "
                           "JOIN chain c ON n.id = c.parent_id) SELECT rank, scientific_name FROM chain",
                           db::params(**id));
        EXPECT_TRUE(res);
        auto rows = res->rows();
        EXPECT_TRUE(rows);
        for (const auto& r : *rows) out[*r.opt_str(0)] = *r.opt_str(1);
        return out;
    }
    // Names are entity-decoded and trimmed before comparison. `code` must be lowercase, because
    // only the column side is lowered.
    std::set<std::string> names_in(std::int64_t id, const std::string& code) {
        std::set<std::string> out;
        auto res = tax->conn().query("SELECT name FROM vernacular_names WHERE node_id = ? AND lower(language) = ?",
                                     db::params(id, code));
        EXPECT_TRUE(res);
        auto rows = res->rows();
        EXPECT_TRUE(rows);
        for (const auto& r : *rows)
            out.emplace(quillo_core::taxonomy::trim_unicode(quillo_core::taxonomy::decode_html_entities(*r.opt_str(0))));
        return out;
    }
};

TEST_F(RealForms, DogUnderTheWolfWithItsBreed) {
    // Both detections get the same species label below and differ only in breed, so any difference
    // in their lineages comes from that column.
    ASSERT_TRUE(c.exec("INSERT INTO detections (id, image_id, state, breed, breed_prob) VALUES "
                       "(1, 1, 'validated', 'golden retriever', 0.7), (2, 1, 'validated', 'wolf', 0.7)"));
    auto ranks = ranks_of("Canis lupus");
    V wolf_ranks;
    // The list fixes the expected order from root to leaf and leaves out intermediate ranks. The
    // check comes first because `ranks[rank]` would silently insert an empty name.
    for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus", "species"}) {
        ASSERT_TRUE(ranks.contains(rank)) << rank;
        wolf_ranks.push_back(ranks[rank]);
    }
    const std::pair<const char*, const char*> specs[] = {
        {"en", "Domestic Dog"}, {"fr", "Chien domestique"}, {"de", "Haushund"}, {"en+latin-leaf", "Domestic Dog {Canis lupus}"}};
    for (const auto& [spec, dog] : specs) {
        SCOPED_TRACE(spec);
        V want = wolf_ranks;
        want.push_back(dog);
        want.push_back("Golden Retriever");
        EXPECT_EQ(detection_lineage(c, 1, "[]", "Canis lupus (dog)", &*tax, spec, KeywordDetail::Full), want);
        // The breed classifier's "wolf": the wolf's own leaf, no breed.
        V wolf = detection_lineage(c, 2, "[]", "Canis lupus (dog)", &*tax, spec, KeywordDetail::Full);
        // Seven ranks plus one leaf make eight entries, against nine for the dog with its breed.
        // This must be an ASSERT, as `back()` and `end() - 1` need a non-empty vector.
        ASSERT_EQ(wolf.size(), wolf_ranks.size() + 1);
        EXPECT_NE(wolf.back(), dog);
        EXPECT_EQ(V(wolf.begin(), wolf.end() - 1), wolf_ranks);
    }
    // Scientific names only: the wolf's binomial ends the lineage, then the breed.
    V latin = wolf_ranks;
    // No dog entry comes between the species and the breed here, so eight entries are expected.
    latin.push_back("Golden Retriever");
    EXPECT_EQ(detection_lineage(c, 1, "[]", "Canis lupus (dog)", &*tax, "kw:latin", KeywordDetail::Full), latin);
}

TEST_F(RealForms, SubjectRanksAndNames) {
    for (const char* name : {"Haliaeetus leucocephalus", "Acinonyx jubatus", "Sitta europaea"}) {
        SCOPED_TRACE(name);
        std::int64_t id = 0;
        auto ranks = ranks_of(name, &id);
        auto s = subject_for_species("[]", name, &*tax, "en", std::nullopt, {});
        EXPECT_EQ(s.taxon_id, name);
        EXPECT_EQ(s.scientific_name, name);
        EXPECT_EQ(s.genus, ranks["genus"]);
        EXPECT_EQ(s.family, ranks["family"]);
        EXPECT_EQ(s.order, ranks["order"]);
        EXPECT_EQ(s.class_name, ranks["class"]);
        // Read by the node id that `ranks_of` stored, so names and ranks describe the same node.
        const auto english = names_in(id, "en");
        // A species the taxonomy knows without an English name has none.
        if (english.empty()) {
            EXPECT_EQ(s.common_name, std::nullopt);
            EXPECT_TRUE(s.synonyms.empty());
            continue;
        }
        ASSERT_TRUE(s.common_name);
        EXPECT_TRUE(english.contains(*s.common_name)) << *s.common_name;
        for (const auto& syn : s.synonyms) {
            // Each synonym must be a known English name and must not repeat the common name, even
            // with different ASCII case.
            EXPECT_TRUE(english.contains(syn)) << syn;
            EXPECT_FALSE(quillo_core::taxonomy::iequals_ascii(syn, *s.common_name)) << syn;
        }
    }
}

}  // namespace
