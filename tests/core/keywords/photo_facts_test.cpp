// The facts the metadata templates see: a stored photo's two halves, and a
// preview's JSON.
#include "core/keywords/photo_facts.h"

#include <gtest/gtest.h>

#include "core/decode/image_source/photo_meta.h"
#include "core/keywords/forms_fixture.h"
#include "core/migrations/settings.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace dm = quillo_core::database_migrations;
using quillo_core::metadata_sync::PhotoFacts;
using quillo_core::metadata_sync::Subject;
using O = std::optional<std::string>;
using V = std::vector<std::string>;

// Fixture over a freshly migrated database whose connection is `c`. A photo must be stored before
// its boxes, because a box finds its image through lr_id. The ASSERTs inside the helpers leave
// only the helper, so the calling test runs on after a failed insert.
struct PhotoFactsTest : ::testing::Test, quillo_test::MigratedDb {
    void photo(const std::string& lr_id, const std::string& set = "") {
        ASSERT_TRUE(c.execute("INSERT INTO images (lr_id) VALUES (?)", quillo_core::db::params(lr_id)));
        if (!set.empty()) {
            // `set` is pasted into the statement as raw SQL assignments and brings its own quotes,
            // as in "lens = ''"; only lr_id is bound.
            ASSERT_TRUE(c.execute("UPDATE images SET " + set + " WHERE lr_id = ?", quillo_core::db::params(lr_id)));
        }
    }
    void box(const std::string& lr_id, const std::string& state, const O& species, const O& form = {},
             const std::string& candidates = "[]") {
        // INSERT ... SELECT stores one row for each matching image. With an unknown lr_id it
        // succeeds and stores nothing, so a mistyped id shows up only in later counts.
        ASSERT_TRUE(c.execute("INSERT INTO detections (image_id, state, validated_species, validated_form, candidates) "
                              "SELECT id, ?, ?, ?, ? FROM images WHERE lr_id = ?",
                              quillo_core::db::params(state, species, form, candidates, lr_id)));
    }
};

TEST_F(PhotoFactsTest, CaptureFactsAndPlace) {
    struct Case {
        const char* name;
        std::string set;
        // An empty optional means that the fact must be absent, which differs from an empty
        // string.
        O camera, date, lens, focal, location;
    };
    // The expected text comes from the shared formatter, so this test checks that 400 reaches it
    // and leaves the wording of the result open.
    const std::string f400 = quillo_core::image_source::format_focal_mm(400);
    // A model that already names its make stands alone, otherwise the two are joined: 'NIKON
    // CORPORATION' and 'Z 9' give "NIKON CORPORATION Z 9". A location that is a bare coordinate
    // pair or an unnamed road gives way to geo_city, and with an empty city no location is left.
    const Case cases[] = {
        {"model names the make", "camera_make = 'Canon', camera_model = 'Canon EOS R5'", "Canon EOS R5", {}, {}, {}, {}},
        {"make and model joined", "camera_make = 'NIKON CORPORATION', camera_model = 'Z 9'", "NIKON CORPORATION Z 9",
         {}, {}, {}, {}},
        {"model alone", "camera_model = 'X100V'", "X100V", {}, {}, {}, {}},
        {"date, lens, focal length", "captured_at = TIMESTAMP '2024-05-01 07:30:00', lens = 'RF 100-500', focal_mm = 400",
         {}, "2024-05-01", "RF 100-500", f400, {}},
        {"empty lens", "lens = ''", {}, {}, {}, {}, {}},
        {"own place", "location = 'Camargue', geo_city = 'Arles'", {}, {}, {}, {}, "Camargue"},
        {"bare pair gives the city", "location = '48.85, 2.35', geo_city = 'Paris'", {}, {}, {}, {}, "Paris"},
        {"unnamed road in any case", "location = 'Unnamed ROAD', geo_city = 'Arles'", {}, {}, {}, {}, "Arles"},
        {"no city either", "location = '48.85,2.35', geo_city = ''", {}, {}, {}, {}, {}},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a photo of its own, fp:0 to fp:8, so no column set by one case leaks into
        // the next.
        const std::string id = "fp:" + std::to_string(n++);
        photo(id, k.set);
        const auto f = kw::sync_facts_db_part(c, id, "en").facts;
        EXPECT_EQ(f.camera, k.camera);
        EXPECT_EQ(f.date, k.date);
        EXPECT_EQ(f.lens, k.lens);
        EXPECT_EQ(f.focal_length, k.focal);
        EXPECT_EQ(f.location, k.location);
    }
    // An id without an images row gives empty facts and no validated rows instead of an error.
    const auto unknown = kw::sync_facts_db_part(c, "fp:none", "en");
    EXPECT_FALSE(unknown.facts.camera);
    EXPECT_TRUE(unknown.validated.empty());
}

TEST_F(PhotoFactsTest, LanguagesOfTheFacts) {
    photo("fp:1");
    // Entries are trimmed and lower-cased, so "DE" and " it " come out as "de" and "it", while
    // "english" is dropped.
    ASSERT_TRUE(dm::set_setting(c, "sync.alt_languages", "DE, it , english"));
    ASSERT_TRUE(dm::set_setting(c, "name_languages", "de, FR,,pt"));
    EXPECT_EQ(kw::sync_facts_db_part(c, "fp:1", "en").facts.alt_languages, (V{"de", "it"}));
    struct Case {
        const char* spec;
        V want;
    };
    // The languages of the spec come first, then those of name_languages not yet listed. For
    // "fr>en" the stored "de, FR,,pt" adds de and pt: FR is the fr already there and the blank
    // entry is skipped. For "en" FR is new and keeps its case. A spec with "!" or "kw:" allows no
    // fallback.
    const Case cases[] = {
        {"fr>en", {"fr", "en", "de", "pt"}},
        {"en", {"en", "de", "FR", "pt"}},
        {"en!", {}},
        {"kw:de", {}},
        {"kw:latin", {}},
    };
    for (const auto& k : cases) EXPECT_EQ(kw::sync_facts_db_part(c, "fp:1", k.spec).fallback_languages, k.want) << k.spec;
}

TEST_F(PhotoFactsTest, ValidatedSpeciesBecomeSubjects) {
    quillo_test::TempDir dir;
    auto tax = quillo_test::open_forms_taxonomy(dir.path());
    ASSERT_TRUE(tax);
    photo("fp:1");
    // Of these five boxes only the first and the last count: the second is undecided, the third
    // has an empty species, and the fourth is overridden, which is not enough here even though it
    // names a species.
    box("fp:1", "validated", "Turdus merula");
    box("fp:1", "to_review", {});
    box("fp:1", "validated", "");
    box("fp:1", "overridden", "Erithacus rubecula");
    box("fp:1", "validated", "Cygnus columbianus", "Cygnus columbianus bewickii");
    // The choice belongs to a taxonomy node and a language. The database half reads it, and the
    // taxonomy half puts it in place of the blackbird's own English name.
    ASSERT_TRUE(c.exec("INSERT INTO species_name_choice (node_id, language, name) VALUES (52, 'en', 'Blackie')"));
    ASSERT_TRUE(dm::set_setting(c, "sync.alt_languages", "fr"));

    auto part = kw::sync_facts_db_part(c, "fp:1", "en");
    ASSERT_EQ(part.validated.size(), 2u) << "only validated rows with a species";
    EXPECT_EQ(part.choices.size(), 1u);
    std::mutex mu;
    const PhotoFacts f = kw::sync_facts_taxonomy_part(mu, tax, part, "en");
    // Fatal, because the lines below index both subjects.
    ASSERT_EQ(f.subjects.size(), 2u);
    EXPECT_EQ(f.subjects[0].common_name, "Blackie") << "the user's choice";
    EXPECT_EQ(f.subjects[0].scientific_name, "Turdus merula");
    EXPECT_EQ(f.subjects[0].alt_common, (std::map<std::string, std::string>{{"fr", "Merle noir"}}));
    EXPECT_EQ(f.subjects[1].scientific_name, "Cygnus columbianus bewickii") << "the confirmed form names it";
    EXPECT_EQ(f.subjects[1].common_name, "Bewick's Swan");

    // An empty optional stands for a closed taxonomy. The subjects still come from the validated
    // rows, but there is nothing to take alternative names from.
    std::optional<quillo_core::taxonomy::TaxonomyDb> none;
    const PhotoFacts bare = kw::sync_facts_taxonomy_part(mu, none, part, "en");
    ASSERT_EQ(bare.subjects.size(), 2u);
    EXPECT_EQ(bare.subjects[0].scientific_name, "Turdus merula");
    EXPECT_TRUE(bare.subjects[0].alt_common.empty());

    photo("fp:2");
    box("fp:2", "to_review", {});
    auto empty = kw::sync_facts_db_part(c, "fp:2", "en");
    EXPECT_TRUE(empty.choices.empty()) << "choices are read only for validated rows";
    EXPECT_TRUE(kw::sync_facts_taxonomy_part(mu, tax, empty, "en").subjects.empty());
}

// Photos routed one after another with one memo, as a batch does: each
// gets the subjects of its own inputs, never those of an earlier photo
// that shares only part of them.
TEST_F(PhotoFactsTest, AMemoGivesEachPhotoTheSubjectsOfItsOwnInputs) {
    quillo_test::TempDir dir;
    auto tax = quillo_test::open_forms_taxonomy(dir.path());
    ASSERT_TRUE(tax);
    // Has the same type as `tax`, so a case can choose between the two by reference.
    std::optional<quillo_core::taxonomy::TaxonomyDb> none;
    ASSERT_TRUE(dm::set_setting(c, "sync.alt_languages", "fr"));
    photo("fp:merle");
    box("fp:merle", "validated", "Turdus merula");
    photo("fp:merle2");
    box("fp:merle2", "validated", "Turdus merula");
    photo("fp:swan");
    box("fp:swan", "validated", "Cygnus columbianus", "Cygnus columbianus bewickii");
    photo("fp:swan-plain");
    box("fp:swan-plain", "validated", "Cygnus columbianus");
    photo("fp:two");
    box("fp:two", "validated", "Turdus merula");
    box("fp:two", "validated", "Erithacus rubecula");

    struct Case {
        const char* name;
        const char* lr_id;
        const char* spec;
        bool alt_fr;    // the alternative languages as stored ("fr"), else none
        bool taxonomy;  // the taxonomy open
        // One entry per expected subject. In the table `{{}}` is therefore one subject without
        // that name, not an empty list of subjects.
        std::vector<O> scientific, common, alt_fr_names;
    };
    // The order matters because all rows share one memo. Each row after the second differs from an
    // earlier one in spec, alternative languages, taxonomy, form or species. If the memo ignored
    // the form, for example, "fp:swan-plain" would come back as bewickii from the row before it.
    // The last row repeats the first to show that its answer survived the others.
    const Case cases[] = {
        {"first blackbird", "fp:merle", "en", true, true, {"Turdus merula"}, {"Eurasian Blackbird"}, {"Merle noir"}},
        {"another photo of it", "fp:merle2", "en", true, true, {"Turdus merula"}, {"Eurasian Blackbird"},
         {"Merle noir"}},
        {"named in French", "fp:merle", "fr", true, true, {"Turdus merula"}, {"Merle noir"}, {"Merle noir"}},
        {"no alternative language", "fp:merle", "en", false, true, {"Turdus merula"}, {"Eurasian Blackbird"}, {{}}},
        {"taxonomy closed", "fp:merle", "en", true, false, {"Turdus merula"}, {{}}, {{}}},
        {"confirmed form", "fp:swan", "en", true, true, {"Cygnus columbianus bewickii"}, {"Bewick's Swan"},
         {"Cygne siffleur"}},
        {"same species, no form", "fp:swan-plain", "en", true, true, {"Cygnus columbianus"}, {"Tundra Swan"},
         {"Cygne siffleur"}},
        {"a second species beside", "fp:two", "en", true, true, {"Turdus merula", "Erithacus rubecula"},
         {"Eurasian Blackbird", "European Robin"}, {"Merle noir", "Rougegorge familier"}},
        {"first blackbird again", "fp:merle", "en", true, true, {"Turdus merula"}, {"Eurasian Blackbird"},
         {"Merle noir"}},
    };
    std::mutex mu;
    // Lives outside the loop; a memo made anew for each case would never have an earlier photo to
    // confuse.
    kw::TaxonomyPartMemo memo;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto part = kw::sync_facts_db_part(c, k.lr_id, k.spec);
        // Cleared after the database half has run, so the same photo reaches the taxonomy half
        // with only this input changed.
        if (!k.alt_fr) part.facts.alt_languages.clear();
        auto& db = k.taxonomy ? tax : none;
        // Worked out without the memo from the same `part`, as the reference for the call below.
        // The table then catches the case where both calls are wrong alike.
        const PhotoFacts alone = kw::sync_facts_taxonomy_part(mu, db, part, k.spec);
        const PhotoFacts kept = kw::sync_facts_taxonomy_part(mu, db, part, k.spec, &memo);
        EXPECT_EQ(kept.subjects, alone.subjects);
        ASSERT_EQ(kept.subjects.size(), k.scientific.size());
        for (std::size_t i = 0; i < k.scientific.size(); ++i) {
            EXPECT_EQ(kept.subjects[i].scientific_name, k.scientific[i]);
            EXPECT_EQ(kept.subjects[i].common_name, k.common[i]);
            const auto fr = kept.subjects[i].alt_common.find("fr");
            // A missing "fr" entry becomes an empty optional, so absence is compared like a value.
            EXPECT_EQ(fr == kept.subjects[i].alt_common.end() ? O{} : O{fr->second}, k.alt_fr_names[i]);
        }
    }
}

TEST(PhotoFactsFromJson, PreviewFacts) {
    // Wrongly typed values are mixed in on purpose: a number among the synonyms, a number as the
    // German name, a string in place of a subject and a numeric commonName.
    const auto j = nlohmann::json::parse(R"({
        "subjects": [
            {"taxonId": "t1", "commonName": "Robin", "scientificName": "Erithacus rubecula", "genus": "Erithacus",
             "family": "Muscicapidae", "order": "Passeriformes", "class": "Aves", "synonyms": ["Redbreast", 3],
             "altCommon": {"fr": "Rougegorge", "de": 4}},
            "not an object",
            {"commonName": 7}
        ],
        "date": "2024-05-01", "camera": "", "lens": 5, "focalLength": "400 mm", "location": "Camargue"})");
    const PhotoFacts f = kw::sync_facts_from_json(j);
    // Three entries give three subjects, since an unusable entry keeps its place in the list.
    ASSERT_EQ(f.subjects.size(), 3u);
    Subject robin;
    robin.taxon_id = "t1";
    robin.common_name = "Robin";
    robin.scientific_name = "Erithacus rubecula";
    robin.genus = "Erithacus";
    robin.family = "Muscicapidae";
    robin.order = "Passeriformes";
    robin.class_name = "Aves";
    robin.synonyms = {"Redbreast"};
    robin.alt_common = {{"fr", "Rougegorge"}};
    // Comparing the whole Subject also covers the fields not set above, and shows that the synonym
    // 3 and the "de" name 4 were dropped singly while their neighbours stayed.
    EXPECT_EQ(f.subjects[0], robin);
    EXPECT_EQ(f.subjects[1], Subject{});
    EXPECT_EQ(f.subjects[2], Subject{});
    EXPECT_EQ(f.date, "2024-05-01");
    // An empty string and a value of the wrong type both count as no fact.
    EXPECT_FALSE(f.camera);
    EXPECT_FALSE(f.lens);
    EXPECT_EQ(f.focal_length, "400 mm");
    EXPECT_EQ(f.location, "Camargue");
    EXPECT_TRUE(f.alt_languages.empty());
    // A top-level array instead of an object gives empty facts and does not throw.
    EXPECT_TRUE(kw::sync_facts_from_json(nlohmann::json::array()).subjects.empty());
}

}  // namespace
