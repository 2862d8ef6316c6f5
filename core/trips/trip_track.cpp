/*
 * Collects the points a trip went through and turns them into stops, a distance and a list of
 * countries. Unassigned photos from the trip's days are tried first and compared with the known
 * places of the trip and its stages; when none agrees, photos assigned to the trip, or else those
 * places themselves, are added. The points then go through a sort and one walk that merges near
 * neighbours into stops. The last two functions summarise the photos of a stop and write it as
 * JSON. Data passes between these steps as plain values, with no shared state.
 */
#include "core/trips/trip_track.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/places/country_index.h"

namespace quillo_core::trips {

namespace {

// A place of the trip or of one of its stages.
struct Anchor {
    // A date without a time; the time of day is added when the anchor becomes a track point.
    std::string start;
    double lat = 0;
    double lon = 0;
    std::optional<std::int64_t> accuracy_m;
    std::optional<std::string> country_code;
};

// NaN and infinity are refused as well as values out of range.
bool plausible(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

std::optional<std::string> code_at(const geo::GeoIndex* geo, double lat, double lon) {
    if (!geo) return std::nullopt;
    auto found = geo->lookup(static_cast<float>(lat), static_cast<float>(lon));
    if (found.code.empty()) return std::nullopt;
    return found.code;
}

// Photos with a position, ordered by capture time then lr_id; `where`
// is a fixed text whose values are all bound.
Result<std::vector<TrackPoint>> photo_points(db::Connection& conn, const std::string& where, const db::Params& p,
                                             const geo::GeoIndex* geo) {
    // `where` is appended after an AND, so a condition containing OR must bring its own brackets.
    // Its question marks are filled from `p` in order.
    auto rows = TRY(conn.query("SELECT lr_id, CAST(captured_at AS VARCHAR), lat, lon FROM images WHERE lat IS NOT NULL "
                               "AND lon IS NOT NULL AND captured_at IS NOT NULL AND " +
                                   where + " ORDER BY captured_at, lr_id",
                               p));
    std::vector<TrackPoint> out;
    TRY(rows.for_each([&](const db::Row& r) {
        auto id = r.opt_str(0);
        auto time = r.opt_str(1);
        auto lat = r.opt_f64(2);
        auto lon = r.opt_f64(3);
        // An unusable row is skipped; it does not fail the whole read.
        if (!id || !time || !lat || !lon || !plausible(*lat, *lon)) return true;
        out.push_back({*id, *time, code_at(geo, *lat, *lon), *lat, *lon});
        return true;
    }));
    return out;
}

// The stage places in start order, or the trip's own place alone.
std::vector<TrackPoint> place_points(const std::vector<Anchor>& stages, const std::optional<Anchor>& own) {
    std::vector<TrackPoint> out;
    // Noon gives a place a fixed spot in the text order of times: after a photo at 09:10 on the
    // same date, before one at 15:00.
    for (std::size_t i = 0; i < stages.size(); ++i)
        out.push_back({fmt::format("stage:{}", i), stages[i].start + " 12:00:00", stages[i].country_code,
                       stages[i].lat, stages[i].lon});
    // The trip's own place counts only when no stage has a position.
    if (out.empty() && own) out.push_back({"trip", own->start + " 12:00:00", own->country_code, own->lat, own->lon});
    return out;
}

// Sharing a country is enough, whatever the distance. Otherwise the limit is the larger of the
// anchor's accuracy and the stop radius: 25,000 m gives 25 km, while a missing accuracy gives 20
// km.
bool matches(const TrackPoint& photo, const Anchor& anchor) {
    if (photo.country_code && anchor.country_code && *photo.country_code == *anchor.country_code) return true;
    const double limit = std::max(static_cast<double>(anchor.accuracy_m.value_or(0)) / 1000.0, kStopRadiusKm);
    return haversine_km(photo.lat, photo.lon, anchor.lat, anchor.lon) <= limit;
}

}  // namespace

bool is_place_point(std::string_view id) { return id == "trip" || id.starts_with("stage:"); }

Result<std::vector<TrackPoint>> track_points(db::Connection& conn, const Trip& trip,
                                             const std::optional<std::string>& catalog, const geo::GeoIndex* geo) {
    // The capture time is cut to its date, so photos taken late on the last day still count; both
    // end dates are included.
    std::string own_where = "trip_id IS NULL AND CAST(captured_at AS DATE) BETWEEN CAST(? AS DATE) AND CAST(? AS DATE)";
    db::Params own_params = db::params(trip.start, trip.end);
    if (catalog) {
        own_where += " AND catalog = ?";
        own_params.push_back(db::to_value(std::string_view(*catalog)));
    }
    auto own_gps = TRY(photo_points(conn, own_where, own_params, geo));

    std::vector<Anchor> stages;
    auto rows = TRY(conn.query("SELECT CAST(start_date AS VARCHAR), lat, lon, accuracy_m, country_code FROM trips "
                               "WHERE parent_id = ? AND lat IS NOT NULL AND lon IS NOT NULL ORDER BY start_date, id",
                               db::params(trip.id)));
    TRY(rows.for_each([&](const db::Row& r) {
        auto start = r.opt_str(0);
        auto lat = r.opt_f64(1);
        auto lon = r.opt_f64(2);
        if (!start || !lat || !lon) return true;
        stages.push_back({*start, *lat, *lon, r.opt_i64(3), r.opt_str(4)});
        return true;
    }));
    std::optional<Anchor> own;
    if (trip.lat && trip.lon) own = Anchor{trip.start, *trip.lat, *trip.lon, trip.accuracy_m, trip.country_code};

    std::vector<Anchor> anchors;
    if (own) anchors.push_back(*own);
    anchors.insert(anchors.end(), stages.begin(), stages.end());
    // With no place to compare against, the photos are taken as they are, even if there are none.
    if (anchors.empty()) return own_gps;
    if (own_gps.empty()) return place_points(stages, own);
    // A single agreeing photo vouches for the whole set, which is then returned without any added
    // points.
    for (const auto& p : own_gps)
        for (const auto& a : anchors)
            if (matches(p, a)) return own_gps;

    // Every photo with a position of its own was taken away from the trip
    // (at home, say): the photos the trip placed tell where it went.
    std::string placed_where = "(trip_id = ? OR trip_id IN (SELECT id FROM trips WHERE parent_id = ?))";
    // The id is bound twice, for the trip itself and for its stages; the catalog must come after
    // both to match its question mark.
    db::Params placed_params = db::params(trip.id, trip.id);
    if (catalog) {
        placed_where += " AND catalog = ?";
        placed_params.push_back(db::to_value(std::string_view(*catalog)));
    }
    auto placed = TRY(photo_points(conn, placed_where, placed_params, geo));
    if (placed.empty()) placed = place_points(stages, own);
    // The joined list is no longer in time order. `build_track` sorts its input, so the order here
    // does not matter to it.
    own_gps.insert(own_gps.end(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
    return own_gps;
}

Track build_track(std::vector<TrackPoint> points) {
    // Times are compared as text, which follows time order for year-first, zero-padded values. The
    // id settles equal times, so the stops do not depend on the input order.
    std::sort(points.begin(), points.end(), [](const TrackPoint& a, const TrackPoint& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.id < b.id;
    });
    Track track;
    // Running sums for the last stop only, from which its mean is recomputed as points join.
    double sum_lat = 0, sum_lon = 0;
    for (auto& p : points) {
        if (!track.stops.empty()) {
            Stop& s = track.stops.back();
            // The distance is taken from the stop's mean, not its last point. On one meridian,
            // latitudes 10.0 and 10.1 join with mean 10.05; 10.25 is then about 22 km away and
            // opens a new stop, though it is under 17 km from 10.1.
            const double d = haversine_km(s.lat, s.lon, p.lat, p.lon);
            if (d <= kStopRadiusKm) {
                ++s.count;
                s.last_time = p.time;
                s.points.push_back(p.id);
                sum_lat += p.lat;
                sum_lon += p.lon;
                s.lat = sum_lat / static_cast<double>(s.count);
                s.lon = sum_lon / static_cast<double>(s.count);
                // The first point with a known country decides the stop's country; later ones do
                // not change it.
                if (!s.country_code) s.country_code = p.country_code;
                continue;
            }
            // The same distance, old mean to new point, decides the flight flag. The first stop
            // has nothing before it and is never a flight.
            Stop next{p.time, p.time, p.id, {p.id}, p.country_code, p.lat, p.lon, 1, d > kFlightKm};
            track.stops.push_back(std::move(next));
        } else {
            track.stops.push_back(Stop{p.time, p.time, p.id, {p.id}, p.country_code, p.lat, p.lon, 1, false});
        }
        // Reached only when a stop was just opened, so the sums restart from its first point.
        sum_lat = p.lat;
        sum_lon = p.lon;
    }
    // Length is measured between the final means of neighbouring stops. Movement within a stop
    // adds nothing, and a track with no stop or one stop has length 0.
    for (std::size_t i = 1; i < track.stops.size(); ++i)
        track.km += haversine_km(track.stops[i - 1].lat, track.stops[i - 1].lon, track.stops[i].lat,
                                 track.stops[i].lon);
    for (const auto& s : track.stops)
        if (s.country_code && std::find(track.countries.begin(), track.countries.end(), *s.country_code) ==
                                  track.countries.end())
            track.countries.push_back(*s.country_code);
    return track;
}

StageFacts stage_facts(const std::vector<std::string>& points,
                       const std::unordered_map<std::string, browse::PhotoFacts>& facts,
                       const collections::SectionMap& sections) {
    std::map<std::string, std::size_t> places;
    struct Entry {
        std::string sci;
        std::optional<std::string> label;
        std::vector<std::string> ids;
    };
    std::vector<Entry> species;
    // Maps a species to its position in `species`. The sort further down moves the entries, so
    // these positions hold only until then.
    std::map<std::string, std::size_t, std::less<>> index;
    for (const auto& id : points) {
        const auto it = facts.find(id);
        // Ids without facts are passed over, so they add neither a place nor a species.
        if (it == facts.end()) continue;
        if (it->second.place) ++places[*it->second.place];
        for (const auto& [sci, label] : it->second.species) {
            // The position offered is the one the next entry will take. When the species is
            // already known, the stored position is kept, and so is the label from its first
            // photo.
            auto [at, fresh] = index.emplace(sci, species.size());
            if (fresh) species.push_back({sci, label, {}});
            species[at->second].ids.push_back(id);
        }
    }
    StageFacts out;
    std::size_t best = 0;
    for (const auto& [place, n] : places)  // byte order: the first of equal counts wins
        if (n > best) {
            best = n;
            out.place = place;
        }
    // Equal photo counts are ordered by `sci`, which keeps the output the same from run to run.
    std::stable_sort(species.begin(), species.end(), [](const Entry& a, const Entry& b) {
        if (a.ids.size() != b.ids.size()) return a.ids.size() > b.ids.size();
        return a.sci < b.sci;
    });
    // Each entry got an id in the pass that created it, so `front()` always exists. It is the
    // earliest in the order of `points`, which makes that photo the cover.
    for (auto& e : species) {
        const auto sec = sections.find(e.sci);
        out.species.push_back({{"sci", e.sci},
                               {"common", e.label ? nlohmann::json(*e.label) : nlohmann::json(nullptr)},
                               {"photos", e.ids.size()},
                               {"cover", e.ids.front()},
                               {"lrIds", e.ids},
                               {"fam", sec != sections.end() ? sec->second : std::string("aquatic")}});
    }
    return out;
}

nlohmann::json stop_json(const Stop& stop, const StageFacts& facts) {
    nlohmann::json photos = nlohmann::json::array();
    for (const auto& id : stop.points)
        if (!is_place_point(id)) photos.push_back(id);
    // The cover is the leading species' first photo, then the stop's first point if that is a
    // photo, else null.
    nlohmann::json cover = nullptr;
    if (!facts.species.empty()) cover = facts.species.front()["cover"];
    else if (!is_place_point(stop.first_point)) cover = stop.first_point;
    return {{"lat", stop.lat},
            {"lon", stop.lon},
            {"start", stop.first_time},
            {"end", stop.last_time},
            {"photos", stop.count},
            {"cover", cover},
            {"countryCode", stop.country_code ? nlohmann::json(*stop.country_code) : nlohmann::json(nullptr)},
            {"flight", stop.flight},
            {"lrIds", std::move(photos)},
            {"place", facts.place ? nlohmann::json(*facts.place) : nlohmann::json(nullptr)},
            {"species", facts.species}};
}

}  // namespace quillo_core::trips
