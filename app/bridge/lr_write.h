// The metadata writes of a Lightroom Classic photo, built for the plug-in:
// "write_location" (country, code and position) and "write_fields" (title,
// caption, headline and keywords from the user's templates, each with its
// mode and the value the program wrote last time, so that the plug-in can
// tell the program's earlier text from the photographer's), and their
// routing: live onto the plug-in's queue while the plug-in works on the
// photo's catalog, else parked for that catalog, where the backlog replay
// builds them again.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_context.h"
#include "core/metadata/metadata_sync/meta_settings.h"

namespace quillo_tauri::server::bridge {

// Where a routed write went: onto the plug-in's queue (or an equal one was
// waiting there already), into its catalog's backlog, or nowhere.
enum class RouteOutcome { queued, parked, failed };

// Queues `action` for the plug-in when the photo names no catalog, or the
// plug-in is connected with the photo's catalog open (compared exactly),
// unless an action of the same written form waits already. Otherwise parks
// one row of `op` ("location", "fields") for the photo's catalog, once. A
// failed catalog read counts as no catalog. An action the reader refuses,
// or a parking that fails, is logged durably (photo, catalog, op) and
// answers failed, so that the caller keeps the write as owed.
RouteOutcome route_lr_write(const BridgeContext& ctx, std::string_view lr_id, nlohmann::json action,
                            std::string_view op);

// The photo's "write_location" while place writing is on: the country, the
// upper-case code, and the position only for a photo placed by hand; none
// when nothing is to be written.
std::optional<nlohmann::json> lr_location_action(const BridgeContext& ctx, std::string_view lr_id);

// The photo's "write_fields" from `settings` (loaded when null): each field
// whose template gives text, with its mode and previous value; the keyword
// list even when empty while earlier keywords are recorded (so the plug-in
// can take them off). None when no field remains.
std::optional<nlohmann::json> lr_fields_action(const BridgeContext& ctx, std::string_view lr_id,
                                               const quillo_core::metadata_sync::MetaSettings* settings);

}  // namespace quillo_tauri::server::bridge
