// The advanced focus module on the server side: the engine slot and its
// switches, loading the installed models (at start-up and after an
// install), the per-photo scoring step and the library backfill thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/support/error.h"
#include "core/quality/focus_advanced.h"
#include "core/support/guarded.h"
#include "app/quality/quality_context.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}
namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

using FocusEngine = quillo_core::focus_advanced::FocusAdvancedEngine;

struct FocusAdvancedSlot {
    // The loaded engine; the mutex is held only to copy or replace the
    // handle, so scoring under way keeps the engine it started with.
    std::shared_ptr<const FocusEngine> engine() const {
        std::lock_guard lock(mu);
        return engine_;
    }
    void put(std::shared_ptr<const FocusEngine> e) {
        std::lock_guard lock(mu);
        engine_ = std::move(e);
    }

    // Mirrors of the settings `focus_advanced_enabled` and
    // `focus_advanced_eye_enabled`, read at every scoring call.
    quillo_core::Guarded<bool> enabled{false};
    quillo_core::Guarded<bool> eye_enabled{true};
    // At most one backfill and one install at a time.
    std::atomic<bool> backfill_running{false};
    std::atomic<bool> installing{false};

    mutable std::mutex mu;

private:
    std::shared_ptr<const FocusEngine> engine_;
};

// Registers the two switches' settings keys (mirrors updated by the
// settings route and at load).
void register_focus_advanced_keys(quillo_core::database_migrations::SettingsRegistry& reg,
                                  const std::shared_ptr<FocusAdvancedSlot>& slot);

// Loads the engine from the installed model files (subject mask required,
// eye detector when present), one session per scan worker.
quillo_core::Result<FocusEngine> load_installed_focus_engine(const QualityContext& state);

// Start-up: fills the slot when the installed model files are present. The
// switch stays as stored. Never fails; a load error is logged.
void load_focus_engine_at_startup(const QualityContext& state);

// The module is (now) installed: puts `engine` into the slot when given,
// replacing any engine there, turns the switch and the setting
// `focus_advanced_enabled` on, and starts the backfill.
void enable_focus_advanced(const QualityContext& state, std::shared_ptr<const FocusEngine> engine);

// Scores and stores the boxes of one photo that this module has not scored
// yet (above the detector confidence threshold). Silent when the switch is
// off or no engine is loaded. A failed write rolls the photo's transaction
// back and is logged; its boxes stay unscored for a later pass.
void compute_advanced_focus_for_image(const QualityContext& state, std::string_view lr_id,
                                      std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height);

// The backfill body: every photo with an unscored box, from its cached
// thumbnail; the number of photos whose thumbnail was decoded.
std::size_t run_focus_advanced_backfill(const QualityContext& state);

// Starts the backfill on its own thread unless one is running; returns at
// once. False when nothing was started (already running, or the thread
// could not be created).
bool spawn_focus_advanced_backfill(const QualityContext& state);

}  // namespace quillo_tauri::server
