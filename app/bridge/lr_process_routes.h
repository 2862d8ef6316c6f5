// The routes with which the web interface and the plug-in ask for Lightroom
// Classic to be brought forward or started (POST /lightroom/wake,
// /lightroom/launch), report what the plug-in found of photos it was asked
// to show (POST /lightroom/open-result), and ask for the main window to
// come forward (POST /bring-to-front); and the window commands "launch_lr"
// and "lr_running".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "core/support/error.h"

namespace quillo_tauri::platform {
class LightroomProcess;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::server {

class BlockingPool;
class EventBus;

struct LrProcessContext {
    std::shared_ptr<platform::LightroomProcess> lr_process;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<BlockingPool> blocking;

    LrProcessContext() = default;
    template <class State>
        requires(!std::is_same_v<State, LrProcessContext>)
    LrProcessContext(const State& s)  // NOLINT(google-explicit-constructor)
        : lr_process(s.lr_process), events(s.events), blocking(s.blocking) {}
};

namespace bridge {

// The plug-in's report after it was asked to show photos.
struct LrOpenResultBody {
    std::uint64_t found = 0;
    std::vector<std::string> missing;
    std::string catalog;
};
quillo_core::Result<LrOpenResultBody> decode_lr_open_result(const nlohmann::json& body);

// POST /lightroom/launch: the answer object.
nlohmann::json handle_lightroom_launch(const LrProcessContext& ctx);
// POST /lightroom/open-result: logs the report, posts the event when photos
// are missing.
nlohmann::json handle_lightroom_open_result(const LrProcessContext& ctx, const LrOpenResultBody& body);

void register_lr_process_routes(Router& router, const LrProcessContext& ctx);
void register_lr_process_commands(platform::WindowCommands& commands, const LrProcessContext& ctx);

}  // namespace bridge
}  // namespace quillo_tauri::server
