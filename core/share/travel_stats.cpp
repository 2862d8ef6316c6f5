#include "core/share/travel_stats.h"

#include <algorithm>
#include <cmath>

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

const nlohmann::json kNoCandidates = nlohmann::json::array();

}  // namespace

std::string place_label_sql() {
    return fmt::format(
        "(CASE WHEN COALESCE(i.location, '') <> '' AND NOT regexp_full_match(TRIM(i.location), "
        "'-?[0-9]{{1,3}}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{{1,3}}([.][0-9]+)?') AND LOWER(TRIM(i.location)) NOT IN ({}) "
        "THEN i.location WHEN COALESCE(i.geo_city, '') <> '' THEN i.geo_city ELSE NULL END)",
        kUnnamedRoads);
}

double great_circle_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double k = 0.017453292519943295;
    const double p1 = lat1 * k, p2 = lat2 * k;
    const double dlat = (lat2 - lat1) * k, dlon = (lon2 - lon1) * k;
    const double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
    return 12742.0 * std::asin(std::sqrt(s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2));
}

Result<std::optional<TravelStats>> travel_stats(db::Connection& conn, const geo::GeoIndex* geo,
                                                const std::optional<std::string>& catalog, float floor) {
    // 1. The boxes of located photos.
    std::string sql = fmt::format(
        "SELECT i.lr_id, CAST(i.lat AS DOUBLE), CAST(i.lon AS DOUBLE), i.country, i.country_code, {} AS place, "
        "d.state, d.validated_species, COALESCE(d.candidates, '[]'), d.iucn_rarity_score, i.id "
        "FROM detections d JOIN images i ON d.image_id = i.id "
        "WHERE (i.country IS NOT NULL OR i.country_code IS NOT NULL OR (i.lat IS NOT NULL AND i.lon IS NOT NULL)) "
        "AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)",
        place_label_sql());
    db::Params p{static_cast<double>(floor)};
    if (catalog) {
        sql += " AND i.catalog = ?";
        p.emplace_back(*catalog);
    }
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());
    // The rows stay in the chunks the database gave and are read twice into
    // one reused row, whose texts keep their storage from row to row.
    const auto chunks = res->chunks();
    if (!chunks) return std::unexpected(chunks.error());
    auto assign = [](std::optional<std::string>& to, std::optional<std::string_view> from) {
        if (!from) to.reset();
        else if (to) to->assign(*from);
        else to.emplace(*from);
    };
    auto load = [&](const db::Chunk& ch, std::size_t i, Row& r) {
        const auto id = ch.opt_text(0, i);
        if (!id) return false;
        r.photo_id.assign(*id);
        r.photo_key = ch.opt_i64(10, i).value_or(0);
        r.lat = ch.opt_f64(1, i);
        r.lon = ch.opt_f64(2, i);
        assign(r.country, ch.opt_text(3, i));
        assign(r.country_code, ch.opt_text(4, i));
        assign(r.place, ch.opt_text(5, i));
        r.state.assign(ch.opt_text(6, i).value_or(std::string_view{}));
        assign(r.validated_species, ch.opt_text(7, i));
        r.candidates.assign(ch.opt_text(8, i).value_or(std::string_view{}));
        const auto rarity = ch.opt_f64(9, i);
        r.rarity = rarity ? std::optional<float>(static_cast<float>(*rarity)) : std::nullopt;
        return true;
    };
    auto for_rows = [&](const auto& fn) {
        Row r;
        for (const auto& ch : *chunks)
            for (std::size_t i = 0; i < ch.size(); ++i)
                if (load(ch, i, r)) fn(r);
    };
    bool any = false;
    for (const auto& ch : *chunks)
        for (std::size_t i = 0; i < ch.size() && !any; ++i) any = ch.opt_text(0, i).has_value();
    if (!any) return std::optional<TravelStats>{};

    // The case mappings, once per distinct text: the rows repeat a few
    // country names and codes.
    std::unordered_map<std::string, std::string> lowered, uppered;
    auto lower = [&](const std::string& s) -> const std::string& {
        auto it = lowered.find(s);
        if (it == lowered.end()) it = lowered.emplace(s, taxonomy::unicode_lower(s)).first;
        return it->second;
    };
    auto upper = [&](const std::string& s) -> const std::string& {
        auto it = uppered.find(s);
        if (it == uppered.end()) it = uppered.emplace(s, taxonomy::unicode_upper(s)).first;
        return it->second;
    };

    // 2. Names and codes that rows give together, the first pairing winning.
    std::unordered_map<std::string, std::string> code_of_name, name_of_code;
    {
        std::string country, country_code;
        for (const auto& ch : *chunks)
            for (std::size_t i = 0; i < ch.size(); ++i) {
                if (!ch.opt_text(0, i)) continue;
                const auto name = ch.opt_text(3, i), cc = ch.opt_text(4, i);
                if (!name || name->empty() || !cc || cc->empty()) continue;
                country.assign(*name);
                country_code.assign(*cc);
                const std::string& code = upper(country_code);
                code_of_name.try_emplace(lower(country), code);
                name_of_code.try_emplace(code, country);
            }
    }

    // 3. One aggregate per country, kept in the order first met.
    std::vector<Agg> aggs;
    std::unordered_map<std::string, std::size_t> agg_of_key;
    std::set<std::string> labels;
    for_rows([&](const Row& r) {
        std::optional<std::string> code, name;
        if (non_empty(r.country_code)) code = upper(*r.country_code);
        if (non_empty(r.country)) name = *r.country;
        else if (code) {
            if (auto it = name_of_code.find(*code); it != name_of_code.end()) name = it->second;
        }
        if (!code && name) {
            if (auto it = code_of_name.find(lower(*name)); it != code_of_name.end()) code = it->second;
        }
        // Labels count even for rows that join no country.
        if (non_empty(r.place)) labels.insert(*r.place);
        std::string key;
        if (name) key = "cty:" + lower(*name);
        else if (code) key = "cc:" + *code;
        else return;
        auto [it, fresh] = agg_of_key.try_emplace(key, aggs.size());
        if (fresh) {
            Agg a;
            a.name = name ? *name : *code;
            a.country = name.value_or("");
            a.code = code.value_or("");
            aggs.push_back(std::move(a));
        }
        Agg& a = aggs[it->second];
        a.photos.insert(r.photo_key);
        if (r.lat && r.lon && std::isfinite(*r.lat) && std::isfinite(*r.lon) && std::abs(*r.lon) <= 180.0 &&
            std::abs(*r.lat) <= 90.0 && a.located.insert(r.photo_key).second) {
            a.lat_sum += *r.lat;
            a.lon_sum += *r.lon;
        }
        // A decided box named by its validated text never reads its
        // candidates: the list is read only when that gives no name.
        auto sp = collections::binomial_from(r.state, r.validated_species, kNoCandidates);
        if (!sp) sp = collections::binomial_from(r.state, r.validated_species, candidates_of(top_candidate(r.candidates)));
        if (sp) {
            auto [entry, _] = a.rarity_by_name.try_emplace(*sp, 0.0f);
            if (r.rarity && *r.rarity > entry->second) entry->second = *r.rarity;
            if (!rank_level::base_name(*sp)) a.species.insert(*sp);
        }
    });
    if (aggs.empty()) return std::optional<TravelStats>{};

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
        if (!a.located.empty()) {
            const double n = static_cast<double>(a.located.size());
            t.lat = a.lat_sum / n;
            t.lon = a.lon_sum / n;
        } else {
            if (!geo) continue;
            auto c = geo->centroid_for(a.code, a.country);
            if (!c) continue;
            t.lat = c->lat;
            t.lon = c->lon;
            if (t.cc.empty()) t.cc = c->code;
        }
        t.species = static_cast<std::int64_t>(a.species.size());
        for (const auto& [_, score] : a.rarity_by_name) {
            if (score >= 0.85f) ++t.cr;
            else if (score >= 0.65f) ++t.en;
            else if (score >= 0.45f) ++t.vu;
        }
        if (t.species == 0) continue;
        places.push_back({std::move(t), static_cast<std::int64_t>(a.photos.size())});
    }
    if (places.empty()) return std::optional<TravelStats>{};

    TravelStats out;
    // 7. Home: the most photos, the last met on a tie.
    std::size_t home = 0;
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].photos >= places[home].photos) home = i;
    // 8. Furthest from home, the later place on a tie.
    std::size_t far = 0;
    double far_km = -1.0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const double km = great_circle_km(places[home].place.lat, places[home].place.lon, places[i].place.lat,
                                          places[i].place.lon);
        if (km >= far_km) {
            far = i;
            far_km = km;
        }
    }
    out.furthest_place = places[far].place.name;
    out.furthest_km = std::llround(far_km);
    // 9. Ranking.
    std::stable_sort(places.begin(), places.end(), [](const Ranked& a, const Ranked& b) {
        if (a.place.species != b.place.species) return a.place.species > b.place.species;
        return a.place.name < b.place.name;
    });
    // 10–11.
    std::set<std::string> country_keys;
    for (const auto& r : places)
        country_keys.insert(r.place.country.empty() ? r.place.cc : taxonomy::unicode_lower(r.place.country));
    out.countries = static_cast<std::int64_t>(country_keys.size());
    out.hotspots = static_cast<std::int64_t>(labels.empty() ? places.size() : labels.size());
    // 12.
    for (std::size_t i = 0; i < places.size() && i < kTravelMaxPlaces; ++i) out.places.push_back(std::move(places[i].place));
    return std::optional<TravelStats>{std::move(out)};
}

nlohmann::json travel_place_json(const TravelPlace& place) {
    auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    return {{"name", place.name}, {"country", place.country}, {"cc", place.cc},   {"lat", number(place.lat)},
            {"lon", number(place.lon)}, {"species", place.species}, {"cr", place.cr}, {"en", place.en},
            {"vu", place.vu}};
}

nlohmann::json travel_json(const std::optional<TravelStats>& stats) {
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
