// The analysis document of a photo and its taxon blocks.
#include "core/keywords/analysis_doc.h"

#include <gtest/gtest.h>

#include "core/keywords/analysis_taxon.h"
#include "core/keywords/forms_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace ab = quillo_core::analysis_block;
using quillo_core::metadata_sync::PhotoFacts;
using quillo_core::metadata_sync::Subject;
using V = std::vector<std::string>;

// A fox named alike in English and Portuguese.
constexpr const char* kExtra =
    "INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred) VALUES "
    "(100, 64, 'Red Fox', 'pt', 'inat', 1, true);";

// Joins a migrated database, reached as c, with a taxonomy opened in a temporary folder. Members
// are destroyed in reverse order, so tax must stay declared after dir to be gone before its folder
// is.
struct AnalysisDocTest : ::testing::Test, quillo_test::MigratedDb {
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path(), kExtra);
        ASSERT_TRUE(tax);
        ASSERT_TRUE(c.exec("INSERT INTO images (lr_id, frame_basis) VALUES ('fp:1', 'dxo')"));
    }
    // Adds one detection to the photo made in SetUp, with a fixed box and detector confidence. A
    // failed assertion in here leaves just this helper, so the test itself carries on.
    void box(const std::string& state, std::optional<std::string> species, std::optional<std::string> form,
             const std::string& candidates, const std::string& created, std::optional<std::string> focus = {}) {
        // The insert selects from images, so a photo id that matches nothing would add no row and
        // still succeed. The parameters follow the order of the placeholders, with focus last,
        // after the creation time.
        ASSERT_TRUE(c.execute(
            "INSERT INTO detections (image_id, state, validated_species, validated_form, candidates, created_at, "
            "focus_label, bbox_x, bbox_y, bbox_w, bbox_h, rtdetr_confidence) "
            "SELECT id, ?, ?, ?, ?, CAST(? AS TIMESTAMP), ?, 0.1, 0.2, 0.3, 0.4, 0.9 FROM images WHERE lr_id = 'fp:1'",
            quillo_core::db::params(state, species, form, candidates, created, focus)));
    }
    quillo_test::TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

TEST_F(AnalysisDocTest, RecordsByStatus) {
    // The creation times are deliberately out of order with the inserts. The records are expected
    // in insertion order, while the document's date has to come from the latest time.
    box("validated", "Erithacus rubecula",
        {}, R"([{"label": "Erithacus rubecula", "confidence": 0.75}])", "2024-05-01 10:00:00", "unknown");
    box("rejected", {}, {}, "[]", "2024-05-02 09:00:00", "sharp");
    // Awaiting review with no candidate, this row gives no record but is still counted. The
    // rejected row above also has no taxon, yet keeps its record because its status says
    // something.
    box("to_review", {}, {}, "[]", "2024-04-01 08:00:00");
    box("overridden", "Cygnus columbianus", "Cygnus columbianus bewickii", "[]", "2024-05-01 11:00:00");
    // The form belongs to Cygnus columbianus, not to the validated Turdus merula, so the record
    // must fall back to the species.
    box("validated", "Turdus merula", "Cygnus columbianus bewickii", "[]", "2024-05-01 11:00:00");
    // The J delimiter is needed because the label contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    box("to_review", {}, {}, R"J([{"label": "Ardea cinerea (Grey Heron)", "commonName": "Grey Heron", "confidence": 0.5}])J",
        "2024-05-01 12:00:00");
    // Node 53 is Erithacus rubecula. The choice must reach the taxon block of the validated row,
    // where it appears with an empty language.
    ASSERT_TRUE(c.exec("INSERT INTO species_name_choice (node_id, language, name) VALUES (53, 'en', 'Robin')"));

    auto data = kw::load_analysis_rows(c, "fp:1", "en");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->area_frame, "dxoRendering");
    EXPECT_EQ(data->choices.size(), 1u);
    PhotoFacts facts;
    Subject robin;
    robin.common_name = "Robin";
    robin.scientific_name = "Erithacus rubecula";
    // The summaries follow these subjects and not the rows: the swan and the blackbird are
    // confirmed below too, but just the robin is summarised.
    facts.subjects = {robin};
    const kw::AnalysisAuthor author{"install-1", "1.2.3", "det 1", std::nullopt};
    const ab::AnalysisDoc doc = kw::analysis_doc_from_parts(&*tax, "fp:1", facts, *data, author);

    EXPECT_EQ(doc.detection_count, 6u) << "a row without a taxon still counts";
    ASSERT_EQ(doc.detections.size(), 5u);
    // The latest creation time wins, here that of the rejected row, even though later inserts
    // carry earlier times.
    EXPECT_EQ(doc.analysis_date, "2024-05-02T09:00:00");
    EXPECT_EQ(doc.species_summary, "1 × Erithacus rubecula");
    EXPECT_EQ(doc.common_name_summary, "1 × Robin");
    EXPECT_EQ(doc.install_id, "install-1");
    EXPECT_EQ(doc.species_model, std::nullopt);

    const auto& validated = doc.detections[0];
    EXPECT_EQ(validated.status, ab::DetectionStatus::Validated);
    ASSERT_EQ(validated.taxa.size(), 1u);
    EXPECT_EQ(validated.taxa[0].scientificName, "Erithacus rubecula");
    EXPECT_EQ(validated.taxa[0].vernacular, (ab::Vernacular{"", "Robin"})) << "the user's own name";
    // The confidence comes from the candidate that matches the validated species. 0.75 and 0.5 are
    // exact in binary, so plain equality holds.
    EXPECT_EQ(validated.taxa[0].confidence, 0.75f);
    EXPECT_FALSE(validated.focus_label) << "an unknown focus says nothing";
    EXPECT_EQ(validated.area, (ab::Area{0.1f, 0.2f, 0.3f, 0.4f}));

    const auto& rejected = doc.detections[1];
    EXPECT_EQ(rejected.status, ab::DetectionStatus::Rejected);
    EXPECT_TRUE(rejected.taxa.empty());
    EXPECT_EQ(rejected.focus_label, "sharp");

    const auto& swan = doc.detections[2];
    ASSERT_EQ(swan.taxa.size(), 1u);
    // A validated form that belongs to the species takes over the whole taxon, so rank and
    // scientific name change together and the third word becomes the infraspecific epithet.
    EXPECT_EQ(swan.taxa[0].rank, "subspecies");
    EXPECT_EQ(swan.taxa[0].scientificName, "Cygnus columbianus bewickii");
    EXPECT_EQ(swan.taxa[0].infraspecificEpithet, "bewickii");

    const auto& not_its_form = doc.detections[3];
    EXPECT_EQ(not_its_form.taxa[0].rank, "species") << "a form of another species is ignored";
    EXPECT_EQ(not_its_form.taxa[0].scientificName, "Turdus merula");

    const auto& best = doc.detections[4];
    EXPECT_EQ(best.status, ab::DetectionStatus::BestMatch);
    ASSERT_EQ(best.taxa.size(), 1u);
    EXPECT_EQ(best.taxa[0].scientificName, "Ardea cinerea");
    EXPECT_EQ(best.taxa[0].confidence, 0.5f);

    auto again = kw::load_analysis_rows(c, "fp:1", "en");
    EXPECT_EQ(kw::analysis_doc_from_parts(&*tax, "fp:1", facts, *again, author), doc) << "no clock in the document";
    // An unknown photo gives no data at all, not an empty set of rows, so callers must check the
    // result before using it.
    EXPECT_FALSE(kw::load_analysis_rows(c, "fp:none", "en"));
}

TEST_F(AnalysisDocTest, TaxonBlocks) {
    const V en{"en"};
    // The label carries the common name in parentheses, which must not end up in the scientific
    // name or in the epithet.
    auto t = kw::analysis_taxon(&*tax, "Parus major (Great Tit)", std::nullopt, 0.5f, en, std::nullopt);
    EXPECT_EQ(t.scientificName, "Parus major");
    EXPECT_EQ(t.rank, "species");
    EXPECT_EQ(t.specificEpithet, "major");
    EXPECT_EQ(t.vernacular, (ab::Vernacular{"en", "Great Tit"}));
    EXPECT_EQ(t.taxonId, "node:54");
    EXPECT_EQ(t.confidence, 0.5f);

    // With no taxonomy the epithet is taken from the text alone, as its second word.
    EXPECT_EQ(kw::analysis_taxon(nullptr, "Parus\tmajor", std::nullopt, std::nullopt, en, std::nullopt).specificEpithet,
              "major")
        << "any white space separates the words";
    // A single word has no second part to use as epithet. The common name passed in is kept, but
    // nothing vouches for its language, and there is no node to give an id.
    auto one_word = kw::analysis_taxon(nullptr, "Parus", std::string("Tits"), std::nullopt, en, std::nullopt);
    EXPECT_FALSE(one_word.specificEpithet);
    EXPECT_EQ(one_word.vernacular, (ab::Vernacular{"", "Tits"})) << "no taxonomy, no language";
    EXPECT_FALSE(one_word.taxonId);
    EXPECT_TRUE(one_word.externalIds.empty());

    // The extra fixture row gives Portuguese the same name as English. A name identical to the
    // English one is labelled en, although pt was asked for.
    auto same_as_english = kw::analysis_taxon(&*tax, "Vulpes vulpes", std::nullopt, std::nullopt, V{"pt"}, std::nullopt);
    EXPECT_EQ(same_as_english.vernacular, (ab::Vernacular{"en", "Red Fox"}));
    auto no_list = kw::analysis_taxon(&*tax, "Vulpes vulpes", std::nullopt, std::nullopt, V{}, std::nullopt);
    EXPECT_EQ(no_list.vernacular, (ab::Vernacular{"", "Red Fox"})) << "looked up in English, language unknown";

    // Candidates are stored as JSON text, so malformed shapes must give an empty result and not an
    // error. Two usable candidates still give one match, since the list is not returned whole.
    struct Case {
        const char* name;
        const char* candidates;
        std::size_t count;
    };
    const Case cases[] = {
        {"not an array", "{}", 0},
        {"empty", "[]", 0},
        {"no label", R"([{"confidence": 0.9}])", 0},
        {"empty label", R"([{"label": ""}])", 0},
        {"first candidate", R"([{"label": "Turdus merula"}, {"label": "Erithacus rubecula"}])", 1},
    };
    for (const auto& k : cases)
        EXPECT_EQ(kw::analysis_best_matches(&*tax, k.candidates, true, en).size(), k.count) << k.name;
    const auto whole = kw::analysis_best_matches(nullptr, R"([{"label": "Turdus merula", "confidence": 1}])", false, en);
    ASSERT_EQ(whole.size(), 1u) << "without a taxonomy the first candidate stands";
    EXPECT_EQ(whole[0].confidence, 1.0f) << "an integer confidence is accepted";
}

}  // namespace

namespace {

// The classifier's label of a species since split into two members.
TEST(AnalysisBestMatches, ATiedSplitBringsEveryTiedMember) {
    // Declared before tax so that the folder outlives the open database. The fixture has to write
    // its file before the open below.
    quillo_test::TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax) << tax.error().to_string();
    const V en{"en"};
    // The catalogue id leads to two current species, neither of which bears the label's name. Both
    // are returned, in a fixed order.
    const auto split = kw::analysis_best_matches(&*tax, R"([{"catalogId": 106, "confidence": 0.8, "label": "Aus splitus"}])",
                                                 false, en);
    std::vector<std::string> names;
    for (const auto& t : split) names.push_back(t.scientificName);
    EXPECT_EQ(names, (V{"Aus one", "Aus two"}));
    // Each member keeps the full 0.8 of the candidate; the confidence is not shared out as 0.4
    // each.
    for (const auto& t : split) EXPECT_EQ(t.confidence, 0.8f);

    // Here 0.7 stands clear of 0.2, so the runner-up is dropped. Family and node id are filled in
    // from the taxonomy, as the candidate itself has neither.
    const auto eagle = kw::analysis_best_matches(
        &*tax, R"([{"catalogId": 100, "confidence": 0.7, "label": "Haliaeetus leucocephalus"},
                   {"catalogId": 103, "confidence": 0.2, "label": "Felis catus"}])",
        false, en);
    ASSERT_EQ(eagle.size(), 1u) << "an untied leader comes alone";
    EXPECT_EQ(eagle[0].scientificName, "Haliaeetus leucocephalus");
    EXPECT_EQ(eagle[0].family, "Accipitridae");
    EXPECT_EQ(eagle[0].taxonId, "node:7");
}

}  // namespace
