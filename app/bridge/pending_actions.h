// The plug-in's side of the action queue: GET /pending-actions (a long
// poll of up to 60 s; with "ack=true" every per-photo write carries an
// "ack_id" and stays in flight until POST /pending-actions/ack settles it,
// and one handed out five times without a confirmation is parked), and
// POST /heartbeat, through which the plug-in says it is alive and which
// catalog is open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_context.h"
#include "app/runtime/plugin_state.h"
#include "app/http/router.h"

namespace quillo_tauri::server::bridge {

// The longest a poll waits for an action.
inline constexpr std::uint64_t kMaxPollWaitSeconds = 60;

struct AckBody {
    std::vector<std::uint64_t> ids;      // carried out
    std::vector<std::uint64_t> missing;  // photo not in the open catalog
    std::optional<std::string> catalog;  // the open catalog
};

struct AckCounts {
    std::uint64_t confirmed = 0;
    std::uint64_t dropped = 0;
    std::uint64_t parked = 0;
};

// Settles an acknowledgement: confirmed deliveries leave the in-flight
// list, missing ones of the open catalog are dropped, missing ones of
// another catalog are marked to be parked by the next acknowledged poll.
AckCounts acknowledge(const BridgeContext& ctx, const AckBody& body);

// POST /pending-action: the interface queues one of the few kinds it may
// ask for itself ("write_keywords", "open_in_lr", "request_hires",
// "sync_collections", "sync_metadata"); a rendering goes to the front of
// the queue, at the screen's priority and, when no size is given, at the
// thumbnail size. Answers {"ok":true} or {"error":"action_not_allowed",...}.
nlohmann::json queue_from_interface(const BridgeContext& ctx, PendingAction action);

// The window command `push_lr_action`: queues any kind at the back; an
// argument the reader refuses gives "invalid action: <why>" and queues nothing.
std::optional<std::string> push_lr_action(PluginState& plugin, const nlohmann::json& action);

// Records what the confirmed "write_fields" actions wrote into the catalog
// (title, caption, headline, keywords, each with its mode), one field at a
// time in its own transaction: a failure keeps that field's previous row and
// is logged durably.
void record_lr_written_fields(const BridgeContext& ctx, std::span<const nlohmann::json> actions);

void register_routes(Router& router, const BridgeContext& ctx, ParkUnconfirmed park);

}  // namespace quillo_tauri::server::bridge
