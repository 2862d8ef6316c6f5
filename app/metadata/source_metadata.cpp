/*
 * Turns what a source says of a catalog's photos into the rows to store. Facts are first cleaned
 * photo by photo, then planned against a single read of the stored places, and the planned rows
 * are written together. The planner touches no database: its first pass settles facts and moved
 * points, the second countries and lost positions, the third place texts, and the later passes
 * read what the earlier ones left at the same index. The apply step runs it without place texts
 * and fills remaining countries once something has moved.
 */
#include "app/metadata/source_metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <vector>

#include "app/places/geo_backfills.h"
#include "core/places/country_index.h"
#include "core/places/country_names.h"
#include "core/metadata/xmp/signals.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace is = quillo_core::image_source;
namespace store = quillo_core::store;

quillo_core::store::SourceFactsRow source_facts_row(const std::string& lr_id, const SourceFacts& facts) {
    const is::PhotoMeta& m = facts.meta;
    store::SourceFactsRow row{.lr_id = lr_id,
                              .camera_make = m.camera_make,
                              .camera_model = m.camera_model,
                              .lens = m.lens,
                              .focal_mm = m.focal_mm,
                              .iso = m.iso,
                              .captured_at = m.captured_at};
    // A position with just one of its two coordinates is dropped whole, so the row holds both or
    // neither.
    if (m.lat && m.lon) {
        const float lat = *m.lat, lon = *m.lon;
        const bool on_globe = std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90.0f &&
                              std::abs(lon) <= 180.0f;
        // Both must be zero to be refused: (0, 0) is dropped while (0, 12.5), a real point on the
        // equator, is kept.
        if (on_globe && !(lat == 0.0f && lon == 0.0f)) row.lat = lat, row.lon = lon;
    }
    if (m.aperture) row.aperture = is::canonical_aperture(*m.aperture);
    if (m.shutter_speed) row.shutter_speed = is::canonical_shutter(*m.shutter_speed);
    if (m.camera_serial) {
        auto serial = quillo_core::taxonomy::trim_unicode(*m.camera_serial);
        if (!serial.empty()) row.camera_serial = std::string(serial);
    }
    // The clamp runs on the unsigned value before the cast, so a huge rating becomes 5 and cannot
    // turn negative.
    if (m.rating) row.rating = static_cast<std::int32_t>(std::min<std::uint32_t>(*m.rating, 5));
    row.color_label = quillo_core::xmp::color_label_of(facts.color_label);
    return row;
}

namespace {

bool usable_geo_code(const std::string& code) { return !code.empty() && code != "XX"; }

// None, an empty text and a text of spaces alone all count as blank, since the search then finds
// no other character.
bool blank_code(const std::optional<std::string>& code) {
    return !code || code->find_first_not_of(' ') == std::string::npos;
}

}  // namespace

TranchePlan plan_tranche(const quillo_core::geo::GeoIndex* geo_index, PointCountries& lookups,
                         const std::vector<quillo_core::store::StoredPlace>& stored,
                         const std::unordered_map<std::string, CatalogValues>& values, bool places) {
    namespace store = quillo_core::store;
    TranchePlan plan;
    plan.outcome.updated = static_cast<std::int64_t>(stored.size());
    plan.facts_only.reserve(stored.size());

    // Pass 1: facts, trips, moves.
    struct Held {
        // Kept at the photo's index in `stored`, because the later passes must judge by these
        // updated flags and not by the stored ones.
        bool manual, on_trip;  // after a trip placement was undone
    };
    std::vector<Held> held;
    held.reserve(stored.size());
    std::int64_t moves = 0;
    for (const store::StoredPlace& cur : stored) {
        // Throws when a stored photo has no entry, so `values` must cover every row of `stored`.
        const CatalogValues& v = values.at(cur.lr_id);
        store::RefreshedPhoto r;
        r.id = cur.id;
        r.facts = v.facts;
        r.lat = cur.lat, r.lon = cur.lon;
        r.country = cur.country, r.country_code = cur.country_code;
        bool manual = cur.location_manual, on_trip = cur.on_trip;
        const bool source_point = v.facts.lat && v.facts.lon;
        // The source's own point wins over a trip placement. Emptying the point and dropping
        // `manual` make the move test below succeed, so the photo takes the source's point and
        // counts as a move.
        if (on_trip && source_point) {
            r.leave_trip = true, r.clear_city = true, r.set_location = true;
            r.lat.reset(), r.lon.reset();
            r.location = cur.pre_trip_location;
            r.country = cur.pre_trip_country, r.country_code = cur.pre_trip_country_code;
            manual = false, on_trip = false;
        }
        // Differences up to 0.00001 degree are taken as rounding: 10.0 against 10.000005 stays
        // put, 10.0 against 10.00002 is a move.
        auto differs = [](float a, float b) { return static_cast<double>(std::abs(a - b)) > 0.00001; };
        // A photo without a complete stored point also counts as moved, so a first position takes
        // the same path as a changed one.
        if (source_point && !manual &&
            (!r.lat || !r.lon || differs(*r.lat, *v.facts.lat) || differs(*r.lon, *v.facts.lon))) {
            r.lat = v.facts.lat, r.lon = v.facts.lon;
            // The old country belongs to the old point; emptying the code is also what makes the
            // second pass look the new one up.
            r.country.reset(), r.country_code.reset();
            r.clear_city = true, r.clear_verdicts = true;
            ++moves;
        }
        plan.facts_only.push_back(std::move(r));
        held.push_back({manual, on_trip});
    }

    // Pass 2: the countries the moves left empty, then the positions the
    // catalog no longer holds.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        store::RefreshedPhoto& r = plan.facts_only[i];
        const auto [manual, on_trip] = held[i];
        // One move anywhere in the tranche opens the lookup to all its photos that have a point
        // but no code, moved or not. Without a move the index is not consulted.
        if (geo_index && moves > 0 && r.lat && r.lon && (!r.country_code || r.country_code->empty())) {
            // The key packs the exact bits of both floats, latitude in the upper half: (1.0, 2.0)
            // gives 0x3F80000040000000. Points share a lookup only when they are bit for bit the
            // same.
            const std::uint64_t key = (std::uint64_t{std::bit_cast<std::uint32_t>(*r.lat)} << 32) |
                                      std::bit_cast<std::uint32_t>(*r.lon);
            auto it = lookups.find(key);
            // Results without a usable code are kept as well, so such a point is searched once per
            // `lookups`.
            if (it == lookups.end()) it = lookups.emplace(key, geo_index->lookup(*r.lat, *r.lon)).first;
            if (usable_geo_code(it->second.code)) {
                r.country_code = it->second.code;
                // A country name already present stays; the lookup then supplies just the code.
                if (!r.country || r.country->empty()) r.country = it->second.country;
            }
        }
        if (values.at(stored[i].lr_id).no_gps && r.lat && !manual && !on_trip) {
            r.lat.reset(), r.lon.reset(), r.country.reset(), r.country_code.reset();
            r.clear_city = true, r.clear_verdicts = true;
            // Counted apart from `moves`, which is added after the loop: a removed position must
            // not switch on the country lookup for the photos that follow.
            ++plan.outcome.moved;
        }
    }
    plan.outcome.moved += moves;

    // Pass 3: the places, on a copy.
    if (!places) return plan;
    // Keyed by country text and code together, because the canonical name is asked for with both;
    // photos sharing the pair share one lookup.
    std::map<std::pair<std::string, std::optional<std::string>>, std::optional<quillo_core::country_names::CountryName>>
        canonical;
    plan.with_places.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Working on a copy leaves `facts_only` as it was, so the caller can store either list.
        store::RefreshedPhoto r = plan.facts_only[i];
        if (!held[i].manual) {
            const CatalogValues& v = values.at(stored[i].lr_id);
            r.set_location = true;
            // Tests the point as planned, so a photo whose position was just cleared takes the
            // text meant for photos without one.
            r.location = r.lat && r.lon ? v.place_with_point : v.place_without_point;
            // The source's code only fills a gap: " " with "FR" from the source becomes "FR",
            // while "DE" stays "DE".
            const std::optional<std::string> code_after = v.code && blank_code(r.country_code) ? v.code : r.country_code;
            r.country_code = code_after;
            if (v.country && r.country != v.country) {
                auto key = std::pair{*v.country, code_after};
                auto it = canonical.find(key);
                if (it == canonical.end())
                    it = canonical
                             .emplace(key, quillo_core::country_names::canonical(
                                               *v.country, code_after ? std::optional<std::string_view>(*code_after)
                                                                      : std::nullopt))
                             .first;
                // A country the canonical list does not know keeps the source's own text and the
                // code chosen above; a known one takes name and code together, so the two agree.
                r.country = it->second ? it->second->name : *v.country;
                if (it->second) r.country_code = it->second->code;
            }
        }
        plan.with_places.push_back(std::move(r));
    }
    return plan;
}


quillo_core::Result<quillo_core::store::SourceFactsOutcome> apply_source_metadata_with(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex* geo_index, std::string_view catalog,
    const std::map<std::string, SourceFacts>& facts, bool overwrite_labels) {
    std::unordered_map<std::string, CatalogValues> values;
    std::vector<std::string> ids;
    values.reserve(facts.size());
    ids.reserve(facts.size());
    for (const auto& [lr_id, f] : facts) {
        // A source read photo by photo says nothing of a position it lacks
        // and has no place texts: only the facts and their position rules.
        values.emplace(lr_id, CatalogValues{.facts = source_facts_row(lr_id, f)});
        ids.push_back(lr_id);
    }
    // Planning works from this single read, so nothing else may change these photos until the rows
    // are written.
    const auto stored = TRY_CTX("read photos", store::read_places_by_lr_id(conn, catalog, ids));
    PointCountries lookups;
    const TranchePlan plan = plan_tranche(geo_index, lookups, stored, values, false);
    auto written = store::write_refreshed_photos(conn, plan.facts_only, overwrite_labels);
    // Runs before the write's error is passed on, so the refresh table is dropped after a failed
    // write too.
    store::drop_refresh_table(conn);
    TRY(std::move(written));
    // Photos of other sources still without a country get it from their
    // point, as after any move.
    if (geo_index && plan.outcome.moved > 0) backfill_geo(conn, *geo_index);
    return plan.outcome;
}

}  // namespace quillo_tauri::server
