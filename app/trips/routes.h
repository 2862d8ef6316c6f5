// The trips routes (list, create, change, delete, resolve a place) and the
// step that places photos again after trips change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/http/router.h"
#include "app/trips/trips_context.h"
#include "core/trips/trip_apply.h"
#include "core/trips/trip_csv.h"
#include "core/trips/trip_detect.h"
#include "core/trips/trips.h"

namespace quillo_tauri::server::trips {

// The body of POST /trips, PUT /trips/{id} and POST /trips/resolve.
struct TripBody {
    std::string start;
    std::string end;
    std::string name;
    std::string place;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> radius_km;
    std::optional<std::int64_t> parent_id;
};
quillo_core::Result<TripBody> decode_trip_body(const nlohmann::json& body);

// 400 {"ok": false, "error": code}.
Response trip_error(quillo_core::trips::TripError e);

struct ValidTrip {
    quillo_core::trips::Ymd start;
    quillo_core::trips::Ymd end;
    std::optional<quillo_core::trips::ResolvedPlace> place;
};
// The body's dates (ISO, else day first) and its resolved place, when it
// asks for one.
std::expected<ValidTrip, quillo_core::trips::TripError> validated(const TripsContext& ctx, const TripBody& body);

// POST /trips (no id) and PUT /trips/{id}.
Response save_trip(const TripsContext& ctx, std::optional<std::int64_t> id, const TripBody& body);

// Places the whole library again after a trip changed; starts the
// geographic catch-up when photos moved. Returns the photos moved.
std::size_t trips_changed(const TripsContext& ctx);

// Runs one placement pass under the writer lock, logs and announces it.
// The photos whose placement changed; 0 on failure.
std::size_t apply_trips(const TripsApplyContext& ctx, const quillo_core::trips::ApplyScope& scope);

// The catch-up of the geographic loop: places the whole library at the
// first run (and after a failed whole-library pass), else the photos added
// since `prev_max`. Returns the greatest image id to pass next time; a
// failed read or pass keeps `prev_max`, so no new photo is skipped.
std::optional<std::int64_t> apply_trips_to_new_photos(const TripsApplyContext& ctx,
                                                      std::optional<std::int64_t> prev_max);

// An unsaved trip that stands for an imported line among the known trips,
// so that a later identical line is seen as a duplicate.
quillo_core::trips::Trip as_known(quillo_core::trips::Ymd start, quillo_core::trips::Ymd end,
                                  const std::optional<std::string>& name,
                                  const std::optional<quillo_core::trips::ResolvedPlace>& place);

// The body of both import routes: the CSV text.
struct ImportBody {
    std::string csv;
};
quillo_core::Result<ImportBody> decode_import_body(const nlohmann::json& body);

// POST /trips/import/preview: what every line would become; writes nothing.
Response handle_trips_import_preview(const TripsContext& ctx, const ImportBody& body);
// POST /trips/import: every new line stored, all or nothing.
Response handle_trips_import(const TripsContext& ctx, const ImportBody& body);

// "City, Country" of the nearest city within 40 km of the point, the country
// being the country index's answer there; none without such a city.
std::optional<std::string> place_label(const quillo_core::geo::GeoIndex& countries, double lat, double lon);

// The dated photos outside any trip: their own position when it can be
// mapped, else their country's interior point (marked derived), else none.
quillo_core::Result<std::vector<quillo_core::trip_detect::Observation>> suggest_obs(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex& countries);

void register_routes(Router& router, const TripsContext& ctx);

}  // namespace quillo_tauri::server::trips
