// What the quality area reads and writes: focus and aesthetics scores and
// their passes.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/support/guarded.h"

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
struct SettingsMirrors;
struct FocusAdvancedSlot;
struct PerfMetrics;

struct QualityContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::filesystem::path thumbnails_dir;
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;

    QualityContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, QualityContext>)
    QualityContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          focus_advanced(s.focus_advanced),
          thumbnails_dir(s.thumbnails_dir),
          perf(s.perf) {}
};

}  // namespace quillo_tauri::server
