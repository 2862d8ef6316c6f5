/*
 * Works out trips from dated photos in one pass that keeps only local state. detect groups
 * observations by date, takes the grid cell present on the most dates as home, reduces each date
 * with a position to one median point, and splits the far dates into runs and then legs.
 * suggestion_of turns a leg into dates, countries, a centre with a radius, and stops, or rejects
 * it as too short or too poor in photos. Distances work on points, while gaps and lengths work on
 * the serial day numbers of day_number. without_known is a separate step for the caller, to be
 * applied to the result of detect.
 */
#include "core/trips/trip_detect.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/places/country_index.h"

namespace quillo_core::trip_detect {

namespace {

using Point = std::pair<double, double>;

// What one date contributes. The photo count includes photos without a usable position, and a
// single measured position makes positions() ignore all the derived ones of that date.
struct DateFacts {
    std::uint64_t photos = 0;
    std::vector<Point> measured;
    std::vector<Point> derived;
    const std::vector<Point>& positions() const { return measured.empty() ? derived : measured; }
};

// A date that has at least one position, placed at the median of them. The country stays empty for
// a day near home, when no index was given, or when the lookup finds no code.
struct Day {
    std::optional<std::string> country;
    std::int64_t day = 0;
    double lat = 0;
    double lon = 0;
    Ymd date;
    bool far = false;
};

// Consecutive days of one run. The pointers refer to elements of the days vector in detect, so
// that vector must outlive the legs and must not grow once they are taken.
struct Leg {
    std::vector<const Day*> days;
    std::vector<const Day*> attached;  // one-day legs joined to this one
};

double km(double lat1, double lon1, double lat2, double lon2) { return trips::haversine_km(lat1, lon1, lat2, lon2); }

// Cells of a tenth of a degree, halves away from zero.
std::int64_t cell_of(double degrees) { return static_cast<std::int64_t>(std::round(degrees * 10.0)); }

struct CellHash {
    // Longitude cells run from -1800 to 1800, which is 3601 values, so two different cells within
    // that range never give the same number to hash.
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
        return std::hash<std::int64_t>()(c.first * 3601 + c.second);
    }
};

std::optional<Suggestion> suggestion_of(const Leg& leg, const std::map<std::int64_t, std::uint64_t>& photos_by_day,
                                        const DetectParams& params) {
    Suggestion s;
    std::int64_t start = leg.days.front()->day, end = leg.days.back()->day;
    // Counted even when params.flights is off; the flag only decides whether these days widen the
    // dates.
    s.flight_days = leg.attached.size();
    if (params.flights)
        for (const Day* a : leg.attached) {
            start = std::min(start, a->day);
            end = std::max(end, a->day);
        }
    // Sums every date in the range, including dates that have photos but no position and so are
    // not among the leg's days.
    for (auto it = photos_by_day.lower_bound(start); it != photos_by_day.end() && it->first <= end; ++it)
        s.photos += it->second;
    // The length is in calendar days, both ends included, so days without photos count: day
    // numbers 100 to 104 make 5 even if only two of them have a position.
    if (static_cast<std::uint64_t>(end - start + 1) < params.min_days || s.photos < params.min_photos)
        return std::nullopt;
    s.start = from_day_number(start);
    s.end = from_day_number(end);

    // Countries by days, in the order first met among equal counts.
    std::vector<std::pair<std::string, std::size_t>> tally;
    for (const Day* d : leg.days) {
        if (!d->country) continue;
        auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == *d->country; });
        if (it == tally.end()) tally.emplace_back(*d->country, 1);
        else ++it->second;
    }
    std::stable_sort(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [code, n] : tally) s.countries.push_back(code);
    // With no country known, main is empty and equals the empty country of each day, so the centre
    // is then taken over the whole leg.
    const std::optional<std::string> main =
        s.countries.empty() ? std::nullopt : std::optional<std::string>(s.countries.front());

    std::vector<Point> central;
    for (const Day* d : leg.days)
        if (d->country == main) central.emplace_back(d->lat, d->lon);
    if (central.empty()) central.emplace_back(leg.days.front()->lat, leg.days.front()->lon);
    const auto [clat, clon] = median(central);
    s.lat = clat;
    s.lon = clon;
    // The radius starts at 10 km and grows to the farthest day of the main country; days in other
    // countries do not widen it.
    double radius = 10.0;
    for (const auto& [lat, lon] : central) radius = std::max(radius, km(clat, clon, lat, lon));
    s.radius_km = std::round(radius);

    struct Open {
        double lat, lon;
        std::size_t days;
        std::int64_t first;
    };
    std::vector<Open> stops;
    for (const Day* d : leg.days) {
        // Compared with the current stop only, so returning to an earlier place opens a new stop.
        if (!stops.empty() && km(stops.back().lat, stops.back().lon, d->lat, d->lon) <= 60.0) {
            Open& o = stops.back();
            ++o.days;
            // Running mean, with the count already raised: latitudes 10.0, 10.2 and 10.4 give
            // 10.0, then 10.1, then 10.2.
            o.lat += (d->lat - o.lat) / static_cast<double>(o.days);
            o.lon += (d->lon - o.lon) / static_cast<double>(o.days);
            continue;
        }
        stops.push_back({d->lat, d->lon, 1, d->day});
    }
    if (stops.size() >= 2)
        for (std::size_t i = 0; i < stops.size(); ++i) {
            // Stops tile the whole range without holes. With start 100, end 107 and a second stop
            // first seen on 104, they get 100 to 103 and 104 to 107.
            const std::int64_t from = i == 0 ? start : stops[i].first;
            const std::int64_t to = i + 1 < stops.size() ? stops[i + 1].first - 1 : end;
            s.stops.push_back({stops[i].lat, stops[i].lon, from_day_number(from), from_day_number(to)});
        }
    return s;
}

}  // namespace

// Years are counted from March, so a leap day falls at the end of its year and month offsets need
// no leap case. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t day_number(const Ymd& d) {
    // Days from civil (proleptic Gregorian), counted in 400-year eras.
    const std::int64_t y = static_cast<std::int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
    // Integer division truncates toward zero, so negative years are shifted first to round down
    // and keep yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = d.month;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(d.day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Ymd from_day_number(std::int64_t n) {
    const std::int64_t z = n + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: doe 135080 gives (135080 - 92 + 3 - 0) / 365
    // = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    Ymd out;
    out.year = static_cast<std::int32_t>(year);
    out.month = static_cast<std::uint32_t>(month);
    out.day = static_cast<std::uint32_t>(day);
    return out;
}

// Takes a copy of the points. As the coordinates are picked separately, the result need not be one
// of the points; with four points it takes the third smallest of each.
std::pair<double, double> median(std::vector<std::pair<double, double>> points) {
    std::vector<double> lats, lons;
    lats.reserve(points.size());
    lons.reserve(points.size());
    for (const auto& [lat, lon] : points) {
        lats.push_back(lat);
        lons.push_back(lon);
    }
    // The element at the middle of the sorted order, without sorting the rest.
    const std::size_t mid = lats.size() / 2;
    std::nth_element(lats.begin(), lats.begin() + static_cast<std::ptrdiff_t>(mid), lats.end());
    std::nth_element(lons.begin(), lons.begin() + static_cast<std::ptrdiff_t>(mid), lons.end());
    return {lats[mid], lons[mid]};
}

double covered_share(const std::pair<Ymd, Ymd>& a, const std::pair<Ymd, Ymd>& b) {
    const std::int64_t a0 = day_number(a.first), a1 = day_number(a.second);
    const std::int64_t b0 = day_number(b.first), b1 = day_number(b.second);
    // Disjoint ranges give a negative overlap, raised to 0. For a of days 1 to 10 and b of days 6
    // to 20, 5 days are shared: 0.5 of a, but a third of b.
    const std::int64_t shared = std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0) + 1);
    const std::int64_t days = std::max<std::int64_t>(1, a1 - a0 + 1);
    return static_cast<double>(shared) / static_cast<double>(days);
}

std::vector<Suggestion> detect(const std::vector<Observation>& observations, const DetectParams& params,
                               const geo::GeoIndex* countries) {
    // Ordered by date, which the later steps rely on: runs, gaps and legs all assume ascending
    // days.
    std::map<Ymd, DateFacts> dates;
    for (const auto& o : observations) {
        DateFacts& f = dates[o.date];
        ++f.photos;
        if (o.position && std::isfinite(o.position->first) && std::isfinite(o.position->second))
            (o.derived ? f.derived : f.measured).push_back(*o.position);
    }

    // Home: the cell found on the most dates (once per date).
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::uint64_t, CellHash> cells;
    for (const auto& [date, f] : dates) {
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        for (const auto& [lat, lon] : f.positions()) seen.emplace_back(cell_of(lat), cell_of(lon));
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (const auto& c : seen) ++cells[c];
    }
    if (cells.empty()) return {};
    std::pair<std::int64_t, std::int64_t> home_cell{};
    std::uint64_t best = 0;
    // The hash map has no fixed order, so equal counts go to the smaller cell to keep the result
    // the same for the same input.
    for (const auto& [c, n] : cells)
        if (n > best || (n == best && c < home_cell)) {
            best = n;
            home_cell = c;
        }
    const double home_lat = static_cast<double>(home_cell.first) / 10.0;
    const double home_lon = static_cast<double>(home_cell.second) / 10.0;

    std::map<std::int64_t, std::uint64_t> photos_by_day;
    std::vector<Day> days;
    for (const auto& [date, f] : dates) {
        const std::int64_t n = day_number(date);
        photos_by_day[n] += f.photos;
        // A date without a position neither extends nor cuts a run, but its photos are already in
        // photos_by_day. The check also keeps median from getting an empty list.
        if (f.positions().empty()) continue;
        const auto [lat, lon] = median(f.positions());
        Day d{std::nullopt, n, lat, lon, date, km(home_lat, home_lon, lat, lon) > params.far_km};
        if (d.far && countries) {
            auto found = countries->lookup(static_cast<float>(lat), static_cast<float>(lon));
            if (!found.code.empty()) d.country = found.code;
        }
        days.push_back(std::move(d));
    }

    // Runs of far days, cut by a day near home or a long gap.
    std::vector<std::vector<const Day*>> runs;
    std::vector<const Day*> run;
    for (const Day& d : days) {
        if (!d.far) {
            if (!run.empty()) runs.push_back(std::move(run));
            run.clear();
            continue;
        }
        // Counts the days strictly between: with a limit of 3, days 10 and 14 stay together, while
        // 10 and 15 are cut.
        if (!run.empty() && static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.day - run.back()->day - 1)) >
                                params.max_gap_days) {
            runs.push_back(std::move(run));
            run.clear();
        }
        run.push_back(&d);
    }
    if (!run.empty()) runs.push_back(std::move(run));

    std::vector<Suggestion> out;
    for (const auto& r : runs) {
        std::vector<Leg> legs;
        legs.push_back({{r.front()}, {}});
        for (std::size_t i = 1; i < r.size(); ++i) {
            const Day* prev = r[i - 1];
            const Day* d = r[i];
            // Both conditions are needed, so a long jump within one country stays in the leg. An
            // unknown country differs from a known one but equals another unknown one.
            if (km(prev->lat, prev->lon, d->lat, d->lon) > params.leg_km && d->country != prev->country)
                legs.push_back({{d}, {}});
            else
                legs.back().days.push_back(d);
        }
        // A one-day leg joins the next full leg, else the one before.
        std::vector<std::size_t> full;
        for (std::size_t i = 0; i < legs.size(); ++i)
            if (legs[i].days.size() >= 2) full.push_back(i);
        // A run made only of one-day legs suggests nothing, whatever min_days says.
        if (full.empty()) continue;
        for (std::size_t i = 0; i < legs.size(); ++i) {
            if (legs[i].days.size() >= 2) continue;
            // full is ascending, so the first index above i is the nearest later leg. With legs of
            // 1, 4 and 1 days, both single days join the middle one.
            auto next = std::find_if(full.begin(), full.end(), [&](std::size_t f) { return f > i; });
            const std::size_t to = next != full.end() ? *next : full.back();
            legs[to].attached.push_back(legs[i].days.front());
        }
        for (std::size_t f : full)
            if (auto s = suggestion_of(legs[f], photos_by_day, params)) out.push_back(std::move(*s));
    }
    return out;
}

std::vector<Suggestion> without_known(std::vector<Suggestion> suggestions,
                                      const std::vector<std::pair<Ymd, Ymd>>& known) {
    // Tested both ways because the share depends on whose days divide: a known 3-day trip inside a
    // 14-day suggestion covers only 3/14 of it, yet is itself fully covered, so the suggestion
    // goes. Exactly half is enough.
    std::erase_if(suggestions, [&](const Suggestion& s) {
        const std::pair<Ymd, Ymd> range{s.start, s.end};
        for (const auto& k : known)
            if (covered_share(range, k) >= 0.5 || covered_share(k, range) >= 0.5) return true;
        return false;
    });
    return suggestions;
}

}  // namespace quillo_core::trip_detect
