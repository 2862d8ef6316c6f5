/*
 * Registers three maintenance routes whose handlers run through the blocking pool's wrapper. The
 * reset route empties the database under the writer's lock, folds in the log, and tells listeners
 * that data changed only after that lock is released. The other two meet in one file in the data
 * folder: pinning the CPU encoder writes "bioclip-accel-disabled.lock", and resetting acceleration
 * removes it with the other leftovers.
 */
#include "app/admin/routes.h"

#include <nlohmann/json.hpp>

#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/runtime/journal.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::server::admin {

namespace db = quillo_core::db;
namespace fs = std::filesystem;

const std::vector<const char*>& reset_tables() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<const char*> tables{
        "detections",  "images",           "sessions",          "pending_keywords",
        "keyword_live_marks", "detection_refusals", "parked_detections", "parked_images",
    };
    return tables;
}

quillo_core::Result<> reset_database(db::Connection& writer, quillo_core::sync::Signal& journal_writes) {
    auto tx = TRY(db::Transaction::begin(writer));
    for (const char* table : reset_tables()) {
        // The list may name a table this database does not have; it then counts 0 and is skipped,
        // where a DELETE on it would fail and end the whole reset.
        auto exists = TRY(writer.query_i64(
            "SELECT count(*) FROM duckdb_tables() WHERE NOT temporary AND schema_name = 'main' AND table_name = ?",
            db::params(table)));
        if (exists.value_or(0) == 0) continue;
        // A table name cannot be a bound parameter, so it goes into the statement as a quoted
        // identifier.
        TRY_CTX(fmt::format("empty {}", table), writer.exec(fmt::format("DELETE FROM {}", db::quote_ident(table))));
    }
    // A reset a change-feed reader cannot see would leave it trusting
    // revisions that the new photos start below.
    if (!journal::insert(writer, journal_writes, std::nullopt, std::nullopt, journal::ChangeKind::reset, std::nullopt))
        return quillo_core::fail("journal the reset");
    // Reached only when each delete and the journal entry succeeded; a failed commit becomes the
    // caller's error.
    return tx.commit();
}

namespace {

// Files the acceleration of the encoder and the detector leave behind.
const char* const kAccelFiles[] = {
    "bioclip-accel.attempt", "bioclip-accel-disabled.lock", "bioclip-accel-notice.seen",
    "bioclip-encoder-ep.json", "detector-ep.json",
};

}  // namespace

void register_routes(Router& router, const AdminContext& state) {
    // The handler captures the context by value, so its shared pointers keep the writer, signal
    // and event bus alive as long as the route. The pool is dereferenced here already and must be
    // set before registration.
    router.post("/admin/reset", blocking_handler(*state.blocking, [state](Request&) {
                    {
                        // The guard lives only in this inner block, so the lock is free again
                        // before the event goes out.
                        auto w = state.writer->lock();
                        if (auto r = reset_database(*w, *state.journal_writes); !r) {
                            quillo_core::applog::durable("admin reset failed: " + r.error().to_string());
                            return Response::json({{"ok", false}, {"error", "internal error"}}, 500);
                        }
                        // Emptied tables leave a large log: fold it in now.
                        if (auto c = w->exec("CHECKPOINT"); !c)
                            quillo_core::applog::durable("admin reset: CHECKPOINT failed: " + c.error().to_string());
                    }
                    // A failed CHECKPOINT also arrives here: the deletes are committed by then, so
                    // the answer is still ok.
                    quillo_core::applog::durable("admin reset: database emptied");
                    state.events->send(UIEvent{UIEvent::DataChanged{}});
                    return Response::json({{"ok", true}});
                }));
    router.post("/admin/reset-gpu-accel", blocking_handler(*state.blocking, [state](Request&) {
                    bool cleared = false;
                    for (const char* name : kAccelFiles) {
                        std::error_code ec;
                        // With an error code, remove does not throw, and an absent file just gives
                        // false, so one failure does not stop the others from being tried.
                        bool removed = fs::remove(state.data_dir / name, ec) && !ec;
                        // Only the lock file decides "cleared": it is false when no lock file was
                        // there, even if other files were removed.
                        if (std::string_view(name) == "bioclip-accel-disabled.lock") cleared = removed;
                    }
                    return Response::json({{"ok", true},
                                           {"cleared", cleared},
                                           {"restartRequired", true},
                                           {"message", "GPU acceleration reset — restart Quillo to retry the GPU"}});
                }));
    router.post("/admin/pin-cpu-encoder", blocking_handler(*state.blocking, [state](Request&) {
                    auto r = quillo_core::write_file_atomic(state.data_dir / "bioclip-accel-disabled.lock",
                                                            "Pinned to the CPU encoder from Settings (user request).\n");
                    if (!r) {
                        quillo_core::applog::durable("pin the CPU encoder: " + r.error().to_string());
                        return Response::json({{"ok", false}, {"error", "internal error"}}, 500);
                    }
                    return Response::json({{"ok", true}});
                }));
}

}  // namespace quillo_tauri::server::admin
