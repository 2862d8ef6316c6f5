#include "app/classify/box_edits.h"

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/http/extract.h"
#include "app/images/thumb_cache.h"
#include "app/models/species_slot.h"
#include "app/quality/aesthetics_pass.h"
#include "app/quality/focus_pass.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "core/inference/detector.h"
#include "core/recognition/bioclip/engine.h"
#include "core/recognition/bioclip/result_json.h"
#include "core/store/box_edits.h"
#include "core/store/image_location.h"
#include "core/support/atomic_file.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_core::review::BoxGeometry;

namespace {

// How many species a box's new candidate list holds.
constexpr std::size_t kEditedBoxCandidates = 6;

quillo_core::Result<BoxGeometry> decode_box(const json& body) {
    BoxGeometry g;
    g.x = TRY(ex::field<float>(body, "bbox_x"));
    g.y = TRY(ex::field<float>(body, "bbox_y"));
    g.w = TRY(ex::field<float>(body, "bbox_w"));
    g.h = TRY(ex::field<float>(body, "bbox_h"));
    return g;
}

Response failure(unsigned status, std::string_view error) {
    return Response::json({{"ok", false}, {"error", error}}, status);
}

// The box as the classifier takes it: no class, full confidence, corners.
quillo_core::inference::Detection identification_box(const BoxGeometry& g) {
    quillo_core::inference::Detection d;
    d.classIndex = 0;
    d.confidence = 1.0f;
    d.x1 = g.x;
    d.y1 = g.y;
    d.x2 = g.x + g.w;
    d.y2 = g.y + g.h;
    return d;
}

// The photo's cached thumbnail decoded; none when it cannot be read or
// decoded (the edit then stands unscored).
std::optional<quillo_core::inference::RgbaImage> thumbnail_pixels(const ClassifyContext& state,
                                                                  const store::PhotoThumb& photo) {
    const auto path = images::thumb_read_path(
        state.thumbnails_dir, photo.lr_id,
        photo.thumbnail_path ? std::optional<std::string_view>(*photo.thumbnail_path) : std::nullopt);
    auto bytes = quillo_core::read_file(path);
    if (!bytes) return std::nullopt;
    auto frame = quillo_core::inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

// Names the box from its crop and stores the list; a box named before keeps
// its old embedding no longer, since it was taken from another crop.
void rename_box(const ClassifyContext& state, std::int64_t detection_id, const BoxGeometry& g,
                const quillo_core::inference::RgbaImage& frame, bool drop_embedding) {
    auto engine = state.species ? current_engine(*state.species) : nullptr;
    if (!engine) return;
    auto list = engine->classify_sync_unfiltered(frame.rgba, frame.width, frame.height, identification_box(g),
                                                 kEditedBoxCandidates);
    if (!list) return;
    const std::string stored = list->empty() ? std::string("[]") : quillo_core::bioclip::candidates_to_store(*list);
    auto w = state.writer->lock();
    quillo_core::best_effort(store::set_box_candidates(*w, detection_id, stored),
                             fmt::format("box {}: new candidates not stored", detection_id));
    if (drop_embedding)
        quillo_core::best_effort(store::drop_box_embedding(*w, detection_id),
                                 fmt::format("box {}: old embedding not dropped", detection_id));
}

void journal_box_change(const ClassifyContext& state, std::int64_t image_id) {
    auto w = state.writer->lock();
    journal::record_change_for_image(*w, *state.journal_writes, image_id, journal::ChangeKind::detections_changed);
}

}  // namespace

quillo_core::Result<BboxUpdateBody> decode_bbox_update_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    return BboxUpdateBody{TRY(decode_box(body))};
}

quillo_core::Result<ManualDetectionBody> decode_manual_detection_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    ManualDetectionBody b;
    b.lr_id = TRY(ex::field<std::string>(body, "lr_id"));
    b.box = TRY(decode_box(body));
    return b;
}

Response handle_update_bbox(const ClassifyContext& state, std::int64_t detection_id, const BboxUpdateBody& body) {
    std::optional<store::BoxOwner> owner;
    {
        auto w = state.writer->lock();
        auto got = store::box_owner(*w, detection_id);
        if (got) owner = std::move(*got);
    }
    if (!owner) return failure(404, "detection not found");
    const auto box = quillo_core::review::clamp_into_picture(body.box);
    if (!box) return failure(400, "box outside the picture");
    std::optional<store::PhotoThumb> photo;
    {
        auto w = state.writer->lock();
        if (auto set = store::set_box_geometry(*w, detection_id, *box); !set)
            return failure(500, set.error().to_string());
        if (auto got = store::photo_thumb(*w, owner->image_id); got) photo = std::move(*got);
    }
    if (photo) {
        if (auto frame = thumbnail_pixels(state, *photo)) {
            // The reset makes the scorers, which fill only missing scores,
            // score the new crop.
            {
                auto w = state.writer->lock();
                quillo_core::best_effort(store::reset_box_scores(*w, detection_id),
                                         fmt::format("box {}: old scores not reset", detection_id));
                store_aesthetics_for_image(*w, *state.perf, photo->lr_id, frame->rgba, frame->width, frame->height,
                                           true);
            }
            compute_advanced_focus_for_image(state, photo->lr_id, frame->rgba, frame->width, frame->height);
            // A decided box keeps its names: its review decision is not reopened.
            if (owner->state == "to_review") rename_box(state, detection_id, *box, *frame, true);
        }
    }
    journal_box_change(state, owner->image_id);
    return Response::json({{"ok", true}});
}

Response handle_manual_detection(const ClassifyContext& state, const ManualDetectionBody& body) {
    const auto box = quillo_core::review::clamp_into_picture(body.box);
    std::int64_t image_id = 0, id = 0;
    std::optional<store::PhotoThumb> photo;
    {
        auto w = state.writer->lock();
        auto found = store::image_id_by_lr_id(*w, body.lr_id);
        if (!found || !*found) return failure(404, "image not found");
        image_id = **found;
        if (!box) return failure(400, "box outside the picture");
        std::optional<std::int64_t> session;
        if (auto own = store::session_of_photo(*w, image_id); own && *own) session = *own;
        else if (state.identify)
            if (auto open = state.identify->identify_session.get()) session = open->session_id;
        auto inserted = store::insert_manual_box(*w, image_id, session, *box);
        if (!inserted) return failure(500, inserted.error().to_string());
        id = *inserted;
        if (auto got = store::photo_thumb(*w, image_id); got) photo = std::move(*got);
    }
    if (photo) {
        if (auto frame = thumbnail_pixels(state, *photo)) {
            {
                auto w = state.writer->lock();
                store_aesthetics_for_image(*w, *state.perf, body.lr_id, frame->rgba, frame->width, frame->height,
                                           true);
            }
            compute_advanced_focus_for_image(state, body.lr_id, frame->rgba, frame->width, frame->height);
            rename_box(state, id, *box, *frame, false);
        }
    }
    journal_box_change(state, image_id);
    return Response::json({{"ok", true}, {"id", id}});
}

void register_box_edit_routes(Router& router, const ClassifyContext& state) {
    router.post("/detections/{id}/bbox",
                ex::with_json<BboxUpdateBody>(decode_bbox_update_body, [state](Request& req, BboxUpdateBody body,
                                                                               Responder res) {
                    auto id = ex::path_param<std::int64_t>(req, "id");
                    if (!id) {
                        res.send(id.error().response());
                        return;
                    }
                    state.blocking->spawn(res, [state, id = *id, body, res] {
                        res.send(handle_update_bbox(state, id, body));
                    });
                }),
                RouteOptions().json());
    router.post("/detections/manual",
                ex::with_json<ManualDetectionBody>(decode_manual_detection_body,
                                                   [state](Request&, ManualDetectionBody body, Responder res) {
                                                       state.blocking->spawn(res, [state, body = std::move(body), res] {
                                                           res.send(handle_manual_detection(state, body));
                                                       });
                                                   }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
