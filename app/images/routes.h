// The image routes: cached JPEGs of a photo, reveal in the file manager, the
// plug-in's pushed high-resolution JPEGs and the high-resolution build.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/images/thumb_cache.h"
#include "app/http/router.h"
#include "app/images/images_context.h"

namespace quillo_tauri::server::images {

void register_routes(Router& router, const ImagesContext& state);
// The routes of the external API, on the router the composition mounts
// under "/v1" (so `v1` holds paths without the prefix).
void register_v1_routes(Router& v1, const ImagesContext& state);

// The best image of a photo for a query ("s" = "1", "xs" or absent); none
// when nothing can be found. Blocking.
std::optional<Bytes> thumbnail_bytes(const ImagesContext& state, std::string_view lr_id, const QueryMap& query);

// POST /thumbnail/{lr_id}/local-hires: builds the display JPEG within the
// state's bound and answers the route's JSON. Blocking.
nlohmann::json handle_local_hires(const ImagesContext& state, const std::string& lr_id);

// One photo of the shareable-photo list, with image versions measured from
// the cache files.
struct ShareRecord {
    std::string lr_id;
    std::optional<std::string> species, sci, country, captured_at;
    float share_score = 0;
};
nlohmann::json share_item_json(const ShareRecord& rec, const fs::path& root,
                               const std::map<std::string, std::int64_t, std::less<>>& species_numbers);

}  // namespace quillo_tauri::server::images
