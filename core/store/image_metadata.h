// The statements of the metadata sync the Lightroom Classic plug-in pushes
// for its catalog's photos: rating and label, path, capture time, place and
// camera facts, each keyed by the photo's identifier. A place set by hand is
// never overwritten, and a photo placed by a trip is never cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store::image_metadata {

// The rows changed.
Result<std::int64_t> set_rating_label(db::Connection& conn, std::string_view lr_id, std::int32_t rating,
                                      const std::optional<std::string>& label);
Result<> set_path(db::Connection& conn, std::string_view lr_id, std::string_view path);
Result<> set_captured_at(db::Connection& conn, std::string_view lr_id, std::string_view text);
// Both coordinates, when they differ from the stored point: the city,
// country and place text go with the old point.
Result<> set_point(db::Connection& conn, std::string_view lr_id, float lat, float lon);
Result<> set_lat(db::Connection& conn, std::string_view lr_id, float lat);
Result<> set_lon(db::Connection& conn, std::string_view lr_id, float lon);
// The photo carries no GPS: its point and what was derived from it go
// (its country too with `country_absent`). The rows changed.
Result<std::int64_t> clear_absent_gps(db::Connection& conn, std::string_view lr_id, bool country_absent);
// The photo carries neither GPS nor country. The rows changed.
Result<std::int64_t> clear_absent_country(db::Connection& conn, std::string_view lr_id);
Result<> set_country(db::Connection& conn, std::string_view lr_id, std::string_view country);
Result<> set_edited(db::Connection& conn, std::string_view lr_id, bool edited);

enum class CameraFact { camera_make, camera_model, lens, iso, aperture, shutter_speed };
Result<> set_camera_fact(db::Connection& conn, std::string_view lr_id, CameraFact fact, std::string_view value);
Result<> set_focal_mm(db::Connection& conn, std::string_view lr_id, double mm);

}  // namespace quillo_core::store::image_metadata
