/*
 * Takes the collections the plug-in sends for one catalog and hands them to the store in a single
 * call. The body is decoded in full before the writer lock is taken, so a malformed one never
 * reaches the store.
 */
#include "app/lightroom/collections_sync.h"

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

using nlohmann::json;
using quillo_core::collections::CollectionInput;

namespace {

// A key that is absent gives an empty string, while a value of the wrong type is still an error.
quillo_core::Result<std::string> text_or_empty(const json& obj, std::string_view key) {
    return TRY(extract::optional_field<std::string>(obj, key)).value_or(std::string());
}

// Only lr_local_id is required. A collection without lr_ids is kept, with no members.
quillo_core::Result<CollectionInput> decode_collection(const json& c) {
    CollectionInput in;
    in.lr_local_id = TRY(extract::field<std::string>(c, "lr_local_id"));
    in.name = TRY(text_or_empty(c, "name"));
    in.set_path = TRY(text_or_empty(c, "set_path"));
    in.kind = TRY(text_or_empty(c, "kind"));
    in.lr_ids = TRY(extract::optional_list_field<std::string>(c, "lr_ids")).value_or(std::vector<std::string>{});
    return in;
}

}  // namespace

// Accepts a body without collections, or with null there, as an empty list. One bad entry fails
// the whole body, so the store is never given part of a list.
quillo_core::Result<CollectionsSyncBody> decode_collections_sync(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    CollectionsSyncBody b;
    b.catalog = TRY(text_or_empty(body, "catalog"));
    auto it = body.find("collections");
    if (it == body.end() || it->is_null()) return b;
    if (!it->is_array())
        return quillo_core::fail("collections: invalid type: {}, expected a sequence", extract::detail::json_kind(*it));
    b.collections.reserve(it->size());
    for (const auto& c : *it) b.collections.push_back(TRY_CTX("collections", decode_collection(c)));
    return b;
}

json handle_collections_sync(const LightroomContext& ctx, const CollectionsSyncBody& body) {
    // A missing catalog key was decoded as an empty name, so both cases are refused here, before
    // any lock.
    if (body.catalog.empty()) return {{"error", "missing catalog"}, {"ok", false}};
    quillo_core::Result<quillo_core::collections::SyncCounts> counts;
    {
        // The lock covers the store call alone; the log line and the reply are made after it is
        // released.
        auto w = ctx.writer->lock();
        counts = quillo_core::collections::sync_collections(*w, body.catalog, body.collections);
    }
    if (!counts) return {{"error", counts.error().to_string()}, {"ok", false}};
    // The name is dumped as JSON to quote it and escape line breaks. With the `replace` handler,
    // invalid UTF-8 becomes a replacement character where the default would throw.
    quillo_core::applog::write_stderr(
        fmt::format("[quillo] collections/sync {}: {} collections, {} members\n",
                    json(body.catalog).dump(-1, ' ', false, json::error_handler_t::replace), counts->collections,
                    counts->members));
    return {{"collections", counts->collections}, {"members", counts->members}, {"ok", true}};
}

void register_collections_sync_route(Router& router, const LightroomContext& ctx, BlockingPool& blocking) {
    router.post("/collections/sync", blocking_handler(blocking, [ctx](Request& req) {
                    auto body = extract::json_as<CollectionsSyncBody>(req, decode_collections_sync);
                    // A body that does not decode answers with the extractor's own error response.
                    // Store failures come back as JSON with ok false instead.
                    if (!body) return body.error().response();
                    return Response::json(handle_collections_sync(ctx, *body));
                }),
                RouteOptions().json().limit(kCollectionsSyncBodyLimit));
}

}  // namespace quillo_tauri::server
