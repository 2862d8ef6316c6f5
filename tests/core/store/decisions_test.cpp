/*
 * Checks two parts of the store: writing a user's decision on a box, and telling which photos
 * belong to Lightroom Classic. Decisions are written through store_box_decision and read back as
 * one line of text per box. The Lightroom checks run over the same set of catalogs and photos,
 * once photo by photo and once for a list of ids. Dropping a table serves to provoke a failed read
 * or write.
 */
#include "core/store/decisions.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/migrations/fixture.h"
#include "core/store/photo_source.h"

using namespace quillo_core;
using quillo_core::db::params;

namespace {

// An in-memory database with the core tables; each Mem object has its own.
struct Mem : quillo_test::CoreTablesDb {
    void exec(const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
    // state|species|keywords_written|taxonomy|form, with "-" for NULL.
    std::string stored(std::int64_t id) {
        // concat_ws skips NULL arguments, which would shift the later fields to the left. COALESCE
        // puts "-" in their place, so every field keeps its position in the text.
        auto r = c.query_str(
            "SELECT concat_ws('|', state, COALESCE(validated_species, '-'), keywords_written, "
            "COALESCE(validated_taxonomy, '-'), COALESCE(validated_form, '-')) FROM detections WHERE id = ?",
            params(id));
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : std::string();
    }
};

TEST(StoreBoxDecision, TheFormFollowsTheSpeciesAndEveryColumnIsWritten) {
    // The form is no part of the decision. It survives only when the stored and the new species
    // are equal, and two absent species count as equal, as the fourth case shows.
    struct Case {
        const char* name;
        const char* stored_species;  // SQL literal
        store::BoxDecision decision;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"same species keeps the form", "'Vulpes vulpes'",
         {"validated", "Vulpes vulpes", true, R"({"genus":"Vulpes"})"},
         R"(validated|Vulpes vulpes|true|{"genus":"Vulpes"}|Vulpes vulpes alpherakyi)"},
        {"another species clears it", "'Vulpes vulpes'",
         {"overridden", "Canis lupus", false, std::nullopt}, "overridden|Canis lupus|false|-|-"},
        {"no species over a species clears it", "'Vulpes vulpes'",
         {"to_review", std::nullopt, false, std::nullopt}, "to_review|-|false|-|-"},
        {"no species over none keeps it", "NULL",
         {"to_review", std::nullopt, false, std::nullopt}, "to_review|-|false|-|Vulpes vulpes alpherakyi"},
        {"a species over none clears it", "NULL",
         {"validated", "Vulpes vulpes", true, std::nullopt}, "validated|Vulpes vulpes|true|-|-"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case inserts the fixed ids 1 and 2, so it needs a database of its own.
        Mem m;
        // Box 1 starts with a value in the taxonomy, the form and keywords_written, so a column
        // the write skipped would keep its old content and show up. Box 2 is there to prove that
        // other rows stay as they are.
        m.exec(fmt::format("INSERT INTO detections (id, image_id, state, validated_species, validated_taxonomy, "
                           "validated_form, keywords_written) VALUES (1, 1, 'validated', {}, 'old', "
                           "'Vulpes vulpes alpherakyi', TRUE), (2, 1, 'to_review', NULL, NULL, NULL, FALSE)",
                           k.stored_species));
        auto n = store::store_box_decision(m.c, 1, k.decision);
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(*n, 1);
        EXPECT_EQ(m.stored(1), k.expect);
        EXPECT_EQ(m.stored(2), "to_review|-|false|-|-");  // only the named box
    }
}

TEST(StoreBoxDecision, AnUnknownBoxChangesNothingAndAFailureIsReturned) {
    Mem m;
    // The result is the number of changed rows. An unknown id gives 0 and no error, whereas the
    // dropped table below gives an error; callers can tell the two apart.
    auto n = store::store_box_decision(m.c, 42, {"validated", "Vulpes vulpes", true, std::nullopt});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    m.exec("DROP TABLE detections");
    EXPECT_FALSE(store::store_box_decision(m.c, 42, {"validated", "Vulpes vulpes", true, std::nullopt}));
}

TEST(ImageIsLightroom, ByTheKindOfThePhotosCatalog) {
    Mem m;
    m.exec("INSERT INTO catalogs (name, path, kind) VALUES ('lr', '/c.lrcat', 'lightroom'), "
           "('f', '/photos', 'folder'), ('a', '', 'apple'), ('i', '', 'independent'), ('nokind', '', NULL)");
    // Photos 1 to 4 cover the four kinds. Photo 5 names a catalog without a row, photo 6 has no
    // catalog at all, and photo 7's catalog has a NULL kind.
    m.exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'a1', 'lr'), (2, 'a2', 'f'), (3, 'a3', 'a'), "
           "(4, 'a4', 'i'), (5, 'a5', 'gone'), (6, 'a6', NULL), (7, 'a7', 'nokind')");
    m.exec("INSERT INTO detections (id, image_id, state) VALUES (10, 1, 'to_review'), (20, 2, 'to_review')");
    struct Case {
        std::int64_t image_id;
        bool lightroom;
    };
    // A photo whose catalog has no row or no kind counts as Lightroom Classic.
    for (auto [id, lr] : std::vector<Case>{{1, true}, {2, false}, {3, false}, {4, false},
                                           {5, true}, {6, true}, {7, true}, {99, false}}) {
        // Id 99 has no image row. It gives false, unlike photo 5, whose image exists and lacks
        // just the catalog row.
        SCOPED_TRACE(id);
        EXPECT_EQ(store::image_is_lightroom(m.c, id), lr);
    }
    // A box is judged by the photo it belongs to: box 10 by photo 1, box 20 by photo 2.
    EXPECT_TRUE(store::detection_is_lightroom(m.c, 10));
    EXPECT_FALSE(store::detection_is_lightroom(m.c, 20));
    m.exec("DROP TABLE catalogs");
    EXPECT_FALSE(store::image_is_lightroom(m.c, 1));  // a failed read
}

TEST(LightroomImagesOf, TheSamePhotosInOneStatement) {
    Mem m;
    m.exec("INSERT INTO catalogs (name, path, kind) VALUES ('lr', '/c.lrcat', 'lightroom'), "
           "('f', '/photos', 'folder'), ('a', '', 'apple'), ('i', '', 'independent'), ('nokind', '', NULL)");
    m.exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'a1', 'lr'), (2, 'a2', 'f'), (3, 'a3', 'a'), "
           "(4, 'a4', 'i'), (5, 'a5', 'gone'), (6, 'a6', NULL), (7, 'a7', 'nokind')");
    // The ids are out of order and include 99, which has no row. The answer comes back in
    // ascending order and leaves 99 out without an error.
    const std::int64_t ids[] = {7, 2, 99, 1, 3, 4, 5, 6};
    auto got = store::lightroom_images_of(m.c, ids);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<std::int64_t>{1, 5, 6, 7}));
    // An empty list is a valid request and gives an empty result.
    auto none = store::lightroom_images_of(m.c, std::span<const std::int64_t>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    m.exec("DROP TABLE catalogs");
    EXPECT_FALSE(store::lightroom_images_of(m.c, ids));  // a failed read is an error, not "none"
}

}  // namespace
