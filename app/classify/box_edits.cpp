#include "app/classify/box_edits.h"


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
#include "core/support/guarded.h"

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

// The box's new candidate list, in its stored form, named from its crop;
// none when no species engine is loaded or the classifier failed. Runs
// without any lock: the list is stored with the box's other writes.
std::optional<std::string> name_box(const ClassifyContext& state, const BoxGeometry& g,
                                    const quillo_core::inference::RgbaImage& frame) {
    auto engine = state.species ? current_engine(*state.species) : nullptr;
    if (!engine) return std::nullopt;
    auto list = engine->classify_sync_unfiltered(frame.rgba, frame.width, frame.height, identification_box(g),
                                                 kEditedBoxCandidates);
    if (!list) return std::nullopt;
    return list->empty() ? std::string("[]") : quillo_core::bioclip::candidates_to_store(*list);
}

// Scores the photo's unscored boxes (the edited one among them) from its
// thumbnail, after the edit has committed.
void score_photo(const ClassifyContext& state, const std::string& lr_id,
                 const quillo_core::inference::RgbaImage& frame) {
    {
        auto w = state.writer->lock();
        store_aesthetics_for_image(*w, *state.perf, lr_id, frame.rgba, frame.width, frame.height, true);
    }
    compute_advanced_focus_for_image(state, lr_id, frame.rgba, frame.width, frame.height);
}

quillo_core::Guarded<std::function<void(std::string_view)>>& edit_probe() {
    static quillo_core::Guarded<std::function<void(std::string_view)>> probe;
    return probe;
}

}  // namespace

namespace detail {

void set_box_edit_probe(std::function<void(std::string_view step)> probe) { edit_probe().set(std::move(probe)); }

void box_edit_step(std::string_view step) {
    auto probe = edit_probe().get();
    if (probe) probe(step);
}

}  // namespace detail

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
    std::optional<store::PhotoThumb> photo;
    {
        auto w = state.writer->lock();
        auto got = store::box_owner(*w, detection_id);
        if (got) owner = std::move(*got);
        if (owner)
            if (auto thumb = store::photo_thumb(*w, owner->image_id); thumb) photo = std::move(*thumb);
    }
    if (!owner) return failure(404, "detection not found");
    const auto box = quillo_core::review::clamp_into_picture(body.box);
    if (!box) return failure(400, "box outside the picture");

    // The model work runs before the write and without the writer: the new
    // crop is named from the geometry about to be stored.
    std::optional<quillo_core::inference::RgbaImage> frame;
    if (photo) frame = thumbnail_pixels(state, *photo);
    std::optional<std::string> names;
    if (frame && owner->state == "to_review") names = name_box(state, *box, *frame);

    {
        auto w = state.writer->lock();
        // The geometry, the forgotten scores, the new names and the journal
        // row commit together: a stop at any point leaves either the whole
        // edit, told by the feed, or nothing.
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) return failure(500, tx.error().to_string());
        auto now = store::box_owner(*w, detection_id);
        if (!now) return failure(500, now.error().to_string());
        if (!*now) return failure(404, "detection not found");  // deleted meanwhile
        if (auto set = store::set_box_geometry(*w, detection_id, *box); !set)
            return failure(500, set.error().to_string());
        // The reset makes the scorers, which fill only missing scores,
        // score the new crop.
        if (frame)
            if (auto reset = store::reset_box_scores(*w, detection_id); !reset)
                return failure(500, reset.error().to_string());
        // A box decided meanwhile keeps its names: its review decision is
        // not reopened.
        if (names && (*now)->state == "to_review") {
            if (auto set = store::set_box_candidates(*w, detection_id, *names); !set)
                return failure(500, set.error().to_string());
            // The embedding kept for the old crop no longer describes the box.
            if (auto dropped = store::drop_box_embedding(*w, detection_id); !dropped)
                return failure(500, dropped.error().to_string());
        }
        if (!journal::record_change_for_image(*w, *state.journal_writes, owner->image_id,
                                              journal::ChangeKind::detections_changed))
            return failure(500, "the change journal could not be written");
        detail::box_edit_step("redraw_before_commit");
        if (auto done = tx->commit(); !done) return failure(500, done.error().to_string());
        state.journal_writes->notify_all();  // waiters woken before the commit read again
        detail::box_edit_step("redraw_committed");
    }
    if (frame) score_photo(state, photo->lr_id, *frame);
    return Response::json({{"ok", true}});
}

Response handle_manual_detection(const ClassifyContext& state, const ManualDetectionBody& body) {
    const auto box = quillo_core::review::clamp_into_picture(body.box);
    std::optional<store::PhotoThumb> photo;
    {
        auto w = state.writer->lock();
        auto found = store::image_id_by_lr_id(*w, body.lr_id);
        if (!found || !*found) return failure(404, "image not found");
        if (!box) return failure(400, "box outside the picture");
        if (auto got = store::photo_thumb(*w, **found); got) photo = std::move(*got);
    }

    // Named before it is stored, without the writer: the row then commits
    // whole, with its names and its journal row.
    std::optional<quillo_core::inference::RgbaImage> frame;
    if (photo) frame = thumbnail_pixels(state, *photo);
    std::optional<std::string> names;
    if (frame) names = name_box(state, *box, *frame);

    std::int64_t id = 0;
    {
        auto w = state.writer->lock();
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) return failure(500, tx.error().to_string());
        auto found = store::image_id_by_lr_id(*w, body.lr_id);
        if (!found || !*found) return failure(404, "image not found");  // removed meanwhile
        const std::int64_t image_id = **found;
        std::optional<std::int64_t> session;
        if (auto own = store::session_of_photo(*w, image_id); own && *own) session = *own;
        else if (state.identify)
            if (auto open = state.identify->identify_session.get()) session = open->session_id;
        auto inserted = store::insert_manual_box(*w, image_id, session, *box);
        if (!inserted) return failure(500, inserted.error().to_string());
        id = *inserted;
        if (names)
            if (auto set = store::set_box_candidates(*w, id, *names); !set)
                return failure(500, set.error().to_string());
        if (!journal::record_change_for_image(*w, *state.journal_writes, image_id,
                                              journal::ChangeKind::detections_changed))
            return failure(500, "the change journal could not be written");
        detail::box_edit_step("manual_before_commit");
        if (auto done = tx->commit(); !done) return failure(500, done.error().to_string());
        state.journal_writes->notify_all();
        detail::box_edit_step("manual_committed");
    }
    if (frame) score_photo(state, body.lr_id, *frame);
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
