#include "app/keywords/detection_keywords.h"

#include <mutex>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/keywords/delivery.h"
#include "app/metadata/file_target.h"
#include "app/metadata/route_metadata.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/detection_lineage.h"
#include "core/keywords/naming.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

struct Outcome {
    std::string_view target;
    std::string_view status;
};

// The computed lineage and thesaurus paths of the species on this box; the
// lineage is empty when none can be built.
kw::KwAction planned_for_species(const KeywordsContext& ctx, std::int64_t detection_id, const std::string& species) {
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const kw::KeywordDetail detail = kw::keyword_detail(*ctx.naming);
    kw::KwAction action;
    auto w = ctx.writer->lock();
    std::lock_guard tax(ctx.taxonomy->mu);
    auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
    action.add_lineage = kw::lineage_for_detection(*w, detection_id, species, db, spec, detail);
    action.add_paths = kw::detection_thesaurus_paths(*w, detection_id, species, db);
    return action;
}

// The photo's own files, written even with automatic writing off. A
// failed write lists the photo as owing it. A listing that was there
// before stands for other decisions' keywords this write does not carry,
// and one another writer makes meanwhile for its own failed write: both
// stay even when this write succeeds.
Outcome write_into_files(const KeywordsContext& ctx, const MetadataContext& meta, std::int64_t detection_id,
                         const kw::KwAction& action, std::string_view target) {
    const bool auto_write = ctx.mirrors->auto_write_keywords.get();
    const auto before = file_sync_pending_mark(meta, action.lr_id);
    bool written = route_kw_action(ctx, action, true, std::nullopt);
    written = route_metadata_with(meta, action.lr_id, true, nullptr) && written;
    if (written) {
        mark_detection_keywords_written(ctx, detection_id);
        return {target, "written"};
    }
    // With automatic writing on the catch-up retries the mark; with it off
    // nothing would, so the marking this failure made goes unless an
    // earlier write still owes the photo (or its listing cannot be read).
    if (auto_write) return {target, "pending"};
    if (before && !before->listed)
        if (const auto failed = file_sync_pending_mark(meta, action.lr_id))
            clear_file_sync_pending_if(meta, action.lr_id, *failed);
    return {target, "failed"};
}

}  // namespace

quillo_core::Result<WriteKwBody> decode_write_kw_body(const json& body) {
    WriteKwBody out;
    out.keywords = TRY(ex::list_field<std::string>(body, "keywords"));
    out.species = TRY(ex::optional_field<std::string>(body, "species"));
    return out;
}

Response handle_detection_keywords(const KeywordsContext& ctx, std::int64_t detection_id, const WriteKwBody& body) {
    if (body.keywords.empty()) return Response::json(json{{"ok", true}, {"skipped", true}});

    std::optional<std::string> lr_id;
    {
        auto w = ctx.writer->lock();
        auto found = store::detection_lr_id(*w, detection_id);
        if (!found) {
            durable(fmt::format("keywords of detection {}: photo lookup failed: {}", detection_id,
                                found.error().to_string()));
            return Response::internal_error();
        }
        lr_id = std::move(*found);
    }
    if (!lr_id) return Response::json(json{{"error", "detection not found"}}, 404);

    kw::KwAction action;
    if (body.species && !quillo_core::taxonomy::trim_unicode(*body.species).empty())
        action = planned_for_species(ctx, detection_id, *body.species);
    if (action.add_lineage.empty()) action.add_lineage = body.keywords;
    action.lr_id = *lr_id;
    action.marks_written = true;

    const MetadataContext meta(ctx);
    const FileTarget target = file_target_any(meta, *lr_id);
    Outcome outcome{"none", "none"};
    switch (target.kind) {
        case FileTarget::Kind::Sidecar:
        case FileTarget::Kind::Image:
            outcome = write_into_files(ctx, meta, detection_id, action, file_target_kind_text(target.kind));
            break;
        case FileTarget::Kind::Lightroom:
            // The plug-in's queue, or the catalog's backlog while the plug-in
            // is away, takes the keywords either way.
            mark_detection_keywords_written(ctx, detection_id);
            route_kw_action(ctx, action, false, std::nullopt);
            route_metadata_with(meta, *lr_id, true, nullptr);
            outcome = {"lightroom", target.available ? "sent" : "pending"};
            break;
        case FileTarget::Kind::None: {
            std::string kind;
            {
                auto w = ctx.writer->lock();
                if (auto src = store::photo_source(*w, *lr_id); src && *src) kind = (*src)->kind;
            }
            if (kind == "apple") {
                // Photos takes removals and albums from the keyword action
                // and the additions from the photo's templated keywords.
                mark_detection_keywords_written(ctx, detection_id);
                route_kw_action(ctx, action, false, std::nullopt);
                route_metadata_with(meta, *lr_id, false, nullptr);
            }
            if (file_consent_needed(meta, *lr_id)) outcome = {"image", "consent"};
            break;
        }
    }
    return Response::json(json{{"ok", true}, {"fileSync", {{"status", outcome.status}, {"target", outcome.target}}}});
}

void register_detection_keywords_route(Router& router, const KeywordsContext& ctx) {
    router.post("/detections/{id}/keywords",
                ex::with_json<WriteKwBody>(decode_write_kw_body, [ctx](Request& req, WriteKwBody body, Responder res) {
                    auto id = ex::path_param<std::int64_t>(req, "id");
                    if (!id) {
                        res.send(id.error().response());
                        return;
                    }
                    ctx.blocking->spawn(res, [ctx, id = *id, body = std::move(body), res] {
                        res.send(handle_detection_keywords(ctx, id, body));
                    });
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::keywords
