#include "core/keywords/written_lineages.h"

#include <gtest/gtest.h>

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

class LegacyLineages : public quillo_test::PlanningDb {};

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
