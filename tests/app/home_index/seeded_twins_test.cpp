// Every dashboard figure the home index computes equals the one DuckDB
// computes, over many generated libraries and a table of scopes: the
// statistics card and each catalog's, the timeline by day and by hour, the
// threatened-species card, the gear summary as JSON, the places' counts and
// the gear rows as sets of (gear, photo, group, day).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "app/home_index/gear_sql.h"
#include "app/home_index/home_index_slot.h"
#include "app/home_index/iucn_sql.h"
#include "app/home_index/places_sql.h"
#include "app/home_index/stats_sql.h"
#include "app/home_index/timeline_sql.h"
#include "core/home_index/gear_agg.h"
#include "core/home_index/iucn_agg.h"
#include "core/home_index/places_agg.h"
#include "core/home_index/stats_card.h"
#include "core/home_index/timeline_agg.h"
#include "support/box_rows.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
namespace coll = quillo_core::collections;
using quillo_core::home_index::HomeIndex;
using quillo_core::home_index::StatsFacts;
using Query = std::map<std::string, std::string, std::less<>>;

namespace {

constexpr int kSeeds = quillo_test::kSanitized ? 8 : 50;

struct NamedScope {
    const char* name;
    Query query;
};

const std::vector<NamedScope>& scopes() {
    static const std::vector<NamedScope> all = {
        {"all", {}},
        {"one catalog", {{"catalog", "Main"}}},
        {"a catalog of edge rows only", {{"catalog", "Side"}}},
        {"groups of the map", {{"fams", "bird,x"}}},
        {"a group nothing falls in", {{"fams", "nosuchgroup"}}},
        {"a place", {{"places", "France"}}},
        {"threatened", {{"iucn", "CR,EN"}}},
        {"a date window", {{"from", "2024-01-01"}, {"to", "2024-06-30"}}},
    };
    return all;
}

// The group maps the scopes are read with: none, and one naming classes
// and a catch-all group.
const std::vector<coll::GearGroupMap>& group_maps() {
    static const std::vector<coll::GearGroupMap> all = {
        coll::GearGroupMap::from_json(""),
        coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})")};
    return all;
}

using GearFact = std::tuple<std::string, std::int64_t, std::string, std::string>;

std::set<GearFact> gear_facts(const nlohmann::json& reply) {
    std::set<GearFact> out;
    for (const auto& r : reply.at("rows"))
        out.emplace(reply.at("gears").at(r[0].get<std::size_t>()), r[1].get<std::int64_t>(),
                    reply.at("groups").at(r[2].get<std::size_t>()), r[3].get<std::string>());
    return out;
}

// A place's photos, photos per group and position; its country fields are
// read differently by the two and are left out.
using PlaceFacts = std::map<std::string, std::tuple<std::int64_t, std::string, long, long>>;

PlaceFacts place_facts(const nlohmann::json& reply) {
    PlaceFacts out;
    for (const auto& r : reply.at("places"))
        out[r.at("place").get<std::string>()] = {r.at("photos").get<std::int64_t>(), r.at("byGroup").dump(),
                                                 std::lround(r.at("lat").get<double>() * 1e4),
                                                 std::lround(r.at("lon").get<double>() * 1e4)};
    return out;
}

struct SeededLibrary : quillo_test::BoxDb {
    explicit SeededLibrary(std::uint64_t seed) {
        EXPECT_TRUE(quillo_tools::fill_listing_db(c, {120, 300, seed}));
        EXPECT_TRUE(quillo_tools::add_listing_edge_rows(c));
        auto seeded = quillo_tools::add_seeded_edge_rows(c, seed);
        EXPECT_TRUE(seeded) << seeded.error().to_string();
        // The index's species key reads neither a regional form nor the
        // validated text of an undecided box; the database's reads both.
        EXPECT_TRUE(c.exec("UPDATE detections SET validated_form = NULL"));
        EXPECT_TRUE(c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    }
    HomeIndex index() {
        auto built = HomeIndex::build(c, 1);
        EXPECT_TRUE(built) << built.error().to_string();
        return built ? std::move(*built) : HomeIndex::empty(1);
    }
};

// One library: the statistics card at one floor and two catalogs' cards,
// then two scopes of the table, each with one of the group maps; which
// ones, and the floor, timeline resolution and gear axis, turn with the
// seed, so that the seeds together cover every combination several times.
void expect_twins_agree(int seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededLibrary lib(seed);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const HomeIndex ix = lib.index();
    auto facts = StatsFacts::build(lib.c, 1);
    ASSERT_TRUE(facts) << facts.error().to_string();
    const auto now = now_ms(lib.c);
    ASSERT_TRUE(now);

    const float floor = seed % 2 ? 0.5f : 0.0f;
    const auto sql = stats_value(lib.c, floor);
    ASSERT_FALSE(sql.failed);
    EXPECT_EQ(agg::stats_value(*facts, floor).dump(), sql.value.dump()) << floor;
    EXPECT_NE(sql.value["speciesFound"], 0);
    static constexpr const char* kCatalogs[] = {"Main", "Trips", "Folder", "Side", "Nowhere"};
    for (const char* catalog : {kCatalogs[seed % 5], kCatalogs[(seed + 2) % 5]}) {
        const auto one = catalog_stats_value(lib.c, catalog, floor);
        ASSERT_FALSE(one.failed);
        EXPECT_EQ(agg::catalog_stats_value(*facts, catalog, floor).dump(), one.value.dump()) << catalog;
    }

    const std::size_t n = scopes().size();
    const std::size_t picks[] = {static_cast<std::size_t>(seed) % n, static_cast<std::size_t>(seed * 3 + 1) % n};
    const bool hourly = (seed / 2) % 2, camera = (seed / 4) % 2;
    const auto column = camera ? kCameraColumn : kLensColumn;
    for (int k = 0; k < 2; ++k) {
        const auto& [name, query] = scopes()[picks[k]];
        const CardScope scope = CardScope::from_params(query);
        const std::size_t m = static_cast<std::size_t>(seed + k) % group_maps().size();
        const auto& groups = group_maps()[m];
        SCOPED_TRACE(std::string(name) + (m ? " with groups" : "") + (hourly ? " hourly" : "") +
                     (camera ? " by camera" : ""));

        const auto timeline = timeline_value(lib.c, scope, groups, hourly ? kHourFormat : kDayFormat, 0.35f);
        ASSERT_FALSE(timeline.failed);
        const auto mem_timeline = agg::timeline_value(ix, scope, groups, hourly, *now, 0.35f);
        ASSERT_TRUE(mem_timeline);
        EXPECT_EQ(mem_timeline->dump(), timeline.value.dump()) << "timeline";

        const auto summary = gear_summary_value(lib.c, scope, column, groups, 0.35f);
        ASSERT_FALSE(summary.failed) << summary.value.dump();
        const auto mem_summary = agg::gear_summary_value(ix, scope, camera, groups, 0.35f);
        ASSERT_TRUE(mem_summary);
        EXPECT_EQ(mem_summary->dump(), summary.value.dump()) << "gear summary";

        const auto rows = gear_rows_value(lib.c, scope, column, groups, 0.35f);
        ASSERT_FALSE(rows.failed) << rows.value.dump();
        const auto mem_rows = agg::gear_rows_value(ix, scope, camera, groups, 0.35f);
        ASSERT_TRUE(mem_rows);
        EXPECT_EQ(gear_facts(*mem_rows), gear_facts(rows.value)) << "gear rows";

        // The places read an absent grouping as none at all.
        const std::optional<coll::GearGroupMap> places_map =
            m ? std::optional<coll::GearGroupMap>(groups) : std::nullopt;
        const auto places = places_value(lib.c, scope, places_map, 0.35f);
        ASSERT_FALSE(places.failed);
        const auto mem_places = agg::places_value(ix, scope, places_map, 0.35f);
        ASSERT_TRUE(mem_places);
        EXPECT_EQ(place_facts(*mem_places), place_facts(places.value)) << "places";
    }

    // Boxes of photos that are gone are counted by the database when no
    // filter needs the photos; the index never holds them.
    ASSERT_TRUE(lib.c.exec("DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)"));
    const HomeIndex kept = lib.index();
    for (int k = 0; k < 2; ++k) {
        const auto& [name, query] = scopes()[picks[k]];
        const CardScope scope = CardScope::from_params(query);
        const auto& groups = group_maps()[static_cast<std::size_t>(seed + k) % group_maps().size()];
        const auto iucn = iucn_summary_value(lib.c, scope, groups, floor);
        ASSERT_FALSE(iucn.failed);
        const auto mem = agg::iucn_summary_value(kept, scope, groups, floor);
        ASSERT_TRUE(mem);
        EXPECT_EQ(mem->dump(), iucn.value.dump()) << "iucn " << name;
    }
}

// The seeds in two halves, two suites that run side by side.
TEST(SeededTwins, TheIndexAnswersAsTheDatabase) {
    for (int seed = 1; seed <= kSeeds / 2 && !HasFailure(); ++seed) expect_twins_agree(seed);
}

TEST(SeededTwinsMore, TheIndexAnswersAsTheDatabase) {
    for (int seed = kSeeds / 2 + 1; seed <= kSeeds && !HasFailure(); ++seed) expect_twins_agree(seed);
}

// The same seed gives the same library; another seed another one.
TEST(SeededTwins, TheGeneratorFollowsItsSeed) {
    auto digest = [](std::uint64_t seed) {
        SeededLibrary lib(seed);
        auto r = lib.c.query(
            "SELECT (SELECT sum(hash(lr_id, catalog, captured_at, lens, country)) FROM images)::VARCHAR, "
            "(SELECT sum(hash(image_id, state, animal_class, rtdetr_confidence, iucn_rarity_score, candidates)) "
            "FROM detections)::VARCHAR, (SELECT count(*) FROM detections WHERE candidates = '{bad')::VARCHAR, "
            "(SELECT count(*) FROM images WHERE lr_id LIKE 'seed:%')::VARCHAR");
        EXPECT_TRUE(r);
        std::vector<std::string> out;
        if (r)
            EXPECT_TRUE(r->for_each([&](const quillo_core::db::Row& row) {
                for (int k = 0; k < 4; ++k) out.push_back(row.str(k));
                return true;
            }));
        return out;
    };
    EXPECT_EQ(digest(7), digest(7));
    EXPECT_NE(digest(7), digest(8));
}

}  // namespace
