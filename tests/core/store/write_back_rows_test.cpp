// What the metadata routing reads of a photo in one statement: its capture
// facts and place, its position, its frame, two settings and every one of
// its detections, and the validated rows picked from those detections.
#include "core/store/write_back_rows.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/photo_source.h"
#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;

struct PhotoWriteBackRows : ::testing::Test, quillo_test::MigratedDb {
    void SetUp() override {
        ASSERT_TRUE(c.exec(
            "INSERT INTO images (id, lr_id, catalog, camera_make, camera_model, lens, focal_mm, captured_at, "
            "location, geo_city, lat, lon, location_accuracy_m, location_manual, trip_id, country, country_code, "
            "frame_basis) VALUES "
            "(1, 'a''b', 'F', 'Canon', 'Canon EOS R5', 'RF100-500mm', 400.0, '2024-05-01 10:00:00', "
            "'48.85, 2.35', 'Paris', 48.85, 2.35, 500000, TRUE, NULL, 'France', 'fr', 'dxo'), "
            "(2, 'bare', 'F', NULL, NULL, NULL, NULL, NULL, 'Camargue', 'Arles', NULL, NULL, NULL, TRUE, 7, "
            "NULL, NULL, NULL)"));
        ASSERT_TRUE(c.exec(
            "INSERT INTO detections (id, image_id, state, validated_species, validated_form, candidates, "
            "candidates_geo, bbox_x, bbox_y, bbox_w, bbox_h, rtdetr_confidence) VALUES "
            "(12, 1, 'rejected', NULL, NULL, '[]', NULL, 0.5, 0.5, 0.1, 0.1, 0.4), "
            "(11, 1, 'validated', 'Cygnus columbianus', 'Cygnus columbianus bewickii', "
            "'[{\"label\": \"Cygnus columbianus\", \"score\": 0.9}]', '[]', 0.1, 0.2, 0.3, 0.4, 0.95), "
            "(13, 1, 'validated', '', '', '[]', '[{\"label\": \"Anser anser\", \"score\": 0.7}]', "
            "NULL, NULL, NULL, NULL, NULL)"));
        ASSERT_TRUE(c.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.alt_languages', 'de, fr'), "
                           "('name_languages', 'en,fr')"));
    }
};

TEST_F(PhotoWriteBackRows, OnePhotosRowSettingsAndEveryDetectionByDetectionId) {
    auto got = store::photo_write_back_rows(c, "a'b", "sync.alt_languages");
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    const store::PhotoWriteBackRows& r = **got;
    EXPECT_EQ(r.capture.camera_make, "Canon");
    EXPECT_EQ(r.capture.camera_model, "Canon EOS R5");
    EXPECT_EQ(r.capture.lens, "RF100-500mm");
    EXPECT_EQ(r.capture.focal_mm, 400.0);
    EXPECT_EQ(r.capture.captured_at, "2024-05-01 10:00:00");
    // A bare coordinate pair is no place: the nearest city stands for it.
    EXPECT_EQ(r.capture.place, "Paris");
    // REAL columns: the values as single-precision floats hold them.
    ASSERT_TRUE(r.location.lat && r.location.lon);
    EXPECT_FLOAT_EQ(static_cast<float>(*r.location.lat), 48.85f);
    EXPECT_FLOAT_EQ(static_cast<float>(*r.location.lon), 2.35f);
    EXPECT_EQ(r.location.accuracy_m, 500000);
    EXPECT_TRUE(r.location.manual);
    EXPECT_EQ(r.location.country, "France");
    EXPECT_EQ(r.location.country_code, "fr");
    EXPECT_EQ(r.frame_basis, "dxo");
    EXPECT_EQ(r.alt_languages, "de, fr");
    EXPECT_EQ(r.name_languages, "en,fr");

    ASSERT_EQ(r.detections.size(), 3u);
    EXPECT_EQ(r.detections[0].id, 11);
    EXPECT_EQ(r.detections[1].id, 12);
    EXPECT_EQ(r.detections[2].id, 13);
    const auto& v = r.detections[0];
    EXPECT_EQ(v.state, "validated");
    EXPECT_EQ(v.validated_species, "Cygnus columbianus");
    EXPECT_EQ(v.validated_form, "Cygnus columbianus bewickii");
    // Re-ranked candidates of "[]" are none: the classifier's stand.
    EXPECT_EQ(v.candidates, "[{\"label\": \"Cygnus columbianus\", \"score\": 0.9}]");
    EXPECT_FALSE(v.reranked);
    EXPECT_FLOAT_EQ(static_cast<float>(v.x), 0.1f);
    EXPECT_FLOAT_EQ(static_cast<float>(v.h), 0.4f);
    ASSERT_TRUE(v.confidence);
    EXPECT_FLOAT_EQ(static_cast<float>(*v.confidence), 0.95f);
    const auto& empty = r.detections[2];
    EXPECT_EQ(empty.candidates, "[{\"label\": \"Anser anser\", \"score\": 0.7}]");
    EXPECT_TRUE(empty.reranked);
    EXPECT_DOUBLE_EQ(empty.w, 0.0);  // a missing box reads as 0
    EXPECT_FALSE(empty.confidence);

    // Only validated detections naming a species; an empty form is none.
    const auto validated = store::validated_species_of(r.detections);
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_EQ(validated[0], (store::ValidatedSpeciesRow{"Cygnus columbianus",
                                                        "[{\"label\": \"Cygnus columbianus\", \"score\": 0.9}]",
                                                        "Cygnus columbianus bewickii"}));
}

TEST_F(PhotoWriteBackRows, APhotoWithoutDetectionsAnUnknownPhotoAndAFailedRead) {
    auto bare = store::photo_write_back_rows(c, "bare", "sync.missing_setting");
    ASSERT_TRUE(bare) << bare.error().to_string();
    ASSERT_TRUE(*bare);
    EXPECT_TRUE((*bare)->detections.empty());
    EXPECT_EQ((*bare)->capture.place, "Camargue");
    EXPECT_FALSE((*bare)->capture.camera_make);
    EXPECT_FALSE((*bare)->location.manual);  // placed by a trip
    EXPECT_FALSE((*bare)->alt_languages);
    EXPECT_EQ((*bare)->name_languages, "en,fr");

    // The id is bound: a quote in it is part of the name.
    auto unknown = store::photo_write_back_rows(c, "a' OR TRUE --", "sync.alt_languages");
    ASSERT_TRUE(unknown) << unknown.error().to_string();
    EXPECT_FALSE(*unknown);

    // A read that fails is an error, never a photo without facts.
    ASSERT_TRUE(c.exec("DROP TABLE detections"));
    EXPECT_FALSE(store::photo_write_back_rows(c, "a'b", "sync.alt_languages"));
}

// The place of a photo as DuckDB itself reads the rule with an IN list of
// the nameless roads: every way of writing a location gives the same place
// through the photo's facts and through place_label.
TEST_F(PhotoWriteBackRows, ThePlaceAgreesWithDuckDbsOwnReadingOfTheRule) {
    const std::vector<std::optional<std::string>> locations = {
        "Unnamed Road", " UNNAMED RD ", "unnamed", "Unbenannte Straße", "UNBENANNTE STRASSE", "Rue Sans Nom",
        "Via senza nome", "Rua sem nome, Lisboa", "Camargue", "", "   ", std::nullopt, "12.5, -3.25", "-12,3",
        "1234, 5", "unnamed\t", "Strada Senza Nome "};
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const std::int64_t id = 100 + static_cast<std::int64_t>(i);
        const std::string lr_id = "place:" + std::to_string(i);
        ASSERT_TRUE(c.execute("INSERT INTO images (id, lr_id, catalog, location, geo_city) VALUES (?, ?, 'F', ?, 'Arles')",
                              quillo_core::db::params(id, lr_id, locations[i])));
        auto expected = c.query_str(
            "SELECT coalesce(CASE WHEN nullif(location, '') IS NULL THEN NULL "
            "WHEN regexp_full_match(trim(coalesce(location, '')), "
            "'-?[0-9]{1,3}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{1,3}([.][0-9]+)?') "
            "OR lower(trim(coalesce(location, ''))) IN ('unnamed road', 'unnamed rd', 'unnamed', 'route sans nom', "
            "'rue sans nom', 'chemin sans nom', 'calle sin nombre', 'camino sin nombre', 'strada senza nome', "
            "'via senza nome', 'rua sem nome', 'unbenannte straße', 'unbenannte strasse') THEN NULL "
            "ELSE nullif(location, '') END, nullif(geo_city, '')) FROM images WHERE id = ?",
            quillo_core::db::params(id));
        ASSERT_TRUE(expected) << expected.error().to_string();
        auto facts = store::photo_write_back_rows(c, lr_id, "sync.alt_languages");
        ASSERT_TRUE(facts && *facts) << i;
        EXPECT_EQ((*facts)->capture.place, *expected) << i;
        auto label = store::place_label(c, id);
        ASSERT_TRUE(label) << i;
        EXPECT_EQ(*label, *expected) << i;
    }
}

}  // namespace

// The group read of the routing's batch callers gives every photo exactly
// what the photo's own read gives, whatever the list holds: photos with and
// without boxes, a quote in an id, an id twice, an unknown id, photos of
// two catalogs (one without a row). The sources likewise.
TEST_F(PhotoWriteBackRows, TheGroupReadGivesEachPhotoWhatItsOwnReadGives) {
    ASSERT_TRUE(c.exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')"));
    ASSERT_TRUE(c.exec("INSERT INTO images (id, lr_id, catalog, lr_path, location, geo_city) VALUES "
                       "(3, 'c', 'L', '/p/c.CR2', 'unnamed road', 'Nîmes'), (4, 'd', NULL, NULL, NULL, NULL)"));
    ASSERT_TRUE(c.exec("INSERT INTO detections (id, image_id, state, validated_species, candidates) VALUES "
                       "(30, 3, 'validated', 'Ardea alba', '[]'), (29, 3, NULL, NULL, NULL)"));
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"every photo", {"a'b", "bare", "c", "d"}},
        {"one photo", {"c"}},
        {"a photo twice and an unknown one", {"bare", "nobody", "bare"}},
        {"an id that reads as SQL", {"a' OR TRUE --", "a'b"}},
        {"none", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto group = store::photo_write_back_rows_of(c, k.ids, "sync.alt_languages");
        ASSERT_TRUE(group) << group.error().to_string();
        auto sources = store::photo_sources_of(c, k.ids);
        ASSERT_TRUE(sources) << sources.error().to_string();
        std::size_t known = 0;
        for (const std::string& id : k.ids) {
            SCOPED_TRACE(id);
            auto own = store::photo_write_back_rows(c, id, "sync.alt_languages");
            ASSERT_TRUE(own) << own.error().to_string();
            const auto it = group->find(id);
            ASSERT_EQ(it != group->end(), own->has_value());
            if (*own) EXPECT_TRUE(it->second == **own);
            auto src = store::photo_source(c, id);
            ASSERT_TRUE(src) << src.error().to_string();
            const auto s = sources->find(id);
            ASSERT_EQ(s != sources->end(), src->has_value());
            if (*src) EXPECT_EQ(s->second, **src);
        }
        for (const auto& [id, _] : *group) known += std::count(k.ids.begin(), k.ids.end(), id) > 0;
        EXPECT_EQ(known, group->size());  // nothing read that was not asked for
        EXPECT_EQ(sources->size(), group->size());
    }
    // A failed read is an error, never a group without some of its photos.
    ASSERT_TRUE(c.exec("DROP TABLE detections"));
    const std::vector<std::string> ids{"a'b"};
    EXPECT_FALSE(store::photo_write_back_rows_of(c, ids, "sync.alt_languages"));
}
