// A photo's references in other applications (`external_refs`: at most one
// per photo and application), set by the sibling application one photo at
// a time or in batches, and the reveal link that shows a photo in it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/http/http.h"
#include "app/http/router.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::platform {
class Launcher;
}

namespace quillo_tauri::server::v1 {

inline constexpr std::size_t kMaxLinksPerCall = 1000;

// Replaces the photo's reference for `app`: true when stored, false when
// the photo has no row, an error when the database failed (inside a
// transaction, that failure has aborted it).
quillo_core::Result<bool> store_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id,
                                             std::string_view app, std::string_view ref);

// The same as one answer: true when the photo has a row and the reference
// was stored. A failed write keeps the old reference.
bool set_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id, std::string_view app,
                      std::string_view ref);

// The link that shows the photo in the sibling application: through its
// catalog for a Lightroom Classic catalog the sibling declared, else through
// the photo's reference there; none for an unknown photo or without either.
std::optional<std::string> vantor_url_of(quillo_core::db::Connection& conn, std::string_view lr_id);

// The photo's render stamps, kind to stamp; empty on a database error.
std::map<std::string, std::string> render_sigs_of(quillo_core::db::Connection& conn, std::string_view lr_id);

// The body of PUT /v1/photos/{id}/links: `ref`, or `vantor_ref` in its place.
struct LinkPhotoBody {
    std::string app = "vantor";
    std::string ref;
};
quillo_core::Result<LinkPhotoBody> decode_link_photo_body(const nlohmann::json& body);

// The body of POST /v1/photos/links.
struct LinkPhotosItem {
    std::string photo_id;
    std::string app = "vantor";
    std::string ref;
};
struct LinkPhotosBody {
    std::vector<LinkPhotosItem> links;
};
quillo_core::Result<LinkPhotosBody> decode_link_photos_body(const nlohmann::json& body);

// The body of POST /vantor/reveal.
struct RevealBody {
    std::string lr_id;
};
quillo_core::Result<RevealBody> decode_reveal_body(const nlohmann::json& body);

// PUT /v1/photos/{id}/links and POST /v1/photos/links, under the writer
// lock for the whole request.
Response link_photo(const ApiContext& ctx, std::string_view id, const LinkPhotoBody& body);
Response link_photos(const ApiContext& ctx, const LinkPhotosBody& body);

// The launcher that hands reveal links over, looked up on each request.
using LauncherSource = std::function<std::shared_ptr<platform::Launcher>()>;

// POST /vantor/reveal: {"ok": false, "error": "not_known_to_vantor"}
// without a link, else {"ok", "url"} once the link was handed over (or not).
Response handle_vantor_reveal(const ApiContext& ctx, platform::Launcher* launcher, const RevealBody& body);
// GET /vantor/reveal-url/{lr_id}: {"url": link or null}; opens nothing.
Response handle_vantor_reveal_url(const ApiContext& ctx, std::string_view lr_id);

// The two interface routes of reveal links, outside /v1.
void register_reveal_routes(Router& r, const ApiContext& ctx, LauncherSource launcher);

}  // namespace quillo_tauri::server::v1
