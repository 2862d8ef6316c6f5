// A photo's stored place as the other subsystems read it: its point, all its
// location columns (kept by location editing for undo), the facts handed to
// metadata write-back, and the place the geographic prior uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/lightroom/photos.h"
#include "core/places/geo_prior.h"
#include "core/store/image_location.h"
#include "core/store/write_back_rows.h"
#include "core/metadata/metadata_sync/location_facts.h"
#include "app/places/places_context.h"

namespace quillo_tauri::server {

// A photo's point and place texts.
struct PhotoPoint {
    std::optional<float> lat;
    std::optional<float> lon;
    std::optional<std::string> country_code;
    std::optional<std::string> country;
    std::optional<std::string> location;
    bool operator==(const PhotoPoint&) const = default;
};

// "SELECT lat, lon, country_code, country, location FROM images WHERE lr_id
// = ?"; none for an unknown photo or a failed query.
std::optional<PhotoPoint> photo_point(quillo_core::db::Connection& conn, std::string_view lr_id);

// Every location column of one photo.
using LocationSnapshot = quillo_core::store::StoredLocation;
nlohmann::json to_json(const LocationSnapshot& s);
// The same form read back: "manual" is required, every other key may be
// missing (null); a present key of the wrong type is refused.
quillo_core::Result<LocationSnapshot> location_snapshot_from_json(const nlohmann::json& j);

// The snapshot of photo `image_id`; the empty snapshot for an unknown photo
// or a failed query.
LocationSnapshot read_location_snapshot(quillo_core::db::Connection& conn, std::int64_t image_id);

// The photo's location facts for metadata write-back; empty facts for an
// unknown photo or a failed query.
quillo_core::metadata_sync::LocationFacts location_facts_on(quillo_core::db::Connection& conn,
                                                            std::string_view lr_id);
// The same from the photo's position read by the caller.
quillo_core::metadata_sync::LocationFacts location_facts_of(const quillo_core::store::LocationRow& row);

// The place the geographic prior uses for a photo: its coordinates, else the
// city its location text names in its country, else its country's interior
// point. Takes the writer lock for one query: never call it while holding it.
std::optional<quillo_core::geo_prior::Place> place_of_image(const PlacesContext& state, std::string_view lr_id);

// The IPTC place of one photo: country, ISO country code, city, location and
// state, each optional.
using IptcPlace = quillo_core::lrcat::IptcPlace;

// Reads the IPTC place of one photo from a Lightroom Classic catalog: none
// when the catalog cannot be read or does not hold the photo.
using CatalogPlaceReader =
    std::function<std::optional<IptcPlace>(const std::filesystem::path& catalog, std::string_view lr_id)>;

// The place to store for a photo sent by the Lightroom Classic plug-in: the
// catalog's own place when a catalog is named and holds the photo (keeping
// the country the request sent, if any), else the place sent unchanged.
IptcPlace identify_place(const CatalogPlaceReader& read_catalog, const std::optional<std::filesystem::path>& catalog,
                         std::string_view lr_id, IptcPlace sent);

}  // namespace quillo_tauri::server
