// The year recap and the travel statistics of a generated library of
// 100,000 photos and 250,000 boxes, its country texts varied by letter case,
// accents and "ß", against tools/share_stats_oracle.py reading the boxes
// DuckDB exports as CSV.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/share/recap.h"
#include "core/share/travel_stats.h"
#include "core/text/text.h"
#include "support/migrated_db.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

namespace share = quillo_core::share;
using nlohmann::json;

namespace {

const std::int64_t kPhotos = quillo_test::kSanitized ? 10'000 : 100'000;

// Spellings of one country that differ by case and accents, countries whose
// upper case grows ("ß" to "SS") and a code known only through that growth.
constexpr const char* kVaryCountries = R"sql(
UPDATE images SET
  country = CASE hash(id, 99) % 11
    WHEN 3 THEN lower(country) WHEN 4 THEN upper(country)
    WHEN 5 THEN 'Côte d''Ivoire' WHEN 6 THEN 'CÔTE D''IVOIRE' WHEN 7 THEN 'côte d''ivoire'
    WHEN 8 THEN 'Großbritannien' WHEN 9 THEN 'GROSSBRITANNIEN'
    WHEN 10 THEN CASE WHEN hash(id, 7) % 2 = 0 THEN 'Straße' END
    ELSE country END,
  country_code = CASE hash(id, 99) % 11
    WHEN 5 THEN 'ci' WHEN 6 THEN NULL WHEN 7 THEN 'CI' WHEN 8 THEN 'gb' WHEN 9 THEN NULL
    WHEN 10 THEN CASE WHEN hash(id, 7) % 2 = 0 THEN 'ss' ELSE 'ß' END
    ELSE country_code END
WHERE country IS NOT NULL)sql";

// Rarity scores capped by genus, so species differ in their highest score,
// and a few focus scores that are not numbers.
constexpr const char* kVaryBoxes = R"sql(
UPDATE detections SET iucn_rarity_score = least(iucn_rarity_score,
  0.3 + (hash(json_extract_string(candidates, '$[0].taxonomy.genus')) % 7) / 10.0);
UPDATE detections SET focus_score = 'NaN'::FLOAT WHERE hash(id, 5) % 40 = 0)sql";

}  // namespace

TEST(ShareStatsOracle, RecapAndTravelOfALargeLibraryMatchPython) {
    QUILLO_NEED_FIXTURES(std::system("/usr/bin/python3 -c 'import csv, json' >/dev/null 2>&1") == 0
                             ? std::nullopt
                             : std::optional<std::string>("/usr/bin/python3 is missing"));
    quillo_test::MigratedDb m;
    auto& c = m.c;
    ASSERT_TRUE(quillo_tools::fill_listing_db(c, {kPhotos, kPhotos * 5 / 2}));
    ASSERT_TRUE(c.exec(kVaryCountries));
    ASSERT_TRUE(c.exec(kVaryBoxes));

    quillo_test::TempDir dir;
    const std::string csv = (dir.path() / "boxes.csv").string();
    ASSERT_TRUE(c.exec(fmt::format(
        "COPY (SELECT d.id AS did, i.lr_id, i.country, i.country_code AS cc, {} AS place, d.state, "
        "d.validated_species AS validated, d.candidates, d.focus_score AS focus, d.iucn_rarity_score AS iucn, "
        "CAST(i.captured_at AS VARCHAR) AS captured, CAST(i.lat AS DOUBLE) AS lat, CAST(i.lon AS DOUBLE) AS lon, "
        "d.rtdetr_confidence AS conf FROM detections d JOIN images i ON d.image_id = i.id) "
        "TO '{}' (HEADER, NULLSTR '\\N')",
        share::place_label_sql(), csv)));
    const auto out = quillo_test::command_output(
        {"/usr/bin/python3", std::string(QUILLO_SOURCE_DIR) + "/tools/share_stats_oracle.py", csv, "0.5"});
    ASSERT_TRUE(out);
    const json want = json::parse(*out);

    // The recap.
    auto recap = share::recap_stats(c, std::nullopt);
    ASSERT_TRUE(recap) << recap.error().to_string();
    ASSERT_TRUE(*recap);
    const auto& r = **recap;
    const json& wr = want["recap"];
    EXPECT_EQ(r.captures, wr["captures"]);
    EXPECT_EQ(r.species, wr["species"]);
    EXPECT_EQ(r.countries, wr["countries"]);
    EXPECT_EQ(r.year, wr["year"]);
    json cats = json::array();
    for (const auto& lc : r.category_counts) cats.push_back({{"label", lc.label}, {"count", lc.count}});
    EXPECT_EQ(cats, wr["categoryCounts"]);
    EXPECT_EQ(r.top_category.value_or(""), wr["topCategory"].get<std::string>());
    auto sc = [](const std::optional<share::SpeciesCount>& s) {
        return s ? json{{"sci", s->sci}, {"name", s->name}, {"count", s->count}} : json();
    };
    EXPECT_EQ(sc(r.top_species), wr["topSpecies"]);
    EXPECT_EQ(sc(r.rarest_species), wr["rarestSpecies"]);
    EXPECT_EQ(r.favourite_spot.value_or(""), wr["favouriteSpot"].get<std::string>());

    // The travel statistics, without a geography index.
    auto travel = share::travel_stats(c, nullptr, std::nullopt, 0.5f);
    ASSERT_TRUE(travel) << travel.error().to_string();
    ASSERT_TRUE(*travel);
    const auto& t = **travel;
    const json& wt = want["travel"];
    const json& wp = wt["places"];
    ASSERT_TRUE(wt["homeUnique"].get<bool>()) << "the generated library has two home places";
    EXPECT_EQ(t.countries, wt["countries"]);
    EXPECT_EQ(t.hotspots, wt["hotspots"]);
    EXPECT_EQ(t.furthest_km, wt["furthestKm"]);
    ASSERT_EQ(t.places.size(), std::min<std::size_t>(wp.size(), share::kTravelMaxPlaces));
    auto key_of = [](const share::TravelPlace& p) {
        return p.country.empty() ? "cc:" + p.cc : "cty:" + quillo_core::taxonomy::unicode_lower(p.country);
    };
    // The keys expected include those only the full case mappings give.
    for (const char* k : {"cty:straße", "cty:großbritannien", "cty:grossbritannien", "cty:côte d'ivoire"})
        EXPECT_TRUE(wp.contains(k)) << k;
    for (std::size_t i = 0; i < t.places.size(); ++i) {
        const auto& p = t.places[i];
        const std::string key = key_of(p);
        SCOPED_TRACE(key);
        ASSERT_TRUE(wp.contains(key));
        const json& w = wp[key];
        EXPECT_EQ(p.name, w["name"]);
        EXPECT_EQ(p.cc, w["cc"]);
        EXPECT_NEAR(p.lat, w["lat"].get<double>(), 1e-9);
        EXPECT_NEAR(p.lon, w["lon"].get<double>(), 1e-9);
        EXPECT_EQ(p.species, w["species"]);
        EXPECT_EQ(p.cr, w["cr"]);
        EXPECT_EQ(p.en, w["en"]);
        EXPECT_EQ(p.vu, w["vu"]);
        // Ranked by species, most first, then by name in byte order.
        if (i > 0) {
            const auto& q = t.places[i - 1];
            EXPECT_TRUE(q.species > p.species || (q.species == p.species && q.name <= p.name))
                << q.name << " before " << p.name;
        }
    }
    EXPECT_EQ(t.furthest_place, wp[wt["furthest"].get<std::string>()]["name"]);
}
