// What Lightroom Classic itself holds for one photo: POST
// /debug/dump-keywords asks the plug-in to read it, GET
// /debug/lr-keywords/{lr_id} shows what it reported.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http/router.h"

namespace quillo_tauri::server::bridge {

struct PluginState;

// Forgets what was reported for the photo, then queues a dump_keywords
// action for it, whether or not a plug-in is connected.
nlohmann::json handle_debug_dump_keywords(PluginState& plugin, const std::string& lr_id);

// {"lr_id", "reported", "keywords", "fields"}: reported only once a keyword
// list arrived; the fields are null when none were sent with it.
nlohmann::json handle_debug_get_lr_keywords(PluginState& plugin, const std::string& lr_id);

void register_keyword_dump_routes(Router& router, std::shared_ptr<PluginState> plugin);

}  // namespace quillo_tauri::server::bridge
