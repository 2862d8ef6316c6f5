/*
 * Resolves the installation id through three stages: memory, a pooled read, then creation on the
 * writer. `api.install_id` holds the answer and `api.stored` tells whether the database has one;
 * both are guarded by `api.mu`, which is taken after a connection, never while waiting for one.
 */
#include "app/api/install_id.h"

#include <fmt/format.h>

#include "app/api/api_state.h"
#include "core/migrations/settings.h"
#include "core/share/install_id.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1 {

namespace {
constexpr std::string_view kKey = "install_id";
}

std::string install_id(quillo_core::db::Connection& writer, ApiState& api) {
    std::lock_guard lock(api.mu);
    if (api.install_id && api.stored) return *api.install_id;
    const auto in_db = quillo_core::share::stored_install_id(writer);
    if (in_db) {
        // An id this run already answered stays the answer of this run.
        if (!api.install_id) api.install_id = *in_db;
        api.stored = true;
        return *api.install_id;
    }
    // A retry after a failed store reuses the id already answered, so clients do not see it change
    // during the run.
    const std::string id = api.install_id ? *api.install_id : quillo_core::share::new_uuid_v4();
    api.install_id = id;
    if (auto r = quillo_core::database_migrations::set_setting(writer, kKey, id); !r) {
        api.stored = false;
        quillo_core::applog::durable(fmt::format(
            "installation id: could not store it ({}); this run keeps {} and stores it later", r.error().to_string(),
            id));
        return id;
    }
    api.stored = true;
    return id;
}

std::string install_id_of(const ApiContext& ctx) {
    {
        std::lock_guard lock(ctx.api->mu);
        if (ctx.api->install_id && ctx.api->stored) return *ctx.api->install_id;
    }
    {
        auto r = ctx.read_pool->lock();
        if (auto in_db = quillo_core::share::stored_install_id(*r)) {
            std::lock_guard lock(ctx.api->mu);
            if (!ctx.api->install_id) {
                ctx.api->install_id = *in_db;
                ctx.api->stored = true;
            }
            if (ctx.api->stored) return *ctx.api->install_id;
        }
    }
    // Several callers may get here having found no id. `install_id` looks again under the writer
    // lock, so the first creates it and the others receive the same one.
    auto w = ctx.writer->lock();
    return install_id(*w, *ctx.api);
}

}  // namespace quillo_tauri::server::v1
