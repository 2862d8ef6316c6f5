/*
 * Gives the batch code one place to read and update the plug-in's records: the reported catalog,
 * the contact times and the processing progress. Progress is shared with the identify side, so it
 * is changed only inside its lock.
 */
#include "app/batch/plugin_link.h"

#include "app/batch/batch_state.h"
#include "app/analysis/identify_session.h"
#include "app/batch/batch_context.h"
#include "app/lightroom/registry.h"
#include "app/runtime/plugin_state.h"

namespace quillo_tauri::server {

namespace {

// Only tests for blankness and trims nothing: " " gives no value, while " Main " comes back with
// its spaces.
std::optional<std::string> not_blank(std::optional<std::string> v) {
    if (!v) return std::nullopt;
    if (v->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> lr_catalog_name(const BatchContext& state) {
    return not_blank(bridge::reported_lr_catalog(state.plugin.get()));
}

std::optional<std::string> lr_catalog_path(const BatchContext& state) {
    return not_blank(bridge::reported_lr_catalog_path(state.plugin.get()));
}

void note_lr_catalog(const BatchContext& state, std::string name, std::optional<std::string> path) {
    // Without plug-in state nothing is recorded. The path is adopted only when the first call
    // returns true; name is passed there without a move because it is needed again.
    if (state.plugin && bridge::set_reported_lr_catalog(*state.plugin, name, std::move(path)))
        lrcat::adopt_registered_catalog_path(*state.writer, *state.plugin, name);
}

void note_plugin_seen(const BatchContext& state) { state.identify->plugin_last_seen.set(batch_now()); }

// Only the plug-in's heartbeat says it is alive: a photo posted to
// /identify by a plug-in that has since gone must not keep writes live.
bool lr_is_connected(const BatchContext& state) {
    return state.plugin && bridge::lr_is_connected(*state.plugin, bridge::unix_now());
}

void set_server_run_active(const BatchContext& state, bool active, std::uint64_t total,
                           std::optional<std::string> label) {
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.rerun_active = active;
        // Starting resets the count, total and label of an earlier run. Ending clears only the
        // flag and the update time, so the last count, total and label remain readable.
        if (active) {
            p.max_index = 0;
            p.total = total;
            p.label = std::move(label);
            p.updated_at = batch_now();
        } else {
            p.updated_at = 0;
        }
    });
}

void note_server_run_progress(const BatchContext& state, std::uint64_t done, std::uint64_t total,
                              std::optional<std::string> label) {
    // Absolute values are stored, not increments, so repeating a call does no harm. Without a
    // label the earlier one stays, and the active flag is not touched here.
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.max_index = done;
        p.total = total;
        if (label) p.label = std::move(label);
        p.updated_at = batch_now();
    });
}

}  // namespace quillo_tauri::server
