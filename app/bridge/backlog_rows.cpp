/*
 * Deletes finished backlog rows by rebuilding the table, with the rebuild, the pruning of marks
 * and the checkpoint all under one hold of the writer lock. The ids come from a caller or from the
 * delivery tracker, whose own lock is released before the writer's is taken.
 */
#include "app/bridge/backlog_rows.h"

#include <mutex>

#include <fmt/format.h>

#include "app/runtime/plugin_state.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

namespace store = quillo_core::store;

void retire_pending_rows(quillo_core::db::WriterDb& writer, std::span<const std::int64_t> ids) {
    if (ids.empty()) return;
    auto w = writer.lock();
    if (auto r = store::rebuild_pending_keywords_keeping(*w, store::keep_all_but(ids)); !r) {
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] pending_keywords flush rebuild error: {}\n", r.error().to_string()));
        return;
    }
    // Pruning depends on which rows are left, so it is skipped when the rebuild failed. A failed
    // prune is only logged and the checkpoint still runs.
    if (auto r = store::prune_live_marks(*w); !r)
        quillo_core::applog::write_stderr(fmt::format("[quillo] keyword_live_marks prune: {}\n", r.error().to_string()));
    if (auto r = w->exec("CHECKPOINT"); !r)
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] pending_keywords flush CHECKPOINT error: {}\n", r.error().to_string()));
}

void retire_settled_rows(PluginState& plugin, quillo_core::db::WriterDb& writer) {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(plugin.deliveries_mu);
        ids = take_settled_rows(plugin.deliveries);
    }
    retire_pending_rows(writer, ids);
}

}  // namespace quillo_tauri::server::bridge
