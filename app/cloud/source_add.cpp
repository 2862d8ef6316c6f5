#include "app/cloud/source_add.h"

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/cloud/cloud_state.h"
#include "app/sources/catalog_names.h"
#include "core/db/duckdb.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace db = quillo_core::db;
using Json = nlohmann::json;
using Kind = api::ApiError::Kind;
using quillo_core::applog::durable;

namespace {

constexpr std::string_view kDefaultName = "Lightroom cloud";

Json refusal(std::string_view code) { return Json{{"ok", false}, {"error", code}}; }

std::optional<std::string> scope_text(const Albums& albums) {
    if (!albums) return std::nullopt;
    return Json(*albums).dump();
}

// The row of cloud catalog `catalog_id`, created under the first free name
// when there is none, with `albums` as its scope. One transaction: a failed
// look-up must never make a second row for the same cloud catalog.
quillo_core::Result<std::string> register_source(db::Connection& conn, const std::string& catalog_id,
                                                 const Albums& albums) {
    auto tx = TRY(db::Transaction::begin(conn));
    auto existing = TRY(conn.query_str(
        "SELECT name FROM catalogs WHERE COALESCE(kind,'lightroom') = 'lrcloud' AND provider_ref = ?",
        db::params(catalog_id)));
    std::string name;
    if (existing) {
        name = *existing;
    } else {
        name = dedupe_catalog_name(conn, std::string(kDefaultName));
        TRY(conn.execute("INSERT INTO catalogs (name, path, kind, provider_ref) VALUES (?, '', 'lrcloud', ?)",
                         db::params(name, catalog_id)));
    }
    TRY(conn.execute("UPDATE catalogs SET import_scope = ? WHERE name = ?", db::params(scope_text(albums), name)));
    TRY(tx.commit());
    return name;
}

Json queue_scan(const SourcesContext& state, const std::string& name, Albums albums, std::optional<BatchChain> chain) {
    const std::uint64_t id =
        enqueue_batch_in_chain(state, "lrcloud", name, LrCloudScan{name, std::move(albums)}, std::move(chain));
    try_dispatch_next(state);
    return Json{{"ok", true}, {"name", name}, {"queued", is_queued(state, id)}};
}

// A stored scope that reads as a non-empty array of texts; anything else
// (NULL, unreadable, empty, other values) is the whole catalog.
Albums stored_scope(const SourcesContext& state, const std::string& name) {
    std::optional<std::string> text;
    {
        auto w = state.writer->lock();
        auto r = w->query_str("SELECT import_scope FROM catalogs WHERE name = ?", db::params(name));
        if (!r) {
            durable(fmt::format("lrcloud rescan {:?}: stored scope unreadable ({}), whole catalog", name,
                                r.error().to_string()));
            return std::nullopt;
        }
        text = *r;
    }
    if (!text) return std::nullopt;
    const Json v = Json::parse(*text, nullptr, false);
    if (!v.is_array() || v.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

std::vector<std::string> albums_of_selection(const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& entry : selection) {
        std::string_view s = entry;
        while (s.starts_with("ALBUM:")) s.remove_prefix(6);
        if (!s.empty()) out.emplace_back(s);
    }
    return out;
}

Json add_source(const SourcesContext& state, const Albums& albums_in, std::optional<BatchChain> chain) {
    const CloudContext cloud(state);
    if (!state.lrcloud || !state.lrcloud->connected.get()) return refusal("lrcloud_not_connected");
    auto c = client(cloud);
    if (!c) return refusal("lrcloud_not_configured");
    auto catalog = c->catalog_id(api::never());
    if (!catalog) {
        const auto& e = catalog.error();
        if (e.kind == Kind::SignInRequired) {
            set_connected(cloud, false);
            return refusal("lrcloud_reauth_required");
        }
        // How the service answers the catalog request of an account without
        // the photo service (as the sign-in reads it too).
        if (e.kind == Kind::NotEntitled || e.kind == Kind::NotFound ||
            (e.kind == Kind::Http && (e.status == 403 || e.status == 404)))
            return refusal("lrcloud_not_entitled");
        return refusal("lrcloud_network");
    }

    Albums albums = albums_in;
    if (albums && albums->empty()) albums.reset();

    quillo_core::Result<std::string> name = std::string();
    {
        auto w = state.writer->lock();
        name = register_source(*w, *catalog, albums);
    }
    if (!name) {
        // A scan of a source without its row would file photos under a
        // catalog nobody can see or remove: say so instead.
        durable(fmt::format("lrcloud source add: not registered ({})", name.error().to_string()));
        return refusal("source_not_saved");
    }
    return queue_scan(state, *name, std::move(albums), std::move(chain));
}

Json rescan(const SourcesContext& state, const std::string& name, bool whole, const std::vector<std::string>& selection,
            std::optional<BatchChain> chain) {
    Albums albums;
    if (whole) {
        auto w = state.writer->lock();
        if (auto r = w->execute("UPDATE catalogs SET import_scope = NULL WHERE name = ?", db::params(name)); !r)
            durable(fmt::format("lrcloud rescan {:?}: scope not cleared ({})", name, r.error().to_string()));
    } else if (!selection.empty()) {
        albums = albums_of_selection(selection);
    } else {
        albums = stored_scope(state, name);
    }
    return queue_scan(state, name, std::move(albums), std::move(chain));
}

}  // namespace quillo_tauri::server::lrcloud_source
