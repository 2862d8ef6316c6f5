#include "core/keywords/written_lineages.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/keywords/dogs.h"
#include "core/keywords/planning_fixture.h"

namespace {

using namespace quillo_core::keywords;
using V = std::vector<std::string>;

TEST(WrittenLangSpecs, EverySpecKeywordsMayHaveBeenWrittenUnder) {
    struct Case {
        const char* spec;
        V specs;
    };
    const Case cases[] = {
        {"en", {"en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        {"de>en", {"de>en", "de", "en", "fr", "es", "it", "ja", "kw:latin"}},
        // A strict cascade of one code adds no cascade codes.
        {"fr!", {"fr!", "en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        {"pt-BR>pt!", {"pt-BR>pt!", "pt-BR", "pt", "en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        {"nl", {"nl", "en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        // The scientific-name spec is always last, even when it is first.
        {"kw:latin", {"kw:latin", "en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        {"kw:de", {"kw:de", "en", "fr", "de", "es", "it", "ja", "kw:latin"}},
        {"fr+latin-leaf-past",
         {"fr+latin-leaf-past", "fr", "fr+latin-leaf", "en", "en+latin-leaf", "de", "de+latin-leaf", "es",
          "es+latin-leaf", "it", "it+latin-leaf", "ja", "ja+latin-leaf", "kw:latin", "kw:latin+latin-leaf"}},
        {"de>en+latin-leaf",
         {"de>en+latin-leaf", "de>en", "de", "de+latin-leaf", "en", "en+latin-leaf", "fr", "fr+latin-leaf", "es",
          "es+latin-leaf", "it", "it+latin-leaf", "ja", "ja+latin-leaf", "kw:latin", "kw:latin+latin-leaf"}},
        // The suffix is recognised on the trimmed spec.
        {"en+latin-leaf ",
         {"en+latin-leaf ", "en", "en+latin-leaf", "fr", "fr+latin-leaf", "de", "de+latin-leaf", "es",
          "es+latin-leaf", "it", "it+latin-leaf", "ja", "ja+latin-leaf", "kw:latin", "kw:latin+latin-leaf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(written_lang_specs(c.spec), c.specs);
    }
}

// The older shapes need a species whose genus only its binomial gives: the
// orca of the general taxonomy fixture hangs under its class.
class LegacyLineages : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_taxonomy_fixture(dir.path());
        auto t = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    quillo_test::TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

TEST_F(LegacyLineages, OlderShapesOfASpecies) {
    // A stored record whose own ranks differ from the taxonomy's: earlier
    // releases wrote it as the record gave it.
    const std::string eagle_record =
        R"([{"label": "Haliaeetus leucocephalus", "commonName": "Bald Eagle",
             "taxonomy": {"kingdom": "Animalia", "class": "Aves", "genus": "Haliaeetus"}},
            {"label": "Haliaeetus leucocephalus", "commonName": "Other"}])";
    auto* db = &*tax;
    const Lineage eagle_now = resolve_lineage_detail(eagle_record, "Haliaeetus leucocephalus", db, "en",
                                                     KeywordDetail::Full);
    ASSERT_FALSE(eagle_now.empty());
    // Only the first record of the label counts.
    EXPECT_EQ(legacy_lineages(eagle_record, "Haliaeetus leucocephalus", db, "en", KeywordDetail::Full),
              (std::vector<Lineage>{{"Animalia", "Aves", "Haliaeetus", "Haliaeetus leucocephalus", "Bald Eagle"}}));
    // A record of another label lends nothing.
    EXPECT_TRUE(legacy_lineages(eagle_record, "Haliaeetus leucocephalus (Bald Eagle)", db, "en",
                                KeywordDetail::Full)
                    .empty());

    // A genus that only the binomial gives (the orca hangs under its class):
    // the lineage once written without it.
    const Lineage orca_now = resolve_lineage_detail("[]", "Orcinus orca", db, "en", KeywordDetail::Full);
    ASSERT_NE(std::find(orca_now.begin(), orca_now.end(), "Orcinus"), orca_now.end());
    Lineage orca_old = orca_now;
    std::erase(orca_old, "Orcinus");
    EXPECT_EQ(legacy_lineages("[]", "Orcinus orca", db, "en", KeywordDetail::Full), std::vector<Lineage>{orca_old});
    EXPECT_EQ(legacy_lineages("[{not json", "Orcinus orca (Killer Whale)", db, "en", KeywordDetail::Full),
              std::vector<Lineage>{orca_old});
    // Simple lineages never held the genus; without the taxonomy nothing says
    // the genus was derived.
    EXPECT_TRUE(legacy_lineages("[]", "Orcinus orca", db, "en", KeywordDetail::Simple).empty());
    EXPECT_TRUE(legacy_lineages("[]", "Orcinus orca", nullptr, "en", KeywordDetail::Full).empty());
    // A genus the taxonomy holds gives no genus-less shape.
    // A record without ranks once gave the leaf alone; a genus the taxonomy
    // holds gives no genus-less shape.
    EXPECT_EQ(legacy_lineages(R"([{"label": "Parus major"}])", "Parus major", db, "en", KeywordDetail::Full),
              (std::vector<Lineage>{{"Great Tit"}}));
    EXPECT_TRUE(legacy_lineages("[]", "Parus major", db, "en", KeywordDetail::Full).empty());
}

}  // namespace

namespace {

using quillo_test::PlanningDb;

bool has(const V& names, const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); }

class OldNames : public PlanningDb {};

TEST_F(OldNames, EveryNameOfADetectionUnderEveryWrittenSpec) {
    auto img = photo("p1");
    const std::string form = "Turdus merula azorensis";  // a form without common names
    auto d = detection(img, "state = 'validated', validated_species = 'Turdus merula', keywords_written = TRUE, "
                            "validated_form = '" + form + "', candidates = " + candidates("Turdus merula"));
    struct Case {
        const char* spec;
        KeywordDetail detail;
        V present;
        V absent;
    };
    const Case cases[] = {
        {"en", KeywordDetail::Full,
         {"Eurasian Blackbird", "eurasian blackbird", "Merle noir", "merle noir", "Amsel", "amsel", form, "merula",
          "Turdus merula", "Turdus", "Animalia"},
         {}},
        // Leaves written with their scientific name never had a lower-case twin.
        {"en+latin-leaf", KeywordDetail::Full,
         {"Eurasian Blackbird {Turdus merula}", "Merle noir {Turdus merula}", "Eurasian Blackbird",
          "eurasian blackbird"},
         {"eurasian blackbird {turdus merula}", "merle noir {turdus merula}"}},
        // Simple lineages hold no upper ranks and no epithet; the form's
        // name still counts as its leaf.
        {"en", KeywordDetail::Simple, {"Eurasian Blackbird", "eurasian blackbird", "Turdidae", form}, {"merula", "Animalia"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + (c.detail == KeywordDetail::Simple ? " simple" : " full"));
        auto names = lineage_in_written_langs(m.c, d, record("Turdus merula"), "Turdus merula",
                                              &*tax, c.spec, c.detail);
        for (const auto& n : c.present) EXPECT_TRUE(has(names, n)) << n;
        for (const auto& n : c.absent) EXPECT_FALSE(has(names, n)) << n;
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
    }
    // The form lineage comes first, then what only the bare species has, its
    // lower-case leaf and its epithet, before the next language spec's names.
    auto names = lineage_in_written_langs(m.c, d, "[]", "Turdus merula", &*tax, "en", KeywordDetail::Full);
    ASSERT_GE(names.size(), 12u);
    EXPECT_EQ(V(names.begin(), names.begin() + 12),
              (V{"Animalia", "Chordata", "Aves", "Passeriformes", "Turdidae", "Turdus", form, "Eurasian Blackbird",
                 "Turdus merula", "eurasian blackbird", "merula", "Merle noir"}));
    // The form given wins over the stored one.
    auto bare = lineage_in_written_langs_with_form(m.c, d, std::nullopt, "[]", "Turdus merula", &*tax, "en",
                                                   KeywordDetail::Full);
    EXPECT_FALSE(has(bare, form));
}

TEST_F(OldNames, ADogsLeavesAndItsBreed) {
    auto img = photo("p1");
    auto d = detection(img, "state = 'validated', validated_species = 'Canis lupus (dog)', keywords_written = TRUE, "
                            "breed = 'labrador_retriever', breed_prob = 0.8");
    auto breed = breed_leaf(m.c, d, "Canis lupus (dog)");
    ASSERT_TRUE(breed);
    auto names = lineage_in_written_langs(m.c, d, "[]", "Canis lupus (dog)", &*tax, "en", KeywordDetail::Full);
    for (const auto& n : V{"Domestic Dog", "Chien domestique", "Haushund", "Gray Wolf", "gray wolf", "Loup gris",
                           "Wolf", "lupus", *breed})
        EXPECT_TRUE(has(names, n)) << n;
    EXPECT_EQ(std::count(names.begin(), names.end(), *breed), 1);
}

class PhotoLineages : public PlanningDb {};

TEST_F(PhotoLineages, LineagesOfTheWrittenAndValidatedBoxes) {
    auto img = photo("p1");
    auto other = photo("p2");
    const std::string blackbird = "state = 'validated', validated_species = 'Turdus merula', keywords_written = TRUE";
    detection(img, blackbird);
    detection(img, blackbird);                                                   // the same lineage again
    detection(img, "state = 'validated', validated_species = 'Parus major'");   // never written
    detection(img, "state = 'rejected', keywords_written = TRUE, candidates = " + candidates("Erithacus rubecula"));
    detection(img, "state = 'to_review', keywords_written = TRUE, candidates = '[{not json'");  // no species
    detection(img, "state = 'to_review', candidates = " + candidates("Ardea cinerea"));  // not counted
    detection(other, "state = 'validated', validated_species = 'Felis catus', keywords_written = TRUE");
    auto* db = &*tax;
    auto lineage = [&](const char* species) {
        return resolve_lineage_detail("[]", species, db, "en", KeywordDetail::Full);
    };
    const auto tm = lineage("Turdus merula"), pm = lineage("Parus major"), er = lineage("Erithacus rubecula");

    auto written = written_lineages(m.c, img, db, "en", KeywordDetail::Full);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, (std::vector<Lineage>{tm, er}));
    auto validated = written_and_validated_lineages(m.c, img, db, "en", KeywordDetail::Full);
    ASSERT_TRUE(validated);
    EXPECT_EQ(*validated, (std::vector<Lineage>{tm, pm, er}));

    // A species the user's thesaurus maps is written as its paths instead.
    thesaurus({{"Birds|Thrushes|Blackbird", "Turdus merula"}, {"Garden|Blackbird", "Turdus merula"},
               {"Birds|Tits", "Parus major"}});
    using Paths = std::vector<ThesaurusPath>;
    auto with = written_keywords_with_thesaurus(m.c, img, db, "en", KeywordDetail::Full, false);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->first, (std::vector<Lineage>{er}));
    EXPECT_EQ(with->second, (Paths{{"Birds", "Thrushes", "Blackbird"}, {"Garden", "Blackbird"}}));
    with = written_keywords_with_thesaurus(m.c, img, db, "en", KeywordDetail::Full, true);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->first, (std::vector<Lineage>{er}));
    EXPECT_EQ(with->second, (Paths{{"Birds", "Thrushes", "Blackbird"}, {"Garden", "Blackbird"}, {"Birds", "Tits"}}));
    written = written_lineages(m.c, img, db, "en", KeywordDetail::Full);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (std::vector<Lineage>{tm, er}));

    // What a photo is rewritten to is never built from a failed read.
    ASSERT_TRUE(m.c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS nothing"));
    EXPECT_FALSE(written_lineages(m.c, img, db, "en", KeywordDetail::Full));
    EXPECT_FALSE(written_keywords_with_thesaurus(m.c, img, db, "en", KeywordDetail::Full, true));
    ASSERT_TRUE(m.c.exec("DROP VIEW temp.detections; CREATE TEMP VIEW thesaurus_leaves AS SELECT 1 AS nothing"));
    EXPECT_FALSE(written_keywords_with_thesaurus(m.c, img, db, "en", KeywordDetail::Full, false));
}

}  // namespace
