#include "app/analysis/persist_frame.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/persist.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/stage_clock.h"
#include "app/images/thumb_cache.h"
#include "core/db/gate.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "core/store/images.h"
#include "core/store/sessions.h"

namespace quillo_tauri::server {

using quillo_core::Result;

namespace {

// The file facts of the photo, one UPDATE. The signatures go together, so
// a file that lost one forgets it; the DxO facts are written only for a
// photo with a .dop sidecar, and its rendering's preview and frame only when
// the frame is that rendering.
quillo_core::store::FileFacts file_facts(const IngestIdentity& id) {
    quillo_core::store::FileFacts f{.content_hash = id.content_hash,
                                    .file_mtime = id.file_mtime,
                                    .file_size = id.file_size,
                                    .rel_dir = id.rel_dir,
                                    .file_ino = id.file_ino,
                                    .thumb_version = images::unix_now_secs(),
                                    .develop_sig = id.develop_sig};
    if (id.sidecar_sig || id.pixel_sig) f.signatures = {id.sidecar_sig, id.pixel_sig};
    if (id.dop_sig) {
        const bool variant = id.dxo_variant.has_value();
        f.dxo = {*id.dop_sig, id.dxo_pending && variant, id.dxo_variant,
                 variant ? id.dxo_preview_sig : std::nullopt};
        if (variant) {
            std::optional<std::string> geometry;
            if (id.frame_geometry) geometry = id.frame_geometry->to_json();
            f.dxo_frame = {id.frame_w, id.frame_h, std::move(geometry)};
        }
    }
    return f;
}

// Everything of the photo in one transaction on the held writer. Any failed
// statement aborts the transaction in DuckDB, so every step's failure ends
// the store and the caller's guard rolls it back.
Result<> store_photo(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                     const StoreInput& in) {
    auto tx = TRY_CTX("begin", quillo_core::db::Transaction::begin(conn));
    std::optional<float> lat, lon;
    if (in.point) lat = in.point->first, lon = in.point->second;
    TRY_CTX("persist",
            persist_identify_txn_scored(conn, journal_writes, in.session_id, in.catalog, in.lr_id, lat, lon,
                                        in.country.name, in.country.code, in.frame.rating, in.frame.color_label,
                                        std::nullopt, in.identity.path, in.frame.meta.captured_at, in.gear, in.boxes,
                                        in.thumbnail_path, in.scores));
    // A frame without usable coordinates keeps the ones the photo has: they
    // may come from a catalog, a backfill or the user.
    if (in.point)
        TRY_CTX("store coordinates",
                quillo_core::store::set_coordinates_unless_manual(conn, in.lr_id, in.point->first, in.point->second));
    if (in.identity.apply_iptc_place)
        TRY(apply_iptc_place(conn, in.lr_id, in.identity.iptc_location, in.identity.iptc_city,
                             in.identity.iptc_state, in.identity.country_code));
    TRY_CTX("store file facts", quillo_core::store::update_file_facts(conn, in.lr_id, file_facts(in.identity)));
    TRY(quillo_core::store::count_session_image(conn, in.session_id));
    TRY_CTX("commit", tx.commit());
    return {};
}

}  // namespace

bool persist_frame(const AnalysisContext& state, const StoreInput& in, ThumbnailWrite& thumbnail,
                   std::string_view skip_path) {
    auto wait_start = StageClock::now();
    auto writer = state.writer->lock();
    double wait_ms = stage_ms_since(wait_start);
    auto held_start = StageClock::now();
    auto stored = store_photo(*writer, *state.journal_writes, in);
    if (!stored) {
        writer.release();
        thumbnail.discard();
        auto why = stored.error().to_string();
        fmt::print(stderr, "[quillo] source persist {}: {}\n", in.lr_id, why);
        record_skip_detail(state, in.catalog, in.lr_id, "persist_error", kSourceSkipLabel, skip_path, why);
        return false;
    }
    // Still under the writer lock, so two passes over one photo publish
    // their thumbnails in the order of their commits.
    thumbnail.publish(in.lr_id);
    double held_ms = stage_ms_since(held_start);
    writer.release();
    perf_log(*state.perf,
             fmt::format("stage=persist db_wait_ms={:.1f} ms={:.1f} lr_id={}", wait_ms, held_ms, in.lr_id));
    perf_mark_photo_done(*state.perf);
    return true;
}

}  // namespace quillo_tauri::server
