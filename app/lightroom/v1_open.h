// Outside applications' open requests: POST /v1/open and the quillo://
// links, both ending in the program's one open request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/quillo_link.h"
#include "app/http/router.h"
#include "app/lightroom/open_in_quillo.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// Both roads name the asking application "vantor".
namespace v1 {

inline constexpr std::string_view kOutsideOrigin = "vantor";

// {"photoIds": [...], "focus"?}; other keys ignored.
struct OpenBody {
    std::vector<std::string> photo_ids;
    std::optional<std::string> focus;
};
quillo_core::Result<OpenBody> decode_open_body(const nlohmann::json& body);

// {"count": n, "ok": true}: n identifiers handed to the open request.
nlohmann::json open_in_quillo(const OpenInQuilloContext& ctx, const OpenBody& body);

// Acts on a parsed link: Open becomes the open request, Home the event that
// opens the home view, Background nothing.
void route_quillo_link(const OpenInQuilloContext& ctx, const QuilloLink& link);

// POST /open, for the /v1 table.
void register_v1_routes(Router& router, const OpenInQuilloContext& ctx);

}  // namespace v1

}  // namespace quillo_tauri::server
