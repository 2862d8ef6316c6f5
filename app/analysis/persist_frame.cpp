#include "app/analysis/persist_frame.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/persist.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/stage_clock.h"
#include "app/images/thumb_cache.h"
#include "core/db/gate.h"
#include "app/runtime/perf.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server {

using quillo_core::Result;
using quillo_core::db::params;

namespace {

// The file facts of the photo, one UPDATE.
Result<> store_file_facts(quillo_core::db::Connection& conn, std::string_view lr_id, const IngestIdentity& id) {
    std::string sets = "content_hash = ?, file_mtime = ?, file_size = ?, rel_dir = ?, file_ino = ?, thumb_version = ?";
    quillo_core::db::Params p = params(id.content_hash, id.file_mtime, id.file_size, id.rel_dir, id.file_ino,
                                       images::unix_now_secs());
    if (id.develop_sig) {
        sets += ", develop_sig = ?";
        p.push_back(*id.develop_sig);
    }
    if (id.sidecar_sig || id.pixel_sig) {
        sets += ", sidecar_sig = ?, pixel_sig = ?";
        p.push_back(quillo_core::db::to_value(id.sidecar_sig));
        p.push_back(quillo_core::db::to_value(id.pixel_sig));
    }
    if (id.dop_sig) {
        bool variant = id.dxo_variant.has_value();
        sets += ", dop_sig = ?, dxo_pending = ?, dxo_variant = ?, dxo_preview_sig = ?";
        p.push_back(*id.dop_sig);
        p.push_back(id.dxo_pending && variant);
        p.push_back(quillo_core::db::to_value(id.dxo_variant));
        p.push_back(variant ? quillo_core::db::to_value(id.dxo_preview_sig) : quillo_core::db::Value());
        if (variant) {
            sets += ", frame_basis = 'dxo', frame_w = ?, frame_h = ?, frame_geometry = ?";
            p.push_back(id.frame_w);
            p.push_back(id.frame_h);
            std::optional<std::string> geometry;
            if (id.frame_geometry) geometry = id.frame_geometry->to_json();
            p.push_back(quillo_core::db::to_value(geometry));
        }
    }
    p.push_back(std::string(lr_id));
    TRY_CTX("store file facts", conn.execute(fmt::format("UPDATE images SET {} WHERE lr_id = ?", sets), p));
    return {};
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
                conn.execute("UPDATE images SET lat = ?, lon = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                             params(in.point->first, in.point->second, in.lr_id)));
    if (in.identity.apply_iptc_place)
        TRY(apply_iptc_place(conn, in.lr_id, in.identity.iptc_location, in.identity.iptc_city,
                             in.identity.iptc_state, in.identity.country_code));
    TRY(store_file_facts(conn, in.lr_id, in.identity));
    TRY_CTX("count photo in session",
            conn.execute("UPDATE sessions SET image_count = image_count + 1 WHERE id = ?", params(in.session_id)));
    TRY_CTX("commit", tx.commit());
    return {};
}

}  // namespace

bool persist_frame(const ServerState& state, const StoreInput& in, ThumbnailWrite& thumbnail,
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
