// The dashboard groups of the in-memory answers against what DuckDB reads
// from the same rows.
#include "core/home_index/groups.h"

#include <gtest/gtest.h>

#include <set>

#include "core/review/card_scope.h"
#include "core/review/collections/species_key.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_core;
using namespace quillo_core::home_index_agg;
using quillo_core::home_index::Bits;
using quillo_tauri::server::CardScope;
using quillo_test::top_candidate;

namespace {

HomeIndex build(db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

Bits all_photos(const HomeIndex& ix) {
    Bits b((ix.photo_count() + 63) / 64, 0);
    for (std::size_t r = 0; r < ix.photo_count(); ++r) home_index::set_bit(b, r);
    return b;
}

std::size_t row_of(const HomeIndex& ix, std::int64_t id) {
    for (std::size_t r = 0; r < ix.photo_count(); ++r)
        if (ix.photo_id[r] == id) return r;
    ADD_FAILURE() << "no photo " << id;
    return 0;
}

TEST(DashboardGroups, SectionForGroupIsAnExactTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"bird", "bird"},           {"mammal", "mammal"},   {"insect", "insect"},
        {"reptiles", "reptile"},    {"amphibian", "reptile"}, {"marine animals", "aquatic"},
        {"Bird", std::nullopt},     {"aves", std::nullopt}, {"reptile", std::nullopt},
        {"", std::nullopt},         {" bird", std::nullopt}};
    for (const auto& [name, want] : cases) {
        auto got = section_for_group(name);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << name;
    }
}

// Ids follow the first appearance of each group over the taxon triples;
// asked names reuse those ids or append new ones.
TEST(DashboardGroups, IdsAreDenseInFirstAppearanceOrder) {
    quillo_test::BoxDb db;
    const auto p = db.photo("p1");
    db.box(p, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    db.box(p, {.candidates = top_candidate(" AVES ", "Corvidae", "Pica", "pica")});
    db.box(p, {.candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
    // No class anywhere: the detector label, unchanged.
    db.box(p, {.animal_class = "Bird ", .candidates = "[]"});
    auto ix = build(db.c);
    Groups g(ix, {});
    ASSERT_EQ(g.ids.size(), ix.class_keys.size());
    std::set<std::string> names(g.names.begin(), g.names.end());
    EXPECT_EQ(names, (std::set<std::string>{"aves", "mammalia", "Bird "}));
    EXPECT_EQ(g.names.size(), 3u);
    for (std::size_t t = 0; t < ix.class_keys.size(); ++t) {
        const auto& tr = ix.class_keys[t];
        EXPECT_EQ(g.names[g.ids[t]],
                  collections::GearGroupMap{}.group_of(ix.strs.text(tr[0]), ix.strs.text(tr[1]), ix.strs.text(tr[2])));
    }
    const std::uint16_t aves = *g.id("aves");
    EXPECT_LT(aves, 3);
    EXPECT_EQ(g.names.size(), 3u);
    EXPECT_EQ(g.id("fishes"), std::uint16_t{3});
    EXPECT_EQ(g.id("fishes"), std::uint16_t{3});
    EXPECT_FALSE(g.overflowed());
}

TEST(DashboardGroups, ATableOf65536NamesTakesNoMore) {
    Groups g(HomeIndex::empty(0), {});
    for (std::size_t k = 0; k < Groups::kMaxNames; ++k) ASSERT_EQ(g.id(std::to_string(k)), std::uint16_t(k));
    EXPECT_FALSE(g.overflowed());
    EXPECT_EQ(g.id("0"), std::uint16_t{0});
    EXPECT_EQ(g.id("one more"), std::nullopt);
    EXPECT_TRUE(g.overflowed());
    EXPECT_EQ(g.names.size(), Groups::kMaxNames);
}

// The vote of a species seen in two groups, and the groups of a photo.
TEST(DashboardGroups, VoteTiesAndPhotoGroups) {
    quillo_test::BoxDb db;
    const auto p = db.photo("p1"), q = db.photo("p2"), empty = db.photo("p3");
    // Bufo bufo: one amphibian, one reptile vote: "amphibian" sorts first.
    db.box(p, {.candidates = top_candidate("Amphibia", "Bufonidae", "Bufo", "bufo")});
    db.box(q, {.candidates = top_candidate("Reptilia", "Bufonidae", "Bufo", "bufo")});
    // Parus major: one mammal against three birds; rejected and faint
    // mammals do not vote, one without a confidence does.
    db.box(p, {.candidates = top_candidate("Mammalia", "Paridae", "Parus", "major")});
    for (int k = 0; k < 3; ++k) db.box(q, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    for (int k = 0; k < 4; ++k) {
        db.box(p, {.state = "rejected", .candidates = top_candidate("Mammalia", "Paridae", "Parus", "major")});
        db.box(p, {.confidence = 0.1, .candidates = top_candidate("Mammalia", "Paridae", "Parus", "major")});
    }
    db.box(q, {.confidence = std::nullopt, .candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    // Not identified: no candidates, no decision.
    db.box(empty, {.candidates = std::nullopt});
    auto ix = build(db.c);
    const auto groups = collections::GearGroupMap::from_json(
        R"({"cls":{"aves":"bird","mammalia":"mammal","amphibia":"amphibian","reptilia":"reptiles"}})");
    Groups g(ix, groups);
    const Bits photos = all_photos(ix);
    auto overrides = fam_sections(ix, true, photos, nullptr, g, 0.5f);
    std::map<std::string, std::string> named;
    for (const auto& [key, gid] : overrides) named[std::string(ix.strs.text(key))] = g.names[gid];
    EXPECT_EQ(named, (std::map<std::string, std::string>{{"Bufo bufo", "amphibian"}, {"Parus major", "bird"}}));
    EXPECT_TRUE(fam_sections(ix, false, photos, nullptr, g, 0.5f).empty());

    std::vector<std::uint16_t> out{7};
    photo_groups(ix, row_of(ix, empty), nullptr, overrides, g.ids, 0.5f, out);
    EXPECT_TRUE(out.empty());
    // With the vote, photo 1's mammal box counts as a bird and its toad as
    // an amphibian; without, the mammal keeps its own group.
    auto names_of = [&](const std::vector<std::uint16_t>& ids) {
        std::set<std::string> s;
        for (auto id : ids) s.insert(g.names[id]);
        return s;
    };
    photo_groups(ix, row_of(ix, p), nullptr, overrides, g.ids, 0.5f, out);
    EXPECT_EQ(names_of(out), (std::set<std::string>{"amphibian", "bird"}));
    EXPECT_EQ(out.size(), 2u);
    photo_groups(ix, row_of(ix, p), nullptr, {}, g.ids, 0.5f, out);
    EXPECT_EQ(names_of(out), (std::set<std::string>{"amphibian", "mammal"}));
    photo_groups(ix, row_of(ix, q), nullptr, overrides, g.ids, 0.5f, out);
    EXPECT_EQ(names_of(out), (std::set<std::string>{"amphibian", "bird"}));
}

// The in-memory vote equals DuckDB's over the generated library, for scopes
// with and without box conditions and with a group map.
TEST(DashboardGroups, VoteEqualsTheSqlVote) {
    quillo_test::MigratedDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    // The index's species key reads neither the regional form nor the state
    // of a box with a validated text; the SQL key reads both. Those rows are
    // left out of the comparison.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    auto ix = build(lib.c);
    const std::vector<std::string> maps = {
        "", R"({"cls":{"aves":"bird","mammalia":"mammal"},"fam":{"canidae":"dogs"},"other":"misc"})"};
    std::vector<CardScope> scopes(3);
    scopes[1].catalog = "Main";
    scopes[2].iucn = {"CR", "EN"};
    for (const auto& m : maps) {
        const auto groups = collections::GearGroupMap::from_json(m);
        for (std::size_t s = 0; s < scopes.size(); ++s) {
            for (float floor : {0.0f, 0.5f}) {
                auto photos = ix.photo_set(scopes[s], floor);
                ASSERT_TRUE(photos) << s;
                auto mask = ix.det_mask(scopes[s]);
                Groups g(ix, groups);
                auto overrides = fam_sections(ix, true, *photos, mask.get(), g, floor);
                collections::SectionMap got;
                for (const auto& [key, gid] : overrides) got[std::string(ix.strs.text(key))] = g.names[gid];
                auto want = collections::scope_section_map(lib.c, scopes[s], groups, floor);
                EXPECT_FALSE(want.empty());
                EXPECT_EQ(got, want) << "map " << m << " scope " << s << " floor " << floor;
            }
        }
    }
}

TEST(DashboardGroups, SectionJsonIsKeySorted) {
    SectionTallies t;
    t.species["mammal"] = {"a", "b"};
    t.species["bird"] = {"c"};
    t.detections["reptile"] = 7;
    t.queue_validated["aquatic"] = {1, 2, 3};
    const auto j = section_json(t);
    EXPECT_EQ(j.dump(),
              R"({"sectionDetections":{"reptile":7},"sectionFamilies":{},"sectionImages":{},)"
              R"("sectionQueueImages":{},"sectionQueueToReview":{},"sectionQueueValidated":{"aquatic":3},)"
              R"("sectionSpecies":{"bird":1,"mammal":2}})");
}

}  // namespace
