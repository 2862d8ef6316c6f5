// A server state over the database `q.duckdb` in a folder, migrated when
// new: what a crash test's parent and its child both open.
#pragma once

#include <filesystem>
#include <optional>

#include "app/wiring/state.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"

namespace quillo_test {

inline std::optional<quillo_tauri::server::ServerState> open_state_in(const std::filesystem::path& dir) {
    auto gate = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
    if (!gate) return std::nullopt;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return std::nullopt;
    }
    std::filesystem::create_directories(dir / "thumbnails");
    auto s = quillo_tauri::server::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!s) return std::nullopt;
    return std::move(*s);
}

}  // namespace quillo_test
