// The year recap, the travel statistics and the share card facts of a
// generated library of 100,000 photos and 250,000 boxes, its country texts
// varied by letter case, accents and "ß", against
// tools/share_stats_oracle.py reading the boxes DuckDB exports as CSV.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/share/card_facts.h"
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

// Every box joined to its photo, one CSV row each, as the oracle reads them.
void export_boxes(quillo_core::db::Connection& c, const std::string& csv) {
    ASSERT_TRUE(c.exec(fmt::format(
        "COPY (SELECT d.id AS did, d.image_id, i.lr_id, i.country, i.country_code AS cc, {} AS place, d.state, "
        "d.validated_species AS validated, d.validated_form AS vform, d.candidates, d.candidates_geo AS geo, "
        "d.focus_score AS focus, d.iucn_rarity_score AS iucn, d.aesthetics_score AS aes, d.focus_label AS fl, "
        "d.focus_label_advanced AS fla, CAST(d.bbox_w * d.bbox_h AS DOUBLE) AS area, "
        "CAST(i.captured_at AS VARCHAR) AS captured, CAST(i.lat AS DOUBLE) AS lat, CAST(i.lon AS DOUBLE) AS lon, "
        "d.rtdetr_confidence AS conf, i.shot_type AS shot FROM detections d JOIN images i ON d.image_id = i.id) "
        "TO '{}' (HEADER, NULLSTR '\\N')",
        share::place_label_sql(), csv)));
}

std::optional<std::string> python_missing() {
    return std::system("/usr/bin/python3 -c 'import csv, json' >/dev/null 2>&1") == 0
               ? std::nullopt
               : std::optional<std::string>("/usr/bin/python3 is missing");
}

const std::string kOracle = std::string(QUILLO_SOURCE_DIR) + "/tools/share_stats_oracle.py";

}  // namespace

TEST(ShareStatsOracle, RecapAndTravelOfALargeLibraryMatchPython) {
    QUILLO_NEED_FIXTURES(python_missing());
    quillo_test::MigratedDb m;
    auto& c = m.c;
    ASSERT_TRUE(quillo_tools::fill_listing_db(c, {kPhotos, kPhotos * 5 / 2}));
    ASSERT_TRUE(c.exec(kVaryCountries));
    ASSERT_TRUE(c.exec(kVaryBoxes));

    quillo_test::TempDir dir;
    const std::string csv = (dir.path() / "boxes.csv").string();
    ASSERT_NO_FATAL_FAILURE(export_boxes(c, csv));
    const auto out = quillo_test::command_output({"/usr/bin/python3", kOracle, csv, "0.5"});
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

// Card facts of 130 requested photos (blank ids, an unknown one, repeats
// with other hints, the photos that share the library's earliest second)
// over the same kind of library, with renamed species, regional forms,
// countries padded with spaces, undated photos, boxes of equal area and
// focus labels the advanced label stands in for.
TEST(ShareStatsOracle, CardFactsOfALargeLibraryMatchPython) {
    QUILLO_NEED_FIXTURES(python_missing());
    quillo_test::MigratedDb m;
    auto& c = m.c;
    ASSERT_TRUE(quillo_tools::fill_listing_db(c, {kPhotos, kPhotos * 5 / 2}));
    ASSERT_TRUE(c.exec(kVaryCountries));
    ASSERT_TRUE(c.exec(kVaryBoxes));
    // About 25 photos share the earliest second, whatever the library's size.
    const auto varied = c.exec(fmt::format(R"sql(
UPDATE images SET country = CASE hash(id, 31) % 17 WHEN 0 THEN '  ' || country || ' ' WHEN 1 THEN ' '
  ELSE country END WHERE country IS NOT NULL;
UPDATE images SET captured_at = NULL WHERE hash(id, 59) % 10 = 0;
UPDATE images SET captured_at = TIMESTAMP '2023-01-01 00:00:00' WHERE hash(id, 61) % {} = 0;
UPDATE detections SET bbox_w = 0.1, bbox_h = 0.1 WHERE hash(image_id, 67) % 3 = 0;
UPDATE detections SET validated_form = 'Cervus elaphus hispanicus'
  WHERE state IN ('validated', 'overridden') AND hash(id, 41) % 9 = 0;
UPDATE detections SET focus_label = [' Soft ', 'Unknown', '', 'UNKNOWN ', NULL, 'net'][CAST(hash(id, 43) % 6 AS BIGINT) + 1]
  WHERE hash(id, 47) % 4 = 0;
UPDATE detections SET aesthetics_score = CASE hash(id, 53) % 12 WHEN 0 THEN 'NaN'::FLOAT ELSE NULL END
  WHERE hash(id, 53) % 6 = 0;
INSERT INTO species_current (old_name, current_name) VALUES ('Circus hudsonius', 'Circus cyaneus'),
  ('Panthera leo', 'Panthera leo melanochaita');)sql",
                                           kPhotos / 25));
    ASSERT_TRUE(varied) << varied.error().to_string();

    // The photos asked for; which ones is a choice of rows, not of results.
    std::vector<std::string> ids{"", "  ", "gen:none"};
    auto earliest = c.query("SELECT lr_id FROM images WHERE captured_at = TIMESTAMP '2023-01-01 00:00:00' "
                            "ORDER BY lr_id LIMIT 10");
    ASSERT_TRUE(earliest);
    ASSERT_TRUE(earliest->for_each([&](const quillo_core::db::Row& r) {
        ids.push_back(r.str(0));
        return true;
    }));
    ASSERT_GE(ids.size(), 6u);
    for (std::int64_t k = 0; ids.size() < 130; ++k) ids.push_back(fmt::format("gen:{}", (k * 7919) % kPhotos));
    ids[20] = ids[40];  // the later occurrence, with its own hint, wins
    // A photo with a counted box, asked for past the first 120 retained ids.
    auto late_q = c.query("SELECT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id "
                          "WHERE d.state = 'validated' AND d.rtdetr_confidence IS NULL ORDER BY i.lr_id DESC LIMIT 1");
    ASSERT_TRUE(late_q);
    std::string late;
    ASSERT_TRUE(late_q->for_each([&](const quillo_core::db::Row& r) {
        late = r.str(0);
        return true;
    }));
    ASSERT_EQ(std::count(ids.begin(), ids.end(), late), 0) << late;
    ids[125] = late;
    const std::vector<std::string> kHints{"", "Circus cyaneus", " Vulpes vulpes ", "Nobody here", "Circus hudsonius",
                                          "Cervus elaphus hispanicus", "Panthera leo melanochaita", "Ardea cinerea"};
    std::vector<std::string> hints;
    for (std::size_t i = 0; i + 7 < ids.size(); ++i) hints.push_back(kHints[(i * 5) % kHints.size()]);

    quillo_test::TempDir dir;
    const std::string csv = (dir.path() / "boxes.csv").string();
    ASSERT_NO_FATAL_FAILURE(export_boxes(c, csv));
    const std::string request = (dir.path() / "cards.json").string();
    json renames = json::object();
    renames["Circus hudsonius"] = "Circus cyaneus";
    renames["Panthera leo"] = "Panthera leo melanochaita";
    std::ofstream(request) << json{{"ids", ids}, {"hints", hints}, {"renames", renames}}.dump();
    const auto out = quillo_test::command_output({"/usr/bin/python3", kOracle, csv, "0.5", request});
    ASSERT_TRUE(out);
    const json want = json::parse(*out)["facts"];

    // The oracle's answer covers the cases that matter, or the check says little.
    int first = 0, not_first = 0, undated = 0, no_country = 0;
    for (const auto& [id, f] : want.items()) {
        const auto& miss = f["missing"];
        auto missing = [&](const char* n) { return std::find(miss.begin(), miss.end(), n) != miss.end(); };
        first += f["factors"]["first"] == 1.0;
        not_first += !missing("first") && f["factors"]["first"] == 0.0;
        undated += missing("first");
        no_country += missing("country");
    }
    EXPECT_GE(want.size(), 80u);
    EXPECT_LE(want.size(), 120u);
    EXPECT_GE(first, 1);
    EXPECT_GE(not_first, 10);
    EXPECT_GE(undated, 3);
    EXPECT_GE(no_country, 3);
    EXPECT_FALSE(want.contains(late)) << "past the limit";

    const json got = share::card_facts_value(c, ids, hints, 0.5f)["facts"];
    EXPECT_EQ(got.size(), want.size());
    int differ = 0;
    for (const auto& [id, w] : want.items()) {
        if (got.contains(id) && got[id] == w) continue;
        if (++differ <= 5) ADD_FAILURE() << id << ": want " << w.dump() << "\n got " << got.value(id, json()).dump();
    }
    for (const auto& [id, g] : got.items())
        if (!want.contains(id) && ++differ <= 5) ADD_FAILURE() << id << " not expected: " << g.dump();
    EXPECT_EQ(differ, 0);
}
