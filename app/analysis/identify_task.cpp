#include "app/analysis/identify_task.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/photos.h"
#include "app/classify/reclassify.h"
#include "app/runtime/events.h"
#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/identify_step.h"
#include "app/analysis/place.h"
#include "app/analysis/persist.h"
#include "app/analysis/stall_watchdog.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "app/runtime/settings_mirrors.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/places/country_index.h"
#include "core/store/images.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace store = quillo_core::store;
using quillo_core::vantor_link::Geometry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kThumbShortSide = 800;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using Dims = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

Dims file_dims(const fs::path& path) {
    auto bytes = images::read_cache_file(path);
    if (!bytes) return std::nullopt;
    return images::jpeg_header_dims(*bytes);
}

double aspect_of(std::pair<std::uint32_t, std::uint32_t> d) {
    return static_cast<double>(d.first) / static_cast<double>(std::max<std::uint32_t>(d.second, 1));
}

// What the photo's frame was before this send, and whether it changed.
struct GeometryChange {
    std::optional<Geometry> old_geometry;
    bool changed = false;
};

GeometryChange geometry_change(const AnalysisContext& state, const IdentifyJob& job, const fs::path& thumb_path,
                               const Geometry& fresh, const quillo_core::lrcat::FrameFacts& facts) {
    const Dims old_thumb = file_dims(thumb_path);
    std::optional<std::string> stored_json;
    std::optional<bool> stored_edited;
    {
        auto w = state.writer->lock();
        auto row = store::find_stored_frame(*w, job.lr_id);
        if (!row || !*row) return {};
        stored_json = (*row)->frame_geometry;
        stored_edited = (*row)->edited;
    }
    std::optional<Geometry> old;
    if (stored_json) old = Geometry::from_json(*stored_json);
    if (!old) {
        // Without a stored frame, an unedited photo whose thumbnail has the
        // uncropped shape was analysed on the full frame.
        if (!old_thumb || old_thumb->first == 0 || old_thumb->second == 0) return {};
        if (stored_edited != false) return {};
        if (!(facts.width > 0) || !(facts.height > 0)) return {};
        const double uncropped =
            fresh.rotation % 180 == 0 ? facts.width / facts.height : facts.height / facts.width;
        const double thumb = static_cast<double>(old_thumb->first) / static_cast<double>(old_thumb->second);
        if (!(std::abs(thumb - uncropped) <= 0.02 * uncropped)) return {};
        old = Geometry{0, 0, 1, 1, fresh.rotation, 0};
    }
    return {old, !(*old == fresh)};
}

// The thumbnail bytes: the sent JPEG when its shorter side is already at
// most 800, else a smaller encoding; the sent bytes when that fails.
std::vector<std::uint8_t> thumbnail_bytes(const IdentifyJob& job) {
    if (job.frame) {
        if (std::min(job.frame->width, job.frame->height) <= kThumbShortSide) return job.image;
        if (auto jpeg = images::encode_thumb_from_rgba(job.frame->rgba, job.frame->width, job.frame->height,
                                                       kThumbShortSide))
            return std::move(*jpeg);
        return job.image;
    }
    if (auto d = images::jpeg_header_dims(job.image); d && std::min(d->first, d->second) <= kThumbShortSide)
        return job.image;
    if (auto jpeg = images::resize_jpeg_min(job.image, kThumbShortSide)) return std::move(*jpeg);
    return job.image;
}

Country gps_country(const AnalysisContext& state, const IdentifyJob& job) {
    Country c;
    if (job.lat && job.lon && state.geo_index) {
        auto found = state.geo_index->lookup(*job.lat, *job.lon);
        if (!found.name.empty()) c.name = found.name;
        if (!found.code.empty() && found.code != "XX") c.code = found.code;
    }
    c.name = job.country ? job.country : c.name;
    return c;
}

store::PluginFrame plugin_frame(const IdentifyJob& job, const std::optional<Geometry>& fresh, Dims frame_size) {
    store::PluginFrame frame{.edited = job.edited};
    if (fresh) frame.frame_geometry = fresh->to_json();
    if (frame_size) frame.frame_w = frame_size->first, frame.frame_h = frame_size->second;
    return frame;
}

// A photo without a row: everything the steps below would leave on it goes
// into its row's one INSERT (a row another connection made meanwhile fails
// it as a duplicate), with its boxes and its journal row. A new row is not
// placed by hand, and holds the coordinates sent, which decide its place
// text as they would on a stored photo.
quillo_core::Result<SessionChoice> store_new_photo(quillo_core::db::Connection& conn, const AnalysisContext& state,
                                                   const IdentifyJob& job, const std::optional<Geometry>& fresh,
                                                   const Country& country,
                                                   const std::optional<std::string>& thumbnail_path, Dims frame_size,
                                                   bool thumbnail_written) {
    SessionChoice session = resolve_session_for_new_photo(conn, state, job.catalog);
    store::PluginSend sent{.frame = plugin_frame(job, fresh, frame_size), .develop_sig = job.develop_sig};
    if (thumbnail_written) sent.thumb_version = images::unix_now_secs();
    const NewPhoto photo{.session_id = session.session_id,
                         .catalog = session.catalog,
                         .lr_id = job.lr_id,
                         .lat = job.lat,
                         .lon = job.lon,
                         .country = country.name,
                         .country_code = country.code,
                         .rating = job.rating,
                         .color_label = job.color_label,
                         .lr_path = job.path,
                         .captured_at = job.captured_at,
                         .gear = job.gear,
                         .thumbnail_path = thumbnail_path,
                         .edited = job.edited,
                         .preview_digest = job.preview_digest,
                         .location = iptc_place_text(job.location, job.city, job.state, job.lat && job.lon),
                         .country_code_if_missing = iptc_country_code(job.iso_country_code),
                         .plugin = &sent};
    TRY(persist_new_photo(conn, *state.journal_writes, photo, job.boxes, {}));
    if (thumbnail_written) images::drop_display_files(state.thumbnails_dir, state.images->hires, job.lr_id);
    return session;
}

// Steps 10 to 17 of the persist step, inside the transaction on the held
// writer connection. Any failure ends the store; the caller rolls back.
quillo_core::Result<SessionChoice> store_in_transaction(quillo_core::db::Connection& conn, const AnalysisContext& state,
                                                        const IdentifyJob& job, const GeometryChange& change,
                                                        const std::optional<Geometry>& fresh, const Country& country,
                                                        const std::optional<std::string>& thumbnail_path,
                                                        Dims frame_size, bool thumbnail_written) {
    auto tx = TRY_CTX("begin", quillo_core::db::Transaction::begin(conn));
    // A failed lookup would abort the transaction, so it is an error rather
    // than "no row".
    const auto stored = TRY_CTX("look up photo", store::find_stored_image(conn, job.lr_id));
    if (!stored) {
        auto session = TRY(store_new_photo(conn, state, job, fresh, country, thumbnail_path, frame_size,
                                           thumbnail_written));
        TRY_CTX("commit", tx.commit());
        return session;
    }
    SessionChoice session = resolve_session_for_identify(conn, state, job.catalog, job.lr_id);
    if (change.changed && change.old_geometry)
        TRY_CTX("move the decided boxes",
                reproject_preserved_boxes(conn, *state.journal_writes, job.lr_id, *change.old_geometry, *fresh));
    TRY(persist_identify_txn_scored(conn, *state.journal_writes, session.session_id, session.catalog, job.lr_id,
                                    job.lat, job.lon, country.name, country.code, job.rating, job.color_label,
                                    job.edited, job.path, job.captured_at, job.gear, job.boxes, thumbnail_path, {}));
    TRY_CTX("place", apply_iptc_place(conn, job.lr_id, job.location, job.city, job.state, job.iso_country_code));
    if (job.preview_digest)
        TRY_CTX("preview digest", store::set_preview_digest(conn, job.lr_id, *job.preview_digest));
    if (job.develop_sig) TRY_CTX("develop signature", store::set_develop_sig(conn, job.lr_id, *job.develop_sig));
    TRY_CTX("frame columns", store::set_plugin_frame(conn, job.lr_id, plugin_frame(job, fresh, frame_size)));
    if (thumbnail_written) {
        images::stamp_thumb_version(conn, job.lr_id, false, images::unix_now_secs());
        images::invalidate_display_cache(conn, state.thumbnails_dir, state.images->hires, job.lr_id);
    }
    // A statement that failed above without saying so has aborted the
    // transaction: the commit then fails and nothing is stored.
    TRY_CTX("commit", tx.commit());
    return session;
}

}  // namespace

PersistOutcome persist_identify_step(const AnalysisContext& state, const IdentifyJob& job) {
    // 1. Where the thumbnail lives.
    const auto start = Clock::now();
    const fs::path thumb_path = images::thumb_path_for(state.thumbnails_dir, images::cache_key(job.lr_id), false);
    std::error_code ec;
    fs::create_directories(thumb_path.parent_path(), ec);

    // 2. Frame size.
    Dims frame_size;
    if (job.frame) frame_size = std::pair{job.frame->width, job.frame->height};
    else frame_size = images::jpeg_header_dims(job.image);

    // 3. The photo's facts in its catalog, opened read-only.
    std::optional<quillo_core::lrcat::FrameFacts> facts;
    if (job.lr_crop && job.catalog_path) {
        if (auto cat = quillo_core::lrcat::open_sqlite_immutable(*job.catalog_path))
            facts = quillo_core::lrcat::frame_facts(cat->get(), job.lr_id);
    }

    // 4-5. The frame's geometry and whether it changed since the last send.
    std::optional<Geometry> fresh;
    if (job.lr_crop && facts && frame_size) {
        const auto& c = *job.lr_crop;
        fresh = quillo_core::vantor_link::lr_frame_geometry(c[0], c[1], c[2], c[3], facts->orientation,
                                                           frame_size->first, frame_size->second, c[4],
                                                           facts->width, facts->height);
    }
    GeometryChange change;
    if (fresh) change = geometry_change(state, job, thumb_path, *fresh, *facts);

    // 6. Thumbnail bytes.
    const auto thumb_start = Clock::now();
    std::vector<std::uint8_t> thumb = thumbnail_bytes(job);
    perf_log(*state.perf, fmt::format("stage=thumb ms={:.1f} lr_id={}", ms_since(thumb_start), job.lr_id));

    // 7. A larger thumbnail of the same framing stays.
    std::optional<std::string> thumbnail_path;
    std::optional<images::StagedCacheFile> staged_thumb;
    bool written = false;
    bool keep = false;
    if (!change.changed && !job.force && fs::exists(thumb_path, ec)) {
        const Dims existing = file_dims(thumb_path);
        const Dims incoming = images::jpeg_header_dims(thumb);
        if (existing && incoming) {
            const double a_old = aspect_of(*existing), a_new = aspect_of(*incoming);
            const auto px_old = std::uint64_t{existing->first} * existing->second;
            const auto px_new = std::uint64_t{incoming->first} * incoming->second;
            keep = std::abs(a_new - a_old) <= 0.01 * a_old && px_new < px_old;
        }
    }
    if (keep) {
        thumbnail_path = thumb_path.string();
    } else {
        written = true;
        // The new bytes wait beside the thumbnail until the photo's row
        // commits: a failed store must leave the picture it had.
        staged_thumb = images::StagedCacheFile::write(thumb_path, thumb);
        if (!staged_thumb) staged_thumb = images::StagedCacheFile::write(thumb_path, thumb);
        if (staged_thumb)
            thumbnail_path = thumb_path.string();
        else
            fmt::print(stderr, "[quillo] thumbnail write error: cannot write {}\n", thumb_path.string());
    }

    // 8. Country from the GPS pair; a sent country wins.
    Country country;
    if (job.lat && job.lon) {
        const auto geo_start = Clock::now();
        country = gps_country(state, job);
        perf_log(*state.perf, fmt::format("stage=geo ms={:.1f} lr_id={}", ms_since(geo_start), job.lr_id));
    } else {
        country.name = job.country;
    }

    // 9-17. One transaction on the writer connection.
    const auto wait_start = Clock::now();
    auto writer = state.writer->lock();
    const double db_wait = ms_since(wait_start);
    auto stored = store_in_transaction(*writer, state, job, change, fresh, country, thumbnail_path, frame_size,
                                       written);
    if (!stored) {
        if (staged_thumb) staged_thumb->discard();
        writer.release();
        fmt::print(stderr, "[quillo] identify DB error: {}\n", stored.error().to_string());
        return {false, written};
    }
    // Still under the writer lock, so two sends of one photo publish their
    // thumbnails in the order of their commits.
    if (staged_thumb && !staged_thumb->publish())
        fmt::print(stderr, "[quillo] thumbnail write error: cannot replace {}\n", thumb_path.string());
    fmt::print(stderr, "[quillo] identify persisted lr_id={} session={} catalog={:?}\n", job.lr_id,
               stored->session_id, stored->catalog);

    // 18. The interface reloads the photo's image.
    if (written) state.events->send(UIEvent{UIEvent::ImageUpdated{job.lr_id}});
    // 19. How long the photo waited for the writer and was stored, to tell
    // contention from slow writes.
    perf_log(*state.perf, fmt::format("stage=persist db_wait_ms={:.1f} ms={:.1f} lr_id={}", db_wait, ms_since(start),
                                      job.lr_id));
    writer.release();
    return {true, written};
}

void run_identify_task(const AnalysisContext& state, IdentifyJob job) {
    auto tracker = IngestTracker::start(state, job.lr_id);
    run_identify_task(state, std::move(job), std::move(tracker));
}

void run_identify_task(const AnalysisContext& state, IdentifyJob job, IngestTracker tracker) {
    // 1-2. The stall watchdog sees the task from its start, including while
    // it waits for one of the few persist permits.
    tracker.stage("persist_wait");
    auto persist_permit = state.ingest_tasks->persist_permits.acquire();

    // 3. A store that throws still lets the task release its permits and
    // unregister.
    tracker.stage("persist");
    PersistOutcome outcome;
    try {
        outcome = persist_identify_step(state, job);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("identify persist {}: unexpected failure: {}", job.lr_id, e.what()));
    }
    persist_permit.release();

    // 4. Species only for a photo that was stored with boxes.
    const bool bioclip_on = state.mirrors ? state.mirrors->bioclip_enabled.get() : true;
    if (outcome.stored && job.has_boxes && bioclip_on && species_engine_loaded(state)) {
        const std::string thumb_path =
            images::thumb_path_for(state.thumbnails_dir, images::cache_key(job.lr_id), false).string();
        tracker.stage("bioclip_wait");
        auto bioclip_permit = state.ingest_tasks->bioclip_permits.acquire();
        tracker.stage("bioclip");
        try {
            reclassify_image_from_thumb(state, job.lr_id, thumb_path, std::nullopt, job.acquisition_bucket);
        } catch (const std::exception& e) {
            quillo_core::applog::durable(
                fmt::format("identify species {}: unexpected failure: {}", job.lr_id, e.what()));
        }
        state.events->send(UIEvent{UIEvent::SpeciesIdentified{job.lr_id}});
    }

    // 5. The tracker goes first, then the ingest permit.
    { auto done = std::move(tracker); }
    job.ingest_permit.reset();
}

bool spawn_identify_task(const AnalysisContext& state, IdentifyJob job) {
    // Registered before the route answers: a quit that follows the answer
    // finds the photo still to be stored and waits for it.
    auto tracker = IngestTracker::start(state, job.lr_id);
    // Looked at once registered: a quit that closes the registry after this
    // sees the task and waits for it; one that closed it before is told no.
    if (state.ingest_tasks->closed.load()) return false;
    std::thread([state, job = std::move(job), tracker = std::move(tracker)]() mutable {
        pthread_setname_np(pthread_self(), "identify-task");
        const std::string lr_id = job.lr_id;
        try {
            run_identify_task(state, std::move(job), std::move(tracker));
        } catch (...) {
            quillo_core::log_caught(fmt::format("identify task {}: unexpected failure", lr_id));
        }
    }).detach();
    return true;
}

}  // namespace quillo_tauri::server
