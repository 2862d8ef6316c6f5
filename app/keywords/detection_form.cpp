#include "app/keywords/detection_form.h"

#include <mutex>

#include <fmt/format.h>

#include "app/keywords/delivery.h"
#include "app/keywords/delivery_state.h"
#include "app/review/decision_locks.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/plan_form_breed.h"
#include "core/store/box_edits.h"
#include "core/store/detections.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using quillo_core::applog::durable;

std::expected<nlohmann::ordered_json, FormEditError> apply_detection_form(const KeywordsContext& ctx,
                                                                  std::int64_t detection_id,
                                                                  const std::optional<std::string>& form,
                                                                  const FormWriteBack& write_back,
                                                                  PhotoLock photo_lock) {
    std::optional<std::string> wanted;
    if (form)
        if (auto t = quillo_core::taxonomy::trim_unicode(*form); !t.empty()) wanted = std::string(t);

    std::int64_t image_id = 0;
    {
        auto r = ctx.read_pool->lock();
        auto owner = store::box_owner(*r, detection_id);
        if (!owner) {
            durable(fmt::format("form of detection {}: {}", detection_id, owner.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        if (!*owner) return std::unexpected(FormEditError{404, "no such detection"});
        image_id = (*owner)->image_id;
    }
    // A form change is a decision on the photo like a validation: planned
    // from the stored row, stored, then delivered, all under the photo's
    // decision lock, or a validation delivering meanwhile could leave its
    // lineage (without the form) in the file after this one.
    DecisionLocks::Guard held;
    if (photo_lock == PhotoLock::take && ctx.decision_locks) held = ctx.decision_locks->photo(image_id);

    std::optional<std::string> species;
    std::string state;
    {
        auto r = ctx.read_pool->lock();
        auto row = r->query_row("SELECT validated_species, state FROM detections WHERE id = ?",
                                quillo_core::db::params(detection_id));
        if (!row || !*row) return std::unexpected(FormEditError{404, "no such detection"});
        species = (*row)->opt_str(0);
        state = (*row)->str(1);
    }
    if (!species || (state != "validated" && state != "overridden"))
        return std::unexpected(FormEditError{409, "confirm the species first"});

    if (wanted) {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db || !ctx.taxonomy->db->is_form_of(*wanted, *species))
            return std::unexpected(FormEditError{400, fmt::format("{} is not a form of {}", *wanted, *species)});
    }

    const bool auto_write = ctx.mirrors->auto_write_keywords.get();
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const kw::KeywordDetail detail = kw::keyword_detail(*ctx.naming);

    // The plan and the form it replaces are read from one snapshot, so that
    // the write below can insist the box still holds that form.
    std::optional<kw::KwAction> action;
    std::optional<std::string> planned_from;
    {
        auto r = ctx.read_pool->lock();
        auto snapshot = quillo_core::db::Transaction::begin(*r);
        if (!snapshot) {
            durable(fmt::format("form of detection {}: {}", detection_id, snapshot.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        auto stored = store::detection_validated_form(*r, detection_id);
        if (!stored) {
            durable(fmt::format("form of detection {}: {}", detection_id, stored.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        planned_from = *stored;
        const bool target = auto_write || store::detection_is_lightroom(*r, detection_id);
        std::lock_guard lock(ctx.taxonomy->mu);
        auto* tax = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
        auto planned = kw::plan_form_detail(*r, detection_id, wanted, target, tax, spec, detail);
        // Stored without its keyword change, the form would be in the
        // database while the photo keeps the old lineage, and nothing would
        // tell: the change is refused whole.
        if (!planned) {
            durable(fmt::format("form of detection {}: no keyword plan: {}", detection_id, planned.error().to_string()));
            return std::unexpected(FormEditError{500, planned.error().to_string()});
        }
        action = std::move(*planned);
    }

    const bool marks_written = action && !action->add_lineage.empty();
    std::optional<store::PendingMark> premarked;  // the marking this change made
    {
        auto w = ctx.writer->lock();
        // The form and its journal row commit together.
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) {
            durable(fmt::format("form of detection {}: {}", detection_id, tx.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        auto changed = store::set_detection_form_if(*w, detection_id, wanted, marks_written, *species, planned_from);
        if (!changed) {
            durable(fmt::format("form of detection {}: {}", detection_id, changed.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        // Another change came between the plan and the write: the plan is
        // stale, so nothing of it may reach the photo.
        if (*changed == 0)
            return std::unexpected(FormEditError{409, "the detection changed meanwhile; try again"});
        // A photo whose file takes the keywords is listed as owing a write
        // with the form, so a stop before the delivery leaves it for the
        // replay instead of with the old lineage. A photo listed already
        // owes older writes too: its row is left alone.
        if (action) {
            const std::string photos[] = {action->lr_id};
            auto marked = store::mark_file_sync_pending_new(*w, photos, store::file_road_kinds());
            if (!marked) {
                durable(fmt::format("form of detection {}: {}", detection_id, marked.error().to_string()));
                return std::unexpected(FormEditError{500, "internal error"});
            }
            if (!marked->empty()) premarked = marked->front().seen();
            action->owed_write_listed = premarked.has_value();
        }
        if (!journal::record_change_for_detection(*w, *ctx.journal_writes, detection_id,
                                                  journal::ChangeKind::detections_changed))
            return std::unexpected(FormEditError{500, "the change journal could not be written"});
        if (auto c = tx->commit(); !c) {
            durable(fmt::format("form of detection {}: {}", detection_id, c.error().to_string()));
            return std::unexpected(FormEditError{500, "internal error"});
        }
        ctx.journal_writes->notify_all();  // waiters woken before the commit read again
    }

    if (action) {
        bool written = route_kw_action(ctx, *action, false, std::nullopt);
        if (write_back.rewrite_metadata) written = write_back.rewrite_metadata(action->lr_id) && written;
        // Written whole: the mark this change made comes off. A failed write
        // keeps it for the replay, and so does a marking another writer made
        // since.
        if (written && premarked) {
            auto w = ctx.writer->lock();
            if (auto cleared = store::clear_file_sync_pending_if(*w, action->lr_id, *premarked); !cleared)
                durable(fmt::format("form of detection {}: cannot clear the owed write of {}: {}", detection_id,
                                    action->lr_id, cleared.error().to_string()));
        }
    }

    std::optional<std::string> lr_id;
    {
        auto r = ctx.read_pool->lock();
        if (auto id = store::detection_lr_id(*r, detection_id)) lr_id = *id;
    }
    if (!lr_id || !write_back.file_sync) return nlohmann::ordered_json(nullptr);
    return write_back.file_sync(*lr_id);
}

}  // namespace quillo_tauri::server::keywords
