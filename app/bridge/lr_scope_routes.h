// The scope routes of a Lightroom Classic catalog: the interface counts
// ticked nodes (POST /lr-scope/count) and reads the catalog tree (GET
// /lr-scope/tree); the plug-in pages through the armed photo ids (GET
// /lr-scope/ids) and reports the photos selected in Lightroom (POST
// /lr-selection/report), which two diagnostic routes ask for and show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/lightroom/lightroom_context.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

class BlockingPool;
namespace bridge {
struct PluginState;
}

// The selection the plug-in last reported.
struct LrSelectionReport {
    quillo_core::Guarded<std::optional<std::vector<std::string>>> last_lr_selection;
};

struct LrScopeContext {
    LightroomContext lightroom;
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<LrSelectionReport> selection;

    LrScopeContext() = default;
    template <class State>
        requires(!std::is_same_v<State, LrScopeContext>)
    LrScopeContext(const State& s)  // NOLINT(google-explicit-constructor)
        : lightroom(s), plugin(s.plugin), blocking(s.blocking), selection(s.lr_selection) {}
};

namespace bridge {

// The most ids one page of GET /lr-scope/ids carries.
inline constexpr std::uint64_t kLrScopePageMax = 20'000;

// A page of the armed ids: none when `token` is not the armed one (the
// stale token said on stderr when another is armed).
std::optional<std::string> lr_scope_ids_page(const LightroomContext& ctx, const std::string& token,
                                             std::uint64_t offset, std::uint64_t limit);

// GET /lr-scope/tree's answer for the catalog named in the query.
nlohmann::json handle_lr_scope_tree(const LrScopeContext& ctx, const std::optional<std::string>& catalog);

void register_lr_scope_routes(Router& router, const LrScopeContext& ctx);

}  // namespace bridge
}  // namespace quillo_tauri::server
