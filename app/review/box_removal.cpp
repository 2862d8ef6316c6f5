#include "app/review/box_removal.h"

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/http/extract.h"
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
#include "core/store/image_location.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_core::review::BoxGeometry;

namespace {

void deliver_action(const DecisionDelivery& deliver, const kw::KwAction& action) {
    if (deliver.keywords) deliver.keywords(action);
    if (deliver.metadata) deliver.metadata(action.lr_id);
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
    std::optional<kw::KwAction> plan;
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
        if (auto done = tx->commit(); !done) return Response::json({{"error", done.error().to_string()}}, 500);
        journal::record_change(*w, *ctx.journal_writes, (*box)->lr_id, journal::ChangeKind::detections_changed);
    }
    if (plan) deliver_action(deliver, *plan);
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
    {
        auto w = ctx.writer->lock();
        auto image = store::image_id_by_lr_id(*w, body.lr_id);
        if (!image || !*image) return failure(404, "image not found");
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
    }
    if (restore_keywords) {
        if (auto action = plan_restored_keywords(ctx, lr_id, id, body); action && deliver.keywords)
            deliver.keywords(*action);
    }
    if (deliver.metadata) deliver.metadata(lr_id);
    {
        auto w = ctx.writer->lock();
        journal::record_change(*w, *ctx.journal_writes, lr_id, journal::ChangeKind::detections_changed);
    }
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
