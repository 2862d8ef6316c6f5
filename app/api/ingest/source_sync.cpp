/*
 * Answers the requests that let the application sync a source or a photo's files itself. A source
 * sync checks the body, looks the catalog up by name, lets `can_self_sync` decide and then queues
 * the work; the two photo calls check that the photo exists and answer with its current sync
 * status. Pooled readers are held only for the lookups, not while the services work.
 */
#include "app/api/ingest/source_sync.h"

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/api/ingest/run_body.h"
#include "core/db/gate.h"
#include "core/store/frame_facts.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
namespace errors = v1::errors;

namespace {

bool photo_known(const v1::ApiContext& ctx, std::string_view id) {
    auto r = ctx.read_pool->lock();
    auto exists = quillo_core::store::photo_exists(*r, id);
    // A failed lookup counts as an unknown photo, so both callers answer photo_not_found.
    return exists && *exists;
}

Response photo_reply(const IngestServices& services, std::string_view id) {
    return Response::json(json{{"fileSync", services.file_sync_status(id)}, {"photoId", id}});
}

}  // namespace

std::pair<bool, std::string_view> can_self_sync(const IngestServices& services, std::string_view kind,
                                                std::string_view name, const std::optional<std::string>& path) {
    if (kind == "folder") return {true, "folder_needs_user_activation"};
    if (kind == "vantor") return {true, "vantor_owned"};
    if (kind != "lightroom") return {true, "not_a_lightroom_catalog"};
    // Tests run from the source's kind to the way in, and the first match decides. An open catalog
    // therefore goes through the plug-in even when its previews are readable; direct reading needs
    // the setting on, a path and readable previews.
    if (services.plugin_has_open(name)) return {false, "lightroom_plugin"};
    if (!services.direct_analysis_on()) return {true, "lightroom_closed"};
    if (path && services.previews_readable(*path)) return {false, "lrcat_direct"};
    return {true, "no_readable_previews"};
}

Response sync_source(const v1::ApiContext& ctx, const IngestServices& services, std::string_view id,
                     std::string_view raw_body) {
    // Parsed before the lookup, so a malformed body gets 400 even for an unknown source.
    auto body = parse_sync_body(raw_body);
    if (!body) return v1::api_error_details(400, errors::kBadJson, std::string(body.error().message()));
    std::optional<quillo_core::db::Row> row;
    {
        auto r = ctx.read_pool->lock();
        // A catalog with a null kind is treated as a Lightroom one.
        auto found = r->query_row("SELECT COALESCE(kind, 'lightroom'), path FROM catalogs WHERE name = ?",
                                  quillo_core::db::params(id));
        if (!found) quillo_core::applog::durable(fmt::format("source sync {}: {}", id, found.error().to_string()));
        if (found) row = std::move(*found);
    }
    if (!row) return errors::reply(errors::source_not_found);
    // `code` serves both outcomes: the `reason` of a refusal, or the `via` of an accepted sync.
    const auto [refused, code] = can_self_sync(services, row->str(0), id, row->opt_str(1));
    if (refused) return errors::reply(errors::cannot_sync, {{"reason", code}});
    const std::uint64_t queue_id = services.queue_lightroom_new(id);
    json out = json::object();
    out["id"] = id;
    out["queueId"] = queue_id;
    out["scope"] = "new";
    out["via"] = code;
    return Response::json(out, 202);
}

Response file_sync(const v1::ApiContext& ctx, const IngestServices& services, std::string_view id) {
    if (!photo_known(ctx, id)) return errors::reply(errors::photo_not_found);
    return photo_reply(services, id);
}

Response send_metadata(const v1::ApiContext& ctx, const IngestServices& services, std::string_view id) {
    if (!photo_known(ctx, id)) return errors::reply(errors::photo_not_found);
    try {
        services.send_metadata(id);
    } catch (const std::exception& e) {
        // A throw is only logged; the reply still carries the photo's status.
        quillo_core::applog::durable(fmt::format("send metadata of {}: {}", id, e.what()));
    }
    return photo_reply(services, id);
}

}  // namespace quillo_tauri::server::v1_ingest
