/*
 * Serves two desktop requests of the interface through blocking handlers, so image work and
 * starting a program stay off the thread that takes requests. Each handler checks its input first
 * and answers 400 before it reaches the platform, then turns the platform's outcome into a
 * response. The icon handler needs no state, while the link handler carries a copy of the context
 * to reach the launcher.
 */
#include "app/sources/system_links.h"

#include <algorithm>

#include "app/http/extract.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "app/platform/system_icon.h"
#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"
#include "core/text/url_http.h"

namespace quillo_tauri::server::source {

namespace ex = extract;
namespace icon = platform::system_icon;

// An out-of-range size is clamped, not refused: 5 gives 16 and 4000 gives 512.
std::uint32_t icon_size(std::optional<std::uint32_t> asked) { return asked ? std::clamp(*asked, 16u, 512u) : 64u; }

void register_system_link_routes(Router& router, const SourcesContext& state) {
    // Decoding and scaling an icon is blocking work.
    router.get("/system-icon", blocking_handler(*state.blocking, [](Request& req) {
                   const auto size = ex::query_field<std::uint32_t>(req, "size");
                   // There are two levels here: the outer result fails on a bad value, while an
                   // absent parameter is a success holding an empty optional, which `icon_size`
                   // turns into 64.
                   if (!size) return size.error().response();
                   const auto kind = req.query_value("kind");
                   std::optional<icon::IconKind> k;
                   if (kind == "apple") k = icon::IconKind::Photos;
                   else if (kind == "lightroom") k = icon::IconKind::LightroomClassic;
                   else if (kind == "folder") k = icon::IconKind::Folder;
                   if (!k) return Response::text(400, "kind must be apple|lightroom|folder");
                   std::optional<std::vector<std::uint8_t>> png;
                   // An exception is logged and leaves `png` empty, so it ends in the same 404 as
                   // a system that has no such icon.
                   try {
                       png = icon::png_for(icon_size(*size), *k);
                   } catch (const std::exception& e) {
                       quillo_core::applog::durable(std::string("system icon: ") + e.what());
                   }
                   if (!png) return Response::text(404, "no system icon");
                   Response r;
                   r.status = 200;
                   r.set_header("Content-Type", "image/png");
                   // 86400 seconds is one day, during which the browser may reuse the icon without
                   // asking again.
                   r.set_header("Cache-Control", "public, max-age=86400");
                   r.body.assign(png->begin(), png->end());
                   return r;
               }),
               // The interface shows it with <img>, which sends the cookie.
               RouteOptions().image());
    // The context is captured by value because the handler runs long after this function has
    // returned.
    router.post("/open-external", blocking_handler(*state.blocking, [state](Request& req) {
                    auto url = ex::json_as<std::string>(
                        req, [](const nlohmann::json& b) { return ex::field<std::string>(b, "url"); });
                    if (!url) return url.error().response();
                    // Nothing starts for a link that is not a web link.
                    if (!quillo_core::url_http::url_http_valide(*url))
                        return Response::json({{"ok", false}, {"error", "only http(s) URLs allowed"}}, 400);
                    // A value here means failure: the optional holds the error text and is empty
                    // when the link was opened.
                    if (auto err = platform::ouvrir_url_http(*state.images->launcher, *url))
                        return Response::json({{"ok", false}, {"error", *err}}, 500);
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::source
