/*
 * Reads a photo's stored place in the shape each consumer needs and converts the full snapshot to
 * and from JSON. The two JSON functions form a pair: what one writes into an edit's reply, the
 * other accepts when it comes back as an undo, so keys and order must stay in step. Most readers
 * turn a failed query into an empty result, which callers cannot tell from a missing photo. The
 * place for the geographic prior is worked out from columns copied under the writer lock, after
 * that lock is released.
 */
#include "app/places/photo_places.h"

#include "core/db/gate.h"
#include "app/places/places_context.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "core/places/photo_place.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

using nlohmann::json;

namespace {

std::optional<float> opt_f32(const db::Row& r, std::size_t col) {
    auto v = r.opt_f64(col);
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A missing key and a null both give an empty optional; a present value of the wrong type is an
// error, so a damaged undo is not silently taken as "no value".
template <class T>
quillo_core::Result<std::optional<T>> read_opt(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<T>{};
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return quillo_core::fail("invalid type for \"{}\": expected a string", key);
        return std::optional<T>(it->get<std::string>());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // A number with a fraction part is refused even when whole: 1000 passes, 1000.0 does not.
        if (!it->is_number_integer()) return quillo_core::fail("invalid type for \"{}\": expected an integer", key);
        // The JSON library keeps large positive integers as unsigned. Without this test
        // 9223372036854775808, one above the signed maximum, would be converted to a negative
        // number.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return quillo_core::fail("\"{}\" is out of range", key);
        return std::optional<T>(it->get<std::int64_t>());
    } else {
        // Integers are accepted as well: a latitude of 48 is read as 48.0.
        if (!it->is_number()) return quillo_core::fail("invalid type for \"{}\": expected a number", key);
        return std::optional<T>(it->get<double>());
    }
}

}  // namespace

std::optional<PhotoPoint> photo_point(db::Connection& conn, std::string_view lr_id) {
    auto row = conn.query_row("SELECT lat, lon, country_code, country, location FROM images WHERE lr_id = ?",
                              db::params(lr_id));
    if (!row || !*row) return std::nullopt;
    const auto& r = **row;
    // The indexes follow the column order of the query and the values the member order of
    // PhotoPoint; reordering either one misplaces fields of the same type without a compile error.
    return PhotoPoint{opt_f32(r, 0), opt_f32(r, 1), r.opt_str(2), r.opt_str(3), r.opt_str(4)};
}

// Absent values are written as null, so the keys are the same for every photo. "preTrip" is
// positional: location, country, country code.
json to_json(const LocationSnapshot& s) {
    auto num = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    auto integer = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"lat", num(s.lat)},
                {"lon", num(s.lon)},
                {"location", opt_json(s.location)},
                {"country", opt_json(s.country)},
                {"countryCode", opt_json(s.country_code)},
                {"accuracyM", integer(s.accuracy_m)},
                {"manual", s.manual},
                {"tripId", integer(s.trip_id)},
                {"preTrip", json::array({opt_json(s.pre_trip_location), opt_json(s.pre_trip_country),
                                         opt_json(s.pre_trip_country_code)})}};
}

quillo_core::Result<LocationSnapshot> location_snapshot_from_json(const json& j) {
    if (!j.is_object()) return quillo_core::fail("invalid type: expected a location snapshot object");
    LocationSnapshot s;
    auto manual = j.find("manual");
    // "manual" has no empty state in the snapshot, so a missing key is an error instead of a
    // guessed false.
    if (manual == j.end()) return quillo_core::fail("missing field \"manual\"");
    if (!manual->is_boolean()) return quillo_core::fail("invalid type for \"manual\": expected a boolean");
    s.manual = manual->get<bool>();
    s.lat = TRY(read_opt<double>(j, "lat"));
    s.lon = TRY(read_opt<double>(j, "lon"));
    s.location = TRY(read_opt<std::string>(j, "location"));
    s.country = TRY(read_opt<std::string>(j, "country"));
    s.country_code = TRY(read_opt<std::string>(j, "countryCode"));
    s.accuracy_m = TRY(read_opt<std::int64_t>(j, "accuracyM"));
    s.trip_id = TRY(read_opt<std::int64_t>(j, "tripId"));
    // Without "preTrip" the three earlier texts stay empty; an array of any other length is
    // refused, since its positions would have no clear meaning.
    if (auto pre = j.find("preTrip"); pre != j.end() && !pre->is_null()) {
        if (!pre->is_array() || pre->size() != 3) return quillo_core::fail("\"preTrip\" must hold three values");
        // The targets must stand in the order in which to_json writes the array.
        std::optional<std::string>* out[] = {&s.pre_trip_location, &s.pre_trip_country, &s.pre_trip_country_code};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& v = (*pre)[i];
            if (v.is_null()) continue;
            if (!v.is_string()) return quillo_core::fail("\"preTrip\" holds a value that is not a string");
            *out[i] = v.get<std::string>();
        }
    }
    return s;
}

// Drops the error. A caller that must tell a failed read from an empty place uses read_location
// itself, as handle_set_location does for its "previous" value.
LocationSnapshot read_location_snapshot(db::Connection& conn, std::int64_t image_id) {
    return quillo_core::store::read_location(conn, image_id).value_or(LocationSnapshot{});
}

quillo_core::metadata_sync::LocationFacts location_facts_on(db::Connection& conn, std::string_view lr_id) {
    // A place counts as manual here only if it is marked so and belongs to no trip: a marked photo
    // with trip_id 7 gives false, as does a NULL mark.
    auto row = conn.query_row("SELECT lat, lon, location_accuracy_m, COALESCE(location_manual, FALSE) AND trip_id IS "
                              "NULL, country, country_code FROM images WHERE lr_id = ?",
                              db::params(lr_id));
    if (!row || !*row) return {};
    const auto& r = **row;
    return location_facts_of({r.opt_f64(0), r.opt_f64(1), r.opt_i64(2), r.boolean(3), r.opt_str(4), r.opt_str(5)});
}

quillo_core::metadata_sync::LocationFacts location_facts_of(const quillo_core::store::LocationRow& row) {
    quillo_core::metadata_sync::LocationFacts f;
    f.lat = row.lat;
    f.lon = row.lon;
    // Exact match with the accuracy stored when a whole country is chosen; a missing accuracy or
    // 499999 is not country level.
    f.country_level = row.accuracy_m == std::optional<std::int64_t>(500'000);
    f.manual = row.manual;
    f.country = row.country;
    f.country_code = row.country_code;
    return f;
}

std::optional<quillo_core::geo_prior::Place> place_of_image(const PlacesContext& state, std::string_view lr_id) {
    namespace pp = quillo_core::photo_place;
    // Filled under the lock and used after it, so the city and country lookups do not hold up
    // other users of the writer.
    std::optional<pp::PlaceFacts> facts;
    {
        auto w = state.writer->lock();
        auto row = w->query_row("SELECT " + pp::prior_place_columns("") + " FROM images WHERE lr_id = ?",
                                db::params(lr_id));
        if (!row || !*row) return std::nullopt;
        auto f = pp::PlaceFacts::from_row(**row, 0);
        if (!f) return std::nullopt;
        facts = std::move(*f);
    }
    // The index pointer may be null, since the context can be without one.
    return pp::prior_place(*facts, state.geo_index.get(), quillo_core::geo::CityIndex::bundled());
}

IptcPlace identify_place(const CatalogPlaceReader& read_catalog, const std::optional<std::filesystem::path>& catalog,
                         std::string_view lr_id, IptcPlace sent) {
    // Without a catalog path or a reader there is nothing to ask, and the place sent is used
    // whole.
    if (!catalog || !read_catalog) return sent;
    auto found = read_catalog(*catalog, lr_id);
    if (!found) return sent;
    IptcPlace out = std::move(*found);
    // A country made only of white space does not count as sent: "  " leaves the catalog's country
    // in place. The other fields are the catalog's, even where the request had values.
    if (sent.country && !quillo_core::taxonomy::trim_unicode(*sent.country).empty()) out.country = std::move(sent.country);
    return out;
}

}  // namespace quillo_tauri::server
