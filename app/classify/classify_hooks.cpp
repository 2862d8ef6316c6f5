#include "app/classify/classify_hooks.h"

#include "core/support/guarded.h"

namespace quillo_tauri::server {

namespace {

quillo_core::Guarded<ClassifyHooks>& hooks() {
    static quillo_core::Guarded<ClassifyHooks> h;
    return h;
}

}  // namespace

void set_classify_hooks(ClassifyHooks h) { hooks().set(std::move(h)); }

void classify_halt_batch(const ServerState& state, std::string_view reason, std::string_view message) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.halt_batch; });
    if (!fn) fn = road_report().halt_batch;
    fn(state, reason, message);
}

void classify_record_skip(const ServerState& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.record_skip_detail; });
    if (!fn) fn = road_report().record_skip_detail;
    fn(state, catalog, lr_id, reason, label, detail);
}

bool classify_photos_flowing(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.photos_flowing; });
    if (!fn) fn = road_report().photos_flowing;
    return fn(state);
}

bool classify_batch_running(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.batch_running; });
    if (!fn) fn = road_report().batch_running;
    return fn(state);
}

}  // namespace quillo_tauri::server
