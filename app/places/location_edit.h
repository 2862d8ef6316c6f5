// Location editing: placing a photo on the map or at a country, clearing
// its place, or putting back what it had (undo), through
//   POST /images/{lr_id}/location
// Every reply carries the place before the change ("previous"), which sent
// back as "restore" undoes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/places/photo_places.h"
#include "app/places/places_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct SetLocationBody {
    std::optional<std::string> country_code;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> location;
    std::optional<std::int64_t> accuracy_m;
    bool clear = false;
    std::optional<LocationSnapshot> restore;
};
quillo_core::Result<SetLocationBody> decode_set_location_body(const nlohmann::json& body);

// Schedules the write-back of a photo's metadata to its source (file,
// catalog or library), as the user's write settings say.
using MetadataWriteBack = std::function<void(const std::string& lr_id)>;

// The follow-up of every change, run on the blocking pool: the photo's
// geographic verdicts dropped and computed again, the change journalled as
// "location_changed", then the write-back scheduled.
void location_changed(const PlacesContext& ctx, const std::string& lr_id, const MetadataWriteBack& write_back);

// Blocking.
Response handle_set_location(const PlacesContext& ctx, const std::string& lr_id, const SetLocationBody& body,
                             const MetadataWriteBack& write_back);

void register_location_route(Router& router, const PlacesContext& ctx, MetadataWriteBack write_back);

}  // namespace quillo_tauri::server
