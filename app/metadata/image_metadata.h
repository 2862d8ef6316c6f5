// The metadata sync of a Lightroom Classic catalog: the plug-in pushes its
// photos' ratings, colour labels, paths, capture times, places and camera
// facts, and each photo's row follows them. Every item is stored in one
// transaction: an item that fails leaves its photo as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/metadata/metadata_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// How far the plug-in's current sync run is, as it last reported.
struct MetadataSyncProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t updated_at = 0;  // Unix seconds of the last report
};

// One photo as the plug-in reports it.
struct MetadataItem {
    std::string lr_id;
    std::optional<std::int32_t> rating;  // absent means 0
    std::optional<std::string> color_label;
    std::optional<bool> edited;
    std::optional<std::string> path;
    std::optional<std::string> captured_at;
    std::optional<std::string> lat;
    std::optional<std::string> lon;
    std::optional<std::string> country;
    bool gps_absent = false;
    bool country_absent = false;
    std::optional<std::string> camera_make, camera_model, lens, iso, aperture, shutter_speed;
    std::optional<std::string> focal_length;
};

struct MetadataBody {
    std::vector<MetadataItem> items;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
};

// The body of POST /image-metadata; unknown keys are ignored.
quillo_core::Result<MetadataBody> decode_metadata_body(const nlohmann::json& body);

struct MetadataSyncOutcome {
    std::uint64_t updated = 0;        // items whose photo took the rating and label
    std::vector<std::string> failed;  // items rolled back, in order
};

// Stores the items, holding the writer for the whole body:
// - the rating (0 when absent) and the cleaned colour label;
// - a path only for a photo of a Lightroom Classic catalog, and only an
//   absolute one without control characters (a folder photo keeps the path
//   its scan found);
// - the point when both coordinates are on the globe and differ from the
//   stored one, else each coordinate that is within its range alone; a
//   coordinate off the globe or not finite is never stored; a place set by
//   hand is never overwritten, and a trip placement gives way to a real point;
// - "gps_absent" clears the point (and "country_absent" the country) of a
//   photo neither placed by hand nor by a trip;
// - the country, the edited flag, the camera facts and the focal length.
// Then fills missing countries from the points when the index is loaded.
MetadataSyncOutcome apply_image_metadata(const MetadataContext& ctx, const MetadataBody& body);

// Records the run's progress when the body carries a total.
void note_metadata_progress(const MetadataContext& ctx, const MetadataBody& body, std::uint64_t now);

// POST /image-metadata: {"failed": [...], "ok": true, "updated": n}.
nlohmann::json handle_image_metadata(const MetadataContext& ctx, const MetadataBody& body);

}  // namespace quillo_tauri::server
