/*
 * Loads the advanced focus engine, publishes it in a shared slot and uses it to score photo boxes,
 * for one photo or over the library. Settings callbacks update the slot's switches, and the
 * scoring step reads the switches and the engine from the slot on each call. Enabling fills the
 * slot and turns the switch on before it starts the backfill; the order matters because the
 * per-photo step returns at once when the switch is off or the slot is empty. The backfill runs on
 * a detached thread, and an atomic flag keeps a second one from starting beside it.
 */
#include "app/quality/focus_pass.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/road_report.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/perf.h"
#include "app/quality/quality_context.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/inference/detector.h"
#include "core/quality/quality_store/focus_store.h"
#include "core/quality/quality_store/unscored_photos.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace fa = quillo_core::focus_advanced;
namespace dm = quillo_core::database_migrations;
namespace qs = quillo_core::quality_store;
using quillo_core::applog::durable;

namespace {

// Clears a flag when it leaves scope, however the scope ends.
struct FlagReset {
    std::atomic<bool>& flag;
    ~FlagReset() { flag.store(false); }
};

// A failed write is only logged: the switch in the slot stays on for this process, while the
// stored value does not change.
void set_enabled_setting(const QualityContext& state) {
    auto w = state.writer->lock();
    if (auto r = dm::set_setting(*w, "focus_advanced_enabled", "1"); !r)
        durable("[focus-avance] " + r.error().to_string());
}

}  // namespace

void register_focus_advanced_keys(dm::SettingsRegistry& reg, const std::shared_ptr<FocusAdvancedSlot>& slot) {
    // The callback holds its own shared pointer, so the slot lives at least as long as the
    // registered key.
    reg.add(dm::SettingKey::boolean("focus_advanced_enabled", false).on_apply([slot](const dm::SettingValue& v) {
        auto* b = std::get_if<bool>(&v);
        slot->enabled.set(b && *b);
    }));
    reg.add(dm::SettingKey::boolean("focus_advanced_eye_enabled", true).on_apply([slot](const dm::SettingValue& v) {
        // A value that is not a boolean turns the switch off, even though this key defaults to
        // true.
        auto* b = std::get_if<bool>(&v);
        slot->eye_enabled.set(b && *b);
    }));
}

quillo_core::Result<FocusEngine> load_installed_focus_engine(const QualityContext& state) {
    // Read once, so the model lookup and the engine load use the same backend choice even if the
    // setting changes in between.
    const bool coreml = state.mirrors->coreml_enabled.get();
    const auto paths = fa::find_models(coreml);
    if (!paths.mask) return quillo_core::fail("focus models: subject mask not installed");
    std::size_t copies = 3;
    {
        auto r = state.read_pool->lock();
        copies = road_worker_count(*r);  // one focus session per scan worker
    }
    return FocusEngine::load(*paths.mask, paths.eye, coreml, copies);
}

void load_focus_engine_at_startup(const QualityContext& state) {
    try {
        // Having no mask installed is an ordinary state at start-up; checking first avoids logging
        // it as a load error.
        if (!fa::find_models(state.mirrors->coreml_enabled.get()).mask) return;
        auto engine = load_installed_focus_engine(state);
        if (!engine) {
            durable("[focus-avance] load: " + engine.error().to_string());
            return;
        }
        state.focus_advanced->put(std::make_shared<const FocusEngine>(std::move(*engine)));
    } catch (...) {
        quillo_core::log_caught("[focus-avance] load");
    }
}

void enable_focus_advanced(const QualityContext& state, std::shared_ptr<const FocusEngine> engine) {
    // A null engine leaves the slot as it is, which the install route uses when an engine is
    // already loaded.
    if (engine) state.focus_advanced->put(std::move(engine));
    state.focus_advanced->enabled.set(true);
    set_enabled_setting(state);
    // Starts nothing when a backfill is already running; that one reads the slot again for each
    // photo, so it follows the new state for the rest of its list.
    spawn_focus_advanced_backfill(state);
}

void compute_advanced_focus_for_image(const QualityContext& state, std::string_view lr_id,
                                      std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height) {
    auto& slot = *state.focus_advanced;
    if (!slot.enabled.get()) return;
    const auto engine = slot.engine();
    if (!engine) return;
    // Read once per call, so all boxes of the photo are scored under the same settings.
    const bool use_eyes = slot.eye_enabled.get();
    const float min_conf = state.mirrors->rtdetr_min_confidence.get();

    std::vector<fa::FocusRow> rows;
    {
        // The writer is locked twice, here for the rows and below for the scores, so that it is
        // free while the engine runs.
        auto w = state.writer->lock();
        rows = fa::focus_rows(*w, lr_id, min_conf);
    }
    if (rows.empty()) return;

    fa::FocusStageSums sums;
    const auto scored = fa::score_rows(*engine, rgba, width, height, rows, use_eyes, sums);
    if (scored.empty()) return;

    // Declared outside the lock's scope so that the outcome can be logged after the writer is
    // released; the zero is only a starting value.
    quillo_core::Result<std::int64_t> written = std::int64_t{0};
    {
        auto w = state.writer->lock();
        written = fa::write_focus(*w, scored);
    }
    if (!written) {
        durable(fmt::format("[focus-avance] {}: {}", lr_id, written.error().to_string()));
        return;
    }
    perf_log(*state.perf, fa::focus_perf_line(lr_id, sums));
}

std::size_t run_focus_advanced_backfill(const QualityContext& state) {
    std::vector<std::string> ids;
    {
        auto w = state.writer->lock();
        if (auto found = qs::photos_with_unscored_boxes(*w, qs::QualityScore::focus_advanced))
            ids = std::move(*found);
    }
    durable(fmt::format("[focus-avance] reprise: {} photo(s)", ids.size()));
    std::size_t decoded = 0;
    for (const auto& lr_id : ids) {
        auto frame = images::decode_cached_thumb(state.thumbnails_dir, lr_id);
        if (!frame) continue;
        compute_advanced_focus_for_image(state, lr_id, frame->rgba, frame->width, frame->height);
        // Counts decoded thumbnails, not stored scores: with 10 photos listed and 2 thumbnails
        // unreadable the result is 8, even if the switch went off midway.
        ++decoded;
    }
    durable(fmt::format("[focus-avance] reprise terminee: {} photo(s)", decoded));
    return decoded;
}

bool spawn_focus_advanced_backfill(const QualityContext& state) {
    auto slot = state.focus_advanced;
    // Tests and sets the flag in one step, so of two simultaneous callers only one sees false and
    // goes on.
    if (slot->backfill_running.exchange(true)) return false;
    try {
        // The context is captured by value because the detached thread can outlive the caller's
        // reference.
        std::thread([state] {
            FlagReset reset{state.focus_advanced->backfill_running};
            // An exception leaving a thread's function would terminate the process, so it ends
            // here.
            try {
                run_focus_advanced_backfill(state);
            } catch (...) {
                quillo_core::log_caught("[focus-avance] reprise");
            }
        }).detach();
    } catch (const std::exception& e) {
        // The thread never ran, so its guard cannot clear the flag; left set, it would block later
        // backfills.
        slot->backfill_running.store(false);
        durable(fmt::format("[focus-avance] reprise: thread not started: {}", e.what()));
        return false;
    }
    return true;
}

}  // namespace quillo_tauri::server
