// Requests to show photos in the application: the plug-in's POST
// /open-in-quillo (which also records the catalog it works in and moves
// photos filed under the placeholder catalog there), the one request kept
// for an interface that missed its announcement, and POST
// /open-in-quillo/claim, which hands it to one claimer within 60 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/lightroom/lightroom_context.h"
#include "core/support/error.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

class BlockingPool;
class EventBus;

// The kept request.
struct PendingOpen {
    std::vector<std::string> lr_ids;  // at least one, none empty, duplicates kept
    std::optional<std::string> focus;  // one of the ids
    std::optional<std::string> origin;
    std::chrono::steady_clock::time_point received_at;
};
using PendingOpenSlot = quillo_core::Guarded<std::optional<PendingOpen>>;

// How long a kept request can still be claimed.
inline constexpr std::chrono::seconds kPendingOpenMaxAge{60};

struct OpenInQuilloContext {
    LightroomContext lightroom;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<PendingOpenSlot> pending_open;

    OpenInQuilloContext() = default;
    template <class State>
        requires(!std::is_same_v<State, OpenInQuilloContext>)
    OpenInQuilloContext(const State& s)  // NOLINT(google-explicit-constructor)
        : lightroom(s), events(s.events), blocking(s.blocking), pending_open(s.pending_open) {}
};

struct OpenInQuilloBody {
    std::vector<std::string> lr_ids;
    std::optional<std::string> focus;
    std::optional<std::string> origin;
    std::optional<std::string> catalog;
    std::optional<std::string> catalog_path;
};
quillo_core::Result<OpenInQuilloBody> decode_open_in_quillo(const nlohmann::json& body);

// Keeps the request (empty ids dropped; none left: nothing kept or
// announced, and a request held stays) and announces it; the number kept.
std::uint64_t request_open_in_quillo(const OpenInQuilloContext& ctx, std::vector<std::string> lr_ids,
                                     std::optional<std::string> focus, std::optional<std::string> origin);

// POST /open-in-quillo: {"count": n, "ok": true}.
nlohmann::json handle_open_in_quillo(const OpenInQuilloContext& ctx, const OpenInQuilloBody& body);

// Takes the kept request out of the slot: its claim object when it was
// kept less than 60 whole seconds before `now`, else null.
nlohmann::json claim_open_in_quillo(PendingOpenSlot& slot, std::chrono::steady_clock::time_point now);

void register_open_in_quillo_routes(Router& router, const OpenInQuilloContext& ctx);

}  // namespace quillo_tauri::server
