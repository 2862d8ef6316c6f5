#include "app/review/validate.h"

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/review/decision_locks.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/naming.h"
#include "core/keywords/plan_validate.h"
#include "core/review/box_state.h"
#include "core/store/batch_decisions.h"
#include "core/store/box_edits.h"
#include "core/store/decisions.h"
#include "core/store/detections.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;

namespace {

Response error_reply(unsigned status, std::string_view error) { return Response::json({{"error", error}}, status); }

// The box's photo (its id and lr_id, in one statement), read before the
// photo's decision lock is taken.
quillo_core::Result<std::optional<store::BoxPhoto>> box_photo(const ReviewContext& ctx, std::int64_t detection_id) {
    auto r = ctx.read_pool->lock();
    return store::box_photo(*r, detection_id);
}

}  // namespace

quillo_core::Result<ValidateBody> decode_validate_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    ValidateBody b;
    b.species = TRY(ex::optional_field<std::string>(body, "species"));
    if (auto s = TRY(ex::optional_field<std::string>(body, "state"))) b.state = std::move(*s);
    if (auto f = TRY(ex::optional_field<std::string>(body, "form"))) {
        auto trimmed = quillo_core::taxonomy::trim_unicode(*f);
        if (!trimmed.empty()) b.form = std::string(trimmed);
    }
    return b;
}

Response handle_validate(const ReviewContext& ctx, std::int64_t detection_id, const ValidateBody& body,
                         const DecisionDelivery& deliver) {
    if (!quillo_core::review::is_review_state(body.state))
        return error_reply(400, fmt::format("unknown state: {}", body.state));
    const bool auto_write = ctx.mirrors->auto_write_keywords.get();
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const auto detail = kw::keyword_detail(*ctx.naming);

    auto photo = box_photo(ctx, detection_id);
    if (!photo) return error_reply(500, photo.error().to_string());
    if (!*photo) return error_reply(404, "detection not found");
    const auto [image_id, lr_id] = **photo;

    // Held until the keywords are delivered: a second decision on this
    // photo plans from the row this one stores.
    auto held = ctx.decision_locks->photo(image_id);

    std::optional<kw::KwAction> action;
    store::BoxDecision decision{body.state, body.species, false, std::nullopt};
    {
        auto r = ctx.read_pool->lock();
        // Lightroom Classic photos always get their keywords: the plug-in
        // decides there what reaches the catalog.
        const bool write = auto_write || store::image_is_lightroom(*r, image_id);
        std::lock_guard tax(ctx.taxonomy->mu);
        auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
        // The box's decision, photo, form and breed in one statement; read
        // in pieces when that statement fails, as each piece then decides
        // on its own what a failed read means.
        auto facts = store::box_plan_facts(*r, std::span(&detection_id, 1));
        // No such box: nothing to plan.
        quillo_core::Result<std::pair<std::optional<kw::KwAction>, bool>> planned =
            std::pair{std::optional<kw::KwAction>{}, false};
        if (!facts)
            planned = kw::plan_validate_detail(*r, detection_id, body.species, write, db, spec, detail);
        else if (!facts->empty())
            planned = kw::plan_validate_facts(*r, facts->front(), body.species, write, db, spec, detail);
        if (!planned) return error_reply(500, planned.error().to_string());
        action = std::move(planned->first);
        decision.keywords_written = planned->second;
        if (body.species && db) decision.taxonomy_json = db->validated_taxonomy_json(*body.species);
    }

    std::optional<store::PendingMark> premarked;  // the marking this decision made
    {
        auto w = ctx.writer->lock();
        // The decision, its journal row and the owed-write mark commit
        // together, so the change feed tells every stored decision.
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) return error_reply(500, tx.error().to_string());
        auto stored = store::store_box_decision(*w, detection_id, decision);
        if (!stored) return error_reply(500, stored.error().to_string());
        if (*stored == 0) return error_reply(404, "detection not found");  // deleted meanwhile
        // A photo whose file takes the keywords is listed as owing a write
        // with the decision, so a crash before the delivery leaves it for
        // the replay instead of with stale keywords. A photo listed already
        // owes older writes too: its row is left alone.
        if (action) {
            const std::string photos[] = {action->lr_id};
            auto marked = store::mark_file_sync_pending_new(*w, photos, store::file_road_kinds());
            if (!marked) return error_reply(500, marked.error().to_string());
            if (!marked->empty()) premarked = marked->front().seen();
            action->owed_write_listed = premarked.has_value();
        }
        // The photo is known already: its revision is raised and its row
        // journaled in two statements.
        if (journal::record_changes_for_images(*w, *ctx.journal_writes, {image_id},
                                               journal::ChangeKind::detections_changed) != 1)
            return error_reply(500, "the change journal could not be written");
        if (auto c = tx->commit(); !c) return error_reply(500, c.error().to_string());
        ctx.journal_writes->notify_all();  // waiters woken before the commit read again
        if (deliver.conservation) {
            const std::int64_t ids[] = {image_id};
            deliver.conservation(*w, ids);
        }
    }

    if (action && deliver.decision) {
        // Written whole, the mark this decision made comes off with the
        // writes' records; a failed write keeps it for the replay.
        (void)deliver.decision(*action, premarked);
    } else if (action) {
        bool written = true;
        if (deliver.keywords) written = deliver.keywords(*action) && written;
        if (deliver.metadata) written = deliver.metadata(action->lr_id) && written;
        // Written whole: the mark this decision made comes off. A failed
        // write keeps it for the replay, and so does a marking another
        // writer made since (a failed replay or metadata write).
        if (written && premarked) {
            auto w = ctx.writer->lock();
            if (auto cleared = store::clear_file_sync_pending_if(*w, action->lr_id, *premarked); !cleared)
                quillo_core::applog::durable(fmt::format("validate: cannot clear the owed write of {}: {}",
                                                         action->lr_id, cleared.error().to_string()));
        }
    }
    std::uint64_t held_photos = 0;
    if (body.species && (!action || action->add_lineage.empty()) && deliver.keywords_held) {
        const std::int64_t ids[] = {image_id};
        held_photos = deliver.keywords_held(ids, auto_write, false);
    }
    json file_sync = nullptr;
    if (deliver.file_sync) file_sync = json(deliver.file_sync(lr_id));

    if (body.form) {
        if (!deliver.form) return error_reply(500, "forms cannot be recorded");
        auto formed = deliver.form(detection_id, body.form);
        if (!formed) return error_reply(formed.error().status, formed.error().message);
    }
    held.release();

    json reply = {{"ok", true},
                  {"validatedTaxonomy", decision.taxonomy_json ? json(*decision.taxonomy_json) : json(nullptr)},
                  {"fileSync", std::move(file_sync)},
                  {"keywordsHeld", held_photos}};
    return Response::json(reply);
}

void register_validate_routes(Router& router, const ReviewContext& ctx, DecisionDelivery deliver) {
    router.post(
        "/detections/{id}/validate",
        [ctx, deliver](Request& req, Responder res) {
            auto id = ex::path_param<std::int64_t>(req, "id");
            if (!id) {
                res.send(id.error().response());
                return;
            }
            auto body = ex::json_as<ValidateBody>(req, decode_validate_body);
            if (!body) {
                res.send(body.error().response());
                return;
            }
            ctx.blocking->spawn(res, [ctx, deliver, id = *id, body = std::move(*body), res] {
                res.send(handle_validate(ctx, id, body, deliver));
            });
        },
        RouteOptions().json());
}

}  // namespace quillo_tauri::server
