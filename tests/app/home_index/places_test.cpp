// The places page from the database and from the home index.
#include <gtest/gtest.h>

#include "app/home_index/dashboard_options.h"
#include "app/home_index/places_sql.h"
#include "core/home_index/places_agg.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
namespace coll = quillo_core::collections;
using quillo_core::home_index::HomeIndex;
using quillo_test::top_candidate;

namespace {

// One expected or received row: how many photos match the place, their count per group, and the
// mean position of the photos.
struct Row {
    std::int64_t photos;
    nlohmann::json by_group;
    double lat, lon;
};
using Rows = std::map<std::string, Row>;

// Keying the rows by place drops the reply's order, so the two sides compare as sets; the order
// has its own check in KeysOwnKeysAndMatchKeys. A missing field throws from at() and fails the
// test.
Rows rows_of(const nlohmann::json& reply) {
    Rows out;
    for (const auto& r : reply.at("places"))
        out[r.at("place").get<std::string>()] = {r.at("photos").get<std::int64_t>(), r.at("byGroup"),
                                                 r.at("lat").get<double>(), r.at("lon").get<double>()};
    return out;
}

// Equal sizes plus each wanted place being found mean that both sides hold the same places. The
// ASSERTs leave this helper, not the calling test, and the second keeps the end iterator from
// being dereferenced. Positions are means, so they are compared within 1e-4 and not bit for bit.
void expect_rows(const Rows& got, const Rows& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (const auto& [place, w] : want) {
        auto it = got.find(place);
        ASSERT_NE(it, got.end()) << what << ": " << place;
        EXPECT_EQ(it->second.photos, w.photos) << what << ": " << place;
        EXPECT_EQ(it->second.by_group, w.by_group) << what << ": " << place;
        EXPECT_NEAR(it->second.lat, w.lat, 1e-4) << what << ": " << place;
        EXPECT_NEAR(it->second.lon, w.lon, 1e-4) << what << ": " << place;
    }
}

// The error text is read just when the build has failed, since gtest evaluates the streamed
// message on failure alone.
HomeIndex index_of(quillo_core::db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

struct PlacesDb : quillo_test::BoxDb {
    // Inserts the photo, then fills its place columns by id; nullopt leaves a column NULL. The id
    // is returned so that a box can be put on the photo in the same expression.
    std::int64_t place(const std::string& lr_id, std::optional<std::string> location, std::optional<std::string> city,
                       std::optional<std::string> country, std::optional<std::string> cc, double lat, double lon) {
        auto id = photo(lr_id);
        EXPECT_TRUE(c.execute("UPDATE images SET location = ?, geo_city = ?, country = ?, country_code = ?, "
                              "lat = ?, lon = ? WHERE id = ?",
                              quillo_core::db::params(location, city, country, cc, lat, lon, id)));
        return id;
    }
    PlacesDb() {
        const auto bird = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        // Two towns of one name in two countries: their rows need the country code to stay apart.
        // The code is stored in lower case here, but shown as "US" in the place text.
        box(place("us", "Springfield", std::nullopt, "United States", "us", 40, -90), {.candidates = bird});
        box(place("fr", "Springfield", std::nullopt, "France", "FR", 48, 2), {.candidates = fox});
        // A coordinate pair and a placeholder road name are no places.
        box(place("paris", "48.85, 2.35", "Paris", "France", "FR", 48.85, 2.35), {.candidates = bird});
        // With the road name refused and no city to fall back on, this photo is left with its
        // country, and so gives the row "France".
        box(place("road", "UNNAMED Road", std::nullopt, "France", "FR", 46, 2), {.candidates = bird});
        // No place at all; latitude out of range; no identified box.
        box(place("none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, 10), {.candidates = bird});
        // One degree past the pole: neither "Nowhere" nor "Chile" may turn up as a row.
        box(place("far", "Nowhere", std::nullopt, "Chile", "CL", 91, 10), {.candidates = bird});
        // Place and position are valid here, so what keeps "Lonely" out is the box without
        // candidates.
        box(place("lonely", "Lonely", std::nullopt, std::nullopt, std::nullopt, 1, 1), {.candidates = std::nullopt});
    }
};

// Without a group map byGroup is an empty object, not null and not absent.
const nlohmann::json kNoGroups = nlohmann::json::object();

TEST(Places, KeysOwnKeysAndMatchKeys) {
    PlacesDb db;
    const auto ix = index_of(db.c);
    // A row exists for a key that some photo has as its own, and counts each photo matching that
    // key. "France" is the own key of "road" alone, yet counts "fr", "paris" and "road": 3 photos
    // at mean latitude (48 + 48.85 + 46) / 3 = 47.6167. "United States" is no photo's own key and
    // gets no row. "Paris" occurs in one country and carries no code.
    const Rows want = {{"France", {3, kNoGroups, (48 + 48.85 + 46) / 3.0, (2 + 2.35 + 2) / 3.0}},
                       {"Springfield (US)", {1, kNoGroups, 40, -90}},
                       {"Springfield (FR)", {1, kNoGroups, 48, 2}},
                       {"Paris", {1, kNoGroups, 48.85, 2.35}}};
    const auto sql = places_value(db.c, {}, std::nullopt, 0.5f);
    EXPECT_FALSE(sql.failed);
    expect_rows(rows_of(sql.value), want, "sql");
    const auto mem = agg::places_value(ix, {}, std::nullopt, 0.5f);
    ASSERT_TRUE(mem);
    expect_rows(rows_of(*mem), want, "index");
    // The index orders equal counts by place text; the country and code
    // come from the photo whose own key the row is.
    std::vector<std::string> order;
    for (const auto& r : mem->at("places")) order.push_back(r.at("place"));
    EXPECT_EQ(order, (std::vector<std::string>{"France", "Paris", "Springfield (FR)", "Springfield (US)"}));
    EXPECT_EQ(mem->at("places")[0]["country"], "France");
    EXPECT_EQ(mem->at("places")[0]["cc"], "FR");
    EXPECT_EQ(mem->at("places")[2]["cc"], "FR");
    // The code field keeps the stored spelling, although the place text of this row reads
    // "Springfield (US)".
    EXPECT_EQ(mem->at("places")[3]["cc"], "us");
    // The first 24 characters reach just past the code, which pins the alphabetical key order of
    // the serialized row.
    EXPECT_EQ(mem->at("places")[0].dump().substr(0, 24), R"({"byGroup":{},"cc":"FR",)");
}

TEST(Places, GroupsAndTheFamiliesFilter) {
    PlacesDb db;
    const auto ix = index_of(db.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    const nlohmann::json bird = {{"bird", 1}}, mammal = {{"mammal", 1}};
    // The birds of "France" are the photos "paris" and "road", its mammal is "fr"; the three
    // single-photo rows have one group each.
    const Rows want = {{"France", {3, {{"bird", 2}, {"mammal", 1}}, (48 + 48.85 + 46) / 3.0, (2 + 2.35 + 2) / 3.0}},
                       {"Springfield (US)", {1, bird, 40, -90}},
                       {"Springfield (FR)", {1, mammal, 48, 2}},
                       {"Paris", {1, bird, 48.85, 2.35}}};
    expect_rows(rows_of(places_value(db.c, {}, groups, 0.5f).value), want, "sql");
    expect_rows(rows_of(*agg::places_value(ix, {}, groups, 0.5f)), want, "index");

    CardScope mammals;
    mammals.fams = {"mammal"};
    // The families filter narrows the photo count and the list of rows, nothing else. "France"
    // falls from 3 photos to 1, but byGroup and the mean position still cover its three photos;
    // "Paris" and "Springfield (US)" have no mammal and disappear.
    const Rows want_fams = {{"France", {1, {{"bird", 2}, {"mammal", 1}}, (48 + 48.85 + 46) / 3.0, (2 + 2.35 + 2) / 3.0}},
                            {"Springfield (FR)", {1, mammal, 48, 2}}};
    expect_rows(rows_of(places_value(db.c, mammals, groups, 0.5f).value), want_fams, "sql fams");
    expect_rows(rows_of(*agg::places_value(ix, mammals, groups, 0.5f)), want_fams, "index fams");
    CardScope fish;
    fish.fams = {"fish"};
    // A family that matches nothing is an empty answer with the usual shape, from both sides.
    EXPECT_EQ(places_value(db.c, fish, groups, 0.5f).value.dump(), R"({"places":[]})");
    EXPECT_EQ(agg::places_value(ix, fish, groups, 0.5f)->dump(), R"({"places":[]})");
}

TEST(Places, MapPointsAndTheirLimit) {
    PlacesDb db;
    // A scope that names no place gives no points, whatever the limit.
    EXPECT_EQ(places_photos_value(db.c, {}, 10, 0.5f).value.dump(), R"({"photos":[]})");
    CardScope france;
    france.places = {"France"};
    // Taken by value: the reply is a temporary that ends with this statement, and a reference into
    // it would dangle.
    auto points = places_photos_value(db.c, france, 10, 0.5f).value["photos"];
    std::set<std::string> ids;
    for (const auto& p : points) ids.insert(p.at("lrId"));
    EXPECT_EQ(ids, (std::set<std::string>{"fr", "paris", "road"}));
    // Three photos match, so the limit does the cutting; which one remains is left open.
    EXPECT_EQ(places_photos_value(db.c, france, 1, 0.5f).value["photos"].size(), 1u);
    // Absent, empty or unreadable text gives 20000, and a readable number is held between 1 and
    // 50000. The whole text must be a number, so "7x" is refused while "+7" is 7. Twenty digits
    // overflow and give the default 20000, not the upper bound, unlike "999999", which is cut to
    // 50000.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> limits = {
        {std::nullopt, 20000}, {"", 20000}, {"0", 1},     {"-5", 1},  {"999999", 50000},
        {"abc", 20000},        {"+7", 7},   {"7x", 20000}, {"-", 20000}, {"99999999999999999999", 20000}};
    for (const auto& [text, want] : limits) EXPECT_EQ(dashboard::places_photos_limit(text), want) << text.value_or("none");
}

TEST(Places, AFailingStatementGivesAnEmptyList) {
    PlacesDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const auto sql = places_value(db.c, {}, std::nullopt, 0.5f);
    // The flag is what tells a failure from a library without places, because the body is the same
    // in both cases.
    EXPECT_TRUE(sql.failed);
    EXPECT_EQ(sql.value.dump(), R"({"places":[]})");
}

// Both twins on the generated library, for a few scopes.
TEST(Places, TheIndexAnswersAsTheDatabase) {
    quillo_test::BoxDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    // Keys the two species-key readings agree on (see the groups tests).
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // Boxes whose photo row is gone can stay in this time: place and position are columns of
    // images, so such a box belongs to no place.
    const auto ix = index_of(lib.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})");
    std::vector<CardScope> scopes(4);
    scopes[1].catalog = "Main";
    scopes[2].fams = {"bird", "x"};
    scopes[3].fams = {"mammal"};
    // This scope combines two filters, so a photo has to satisfy the family and the threat level.
    scopes[3].iucn = {"CR"};
    for (std::size_t s = 0; s < scopes.size(); ++s)
        for (const auto& map : {std::optional<coll::GearGroupMap>{}, std::optional<coll::GearGroupMap>{groups}}) {
            const auto sql = places_value(lib.c, scopes[s], map, 0.35f);
            ASSERT_FALSE(sql.failed);
            const auto mem = agg::places_value(ix, scopes[s], map, 0.35f);
            ASSERT_TRUE(mem);
            const auto want = rows_of(sql.value);
            // A minimum of three rows keeps the comparison from passing on empty replies. Scope 2
            // is held to it just with a map, as its families are group names which that map hands
            // out; scope 3 is narrow and has no minimum.
            if (s < 2 || (s == 2 && map)) EXPECT_GE(want.size(), 3u) << s;
            expect_rows(rows_of(*mem), want, "scope " + std::to_string(s) + (map ? " map" : ""));
        }
}

}  // namespace
