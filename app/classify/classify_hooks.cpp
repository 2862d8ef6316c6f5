/*
 * Each call looks its target up afresh through one shared template and then runs it, so hooks
 * replaced with the setter take effect from the next call.
 */
#include "app/classify/classify_hooks.h"

#include <type_traits>

#include "app/classify/classify_context.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

namespace {

// The hook one member names: the state's when set, else the road's own.
template <auto Member>
auto hook(const ClassifyContext& state) {
    std::remove_cvref_t<decltype(road_report().*Member)> fn;
    // The lambda returns the member by copy, so the hook itself runs only after `with` has
    // returned, not inside it.
    if (state.classify_hooks) fn = state.classify_hooks->with([](const ClassifyHooks& h) { return h.*Member; });
    // Reached with a null `classify_hooks` as well as with an empty member.
    if (!fn) fn = road_report().*Member;
    return fn;
}

}  // namespace

// Needs a non-null `classify_hooks`, whereas the lookup above accepts null.
void set_classify_hooks(const ClassifyContext& state, ClassifyHooks h) { state.classify_hooks->set(std::move(h)); }

void classify_halt_batch(const ClassifyContext& state, std::string_view reason, std::string_view message) {
    hook<&ClassifyHooks::halt_batch>(state)(state, reason, message);
}

void classify_record_skip(const ClassifyContext& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail) {
    hook<&ClassifyHooks::record_skip_detail>(state)(state, catalog, lr_id, reason, label, detail);
}

bool classify_photos_flowing(const ClassifyContext& state) {
    return hook<&ClassifyHooks::photos_flowing>(state)(state);
}

bool classify_batch_running(const ClassifyContext& state) { return hook<&ClassifyHooks::batch_running>(state)(state); }

}  // namespace quillo_tauri::server
