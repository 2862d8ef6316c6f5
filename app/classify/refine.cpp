/*
 * Serves two requests about one stored photo: refining its boxes and classifying it again, both
 * from the cached thumbnail. Refining first identifies the boxes into a plan without writing, then
 * stores the whole plan in one transaction, so a failed identification leaves the stored boxes
 * untouched. Classifying again hands the photo to the shared thumbnail road. Both handlers block,
 * so the routes run them on the blocking pool and answer from there. The writer is held only for
 * short reads and for storing, not while the refine identifies.
 */
#include "app/classify/refine.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "app/classify/classify_image.h"
#include "app/classify/rarity.h"
#include "app/classify/reclassify.h"
#include "app/http/extract.h"
#include "app/images/thumb_cache.h"
#include "app/models/species_slot.h"
#include "app/review/photo_vote.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "core/inference/detector.h"
#include "core/recognition/bioclip/engine.h"
#include "core/recognition/bioclip/result_json.h"
#include "core/store/refine.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace store = quillo_core::store;
using nlohmann::json;

namespace {

Response error_only(unsigned status, std::string_view error) { return Response::json({{"error", error}}, status); }

// What identification made of the photo's boxes, before anything is written.
struct RefinePlan {
    // Includes boxes for which identification found no candidates; their empty result is stored
    // too.
    std::vector<std::pair<std::int64_t, std::string>> named;  // id, stored candidates
    std::vector<std::int64_t> stored_ids;
    // Only the boxes that have at least one candidate, so `votes` can be shorter than
    // `stored_ids`.
    std::vector<VoteEntry> votes;
    // Boxes the engine parked as insects; they get no candidates and take no part in the vote.
    std::vector<std::int64_t> declined;
};

// One box that fails to identify fails the whole photo, and the plan built so far is dropped. Each
// box ends up in exactly one of `named` and `declined`.
quillo_core::Result<RefinePlan> identify_all(const ClassifyContext& state, const std::string& bytes,
                                             const std::vector<store::RefineBox>& boxes) {
    auto frame = TRY(quillo_core::inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    // The engine is fetched once, so all boxes of the photo are named by the same one.
    auto engine = state.species ? current_engine(*state.species) : nullptr;
    if (!engine) return quillo_core::fail("BioCLIP not ready");
    RefinePlan plan;
    for (const auto& b : boxes) {
        const auto box = quillo_core::inference::detection_from_row(b.animal_class, b.x1, b.y1, b.x2, b.y2);
        auto found = TRY(engine->identify_sync(frame.rgba, frame.width, frame.height, box, kRefineCandidates));
        if (found.insect_parked) {
            plan.declined.push_back(b.id);
            continue;
        }
        // The candidates are turned into their stored form before the vote entry below moves them
        // away.
        plan.named.emplace_back(b.id, quillo_core::bioclip::candidates_to_store(found.candidates));
        plan.stored_ids.push_back(b.id);
        if (!found.candidates.empty()) plan.votes.push_back({b.id, b.animal_class, std::move(found.candidates)});
    }
    return plan;
}

// The plan written in one transaction, then the photo's conservation scores
// and its journal entry, all under one hold of the writer.
quillo_core::Result<> store_plan(const ClassifyContext& state, const std::string& lr_id, std::int64_t image_id,
                                 const RefinePlan& plan) {
    // The vote runs after the refined candidates are written and inside the same transaction, so a
    // failed vote undoes them as well.
    auto w = state.writer->lock();
    {
        auto tx = TRY(quillo_core::db::Transaction::begin(*w));
        for (const auto& [id, candidates] : plan.named) TRY(store::store_refined_candidates(*w, id, candidates));
        TRY(photo_vote_apply(*w, lr_id, plan.votes, plan.stored_ids));
        for (const auto id : plan.declined) TRY(store::park_refined_box(*w, id));
        TRY(tx.commit());
    }
    // The scores are computed after the commit because they read the stored boxes, and a failure
    // there can no longer undo the refined candidates. The journal entry comes last, so a reader
    // that follows it finds both candidates and scores in place.
    const std::int64_t ids[] = {image_id};
    store_iucn_for_images(*w, *state.taxonomy, ids);
    journal::record_change_for_image(*w, *state.journal_writes, image_id, journal::ChangeKind::analysis_done);
    return {};
}

// Raised for as long as a refine identifies, whatever its outcome.
struct InFlight {
    // A null counter is accepted and leaves the guard without effect. Relaxed order is enough for
    // a plain count that publishes no other data.
    explicit InFlight(std::atomic<std::int64_t>* c) : counter(c) {
        if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    }
    ~InFlight() {
        if (counter) counter->fetch_sub(1, std::memory_order_relaxed);
    }
    // A copy would lower the counter a second time for a single raise.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    std::atomic<std::int64_t>* counter;
};

}  // namespace

quillo_core::Result<RefineBody> decode_refine_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    return RefineBody{TRY(ex::field<std::string>(body, "lr_id"))};
}

quillo_core::Result<ReclassifyBody> decode_reclassify_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    ReclassifyBody b;
    b.lr_id = TRY(ex::field<std::string>(body, "lr_id"));
    b.min_conf = TRY(ex::field<float>(body, "min_conf"));
    return b;
}

// The writer is taken separately for the photo and for its boxes, and the file is read between the
// two holds, so a slow disk does not keep other writers waiting.
Response handle_refine(const ClassifyContext& state, const RefineBody& body) {
    std::optional<store::PhotoRow> photo;
    {
        auto w = state.writer->lock();
        auto got = store::refine_photo(*w, body.lr_id);
        if (got) photo = std::move(*got);
    }
    if (!photo) return error_only(404, "image not found");
    // The path is passed as a view into `photo`, which outlives the call.
    const auto path = images::thumb_read_path(
        state.thumbnails_dir, body.lr_id,
        photo->thumbnail_path ? std::optional<std::string_view>(*photo->thumbnail_path) : std::nullopt);
    auto bytes = quillo_core::read_file(path);
    if (!bytes) return error_only(404, "thumbnail not found");
    std::vector<store::RefineBox> boxes;
    {
        auto w = state.writer->lock();
        auto got = store::refine_boxes(*w, photo->id);
        if (!got) return error_only(500, got.error().to_string());
        boxes = std::move(*got);
    }
    if (boxes.empty()) return Response::json({{"ok", true}, {"processed", 0}});

    // Raised only once there are boxes to identify. The guard lives until the function returns, so
    // it also covers storing the plan and is lowered on the error returns too.
    InFlight busy(state.species ? &state.species->refine_inflight : nullptr);
    auto plan = identify_all(state, *bytes, boxes);
    if (!plan) return error_only(500, plan.error().to_string());
    if (auto stored = store_plan(state, body.lr_id, photo->id, *plan); !stored)
        return error_only(500, stored.error().to_string());
    // Parked boxes count as processed: with five boxes, one of them parked, `named` holds four,
    // `declined` one, and the answer says 5.
    return Response::json({{"ok", true}, {"processed", plan->named.size() + plan->declined.size()}});
}

Response handle_reclassify_detections(const ClassifyContext& state, const ReclassifyBody& body) {
    // NaN is handled first because `std::clamp` would pass it through: its comparisons with both
    // bounds are false. Otherwise 1.7 becomes 1 and -0.2 becomes 0.
    const float min_conf = std::isnan(body.min_conf) ? 0.0f : std::clamp(body.min_conf, 0.0f, 1.0f);
    // The null check on `species` must come before the dereference in the last operand.
    const bool available = state.mirrors->bioclip_enabled.get() && state.species && current_engine(*state.species);
    if (!available) return Response::json({{"ok", false}, {"reason", "bioclip_unavailable"}});
    // Owns its copy of the path, since the view passed below is used after the row and the lock
    // are gone. The lock ends first because the classification takes the writer itself.
    std::optional<std::string> stored;
    {
        auto w = state.writer->lock();
        if (auto got = store::refine_photo(*w, body.lr_id); got && *got) stored = (*got)->thumbnail_path;
    }
    // Without a stored path the thumbnail is looked for at its cache path.
    const bool ran = reclassify_image_from_thumb(
        state, body.lr_id, stored ? std::optional<std::string_view>(*stored) : std::nullopt, min_conf, std::nullopt);
    if (!ran) return Response::json({{"ok", false}, {"reason", "thumbnail_unavailable"}});
    return Response::json({{"ok", true}});
}

// Each handler captures its own copy of `state`, and each job copies it again along with the moved
// body, so a job does not depend on the request object or on the handler's stack.
void register_refine_routes(Router& router, const ClassifyContext& state) {
    router.post("/refine", ex::with_json<RefineBody>(decode_refine_body, [state](Request&, RefineBody body,
                                                                                 Responder res) {
                    state.blocking->spawn(res, [state, body = std::move(body), res] {
                        res.send(handle_refine(state, body));
                    });
                }),
                RouteOptions().json());
    router.post("/detections/reclassify",
                ex::with_json<ReclassifyBody>(decode_reclassify_body, [state](Request&, ReclassifyBody body,
                                                                              Responder res) {
                    state.blocking->spawn(res, [state, body = std::move(body), res] {
                        res.send(handle_reclassify_detections(state, body));
                    });
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
