/*
 * Sums up located photos per country, with one database query and the rest in memory. travel_stats
 * reads tagged rows into country-and-code pairs, box groups and place labels, joins pairs that
 * mean the same country into aggregates, adds species and rarity from the box groups, and turns
 * the aggregates into places. Names and codes are matched across all pairs before any aggregate is
 * made, and home and the furthest place are found before the list is ranked and cut. The JSON
 * functions write out the result.
 */
#include "core/share/travel_stats.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/review/collections/binomial.h"
#include "core/share/top_candidate.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::share {
namespace {

using travel::Agg;
using travel::Row;

// Location texts that name no place: roads without a name in the languages
// the reverse geocoders answer in.
constexpr std::string_view kUnnamedRoads =
    "'unnamed road', 'unnamed rd', 'unnamed', 'route sans nom', 'rue sans nom', 'chemin sans nom', "
    "'calle sin nombre', 'camino sin nombre', 'strada senza nome', 'via senza nome', 'rua sem nome', "
    "'unbenannte straße', 'unbenannte strasse'";

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Passed on the first naming attempt so that only the validated text can give a name.
const nlohmann::json kNoCandidates = nlohmann::json::array();

}  // namespace

// Needs images under the alias i. A location such as "12.5, -3.4" matches the coordinate pattern
// and falls through to geo_city; so does an unnamed road, compared trimmed and lowercased. The
// chosen text itself comes back untrimmed. Doubled braces are fmt escapes and reach the database
// as single ones.
std::string place_label_sql() {
    return fmt::format(
        "(CASE WHEN COALESCE(i.location, '') <> '' AND NOT regexp_full_match(TRIM(i.location), "
        "'-?[0-9]{{1,3}}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{{1,3}}([.][0-9]+)?') AND LOWER(TRIM(i.location)) NOT IN ({}) "
        "THEN i.location WHEN COALESCE(i.geo_city, '') <> '' THEN i.geo_city ELSE NULL END)",
        kUnnamedRoads);
}

// Haversine distance with arguments in degrees. From (0, 0) to (0, 180) s1 is 0 and s2 is 1, so
// the result is 12742 times half pi, about 20015.
double great_circle_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double k = 0.017453292519943295;
    const double p1 = lat1 * k, p2 = lat2 * k;
    const double dlat = (lat2 - lat1) * k, dlon = (lon2 - lon1) * k;
    const double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
    return 12742.0 * std::asin(std::sqrt(s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2));
}

// Gives none, not an error, when no photo passes the filter, no row has a country text or code, or
// no place is left; errors come only from the query and the reading of its rows. geo may be null.
Result<std::optional<TravelStats>> travel_stats(db::Connection& conn, const geo::GeoIndex* geo,
                                                const std::optional<std::string>& catalog, float floor) {
    // 1. The boxes of located photos, counted in the database by what each
    // step reads, so that only distinct values come back: the place labels;
    // per country text and code, its photos and the positions of those that
    // have one, each photo once; and per country text and code, the boxes
    // that name a species alike, with their highest rarity score (a score
    // that is not a number never counts).
    std::string filter =
        "(i.country IS NOT NULL OR i.country_code IS NOT NULL OR (i.lat IS NOT NULL AND i.lon IS NOT NULL)) "
        "AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND i.lr_id IS NOT NULL";
    // Bound in the order of the marks: the floor first, the catalog after it. A box without a
    // confidence passes the floor.
    db::Params p{static_cast<double>(floor)};
    if (catalog) {
        filter += " AND i.catalog = ?";
        p.emplace_back(*catalog);
    }
    // Three kinds of row share 13 columns and are told apart by tag: 0 a label, 1 a pair, 2 a box
    // group. The reader below goes by position, so a column added to one branch has to be added to
    // all three and to the reader. Grouping by photo in ph makes a photo with three boxes count
    // once.
    const std::string sql = fmt::format(
        "WITH b AS (SELECT d.id AS did, i.id AS pid, CAST(i.lat AS DOUBLE) AS lat, CAST(i.lon AS DOUBLE) AS lon, "
        "i.country AS country, i.country_code AS cc, {} AS place, "
        "COALESCE(d.state IN ('validated', 'overridden'), FALSE) AS dec, d.validated_species AS vs, "
        "COALESCE(d.candidates, '[]') AS cand, CAST(d.iucn_rarity_score AS DOUBLE) AS rarity "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE {}), "
        "ph AS (SELECT pid, country, cc, lat, lon, "
        "(lat IS NOT NULL AND lon IS NOT NULL AND isfinite(lat) AND isfinite(lon) AND abs(lon) <= 180.0 "
        "AND abs(lat) <= 90.0) AS ok, min(did) AS first FROM b GROUP BY pid, country, cc, lat, lon) "
        "SELECT 0 AS tag, NULL::VARCHAR, NULL::VARCHAR, place, NULL::BIGINT, NULL::BIGINT, NULL::DOUBLE, "
        "NULL::DOUBLE, NULL::BOOLEAN, NULL::VARCHAR, NULL::VARCHAR, NULL::DOUBLE, NULL::BIGINT "
        "FROM (SELECT DISTINCT place FROM b WHERE place <> '') "
        "UNION ALL SELECT 1, country, cc, NULL, count(*), count(*) FILTER (WHERE ok), sum(lat) FILTER (WHERE ok), "
        "sum(lon) FILTER (WHERE ok), NULL, NULL, NULL, NULL, min(first) FROM ph GROUP BY country, cc "
        "UNION ALL SELECT 2, country, cc, NULL, NULL, NULL, NULL, NULL, dec, vs, cand, "
        "max(rarity) FILTER (WHERE NOT isnan(rarity)), NULL FROM b GROUP BY country, cc, dec, vs, cand",
        place_label_sql(), filter);
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());

    // A country text and code as stored, either of which may be null; the sums cover only the
    // located photos.
    struct Pair {
        std::optional<std::string> country, code;
        std::int64_t photos = 0, located = 0;
        double lat_sum = 0, lon_sum = 0;
        std::int64_t first = 0;  // the pair's first box
    };
    std::vector<Pair> pairs;
    std::vector<Row> boxes;
    std::set<std::string> labels;
    auto read = res->for_each([&](const db::Row& r) {
        switch (r.opt_i64(0).value_or(-1)) {
            case 0:
                if (auto label = r.opt_str(3)) labels.insert(std::move(*label));
                break;
            case 1:
                pairs.push_back({r.opt_str(1), r.opt_str(2), r.opt_i64(4).value_or(0), r.opt_i64(5).value_or(0),
                                 r.opt_f64(6).value_or(0.0), r.opt_f64(7).value_or(0.0), r.opt_i64(12).value_or(0)});
                break;
            case 2: {
                // The query folded validated and overridden into one flag, so one state word
                // stands for both; other states become empty text.
                Row row{r.opt_str(1), r.opt_str(2), r.opt_bool(8).value_or(false) ? "validated" : "",
                        r.opt_str(9), r.opt_str(10).value_or("[]"), std::nullopt};
                if (auto v = r.opt_f64(11)) row.rarity = static_cast<float>(*v);
                boxes.push_back(std::move(row));
                break;
            }
            default: break;
        }
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (pairs.empty()) return std::optional<TravelStats>{};
    // Country texts and codes are met in box order, as a row-by-row reading
    // of the boxes would meet them: the first one names its place and wins
    // the name tables, whatever order the groups came back in.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });

    std::unordered_map<std::string, std::string> lowered;
    // The returned reference stays good while the map grows, since unordered_map does not move its
    // elements.
    auto lower = [&](const std::string& s) -> const std::string& {
        auto it = lowered.find(s);
        if (it == lowered.end()) it = lowered.emplace(s, taxonomy::unicode_lower(s)).first;
        return it->second;
    };

    // 2. Names and codes that rows give together, the first pairing winning.
    std::unordered_map<std::string, std::string> code_of_name, name_of_code;
    for (const Pair& pr : pairs) {
        if (!non_empty(pr.country) || !non_empty(pr.code)) continue;
        // (Kenya, ke) stores kenya -> KE and KE -> Kenya; a later (Republic of Kenya, KE) adds its
        // own name but leaves KE -> Kenya.
        const std::string code = taxonomy::unicode_upper(*pr.code);
        code_of_name.try_emplace(lower(*pr.country), code);
        name_of_code.try_emplace(code, *pr.country);
    }

    // 3. One aggregate per country, kept in the order first met; a country
    // text and code always join the same one.
    std::vector<Agg> aggs;
    std::unordered_map<std::string, std::size_t> agg_of_key;
    using PairKey = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Looked up with the pair as stored, null and empty text kept apart, so box groups find their
    // aggregate without resolving names again.
    std::map<PairKey, std::size_t> agg_of_pair;
    for (const Pair& pr : pairs) {
        std::optional<std::string> code, name;
        if (non_empty(pr.code)) code = taxonomy::unicode_upper(*pr.code);
        if (non_empty(pr.country)) name = *pr.country;
        else if (code) {
            if (auto it = name_of_code.find(*code); it != name_of_code.end()) name = it->second;
        }
        if (!code && name) {
            if (auto it = code_of_name.find(lower(*name)); it != code_of_name.end()) code = it->second;
        }
        std::string key;
        // The name is the preferred key, so (Kenya, KE), (KENYA, none) and (none, KE) all meet
        // under cty:kenya. The prefixes keep a name from colliding with a code.
        if (name) key = "cty:" + lower(*name);
        else if (code) key = "cc:" + *code;
        else continue;
        auto [it, fresh] = agg_of_key.try_emplace(key, aggs.size());
        // The first pair sets the shown spelling and the code; later pairs only add their counts
        // and sums.
        if (fresh) {
            Agg a;
            a.name = name ? *name : *code;
            a.country = name.value_or("");
            a.code = code.value_or("");
            aggs.push_back(std::move(a));
        }
        Agg& a = aggs[it->second];
        a.photos += pr.photos;
        a.located += pr.located;
        a.lat_sum += pr.lat_sum;
        a.lon_sum += pr.lon_sum;
        agg_of_pair.emplace(PairKey{pr.country, pr.code}, it->second);
    }
    if (aggs.empty()) return std::optional<TravelStats>{};
    for (const Row& r : boxes) {
        auto at = agg_of_pair.find(PairKey{r.country, r.country_code});
        if (at == agg_of_pair.end()) continue;
        Agg& a = aggs[at->second];
        // A decided box named by its validated text never reads its
        // candidates: the list is read only when that gives no name.
        auto sp = collections::binomial_from(r.state, r.validated_species, kNoCandidates);
        if (!sp) sp = collections::binomial_from(r.state, r.validated_species, candidates_of(top_candidate(r.candidates)));
        if (sp) {
            auto [entry, _] = a.rarity_by_name.try_emplace(*sp, 0.0f);
            if (r.rarity && *r.rarity > entry->second) entry->second = *r.rarity;
            // A name for which base_name gives a result keeps its rarity entry but is not counted
            // as a species.
            if (!rank_level::base_name(*sp)) a.species.insert(*sp);
        }
    }

    // 5–6. Places with a position and at least one species.
    struct Ranked {
        TravelPlace place;
        std::int64_t photos = 0;
    };
    std::vector<Ranked> places;
    for (const auto& a : aggs) {
        TravelPlace t;
        t.name = a.name;
        t.country = a.country;
        t.cc = a.code;
        if (a.located > 0) {
            const double n = static_cast<double>(a.located);
            t.lat = a.lat_sum / n;
            t.lon = a.lon_sum / n;
        } else {
            // No photo here has a usable position, so the country's centroid stands in; without an
            // index or an entry the country is left out.
            if (!geo) continue;
            auto c = geo->centroid_for(a.code, a.country);
            if (!c) continue;
            t.lat = c->lat;
            t.lon = c->lon;
            if (t.cc.empty()) t.cc = c->code;
        }
        t.species = static_cast<std::int64_t>(a.species.size());
        for (const auto& [_, score] : a.rarity_by_name) {
            // Highest bound first, so each name adds to one counter at most: 0.7 misses 0.85,
            // passes 0.65 and adds to en alone; below 0.45 adds to none.
            if (score >= 0.85f) ++t.cr;
            else if (score >= 0.65f) ++t.en;
            else if (score >= 0.45f) ++t.vu;
        }
        // Left out before home is chosen, so a country without species cannot be home however many
        // photos it has.
        if (t.species == 0) continue;
        places.push_back({std::move(t), a.photos});
    }
    if (places.empty()) return std::optional<TravelStats>{};

    TravelStats out;
    // 7. Home: the most photos, the last met on a tie.
    std::size_t home = 0;
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].photos >= places[home].photos) home = i;
    // 8. Furthest from home, the later place on a tie.
    std::size_t far = 0;
    // Below any distance, so home itself qualifies at 0 km; a single place is its own furthest.
    double far_km = -1.0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const double km = great_circle_km(places[home].place.lat, places[home].place.lon, places[i].place.lat,
                                          places[i].place.lon);
        if (km >= far_km) {
            far = i;
            far_km = km;
        }
    }
    // Taken before the sort, which moves the places and makes the home and far indices stale.
    out.furthest_place = places[far].place.name;
    out.furthest_km = std::llround(far_km);
    // 9. Ranking.
    std::stable_sort(places.begin(), places.end(), [](const Ranked& a, const Ranked& b) {
        if (a.place.species != b.place.species) return a.place.species > b.place.species;
        return a.place.name < b.place.name;
    });
    // 10–11.
    std::set<std::string> country_keys;
    // Goes over every place before the cut below, so the count can exceed the places returned.
    for (const auto& r : places)
        country_keys.insert(r.place.country.empty() ? r.place.cc : taxonomy::unicode_lower(r.place.country));
    out.countries = static_cast<std::int64_t>(country_keys.size());
    // Labels come from all filtered boxes; only when there are none does the number of places
    // stand in.
    out.hotspots = static_cast<std::int64_t>(labels.empty() ? places.size() : labels.size());
    // 12.
    for (std::size_t i = 0; i < places.size() && i < kTravelMaxPlaces; ++i) out.places.push_back(std::move(places[i].place));
    return std::optional<TravelStats>{std::move(out)};
}

nlohmann::json travel_place_json(const TravelPlace& place) {
    // JSON has no NaN or infinity, so such a coordinate goes out as null.
    auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    return {{"name", place.name}, {"country", place.country}, {"cc", place.cc},   {"lat", number(place.lat)},
            {"lon", number(place.lon)}, {"species", place.species}, {"cr", place.cr}, {"en", place.en},
            {"vu", place.vu}};
}

nlohmann::json travel_json(const std::optional<TravelStats>& stats) {
    // Keeps the keys of a full answer, so a reader meets the same layout with zero counts and a
    // null furthest.
    if (!stats)
        return {{"countries", 0}, {"furthest", nullptr}, {"hotspots", 0}, {"places", nlohmann::json::array()}};
    nlohmann::json places = nlohmann::json::array();
    for (const auto& t : stats->places) places.push_back(travel_place_json(t));
    return {{"countries", stats->countries},
            {"furthest", {{"km", stats->furthest_km}, {"place", stats->furthest_place}}},
            {"hotspots", stats->hotspots},
            {"places", std::move(places)}};
}

}  // namespace quillo_core::share
