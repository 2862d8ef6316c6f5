// The relief routes: tiles, the pack download and its status.
#pragma once

#include <functional>
#include <memory>

#include "app/http/router.h"
#include "app/terrain/terrain_state.h"
#include "core/db/gate.h"

namespace quillo_tauri::server {
class BlockingPool;
}

namespace quillo_terrain {

struct TerrainContext {
    // The relief state, created on the first request that needs it.
    std::function<std::shared_ptr<TerrainState>()> state;
    // The pack server's address at the time of a start.
    std::function<std::optional<std::string>()> base_url;
    std::shared_ptr<quillo_tauri::server::BlockingPool> blocking;
    // The relief preferences are read and written on the writer connection.
    std::shared_ptr<quillo_core::db::WriterDb> writer;
};

// GET /geo/terrain/{z}/{x}/{y}: 200 payload, 404 or 502 text.
quillo_tauri::server::Response handle_geo_terrain(TerrainState& state, std::uint8_t z, std::uint32_t x, std::uint32_t y);
// POST /geo/relief/download?part=
quillo_tauri::server::Response handle_relief_download(TerrainState& state, const std::string& part,
                                                      std::optional<std::string> base);

void register_routes(quillo_tauri::server::Router& router, const TerrainContext& ctx);

}  // namespace quillo_terrain
