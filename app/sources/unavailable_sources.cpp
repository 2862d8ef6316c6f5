/*
 * Builds a fixed JSON refusal, `ok` false plus an error code, without touching any state.
 */
#include "app/sources/unavailable_sources.h"

namespace quillo_tauri::server::source {

using nlohmann::json;

namespace {
json refusal(const char* code) { return json{{"ok", false}, {"error", code}}; }
}  // namespace

json apple_source_unavailable() { return refusal("apple_not_authorized"); }

}  // namespace quillo_tauri::server::source
