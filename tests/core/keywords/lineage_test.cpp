#include <gtest/gtest.h>

#include "core/keywords/lineage.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::taxonomy::TaxonomyDb;
using V = std::vector<std::string>;

// The taxonomy fixture with names for a few higher ranks: a family whose
// German name is the species' own, a French family name that starts with an
// accented letter.
constexpr const char* kRankNames = R"SQL(
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (100, 10, 'Wolf', 'de', 'inat', NULL, true, true),
 (101, 13, 'Wolf', 'de', 'inat', NULL, true, true),
 (102, 13, 'Grey Wolf', 'en', 'inat', NULL, true, true),
 (103, 18, 'mésanges', 'fr', 'inat', NULL, true, true),
 (104, 19, 'passereaux', 'fr', 'inat', NULL, true, true),
 (105, 20, 'Mésange charbonnière', 'fr', 'inat', NULL, true, true),
 (106, 9, 'Raubtiere', 'de', 'inat', NULL, true, true);
)SQL";

class KeywordLineage : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::run_sql_file(dir.path() / "taxonomy.duckdb", quillo_test::read_schema("taxonomy_schema.sql") +
                                                                       quillo_test::kFixtureData + kRankNames);
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(KeywordLineage, FromTheTaxonomyByLanguageAndDetail) {
    struct Case {
        const char* label;
        const char* spec;
        KeywordDetail detail;
        V lineage;
    };
    const V great_tit_ranks = {"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Parus", "Parus major"};
    auto full = [&](std::string leaf) {
        V v = great_tit_ranks;
        if (leaf != "Parus major") v.push_back(leaf);
        return v;
    };
    const Case cases[] = {
        {"Parus major", "en", KeywordDetail::Full, full("Great Tit")},
        // The note in parentheses never reaches the taxonomy.
        {"Parus major (Great Tit)", "en", KeywordDetail::Full, full("Great Tit")},
        {"Parus major", "fr", KeywordDetail::Full, full("Mésange charbonnière")},
        // No German name: the cascade falls back to English, a strict
        // cascade without English writes the scientific name once.
        {"Parus major", "de", KeywordDetail::Full, full("Great Tit")},
        {"Parus major", "de!", KeywordDetail::Full, full("Parus major")},
        {"Parus major", "de>en!", KeywordDetail::Full, full("Great Tit")},
        {"Parus major", "kw:de", KeywordDetail::Full, full("Parus major")},
        {"Parus major", "kw:en-GB", KeywordDetail::Full, full("Great Tit")},
        {"Parus major", "kw:latin", KeywordDetail::Full, full("Parus major")},
        {"Parus major", "en+latin-leaf", KeywordDetail::Full, full("Great Tit {Parus major}")},
        {"Parus major", "en+latin-leaf-past", KeywordDetail::Full, full("Great Tit")},
        {"Parus major", "kw:latin+latin-leaf", KeywordDetail::Full, full("Parus major")},
        // A former name is written under the current one.
        {"Parus oldus", "en", KeywordDetail::Full, full("Great Tit")},
        // Rank-level label: the ranks down to the family, no binomial, the
        // family itself as leaf (not repeated).
        {"Canidae sp.", "en", KeywordDetail::Full, {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae"}},
        {"Parus major", "en", KeywordDetail::Simple, {"Birds", "Passeriformes", "Paridae", "Great Tit"}},
        // Rank names in the naming language, first letter upper-cased.
        {"Parus major", "fr", KeywordDetail::Simple, {"Oiseaux", "Passereaux", "Mésanges", "Mésange charbonnière"}},
        {"Parus major", "kw:latin", KeywordDetail::Simple, {"Aves", "Passeriformes", "Paridae", "Parus major"}},
        // A family name equal to the leaf gives way to the scientific one.
        {"Canis lupus", "de", KeywordDetail::Simple, {"Säugetiere", "Raubtiere", "Canidae", "Wolf"}},
        // Unknown species and blank labels have no lineage.
        {"Nonexistus fictus", "en", KeywordDetail::Full, {}},
        {"  (nothing)", "en", KeywordDetail::Full, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " / " + c.spec + (c.detail == KeywordDetail::Simple ? " simple" : " full"));
        EXPECT_EQ(lineage_from_taxonomy_detail(*tax, c.label, c.spec, c.detail), c.lineage);
    }
    // A chosen common name wins over the taxonomy's, and keys its own entry.
    EXPECT_EQ(lineage_from_taxonomy_chosen(*tax, "Parus major", "en", KeywordDetail::Full, " Kohlmeise "),
              full("Kohlmeise"));
    EXPECT_EQ(lineage_from_taxonomy_chosen(*tax, "Parus major", "kw:latin", KeywordDetail::Full, "Kohlmeise"),
              full("Parus major"));
    EXPECT_EQ(lineage_from_taxonomy_detail(*tax, "Parus major", "en", KeywordDetail::Full), full("Great Tit"));
}

TEST_F(KeywordLineage, ALineageComputedWhileAReadFailsIsNotMemoised) {
    const V lineage = {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus", "Grey Wolf"};
    // Names become unreadable: the view in the temporary schema shadows the
    // table and lacks its columns.
    auto& c = tax->conn();
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW vernacular_names AS SELECT 1 AS nothing"));
    V during = lineage_from_taxonomy_detail(*tax, "Canis lupus", "en", KeywordDetail::Full);
    EXPECT_NE(during, lineage);
    EXPECT_EQ(tax->lineage_cache_size(), 0u);
    ASSERT_TRUE(c.exec("DROP VIEW temp.vernacular_names"));
    EXPECT_EQ(lineage_from_taxonomy_detail(*tax, "Canis lupus", "en", KeywordDetail::Full), lineage);
    EXPECT_EQ(tax->lineage_cache_size(), 1u);
    // A whole lineage is memoised: it stands while the names fail again.
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW vernacular_names AS SELECT 1 AS nothing"));
    EXPECT_EQ(lineage_from_taxonomy_detail(*tax, "Canis lupus", "en", KeywordDetail::Full), lineage);
    // A Simple lineage whose rank-name reads fail is not memoised either.
    V simple = lineage_from_taxonomy_detail(*tax, "Canis lupus", "de", KeywordDetail::Simple);
    EXPECT_EQ(tax->lineage_cache_size(), 1u);
    ASSERT_TRUE(c.exec("DROP VIEW temp.vernacular_names"));
    EXPECT_EQ(lineage_from_taxonomy_detail(*tax, "Canis lupus", "de", KeywordDetail::Simple),
              (V{"Säugetiere", "Raubtiere", "Canidae", "Wolf"}));
    EXPECT_EQ(tax->lineage_cache_size(), 2u);
}

TEST_F(KeywordLineage, FromStoredCandidates) {
    const std::string candidates = R"JSON([
        {"label": "Parus major", "commonName": "Great tit (stored)"},
        {"label": "Corvus fictus", "commonName": "Fictional Crow",
         "taxonomy": {"kingdom": "Animalia", "phylum": " Chordata ", "class": "Aves", "order": "Passeriformes",
                      "family": "Corvidae", "genus": "corvus", "species": "fictus"}},
        {"label": "Pisces fictus (fish)", "common_name": "Fictional Fish",
         "taxonomy": {"class": "Actinopterygii", "order": "", "family": 3}},
        {"label": "Nudus nudus", "commonName": "Bare"},
        {"label": "", "taxonomy": {"kingdom": "Animalia", "class": "Aves"}}
    ])JSON";
    struct Case {
        const char* label;
        bool with_db;
        const char* spec;
        KeywordDetail detail;
        V lineage;
    };
    const Case cases[] = {
        // The taxonomy's lineage when it knows the species.
        {"Parus major", true, "en", KeywordDetail::Simple, {"Birds", "Passeriformes", "Paridae", "Great Tit"}},
        // Without the taxonomy the record alone: no taxonomy member, the leaf.
        {"Parus major", false, "en", KeywordDetail::Full, {"Great tit (stored)"}},
        {"Corvus fictus", true, "en", KeywordDetail::Full,
         {"Animalia", "Chordata", "Aves", "Passeriformes", "Corvidae", "corvus", "Corvus fictus", "Fictional Crow"}},
        {"Corvus fictus", false, "fr", KeywordDetail::Simple, {"Oiseaux", "Passeriformes", "Corvidae", "Fictional Crow"}},
        {"Corvus fictus", false, "en+latin-leaf", KeywordDetail::Simple,
         {"Birds", "Passeriformes", "Corvidae", "Fictional Crow {Corvus fictus}"}},
        // Without English fallback the stored English name is not used.
        {"Corvus fictus", false, "fr!", KeywordDetail::Simple, {"Oiseaux", "Passeriformes", "Corvidae", "Corvus fictus"}},
        // An unnamed class is a sea animal; one language outside the labelled
        // six, and scientific names, keep the class.
        {"Pisces fictus (fish)", false, "en", KeywordDetail::Simple, {"Under the Sea", "Fictional Fish"}},
        {"Pisces fictus (fish)", false, "kw:pt", KeywordDetail::Simple, {"Actinopterygii", "Pisces fictus"}},
        {"Pisces fictus (fish)", false, "kw:latin", KeywordDetail::Simple, {"Actinopterygii", "Pisces fictus"}},
        {"Pisces fictus (fish)", false, "en", KeywordDetail::Full, {"Actinopterygii", "Pisces fictus", "Fictional Fish"}},
        // Ranks alone when there is neither a name nor a scientific text.
        {"", false, "en", KeywordDetail::Full, {"Animalia", "Aves"}},
        // Labels compare byte for byte.
        {"parus major", true, "en", KeywordDetail::Full, {}},
        {"Missing", true, "en", KeywordDetail::Full, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " / " + c.spec);
        TaxonomyDb* db = c.with_db ? &*tax : nullptr;
        EXPECT_EQ(lineage_for_species_chosen(candidates, c.label, db, c.spec, c.detail, std::nullopt), c.lineage);
    }
    EXPECT_EQ(lineage_for_species_chosen("not json", "Parus major", &*tax, "en", KeywordDetail::Full, std::nullopt),
              V{});
    EXPECT_EQ(lineage_for_species_chosen(R"({"label":"Parus major"})", "Parus major", &*tax, "en",
                                         KeywordDetail::Full, std::nullopt),
              V{});
    // The base lineage falls back to the taxonomy when the candidates lack
    // the species.
    EXPECT_EQ(resolve_lineage_detail("[]", "Parus major", &*tax, "en", KeywordDetail::Simple),
              (V{"Birds", "Passeriformes", "Paridae", "Great Tit"}));
    EXPECT_EQ(resolve_lineage_detail("[]", "Parus major", nullptr, "en", KeywordDetail::Simple), V{});
}

TEST_F(KeywordLineage, LeafCommonNameFallsBackOnlyForSpeciesTheTaxonomyLacks) {
    const std::optional<std::string> stored("Stored Name");
    // Known, without a name in the cascade (English included): the
    // scientific name stands, not the stored one.
    EXPECT_EQ(leaf_common_name(&*tax, "Aus two", "fr", std::nullopt, stored), std::nullopt);
    EXPECT_EQ(leaf_common_name(&*tax, "Aus two", "kw:en", std::nullopt, stored), std::nullopt);
    EXPECT_EQ(leaf_common_name(&*tax, "Nonexistus fictus", "fr", std::nullopt, stored), stored);
    EXPECT_EQ(leaf_common_name(&*tax, "Nonexistus fictus", "fr!", std::nullopt, stored), std::nullopt);
    EXPECT_EQ(leaf_common_name(&*tax, "Felis catus", "en", std::nullopt, stored), "Cat");
    EXPECT_EQ(leaf_common_name(nullptr, "Felis catus", "en", "  ", stored), stored);
    EXPECT_EQ(localized_common(&*tax, "Felis catus", "kw:latin", "Chat"), std::nullopt);
}

TEST(KeywordLineageHelpers, LeafRootAndEpithet) {
    struct LeafCase {
        const char* leaf;
        const char* scientific;
        const char* spec;
        const char* out;
    };
    const LeafCase leaves[] = {
        {"Piapiac", "Ptilostomus afer", "en+latin-leaf", "Piapiac {Ptilostomus afer}"},
        {" Piapiac ", " Ptilostomus afer ", " en+latin-leaf ", "Piapiac {Ptilostomus afer}"},
        {"Piapiac", "Ptilostomus afer", "en+latin-leaf-past", "Piapiac"},
        {"Piapiac", "  ", "en+latin-leaf", "Piapiac"},
        {"ptilostomus AFER", "Ptilostomus afer", "en+latin-leaf", "ptilostomus AFER"},
        {"Piapiac", "Ptilostomus afer", "en", "Piapiac"},
    };
    for (const auto& c : leaves) {
        SCOPED_TRACE(std::string(c.leaf) + " / " + c.spec);
        EXPECT_EQ(format_leaf(c.leaf, c.scientific, c.spec), c.out);
    }

    V l = {"Aves", "Great Tit"};
    append_common_name(l, " great tit ");
    append_common_name(l, "  ");
    append_common_name(l, std::nullopt);
    append_common_name(l, " Kohlmeise ");
    EXPECT_EQ(l, (V{"Aves", "Great Tit", "Kohlmeise"}));

    EXPECT_EQ(with_root({"Aves", "Tit"}, " Root "), (V{"Root", "Aves", "Tit"}));
    EXPECT_EQ(with_root({"Root", "Aves"}, "Root"), (V{"Root", "Aves"}));
    EXPECT_EQ(with_root({"Aves"}, "  "), (V{"Aves"}));
    EXPECT_EQ(with_root({}, "Root"), V{});

    EXPECT_EQ(old_epithet("Parus Major (Great Tit)", KeywordDetail::Full), "major");
    EXPECT_EQ(old_epithet("Parus ÉPITHÈTE", KeywordDetail::Full), "épithète");
    EXPECT_EQ(old_epithet("Parus major", KeywordDetail::Simple), std::nullopt);
    EXPECT_EQ(old_epithet("Corvus sp.", KeywordDetail::Full), std::nullopt);
    EXPECT_EQ(old_epithet("Parus", KeywordDetail::Full), std::nullopt);
}

TEST_F(KeywordLineage, MemoIsBoundedAndKeyedBySpecDetailAndChoice) {
    lineage_from_taxonomy_detail(*tax, "Parus major", "en", KeywordDetail::Full);
    lineage_from_taxonomy_detail(*tax, "Parus major (Great Tit)", "en", KeywordDetail::Full);
    EXPECT_EQ(tax->lineage_cache_size(), 1u);
    lineage_from_taxonomy_detail(*tax, "Parus major", "en", KeywordDetail::Simple);
    lineage_from_taxonomy_detail(*tax, "Parus major", "en!", KeywordDetail::Full);
    lineage_from_taxonomy_chosen(*tax, "Parus major", "en", KeywordDetail::Full, "Kohlmeise");
    EXPECT_EQ(tax->lineage_cache_size(), 4u);
}

}  // namespace
