/*
 * Answers an export request with a freshly rendered JPEG, or with a small JSON refusal. The
 * handler parses the edge, turns away identifiers that have no local file, reads the photo's facts
 * from the database, fills in a catalog path and then hands everything to the renderer. Each step
 * can end the request with its own reply, so the later ones can rely on what the earlier ones
 * settled. The database reader is given back before the slow rendering starts.
 */
#include "app/share/share_export.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "app/images/display.h"
#include "app/images/dxo.h"
#include "app/images/export_render.h"
#include "app/runtime/plugin_state.h"
#include "core/text/text.h"

namespace quillo_tauri::server::share_export {

namespace {

constexpr std::uint32_t kMinEdge = 1600;
constexpr std::uint32_t kMaxEdge = 4096;

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Only the first "+" is dropped, so "+2000" gives 2000 while "++2000" fails the digit test. "800"
// is raised to 1600, "9000" is lowered to 4096, and "99999999999" overflows 32 bits and gives none
// instead of being clamped.
std::optional<std::uint32_t> export_edge(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = quillo_core::taxonomy::trim_ascii(*text);
    if (t.empty()) return std::nullopt;
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return std::clamp(v, kMinEdge, kMaxEdge);
}

Response refuse(unsigned status, std::string_view text) {
    return Response::json({{"error", std::string(text)}}, status);
}

void handle_export(const ShareState& state, Request& req, Responder res) {
    // 1. The edge is checked before anything else.
    const auto edge = export_edge(req.query_value("edge"));
    if (!edge) {
        res.send(refuse(400, "edge"));
        return;
    }
    // 2. Photos of the libraries and cloud services have no local source.
    const std::string lr_id(req.param("lr_id"));
    for (std::string_view prefix : {"ap:", "gp:", "lc:"})
        if (lr_id.starts_with(prefix)) {
            res.send(refuse(404, "no_larger_source"));
            return;
        }
    // 3. The photo's sources, read on a reader released before rendering.
    ExportPhotoFacts facts;
    {
        auto reader = state.read_pool->lock();
        auto row = reader->query_row(
            "SELECT i.lr_path, i.preview_path, i.preview_orient, c.path, "
            "CASE WHEN i.frame_basis = 'dxo' THEN i.dxo_preview_sig END "
            "FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?",
            quillo_core::db::params(lr_id));
        // A failed query and an unknown photo get the same answer. A photo without a matching
        // catalog still yields a row, because of the LEFT JOIN, and its path comes back null.
        if (!row || !*row) {
            res.send(refuse(404, "no_image"));
            return;
        }
        const auto& r = **row;
        facts = {r.opt_str(0), r.opt_str(1), std::nullopt, r.opt_str(3), r.opt_str(4)};
        // The column holds the orientation's number; the builders want its code.
        if (auto o = r.opt_i64(2); o && *o >= 0 && *o < 8)
            facts.preview_orient = std::string(images::PreviewOrient{static_cast<std::uint8_t>(*o)}.code());
    }
    // 4. The photo's catalog, else the one the plug-in last reported open.
    if (!non_empty(facts.catalog_path)) {
        // An empty path becomes none, so the renderer gets either a usable path or nothing.
        facts.catalog_path.reset();
        if (state.plugin) {
            std::lock_guard lock(state.plugin->heartbeat_mu);
            // The reported path is tested and copied under the one lock.
            if (non_empty(state.plugin->lr_catalog_path)) facts.catalog_path = state.plugin->lr_catalog_path;
        }
    }
    const auto roots = dxo_roots(state.images.get());
    // 5–6. This handler already runs on the blocking pool.
    auto rendered = render_export_image(lr_id, facts, roots, *edge);
    if (!rendered) {
        res.send(refuse(404, "no_larger_source"));
        return;
    }
    Response r;
    r.body.assign(rendered->first.begin(), rendered->first.end());
    r.set_header("Content-Type", "image/jpeg");
    r.set_header("Cache-Control", "no-store");
    r.set_header("X-Quillo-Long-Edge", std::to_string(rendered->second));
    res.send(std::move(r));
}

}  // namespace quillo_tauri::server::share_export
