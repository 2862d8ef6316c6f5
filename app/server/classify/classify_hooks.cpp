/*
 * Hands classification events and questions to hooks installed at run time. set_classify_hooks
 * fills one process-wide guarded set, and the four calls copy the hook they need out of it. With
 * no hook in place, the two events go to the durable log and the two questions answer false.
 */
#include "app/server/classify/classify_hooks.h"

#include <fmt/format.h>

#include "core/applog.h"
#include "core/guarded.h"

namespace quillo_tauri::server {

namespace {

quillo_core::Guarded<ClassifyHooks>& hooks() {
    static quillo_core::Guarded<ClassifyHooks> h;
    return h;
}

}  // namespace

// Replaces the whole set: a hook left empty in `h` falls back again, even if an earlier set had
// it.
void set_classify_hooks(ClassifyHooks h) { hooks().set(std::move(h)); }

void classify_halt_batch(const ServerState& state, std::string_view reason, std::string_view message) {
    // The hook is copied inside `with` and called after it, so a slow hook does not keep the set
    // locked.
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.halt_batch; });
    if (fn) {
        fn(state, reason, message);
        return;
    }
    quillo_core::applog::durable(fmt::format("classification asks to pause the batch ({}): {}", reason, message));
}

void classify_record_skip(const ServerState& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.record_skip_detail; });
    if (fn) {
        fn(state, catalog, lr_id, reason, label, detail);
        return;
    }
    quillo_core::applog::durable(
        fmt::format("skipped {} in {}: {} ({}) {}", lr_id, catalog, reason, label, detail));
}

bool classify_photos_flowing(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.photos_flowing; });
    return fn && fn(state);
}

bool classify_batch_running(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.batch_running; });
    return fn && fn(state);
}

}  // namespace quillo_tauri::server
