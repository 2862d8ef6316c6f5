#include "app/review/box_removal.h"

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/http/extract.h"
#include "app/review/decision_locks.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/keywords/removal_planning.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/review/box_state.h"
#include "core/store/box_edits.h"
#include "core/store/file_sync_pending.h"
#include "core/store/image_location.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_core::review::BoxGeometry;

namespace {

// Carries the keyword change and the metadata to the photo's source; true
// when every write made succeeded.
bool deliver_action(const DecisionDelivery& deliver, const kw::KwAction& action) {
    bool written = true;
    if (deliver.keywords) written = deliver.keywords(action) && written;
    if (deliver.metadata) written = deliver.metadata(action.lr_id) && written;
    return written;
}

// Lists a file photo as owing a write in the caller's transaction, so a
// stop before the keywords reach its file leaves the photo to the replay
// instead of with stale keywords. The marking when this call listed it;
// none when the photo was listed already (it owes older writes too: its
// row is not this change's) or takes no file writes.
quillo_core::Result<std::optional<store::PendingMark>> mark_owed_write(quillo_core::db::Connection& conn,
                                                                       const std::string& lr_id) {
    const std::string photos[] = {lr_id};
    auto marked = TRY(store::mark_file_sync_pending_new(conn, photos, store::file_road_kinds()));
    if (marked.empty()) return std::optional<store::PendingMark>();
    return std::optional(marked.front().seen());
}

// Written whole: the mark this change made comes off. A failed write keeps
// it for the replay, and so does a marking another writer made since.
void clear_owed_write(const ReviewContext& ctx, const std::string& lr_id, const store::PendingMark& seen) {
    auto w = ctx.writer->lock();
    if (auto cleared = store::clear_file_sync_pending_if(*w, lr_id, seen); !cleared)
        quillo_core::applog::durable(
            fmt::format("box edit: cannot clear the owed write of {}: {}", lr_id, cleared.error().to_string()));
}

// The lineage and thesaurus paths of a restored decision, planned on a
// reader without the writer; none when nothing is to be written.
std::optional<kw::KwAction> plan_restored_keywords(const ReviewContext& ctx, const std::string& lr_id,
                                                   std::int64_t detection_id, const RestoreBody& body) {
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const auto detail = kw::keyword_detail(*ctx.naming);
    const std::string& species = *body.validated_species;
    auto r = ctx.read_pool->lock();
    // The user's own common name for the species, read before the taxonomy
    // lock (a connection is always taken first).
    std::optional<store::SpeciesNameChoices> choices;
    if (auto got = store::species_name_choices_all(*r); got) choices = std::move(*got);
    std::lock_guard tax(ctx.taxonomy->mu);
    auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
    std::optional<std::string> chosen;
    if (auto code = kw::KeywordLang::parse(spec).name_code(); code && choices)
        chosen = kw::chosen_name_from_choices(db, species, *code, *choices);
    auto lineage = kw::lineage_for_species_chosen(body.candidates, species, db, spec, detail, chosen);
    if (lineage.empty() && db) lineage = kw::lineage_from_taxonomy_chosen(*db, species, spec, detail, chosen);
    auto paths = kw::detection_thesaurus_paths(*r, detection_id, species, db);
    if (lineage.empty() && paths.empty()) return std::nullopt;
    kw::KwAction action;
    action.lr_id = lr_id;
    action.add_lineage = std::move(lineage);
    action.add_paths = std::move(paths);
    return action;
}

}  // namespace

namespace detail {

namespace {
quillo_core::Guarded<std::function<void(std::string_view)>>& box_probe() {
    static quillo_core::Guarded<std::function<void(std::string_view)>> probe;
    return probe;
}
}  // namespace

void set_box_removal_probe(std::function<void(std::string_view step)> probe) { box_probe().set(std::move(probe)); }

void box_removal_step(std::string_view step) {
    auto probe = box_probe().get();
    if (probe) probe(step);
}

}  // namespace detail

quillo_core::Result<RestoreBody> decode_restore_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    RestoreBody b;
    b.lr_id = TRY(ex::field<std::string>(body, "lr_id"));
    b.box.x = TRY(ex::field<float>(body, "bbox_x"));
    b.box.y = TRY(ex::field<float>(body, "bbox_y"));
    b.box.w = TRY(ex::field<float>(body, "bbox_w"));
    b.box.h = TRY(ex::field<float>(body, "bbox_h"));
    if (auto v = TRY(ex::optional_field<std::string>(body, "animal_class"))) b.animal_class = std::move(*v);
    if (auto v = TRY(ex::optional_field<std::string>(body, "state"))) b.state = std::move(*v);
    b.validated_species = TRY(ex::optional_field<std::string>(body, "validated_species"));
    if (auto c = body.find("candidates"); c != body.end() && !c->is_null()) b.candidates = c->dump();
    b.manual = TRY(ex::optional_field<bool>(body, "manual")).value_or(false);
    b.rtdetr_confidence = TRY(ex::optional_field<float>(body, "rtdetr_confidence"));
    return b;
}

void lift_detection_refusals(quillo_core::db::Connection& conn, std::string_view lr_id, const BoxGeometry& box) {
    auto zones = store::refusals_of(conn, lr_id);
    if (!zones) return;
    for (const auto& z : *zones)
        if (quillo_core::review::zones_overlap(box, z))
            quillo_core::best_effort(store::delete_refusal(conn, lr_id, z),
                                     fmt::format("refused zone of {} not lifted", lr_id));
}

Response handle_delete_detection(const ReviewContext& ctx, std::int64_t detection_id,
                                 const DecisionDelivery& deliver) {
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const auto detail = kw::keyword_detail(*ctx.naming);
    std::int64_t image_id = 0;
    {
        auto r = ctx.read_pool->lock();
        auto owner = store::box_owner(*r, detection_id);
        if (!owner) return Response::json({{"error", owner.error().to_string()}}, 500);
        if (!*owner) return Response::json({{"error", "detection not found"}}, 404);
        image_id = (*owner)->image_id;
    }
    // Held until the keywords are delivered, like a decision's: the removal
    // is planned from the photo's other boxes, which a decision may change.
    auto held = ctx.decision_locks->photo(image_id);
    std::optional<kw::KwAction> plan;
    std::optional<store::PendingMark> premarked;
    {
        auto w = ctx.writer->lock();
        auto box = store::box_to_delete(*w, detection_id);
        if (!box) return Response::json({{"error", box.error().to_string()}}, 500);
        if (!*box) return Response::json({{"error", "detection not found"}}, 404);
        {
            // Planned before the row goes: the planner reads the box and its
            // siblings.
            std::lock_guard tax(ctx.taxonomy->mu);
            auto planned = kw::plan_delete_detail(*w, detection_id, ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr,
                                                  spec, detail);
            if (!planned) return Response::json({{"error", planned.error().to_string()}}, 500);
            plan = std::move(*planned);
        }
        // The zone is stored with the delete, or the box would come back at
        // the photo's next analysis.
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) return Response::json({{"error", tx.error().to_string()}}, 500);
        if (auto gone = store::delete_box(*w, detection_id); !gone)
            return Response::json({{"error", gone.error().to_string()}}, 500);
        if (!(*box)->manual)
            if (auto kept = store::insert_refusal(*w, (*box)->lr_id, (*box)->zone); !kept)
                return Response::json({{"error", kept.error().to_string()}}, 500);
        if (plan) {
            auto marked = mark_owed_write(*w, plan->lr_id);
            if (!marked) return Response::json({{"error", marked.error().to_string()}}, 500);
            premarked = *marked;
            plan->owed_write_listed = premarked.has_value();
        }
        // Journalled in the same transaction: a stop after the commit must
        // not leave a deletion the change feed never tells.
        if (!journal::record_change(*w, *ctx.journal_writes, (*box)->lr_id, journal::ChangeKind::detections_changed))
            return Response::json({{"error", "the change journal could not be written"}}, 500);
        detail::box_removal_step("delete_before_commit");
        if (auto done = tx->commit(); !done) return Response::json({{"error", done.error().to_string()}}, 500);
        ctx.journal_writes->notify_all();  // waiters woken before the commit read again
        detail::box_removal_step("delete_committed");
    }
    if (plan && deliver_action(deliver, *plan) && premarked) clear_owed_write(ctx, plan->lr_id, *premarked);
    return Response::json({{"ok", true}});
}

Response handle_restore_detection(const ReviewContext& ctx, const RestoreBody& body,
                                  const DecisionDelivery& deliver) {
    auto failure = [](unsigned status, std::string_view error) {
        return Response::json({{"ok", false}, {"error", error}}, status);
    };
    if (!quillo_core::review::is_review_state(body.state)) return failure(400, fmt::format("unknown state: {}", body.state));
    const auto box = quillo_core::review::clamp_into_picture(body.box);
    if (!box) return failure(400, "box outside the picture");
    const bool restore_keywords = (body.state == "validated" || body.state == "overridden") &&
                                  body.validated_species && !body.validated_species->empty();
    std::int64_t id = 0;
    std::string lr_id;
    std::optional<store::PendingMark> premarked;
    std::optional<std::int64_t> image_id;
    {
        auto r = ctx.read_pool->lock();
        if (auto found = store::image_id_by_lr_id(*r, body.lr_id); found) image_id = *found;
    }
    if (!image_id) return failure(404, "image not found");
    // One change of the photo's keywords at a time, plan to delivery.
    auto held = ctx.decision_locks->photo(*image_id);
    {
        auto w = ctx.writer->lock();
        auto image = store::image_id_by_lr_id(*w, body.lr_id);
        if (!image || !*image) return failure(404, "image not found");
        // The box, the lifting of the zones over it and its journal row
        // commit together: the feed tells every restored box and only those.
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) return failure(500, tx.error().to_string());
        store::RestoredBox row;
        row.image_id = **image;
        if (auto own = store::session_of_photo(*w, row.image_id); own && *own) row.session_id = *own;
        else if (ctx.identify)
            if (auto open = ctx.identify->identify_session.get()) row.session_id = open->session_id;
        row.box = *box;
        row.animal_class = body.animal_class;
        row.state = body.state;
        row.validated_species = body.validated_species;
        row.candidates = body.candidates;
        row.manual = body.manual;
        row.keywords_written = restore_keywords;
        row.rtdetr_confidence = body.rtdetr_confidence;
        auto inserted = store::insert_restored_box(*w, row);
        if (!inserted) return failure(500, inserted.error().to_string());
        id = *inserted;
        lr_id = body.lr_id;
        lift_detection_refusals(*w, lr_id, *box);
        if (restore_keywords) {
            auto marked = mark_owed_write(*w, lr_id);
            if (!marked) return failure(500, marked.error().to_string());
            premarked = *marked;
        }
        // Journalled with the insert, before any keyword reaches the file:
        // a stop during the delivery must not leave the box untold.
        if (!journal::record_change(*w, *ctx.journal_writes, lr_id, journal::ChangeKind::detections_changed))
            return failure(500, "the change journal could not be written");
        detail::box_removal_step("restore_before_commit");
        if (auto done = tx->commit(); !done) return failure(500, done.error().to_string());
        ctx.journal_writes->notify_all();
        detail::box_removal_step("restore_committed");
    }
    bool written = true;
    if (restore_keywords) {
        if (auto action = plan_restored_keywords(ctx, lr_id, id, body); action && deliver.keywords) {
            action->owed_write_listed = premarked.has_value();
            written = deliver.keywords(*action);
        }
    }
    if (deliver.metadata) written = deliver.metadata(lr_id) && written;
    if (written && premarked) clear_owed_write(ctx, lr_id, *premarked);
    return Response::json({{"ok", true}, {"id", id}});
}

void register_box_removal_routes(Router& router, const ReviewContext& ctx, DecisionDelivery deliver) {
    router.post("/detections/{id}/delete", [ctx, deliver](Request& req, Responder res) {
        auto id = ex::path_param<std::int64_t>(req, "id");
        if (!id) {
            res.send(id.error().response());
            return;
        }
        ctx.blocking->spawn(res, [ctx, deliver, id = *id, res] { res.send(handle_delete_detection(ctx, id, deliver)); });
    });
    router.post("/detections/restore",
                ex::with_json<RestoreBody>(decode_restore_body,
                                           [ctx, deliver](Request&, RestoreBody body, Responder res) {
                                               ctx.blocking->spawn(res, [ctx, deliver, body = std::move(body), res] {
                                                   res.send(handle_restore_detection(ctx, body, deliver));
                                               });
                                           }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
