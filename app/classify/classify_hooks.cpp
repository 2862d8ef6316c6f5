#include "app/classify/classify_hooks.h"


#include <chrono>

#include "app/batch/batch_state.h"
#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/runtime/state.h"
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
    if (fn) {
        fn(state, reason, message);
        return;
    }
    halt_batch(state, reason, message);
}

void classify_record_skip(const ServerState& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.record_skip_detail; });
    if (fn) {
        fn(state, catalog, lr_id, reason, label, detail);
        return;
    }
    // Classification knows the photo, not its file: no path.
    record_skip_detail(state, catalog, lr_id, reason, label, "",
                       detail.empty() ? std::nullopt : std::optional<std::string_view>(detail));
}

bool classify_photos_flowing(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.photos_flowing; });
    if (fn) return fn(state);
    // The plug-in or a runner reported a photo of a run in the last 30 s.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return state.identify->processing_progress.with([&](const ProcessingProgress& p) {
        return p.total > 0 && p.updated_at > 0 && (now < p.updated_at || now - p.updated_at < 30);
    });
}

bool classify_batch_running(const ServerState& state) {
    auto fn = hooks().with([](const ClassifyHooks& h) { return h.batch_running; });
    if (fn) return fn(state);
    return state.batches->batch.with([](const BatchState& b) { return b.status == BatchStatus::running; });
}

}  // namespace quillo_tauri::server
