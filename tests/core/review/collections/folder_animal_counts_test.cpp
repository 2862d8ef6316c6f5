// Per folder of a source: the photos with a counted animal and its species.
#include "core/review/collections/folder_animal_counts.h"

#include <set>

#include <gtest/gtest.h>

#include "support/box_rows.h"

namespace coll = quillo_core::collections;
using quillo_test::top_candidate;

namespace {

TEST(FolderAnimalCounts, PhotosAndSpeciesPerFolder) {
    quillo_test::BoxDb db;
    const auto parus = top_candidate("Aves", "Paridae", "Parus", "major");
    // Two species in one photo: the photo once, both names.
    const auto a1 = db.photo("a1", "Main", "a");
    db.box(a1, {.candidates = parus});
    db.box(a1, {.candidates = top_candidate("Aves", "Sittidae", "Sitta", "europaea")});
    // A rank-level decision counts its photo without a name; the name of a
    // decision is its validated text, not its form.
    const auto a2 = db.photo("a2", "Main", "a");
    db.box(a2, {.state = "validated", .validated = "Corvus sp.", .candidates = parus});
    const auto a3 = db.photo("a3", "Main", "a");
    db.box(a3, {.state = "validated", .validated = "Pica pica (Magpie)", .candidates = parus,
                .form = "Pica pica mauritanica"});
    // Without detector confidence it counts; faint, rejected or unnamed boxes do not.
    const auto root = db.photo("r1", "Main");
    db.box(root, {.confidence = std::nullopt, .candidates = parus});
    const auto b1 = db.photo("b1", "Main", "b");
    db.box(b1, {.confidence = 0.1, .candidates = parus});
    db.box(b1, {.state = "rejected", .candidates = parus});
    db.box(b1, {.candidates = "[]"});
    db.box(b1, {.candidates = std::nullopt});
    db.box(db.photo("o1", "Other", "a"), {.candidates = parus});

    auto counts = coll::folder_animal_counts(db.c, "Main", 0.5f);
    ASSERT_TRUE(counts) << counts.error().to_string();
    std::map<std::string, std::pair<std::uint64_t, std::set<std::string>>> by_dir;
    for (const auto& c : *counts) by_dir[c.rel_dir] = {c.photos, {c.species.begin(), c.species.end()}};
    using Entry = std::pair<std::uint64_t, std::set<std::string>>;
    EXPECT_EQ(by_dir, (std::map<std::string, Entry>{
                          {"", {1, {"Parus major"}}},
                          {"a", {3, {"Parus major", "Sitta europaea", "Pica pica"}}},
                      }));
}

TEST(FolderAnimalCounts, AFailedStatementIsTheError) {
    quillo_test::BoxDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    EXPECT_FALSE(coll::folder_animal_counts(db.c, "Main", 0.5f));
}

}  // namespace
