/*
 * Asks the plug-in for one photo's keywords and hands over what it reported. The POST clears what
 * is held for the id and queues an action; a later GET reads the two maps and answers "reported":
 * false until keywords for that id are there. Keywords and fields each have their own mutex, taken
 * one after the other and never together.
 */
#include "app/bridge/keyword_dump.h"

#include <mutex>
#include <optional>
#include <vector>

#include "app/http/extract.h"
#include "app/runtime/plugin_state.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;

namespace {

quillo_core::Result<std::string> decode_dump(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    return extract::field<std::string>(body, "lr_id");
}

}  // namespace

json handle_debug_dump_keywords(PluginState& plugin, const std::string& lr_id) {
    {
        // Both entries are dropped before the action is queued, so values left from an earlier
        // request are not read as the answer to this one.
        std::lock_guard lock(plugin.reported_keywords_mu);
        if (auto it = plugin.reported_keywords.find(lr_id); it != plugin.reported_keywords.end())
            plugin.reported_keywords.erase(it);
    }
    {
        std::lock_guard lock(plugin.reported_fields_mu);
        if (auto it = plugin.reported_fields.find(lr_id); it != plugin.reported_fields.end())
            plugin.reported_fields.erase(it);
    }
    (void)push_action(plugin, json{{"type", "dump_keywords"}, {"lr_id", lr_id}});
    return {{"ok", true}, {"lr_id", lr_id}};
}

json handle_debug_get_lr_keywords(PluginState& plugin, const std::string& lr_id) {
    std::optional<std::vector<std::string>> keywords;
    {
        std::lock_guard lock(plugin.reported_keywords_mu);
        // Copied out under the lock, so the answer is built after the lock is released.
        if (auto it = plugin.reported_keywords.find(lr_id); it != plugin.reported_keywords.end()) keywords = it->second;
    }
    std::optional<json> fields;
    {
        std::lock_guard lock(plugin.reported_fields_mu);
        if (auto it = plugin.reported_fields.find(lr_id); it != plugin.reported_fields.end()) fields = it->second;
    }
    // Keywords alone decide whether the photo counts as reported. An empty list counts, while
    // fields present without keywords are withheld as null.
    if (!keywords) return {{"lr_id", lr_id}, {"reported", false}, {"keywords", nullptr}, {"fields", nullptr}};
    return {{"lr_id", lr_id},
            {"reported", true},
            {"keywords", *keywords},
            {"fields", fields ? std::move(*fields) : json(nullptr)}};
}

// Each lambda holds its own shared_ptr, so the plug-in state lives at least as long as the routes.
void register_keyword_dump_routes(Router& router, std::shared_ptr<PluginState> plugin) {
    router.post("/debug/dump-keywords", sync_handler([plugin](Request& req) {
                    auto lr_id = extract::json_as<std::string>(req, decode_dump);
                    if (!lr_id) return lr_id.error().response();
                    return Response::json(handle_debug_dump_keywords(*plugin, *lr_id));
                }),
                RouteOptions().json().on_io_thread());
    router.get("/debug/lr-keywords/{lr_id}", sync_handler([plugin](Request& req) {
                   auto lr_id = extract::path_param<std::string>(req, "lr_id");
                   if (!lr_id) return lr_id.error().response();
                   return Response::json(handle_debug_get_lr_keywords(*plugin, *lr_id));
               }),
               RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::bridge
