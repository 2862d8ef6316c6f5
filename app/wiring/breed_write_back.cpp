/*
 * Plans a breed edit's keyword change, then delivers it through hooks that share one slot. `plan`
 * has to run first: it fills the slot that `deliver` and `rewrite_metadata` read. While the slot
 * is empty, both of these return true without routing anything. `file_sync` does not use the slot
 * and takes the photo's id from its caller.
 */
#include "app/wiring/breed_write_back.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/keywords/delivery.h"
#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/plan_form_breed.h"
#include "core/store/photo_source.h"

namespace quillo_tauri::server {

namespace kw = quillo_core::keywords;

BreedEditHooksFactory breed_write_back(const ServerState& state) {
    return [keywords = KeywordsContext(state), metadata = MetadataContext(state)] {
        // Made anew on each factory call and held by pointer, so copies of the hooks still see one
        // slot. An error or an empty plan leaves the slot as it was, so hooks reused for a second
        // edit could deliver the first edit's change.
        auto planned = std::make_shared<std::optional<kw::KwAction>>();
        BreedEditHooks hooks;
        hooks.plan = [keywords, planned](std::int64_t detection_id, const std::optional<std::string>& label,
                                         std::optional<float> probability) -> quillo_core::Result<std::optional<bool>> {
            const std::string spec = kw::keyword_lang(*keywords.naming);
            const kw::KeywordDetail detail = kw::keyword_detail(*keywords.naming);
            auto r = keywords.read_pool->lock();
            // A Lightroom Classic photo takes its keywords through the
            // plug-in whatever the automatic-writing switch says.
            const bool write = keywords.mirrors->auto_write_keywords.get() ||
                               quillo_core::store::detection_is_lightroom(*r, detection_id);
            // Held until `plan` returns, because `db` is a bare pointer into the slot this mutex
            // guards; it is null when no taxonomy database is loaded.
            std::lock_guard tax(keywords.taxonomy->mu);
            auto* db = keywords.taxonomy->db ? &*keywords.taxonomy->db : nullptr;
            // A missing label is passed on together with false, and a missing probability counts
            // as 0.0.
            auto plan = kw::plan_breed_detail(*r, detection_id, label, label.has_value(), write, db, spec,
                                              probability.value_or(0.0f), detail);
            if (!plan) return std::unexpected(std::move(plan.error()));
            if (!*plan) return std::optional<bool>();
            *planned = std::move(**plan);
            // The caller can tell three results apart: an error, an empty optional when there is
            // nothing to change, and otherwise the plan's `marks_written`.
            return std::optional<bool>((*planned)->marks_written);
        };
        hooks.deliver = [keywords, planned](bool owed_write_listed) {
            if (!*planned) return true;
            (*planned)->owed_write_listed = owed_write_listed;
            return keywords::route_kw_action(keywords, **planned, false, std::nullopt);
        };
        hooks.rewrite_metadata = [metadata, planned] {
            return !*planned || route_metadata_with(metadata, (*planned)->lr_id, false, nullptr);
        };
        hooks.file_sync = [metadata](std::string_view lr_id) {
            return nlohmann::json(file_sync_outcome(metadata, lr_id));
        };
        return hooks;
    };
}

}  // namespace quillo_tauri::server
