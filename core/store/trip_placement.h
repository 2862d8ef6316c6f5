// The SQL that decides and undoes a trip's placement of photos, shared by
// the placement pass, the CSV import and every road that gives a photo its
// own coordinates back, so that all of them agree on what "placed by a
// trip" means and on what a release restores.
#pragma once

#include <string_view>

namespace quillo_core::store::trip_placement {

// Over the alias `i` of `images`: a photo may be placed when it has a
// capture time and is already placed by a trip, or has no complete
// position and no hand-set place.
inline constexpr std::string_view kEligible =
    "i.captured_at IS NOT NULL AND (i.trip_id IS NOT NULL OR ((i.lat IS NULL OR i.lon IS NULL) AND NOT "
    "COALESCE(i.location_manual, FALSE)))";

// The location a trip `t` writes: its place text, or NULL when the text is
// only the country's name (the country column already says it).
inline constexpr std::string_view kTripLocation = "nullif(t.place, t.country)";

// The assignments that give a photo back the place it had before its first
// trip placement: the trip's point, accuracy and city label go, and the
// photo is no longer marked as placed by hand.
inline constexpr std::string_view kReleaseAssignments =
    "lat = NULL, lon = NULL, location_accuracy_m = NULL, geo_city = NULL, location = pre_trip_location, "
    "country = pre_trip_country, country_code = pre_trip_country_code, location_manual = FALSE, trip_id = NULL, "
    "pre_trip_location = NULL, pre_trip_country = NULL, pre_trip_country_code = NULL";

}  // namespace quillo_core::store::trip_placement
