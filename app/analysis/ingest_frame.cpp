#include "app/analysis/ingest_frame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include <fmt/format.h>

#include "core/db/gate.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/identify_step.h"
#include "app/analysis/iptc_place.h"
#include "app/analysis/persist.h"
#include "app/analysis/skip_log.h"
#include "app/models/detector_slot.h"
#include "app/runtime/perf.h"
#include "app/runtime/state.h"
#include "core/quality/aesthetics.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/places/country_index.h"
#include "core/decode/image_source.h"
#include "core/sources/scan_log.h"

namespace quillo_tauri::server {

using quillo_core::Result;
using quillo_core::db::params;
using quillo_core::inference::Detection;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kThumbShortSide = 800;
constexpr std::uint32_t kBlankTestMinSide = 800;
constexpr std::string_view kSkipLabel = "source";

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Small frames are skipped unless the user turned the check off.
bool skip_small_images_on(const ServerState& state) {
    if (!state.read_pool) return true;
    auto reader = state.read_pool->lock();
    return quillo_core::database_migrations::get_setting_flag(*reader, "skip_small_images", true);
}

std::string settle_acquisition_tag(const std::optional<std::string>& tag, const std::optional<std::string>& path,
                                   std::string_view ext) {
    if (tag) return *tag;
    if (!path) return "preview";
    return quillo_core::image_source::is_raw_ext(ext) ? "raw" : "master";
}

std::string_view acquisition_perf_label(std::string_view tag) {
    if (tag == "master") return "source_acq_file";
    if (tag == "raw") return "source_acq_raw";
    return "source_acq_rendered";
}

std::vector<Detection> detect(const ServerState& state, const AcquiredFrame& frame) {
    if (!state.detector_slot) return {};
    std::lock_guard lock(state.detector_slot->mu);
    if (!state.detector_slot->session) return {};
    auto boxes = quillo_core::inference::run_rtdetr_sync(*state.detector_slot->session, frame.rgba, frame.width,
                                                         frame.height);
    if (!boxes) {
        fmt::print(stderr, "[quillo] source detector: {}\n", boxes.error().to_string());
        return {};
    }
    return std::move(*boxes);
}

// The photo's new 800 px thumbnail, written before its transaction. The
// thumbnail the photo already has is replaced only once the transaction has
// committed with the new `thumb_version`: until then the new bytes wait in a
// hidden sibling, so a rolled-back pass leaves the old picture in place. A
// file this pass created is removed again when the transaction rolls back.
struct ThumbnailWrite {
    std::optional<std::string> path;  // the path the photo row stores
    std::filesystem::path target;
    std::optional<std::filesystem::path> staged;
    bool created = false;

    // After the commit: the waiting bytes take the old file's place.
    void publish(std::string_view lr_id) {
        if (!staged) return;
        std::error_code ec;
        std::filesystem::rename(*staged, target, ec);
        if (ec) {
            fmt::print(stderr, "[quillo] source thumb write {}: cannot replace {}: {}\n", lr_id, target.string(),
                       ec.message());
            std::filesystem::remove(*staged, ec);
        }
        staged.reset();
    }
    // After a rollback: nothing of this pass stays on disk.
    void discard() {
        std::error_code ec;
        if (staged) std::filesystem::remove(*staged, ec);
        if (created) std::filesystem::remove(target, ec);
        staged.reset();
        created = false;
    }
};

ThumbnailWrite write_thumbnail(const ServerState& state, std::string_view lr_id, const AcquiredFrame& frame) {
    ThumbnailWrite out;
    auto jpeg = images::encode_thumb_from_rgba(frame.rgba, frame.width, frame.height, kThumbShortSide);
    if (!jpeg) return out;
    out.target = images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), false);
    std::error_code ec;
    const bool replacing = std::filesystem::exists(out.target, ec);
    auto write_to = out.target;
    if (replacing) {
        static std::atomic<unsigned> counter{0};
        write_to = out.target.parent_path() /
                   fmt::format(".{}.next-{}-{}", out.target.filename().string(), ::getpid(), counter++);
    }
    if (!images::write_cache_file(write_to, *jpeg)) {
        fmt::print(stderr, "[quillo] source thumb write {}: {}\n", lr_id, "cannot write " + write_to.string());
        return out;
    }
    if (replacing)
        out.staged = write_to;
    else
        out.created = true;
    out.path = out.target.string();
    return out;
}

struct Country {
    std::optional<std::string> name;
    std::optional<std::string> code;
};

Country country_of(const ServerState& state, std::optional<std::pair<float, float>> point,
                   const IngestIdentity& identity) {
    Country c;
    if (point && state.geo_index) {
        auto found = state.geo_index->lookup(point->first, point->second);
        // "XX" is the index's "no country": neither it nor its "Unknown"
        // name is a place.
        bool unknown = found.code.empty() || found.code == "XX";
        if (!found.name.empty() && !unknown) c.name = found.name;
        if (!unknown) c.code = found.code;
    }
    if (identity.country) c.name = identity.country;
    if (identity.country_code) c.code = identity.country_code;
    return c;
}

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

struct StoreInput {
    std::string_view catalog;
    std::int64_t session_id;
    std::string_view lr_id;
    const AcquiredFrame& frame;
    const IngestIdentity& identity;
    std::optional<std::pair<float, float>> point;
    const Country& country;
    const Gear& gear;
    const std::vector<Detection>& boxes;
    const std::optional<std::string>& thumbnail_path;
    const std::vector<std::optional<quillo_core::aesthetics::AestheticsScore>>& scores;
};

// Everything of the photo in one transaction on the held writer. Any failed
// statement aborts the transaction in DuckDB, so every step's failure ends
// the store and the caller's guard rolls it back.
Result<> store_photo(quillo_core::db::Connection& conn, const StoreInput& in) {
    auto tx = TRY_CTX("begin", quillo_core::db::Transaction::begin(conn));
    std::optional<float> lat, lon;
    if (in.point) lat = in.point->first, lon = in.point->second;
    TRY_CTX("persist",
            persist_identify_txn_scored(conn, in.session_id, in.catalog, in.lr_id, lat, lon, in.country.name,
                                        in.country.code, in.frame.rating, in.frame.color_label, std::nullopt,
                                        in.identity.path, in.frame.meta.captured_at, in.gear, in.boxes,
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

Gear Gear::from_meta(const quillo_core::image_source::PhotoMeta& meta) {
    return Gear{meta.focal_mm,    meta.camera_make, meta.camera_model, meta.camera_serial,
                meta.lens,        meta.iso,         meta.aperture,     meta.shutter_speed};
}

void ingest_frame(const ServerState& state, std::string_view catalog, std::int64_t session_id,
                  std::string_view lr_id, AcquiredFrame frame, IngestIdentity identity, std::uint32_t min_size,
                  std::string_view fallback_path, std::uint64_t acquire_ms,
                  std::optional<std::string> acquisition_tag, ClassifyFrameProvider classify_frame_provider) {
    // 1. Location gate.
    auto point = quillo_core::geo::mappable_pair(frame.meta.lat, frame.meta.lon);
    auto start = Clock::now();
    std::string_view skip_path = identity.path ? std::string_view(*identity.path) : fallback_path;
    std::uint32_t long_side = std::max(frame.width, frame.height);

    // A frame whose buffer is shorter than its size would be read past its
    // end by every step below.
    if (frame.width == 0 || frame.height == 0 ||
        frame.rgba.size() < std::uint64_t{frame.width} * frame.height * 4) {
        record_skip_detail(state, catalog, lr_id, "bad_frame", kSkipLabel, skip_path,
                           fmt::format("{}x{} frame with {} bytes", frame.width, frame.height, frame.rgba.size()));
        return;
    }

    // 2. Size gate.
    if (long_side < min_size && skip_small_images_on(state)) {
        record_skip_detail(state, catalog, lr_id, "too_small", kSkipLabel, skip_path, std::nullopt);
        return;
    }

    // 3. Blank-frame gate: uniform frames come from RAW files whose preview
    // could not be rendered.
    std::string ext = identity.path ? quillo_core::image_source::ext_of(*identity.path) : std::string();
    if (quillo_core::image_source::is_raw_ext(ext) && long_side >= kBlankTestMinSide &&
        quillo_core::image_source::is_blank_frame(frame.rgba, frame.width, frame.height)) {
        quillo_core::applog::durable(fmt::format("[analysis] I495 blank frame skipped: lr_id={} ext={} {}x{} source={}",
                                                 lr_id, ext, frame.width, frame.height, skip_path));
        record_skip_detail(state, catalog, lr_id, "blank_frame", kSkipLabel, skip_path, std::nullopt);
        return;
    }

    // 4. Acquisition label.
    std::string tag = settle_acquisition_tag(acquisition_tag, identity.path, ext);
    perf_log(fmt::format("stage={} ms={} lr_id={}", acquisition_perf_label(tag), acquire_ms, lr_id));

    // 5. Detection, one inference at a time in the whole program.
    auto detect_start = Clock::now();
    std::vector<Detection> boxes = detect(state, frame);
    double detect_ms = ms_since(detect_start);
    perf_log(fmt::format("stage=rtdetr infer_ms={:.1f} lr_id={}", detect_ms, lr_id));

    float min_confidence = state.mirrors ? state.mirrors->rtdetr_min_confidence.get() : 0.5f;

    // 7. Thumbnail.
    auto thumb_start = Clock::now();
    auto thumbnail = write_thumbnail(state, lr_id, frame);
    perf_log(fmt::format("stage=thumb ms={:.1f} lr_id={}", ms_since(thumb_start), lr_id));

    // 8. Gear.
    Gear gear = Gear::from_meta(frame.meta);

    // 9. Country.
    auto geo_start = Clock::now();
    Country country = country_of(state, point, identity);
    if (frame.meta.lat && frame.meta.lon)
        perf_log(fmt::format("stage=geo ms={:.1f} lr_id={}", ms_since(geo_start), lr_id));

    // 10. Box quality.
    auto focus_start = Clock::now();
    std::vector<std::optional<quillo_core::aesthetics::AestheticsScore>> scores;
    scores.reserve(boxes.size());
    for (const auto& d : boxes)
        scores.emplace_back(quillo_core::aesthetics::score_detection(frame.rgba, frame.width, frame.height, d.x1, d.y1,
                                                                     d.x2 - d.x1, d.y2 - d.y1, d.confidence));
    if (!boxes.empty()) perf_log(fmt::format("stage=focus_simple ms={:.1f} lr_id={}", ms_since(focus_start), lr_id));

    // 11. One transaction for the photo, its boxes and its facts.
    {
        auto wait_start = Clock::now();
        auto writer = state.writer->lock();
        double wait_ms = ms_since(wait_start);
        auto held_start = Clock::now();
        auto stored = store_photo(*writer, StoreInput{catalog, session_id, lr_id, frame, identity, point, country, gear,
                                                      boxes, thumbnail.path, scores});
        if (!stored) {
            writer.release();
            thumbnail.discard();
            auto why = stored.error().to_string();
            fmt::print(stderr, "[quillo] source persist {}: {}\n", lr_id, why);
            record_skip_detail(state, catalog, lr_id, "persist_error", kSkipLabel, skip_path, why);
            return;
        }
        // Still under the writer lock, so two passes over one photo publish
        // their thumbnails in the order of their commits.
        thumbnail.publish(lr_id);
        double held_ms = ms_since(held_start);
        writer.release();
        perf_log(fmt::format("stage=persist db_wait_ms={:.1f} ms={:.1f} lr_id={}", wait_ms, held_ms, lr_id));
        perf_mark_photo_done();
    }

    // 12. Species identification.
    auto identify_start = Clock::now();
    bool bioclip_on = state.mirrors ? state.mirrors->bioclip_enabled.get() : true;
    if (!boxes.empty() && bioclip_on && species_engine_loaded(state)) {
        auto chosen = choose_classify_frame(boxes, min_confidence, classify_frame_provider);
        if (chosen)
            identify_ingested_photo(state, lr_id, chosen->rgba, chosen->width, chosen->height, tag);
        else
            identify_ingested_photo(state, lr_id, frame.rgba, frame.width, frame.height, tag);
    }
    double identify_ms = ms_since(identify_start);

    // 13. Closing lines.
    quillo_core::scan_log(fmt::format("ingest {} acquire={}ms rtdetr={}ms bioclip={}ms dets={}", lr_id, acquire_ms,
                                      static_cast<std::uint64_t>(detect_ms), static_cast<std::uint64_t>(identify_ms),
                                      boxes.size()));
    perf_log(fmt::format("stage=source_total ms={:.1f} lr_id={}", ms_since(start) + static_cast<double>(acquire_ms),
                         lr_id));
}

std::optional<ProvidedFrame> choose_classify_frame(const std::vector<Detection>& boxes, float min_confidence,
                                                   ClassifyFrameProvider& provider) {
    if (!provider) return std::nullopt;
    std::vector<Detection> passed;
    for (const auto& d : boxes)
        if (d.confidence >= min_confidence) passed.push_back(d);
    if (passed.empty()) return std::nullopt;
    auto call = std::move(provider);  // one shot
    return call(passed);
}

}  // namespace quillo_tauri::server
