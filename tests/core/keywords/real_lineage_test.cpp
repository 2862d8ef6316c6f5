// Keyword lineages on the real taxonomy built from WordNet and CLDR by
// tools/fetch_taxonomy_data (skipped when it has not been built, except
// under CI or QUILLO_REQUIRE_FIXTURES, where that fails). The ranks and
// names expected are read from the same database with the test's own SQL.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "core/keywords/lineage.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::taxonomy::TaxonomyDb;
using V = std::vector<std::string>;

// What the database says of one species, read without the taxonomy layer.
struct Truth {
    std::map<std::string, std::string> rank_names;      // rank -> scientific name
    std::map<std::string, std::int64_t> rank_ids;       // rank -> node id
    std::string binomial;
    std::int64_t id = 0;
};

class RealLineage : public quillo_test::RealTaxonomyTest {
protected:
    Truth truth(const std::string& name) {
        Truth out;
        auto& c = tax->conn();
        auto row = c.query_row("SELECT id FROM nodes WHERE scientific_name = ? AND rank = 'species' "
                               "ORDER BY coalesce(taxon_status, 'accepted') = 'accepted' DESC, id LIMIT 1",
                               quillo_core::db::params(name));
        if (!row || !*row) return out;
        out.id = *(*row)->opt_i64(0);
        auto res = c.query("WITH RECURSIVE chain AS (SELECT id, rank, scientific_name, parent_id FROM nodes WHERE id = ? "
                           "UNION ALL SELECT n.id, n.rank, n.scientific_name, n.parent_id FROM nodes n "
                           "JOIN chain c ON n.id = c.parent_id) SELECT id, rank, scientific_name FROM chain",
                           quillo_core::db::params(out.id));
        EXPECT_TRUE(res);
        auto rows = res->rows();
        EXPECT_TRUE(rows);
        for (const auto& r : *rows) {
            out.rank_names[*r.opt_str(1)] = *r.opt_str(2);
            out.rank_ids[*r.opt_str(1)] = *r.opt_i64(0);
        }
        out.binomial = out.rank_names["species"];
        return out;
    }

    // The common names of a node in one language (none of the languages
    // asked for here falls back to another), decoded and trimmed.
    std::set<std::string> names_in(std::int64_t id, const std::string& code) {
        std::set<std::string> out;
        auto res = tax->conn().query("SELECT name FROM vernacular_names WHERE node_id = ? AND lower(language) = ?",
                                     quillo_core::db::params(id, code));
        EXPECT_TRUE(res);
        auto rows = res->rows();
        EXPECT_TRUE(rows);
        for (const auto& r : *rows) {
            std::string n(quillo_core::taxonomy::trim_unicode(
                quillo_core::taxonomy::decode_html_entities(*r.opt_str(0))));
            if (!n.empty()) out.insert(n);
        }
        return out;
    }

};

std::string upper_first(const std::string& s) {
    auto first = quillo_core::taxonomy::first_char(s);
    return quillo_core::taxonomy::unicode_upper(first) + s.substr(first.size());
}

struct Spec {
    const char* text;
    V leaf_langs;              // languages the leaf may come from, in order
    const char* group_lang;    // the group label's language; null: the class
};

TEST_F(RealLineage, TenSpeciesInFiveSpecsAtBothDetails) {
    const V species = {"Haliaeetus leucocephalus", "Equus burchelli", "Acinonyx jubatus", "Giraffa camelopardalis",
                       "Panthera tigris",          "Procyon lotor",   "Mandrillus sphinx", "Sitta europaea",
                       "Felis catus",              "Canis familiaris"};
    const Spec specs[] = {
        {"en", {"en"}, "en"},
        {"fr", {"fr", "en"}, "fr"},
        {"de", {"de", "en"}, "de"},
        {"fr>de!", {"fr", "de"}, "fr"},
        {"kw:latin", {}, nullptr},
    };
    const std::map<std::string, std::map<std::string, std::string>> group_labels = {
        {"Aves", {{"en", "Birds"}, {"fr", "Oiseaux"}, {"de", "Vögel"}}},
        {"Mammalia", {{"en", "Mammals"}, {"fr", "Mammifères"}, {"de", "Säugetiere"}}},
    };
    int named_leaves = 0;
    for (const auto& name : species) {
        Truth t = truth(name);
        ASSERT_NE(t.id, 0) << name << " is not in the taxonomy";
        for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus"})
            ASSERT_TRUE(t.rank_names.contains(rank)) << name << " lacks " << rank;
        for (const auto& spec : specs) {
            SCOPED_TRACE(name + " / " + spec.text);
            // The leaf: a name of the first language of the cascade that has
            // one, else the binomial, written once.
            std::set<std::string> leaf_choices;
            for (const auto& lang : spec.leaf_langs) {
                leaf_choices = names_in(t.id, lang);
                if (!leaf_choices.empty()) break;
            }
            V full = lineage_from_taxonomy_detail(*tax, name, spec.text, KeywordDetail::Full);
            V expect_ranks;
            for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus"})
                expect_ranks.push_back(t.rank_names[rank]);
            expect_ranks.push_back(t.binomial);
            ASSERT_GE(full.size(), expect_ranks.size());
            EXPECT_EQ(V(full.begin(), full.begin() + expect_ranks.size()), expect_ranks);
            if (leaf_choices.empty()) {
                EXPECT_EQ(full.size(), expect_ranks.size()) << "leaf " << full.back();
            } else {
                ASSERT_EQ(full.size(), expect_ranks.size() + 1);
                EXPECT_TRUE(leaf_choices.contains(full.back())) << "leaf " << full.back();
                ++named_leaves;
            }

            V simple = lineage_from_taxonomy_detail(*tax, name, spec.text, KeywordDetail::Simple);
            ASSERT_EQ(simple.size(), 4u) << ::testing::PrintToString(simple);
            const std::string& cls = t.rank_names["class"];
            if (spec.group_lang)
                EXPECT_EQ(simple[0], group_labels.at(cls).at(spec.group_lang));
            else
                EXPECT_EQ(simple[0], cls);
            for (int i : {1, 2}) {
                const char* rank = i == 1 ? "order" : "family";
                std::set<std::string> ok = {t.rank_names[rank]};
                if (spec.group_lang)
                    for (const auto& n : names_in(t.rank_ids[rank], spec.group_lang)) ok.insert(upper_first(n));
                EXPECT_TRUE(ok.contains(simple[i])) << rank << " " << simple[i];
            }
            EXPECT_EQ(simple[3], full.back());
        }
    }
    // The names are really there: most leaves are common names.
    EXPECT_GE(named_leaves, 30);
}

}  // namespace
