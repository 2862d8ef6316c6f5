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

// Everything of the photo, inside the transaction of its commit group on
// the writer. Any failed statement aborts that transaction in DuckDB, so
// every step's failure ends the write and the group rolls it back.
// `seen_new`: no row held the identifier a moment ago, so none is looked up
// (a row written since makes the insert fail, and the caller writes the
// photo again with the lookup).
Result<StoredFrame> write_photo(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                                const StoreInput& in, bool seen_new) {
    StoredFrame out;
    std::optional<float> lat, lon;
    if (in.point) lat = in.point->first, lon = in.point->second;
    // A failed lookup would abort the transaction, so it is an error rather
    // than "no row".
    std::optional<quillo_core::store::StoredImage> stored;
    if (!seen_new) stored = TRY_CTX("look up photo", quillo_core::store::find_stored_image(conn, in.lr_id));
    if (!stored) {
        // Most photos of a scan are new: their row is written whole, its
        // boxes with their species result when it came along.
        std::span<const std::optional<quillo_core::store::BoxNaming>> namings;
        if (in.names) namings = in.names->namings;
        const auto photo = TRY_CTX("persist", persist_new_photo(conn, journal_writes,
                                             NewPhoto{.session_id = in.session_id,
                                                      .catalog = in.catalog,
                                                      .lr_id = in.lr_id,
                                                      .lat = lat,
                                                      .lon = lon,
                                                      .country = in.country.name,
                                                      .country_code = in.country.code,
                                                      .rating = in.frame.rating,
                                                      .color_label = in.frame.color_label,
                                                      .lr_path = in.identity.path,
                                                      .captured_at = in.frame.meta.captured_at,
                                                      .gear = in.gear,
                                                      .thumbnail_path = in.thumbnail_path,
                                                      .file = file_facts(in.identity)},
                                             in.boxes, in.scores, namings));
        if (in.names) {
            out.emptied_independent =
                TRY_CTX("store species", write_fresh_names(conn, in.catalog, in.lr_id, *in.names, photo.box_ids));
            out.named = true;
        }
    } else {
        TRY_CTX("persist",
                persist_identify_txn_scored(conn, journal_writes, in.session_id, in.catalog, in.lr_id, lat, lon,
                                            in.country.name, in.country.code, in.frame.rating, in.frame.color_label,
                                            std::nullopt, in.identity.path, in.frame.meta.captured_at, in.gear,
                                            in.boxes, in.thumbnail_path, in.scores));
        // A frame without usable coordinates keeps the ones the photo has:
        // they may come from a catalog, a backfill or the user.
        if (in.point)
            TRY_CTX("store coordinates", quillo_core::store::set_coordinates_unless_manual(
                                             conn, in.lr_id, in.point->first, in.point->second));
        TRY_CTX("store file facts", quillo_core::store::update_file_facts(conn, in.lr_id, file_facts(in.identity)));
    }
    if (in.identity.apply_iptc_place)
        TRY(apply_iptc_place(conn, in.lr_id, in.identity.iptc_location, in.identity.iptc_city,
                             in.identity.iptc_state, in.identity.country_code));
    // The session's count is raised by the commit group, once for its photos.
    return out;
}

}  // namespace

std::optional<StoredFrame> persist_frame(const AnalysisContext& state, const StoreInput& in,
                                         ThumbnailWrite& thumbnail, std::string_view skip_path) {
    // The photo is committed with those the other workers store meanwhile;
    // this returns once its own commit is known. Its first write trusts the
    // reader's word that the photo is new; any later one (alone after a
    // failed group, or once more here) looks the row up.
    int writes = 0;
    StoredFrame stored;
    const auto unit = [&] {
        return quillo_core::db::GroupedWrite{
            .write =
                [&](quillo_core::db::Connection& conn) -> Result<> {
                    const bool seen_new = in.identity.seen_new && writes++ == 0;
                    // The last write is the one that commits.
                    stored = TRY(write_photo(conn, *state.journal_writes, in, seen_new));
                    return {};
                },
            // Still under the writer lock, so two passes over one photo
            // publish their thumbnails in the order of their commits.
            .committed = [&] { thumbnail.publish(in.lr_id); },
            // The photos of one session stored together count in one
            // statement.
            .tally_key = fmt::format("session {}", in.session_id),
            .tally = [session = in.session_id](quillo_core::db::Connection& conn, std::int64_t photos) {
                return quillo_core::store::count_session_images(conn, session, photos);
            }};
    };
    auto outcome = state.writer->commit_grouped(unit());
    // Written alone and failed while trusting the reader: the row may have
    // been created since.
    if (!outcome.result && in.identity.seen_new && writes == 1) outcome = state.writer->commit_grouped(unit());
    if (!outcome.result) {
        thumbnail.discard();
        auto why = outcome.result.error().to_string();
        fmt::print(stderr, "[quillo] source persist {}: {}\n", in.lr_id, why);
        record_skip_detail(state, in.catalog, in.lr_id, "persist_error", kSourceSkipLabel, skip_path, why);
        return std::nullopt;
    }
    perf_log(*state.perf, fmt::format("stage=persist db_wait_ms={:.1f} ms={:.1f} lr_id={} group={}",
                                      outcome.wait_ms, outcome.held_ms, in.lr_id, outcome.group_size));
    perf_mark_photo_done(*state.perf);
    return stored;
}

}  // namespace quillo_tauri::server
