// Subject records of species for the metadata templates, and the other
// common names that fill their synonyms.
#include "core/keywords/subject.h"

#include <gtest/gtest.h>

#include "core/keywords/forms_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::metadata_sync::Subject;
using quillo_core::taxonomy::TaxonomyDb;
using V = std::vector<std::string>;
using O = std::optional<std::string>;

// Each test opens its own taxonomy in its own temporary directory, so a test may spoil the
// database without touching the next one.
class SubjectRecords : public ::testing::Test {
protected:
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        // A fatal failure here makes GoogleTest skip the test body, which is why the tests
        // dereference `tax` without checking it.
        ASSERT_TRUE(tax);
    }
    // Declared before `tax` because members are destroyed in reverse order: the database is closed
    // while its directory still exists.
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

// Builds an expected record. The first seven parameters share one type, so swapped arguments
// compile without complaint; `{}` means the field is absent, which is not the same as an empty
// text.
Subject subject(O taxon, O common, O scientific, O genus, O family, O order, O class_name, V synonyms = {}) {
    Subject s;
    s.taxon_id = std::move(taxon);
    s.common_name = std::move(common);
    s.scientific_name = std::move(scientific);
    s.genus = std::move(genus);
    s.family = std::move(family);
    s.order = std::move(order);
    s.class_name = std::move(class_name);
    s.synonyms = std::move(synonyms);
    return s;
}

TEST_F(SubjectRecords, NamesAndRanksBySourceAndPolicy) {
    // Each entry has its own irregularity: a note in the label and an extra rank key, ranks that
    // are empty or not text, a genus that differs from the taxonomy's with order and class left
    // out, and a numeric `commonName` beside a textual `common_name`.
    const std::string candidates = R"JSON([
        {"label": "Corvus fictus (crow)", "commonName": "Fictional Crow",
         "taxonomy": {"genus": "Corvus", "family": "Corvidae", "order": "Passeriformes", "class": "Aves", "x": 3}},
        {"label": "Erithacus rubecula", "common_name": "Stored Robin",
         "taxonomy": {"genus": "", "family": 7}},
        {"label": "Turdus merula", "commonName": "Stored Blackbird",
         "taxonomy": {"genus": "Merula", "family": "Turdidae"}},
        {"label": "Nudus nudus", "commonName": 5, "common_name": "Never read"}
    ])JSON";
    // The blue tit's expected record with the ranks of the taxonomy; the cases that use it differ
    // only in common name and synonyms.
    const auto tit = [](O common, V synonyms = {}) {
        return subject("Cyanistes caeruleus", std::move(common), "Cyanistes caeruleus", "Cyanistes", "Paridae",
                       "Passeriformes", "Aves", std::move(synonyms));
    };
    struct Case {
        const char* name;
        std::string candidates;
        const char* label;
        bool with_db;
        const char* spec;
        // A common name picked beforehand. Without a taxonomy it is still used, as "Blaumeise"
        // shows.
        O chosen;
        // Languages for the synonyms alone: with {"fr", "en"} the blue tit keeps its English
        // common name but gets "Mésange bleue" as synonym. When empty, the synonyms follow `spec`.
        V languages;
        Subject want;
    };
    // Ranks come from one source and are not merged. The stored blackbird has genus "Merula" and
    // family "Turdidae", so order and class stay absent although the taxonomy is open. The stored
    // robin has genus "" and family 7, neither usable, so all four ranks come from the taxonomy. A
    // label is cut at its note: "Corvus fictus (crow)" yields "Corvus fictus", and " (x)" leaves
    // nothing, hence an empty record.
    const Case cases[] = {
        {"no candidates: ranks and names from the taxonomy", "[]", "Cyanistes caeruleus", true, "en", {}, {},
         tit("Eurasian Blue Tit", {"Blue Tit"})},
        {"not an array counts as no candidates", "{\"label\": 1}", "Cyanistes caeruleus", true, "en", {}, {},
         tit("Eurasian Blue Tit", {"Blue Tit"})},
        {"the caller's languages choose the synonyms", "[]", "Cyanistes caeruleus", true, "en", {}, {"fr", "en"},
         tit("Eurasian Blue Tit", {"Mésange bleue"})},
        {"a former name: the taxonomy's ranks, the label's own identity", "[]", "Parus caeruleus", true, "en", {}, {},
         subject("Parus caeruleus", "Eurasian Blue Tit", "Parus caeruleus", "Cyanistes", "Paridae", "Passeriformes",
                 "Aves", {"Blue Tit"})},
        {"no taxonomy: no ranks, no name without a chosen one", "[]", "Cyanistes caeruleus", false, "en", {}, {},
         subject("Cyanistes caeruleus", {}, "Cyanistes caeruleus", {}, {}, {}, {})},
        {"no taxonomy, a chosen name", "[]", "Cyanistes caeruleus", false, "en", "Blaumeise", {},
         subject("Cyanistes caeruleus", "Blaumeise", "Cyanistes caeruleus", {}, {}, {}, {})},
        {"scientific names only", "[]", "Cyanistes caeruleus", true, "kw:latin", {}, {}, tit("Cyanistes caeruleus")},
        {"one language: synonyms of that language only", "[]", "Erithacus rubecula", true, "kw:en", {}, {},
         subject("Erithacus rubecula", "European Robin", "Erithacus rubecula", "Erithacus", "Muscicapidae",
                 "Passeriformes", "Aves", {"Robin"})},
        {"one language without names: the scientific name, no English synonyms", "[]", "Erithacus rubecula", true,
         "kw:pt", {}, {},
         subject("Erithacus rubecula", "Erithacus rubecula", "Erithacus rubecula", "Erithacus", "Muscicapidae",
                 "Passeriformes", "Aves")},
        {"a noted candidate lends its ranks and name to the plain label", candidates, "Corvus fictus", false, "en",
         {}, {}, subject("Corvus fictus", "Fictional Crow", "Corvus fictus", "Corvus", "Corvidae", "Passeriformes",
                         "Aves")},
        {"a candidate's empty ranks give way to the taxonomy's", candidates, "Erithacus rubecula", true, "fr", {}, {},
         subject("Erithacus rubecula", "Rougegorge familier", "Erithacus rubecula", "Erithacus", "Muscicapidae",
                 "Passeriformes", "Aves")},
        {"the exact candidate's ranks win over the taxonomy's", candidates, "Turdus merula", true, "en", {}, {},
         subject("Turdus merula", "Eurasian Blackbird", "Turdus merula", "Merula", "Turdidae", {}, {})},
        {"the stored name stands in for a species the taxonomy lacks", candidates, "Corvus fictus (crow)", true, "en",
         {}, {}, subject("Corvus fictus", "Fictional Crow", "Corvus fictus", "Corvus", "Corvidae", "Passeriformes",
                         "Aves")},
        {"a common name that is not text is no name", candidates, "Nudus nudus", false, "en", {}, {},
         subject("Nudus nudus", {}, "Nudus nudus", {}, {}, {}, {})},
        {"blank label", "[]", " (x)", true, "kw:latin", {}, {}, Subject{}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A null taxonomy leaves only the candidates and the chosen name as sources.
        EXPECT_EQ(subject_for_species(k.candidates, k.label, k.with_db ? &*tax : nullptr, k.spec, k.chosen,
                                      k.languages),
                  k.want);
    }
}

TEST_F(SubjectRecords, SynonymsSkipCodesRepeatsAndTheCommonName) {
    struct Case {
        const char* name;
        const char* species;
        V codes;
        O exclude;
        // No filter and an empty filter differ: `{}` in the table sets no restriction, while `V{}`
        // admits no language and so yields no synonyms.
        std::optional<V> filter;
        V want;
    };
    // The first language in `codes` with names supplies them all, and English is tried last. For
    // "Parus major", {"de", "fr"} stops at French, while {"de"} alone falls through to English;
    // the filter "DE" blocks that fallback, so nothing is left.
    const Case cases[] = {
        // Great Tit, Greti, GRETI (a banding code), great tit, in the
        // taxonomy's order.
        {"codes and case repeats dropped", "Parus major", {"en"}, {}, {}, {"Great Tit", "Greti"}},
        {"the common name is never repeated, in any case", "Parus major", {"en"}, " great TIT ", {}, {"Greti"}},
        {"four-letter codes too", "Erithacus rubecula", {"en"}, "European Robin", {}, {"Robin"}},
        {"first language with names", "Parus major", {"de", "fr"}, {}, {}, {"Mésange charbonnière"}},
        {"English after the asked languages", "Parus major", {"de"}, {}, {}, {"Great Tit", "Greti"}},
        {"a filter keeps to its languages", "Parus major", {"de"}, {}, V{"DE"}, {}},
        {"a filter's language compared ignoring case", "Parus major", {"fr"}, {}, V{"FR"}, {"Mésange charbonnière"}},
        {"an empty filter chooses nothing", "Parus major", {"en"}, {}, V{}, {}},
        {"a former name reaches the current species", "Parus caeruleus", {"en"}, "Eurasian Blue Tit", {}, {"Blue Tit"}},
        {"unknown species", "Nudus nudus", {"en"}, {}, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(synonyms_among(*tax, k.species, k.codes, k.exclude, k.filter), k.want);
        // `synonyms_for` takes no filter, so it can be held to the same result only in the cases
        // without one.
        if (!k.filter) {
            EXPECT_EQ(synonyms_for(*tax, k.species, k.codes, k.exclude), k.want);
        }
    }
    // The taxonomy cannot be read: no synonyms, no error.
    ASSERT_TRUE(tax->conn().exec("CREATE TEMP VIEW vernacular_names AS SELECT 1 AS nothing"));
    // The temporary view hides the real table of names and has none of its columns, so reading
    // names from it fails. This comes last because the view stays in place for the rest of the
    // test.
    const V en = {"en"};
    EXPECT_EQ(synonyms_among(*tax, "Ardea cinerea", en, std::nullopt, std::nullopt), V{});
}

}  // namespace
