// POST /thumbnail/{lr_id}/local-hires: the high-resolution display build.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/runtime/plugin_state.h"
#include "app/runtime/blocking_pool.h"
#include "core/sources/path_text.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/images/display.h"
#include "app/images/dxo.h"
#include "app/images/thumb_cache.h"
#include "app/images/images_state.h"
#include "app/images/routes.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/db/duckdb.h"
#include "core/store/images.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::images {

namespace {

// `dxo_sig` is set only when the row's frame_basis is 'dxo', so its presence alone tells that the
// analysed frame came from PhotoLab.
struct PhotoRow {
    std::optional<std::string> lr_path, preview_path, preview_orient, catalog_path, dxo_sig;
};

PhotoRow read_photo(const ImagesContext& state, const std::string& lr_id) {
    PhotoRow p;
    auto w = state.writer->lock();
    auto row = w->query_row(
        "SELECT i.lr_path, i.preview_path, i.preview_orient, c.path,\n"
        "                    CASE WHEN i.frame_basis = 'dxo' THEN i.dxo_preview_sig END\n"
        "               FROM images i LEFT JOIN catalogs c ON c.name = i.catalog\n"
        "              WHERE i.lr_id = ?",
        quillo_core::db::params(lr_id));
    // A failed query and an unknown photo both leave every field empty; the build then has only
    // the lr_id to go on.
    if (row && *row) {
        const auto& r = **row;
        p = {r.opt_str(0), r.opt_str(1), std::nullopt, r.opt_str(3), r.opt_str(4)};
        // The column holds the orientation's number; the build wants its code.
        if (auto o = r.opt_i64(2); o && *o >= 0 && *o < 8)
            p.preview_orient = std::string(PreviewOrient{static_cast<std::uint8_t>(*o)}.code());
    }
    return p;
}

// What the build hands back to whoever waits for it.
struct Waiter {
    // Guards the three fields below. Whichever of `finished` and `abandoned` is set first under it
    // decides who calls record_build: the request if the build ended in time, the pool job if the
    // request had given up. So a build is recorded once.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;  // the request already answered "timeout"
    std::optional<LocalDisplay> result;
};

// Records a finished build: the remembered preview, then on success the new
// display version and the display file published, the HiresStore entry
// dropped and the window told. Returns the display version stamped (0 when
// nothing was built or the version could not be stored).
std::int64_t record_build(const ImagesContext& state, const std::string& lr_id, const std::optional<LocalDisplay>& r) {
    // Comes before the `built` check, so a preview that was found is remembered even if no display
    // file came of it. A failure here does not stop the rest, and the writer is released before it
    // is taken again below.
    if (r && r->preview) {
        auto w = state.writer->lock();
        quillo_core::best_effort(
            quillo_core::store::remember_preview(*w, lr_id, r->preview->first,
                                                 std::int64_t{PreviewOrient::from_lr_code(r->preview->second).value}),
            fmt::format("[hires] {}: preview not remembered", lr_id));
    }
    if (!r || !r->built) return 0;
    const std::int64_t version = unix_now_secs();
    if (!r->file) {
        // Written in place already (the PhotoLab rendering): only the version
        // is left to store.
        auto w = state.writer->lock();
        if (auto stored = record_thumb_version(*w, lr_id, true, version); !stored) {
            quillo_core::applog::durable(
                fmt::format("[hires] {}: display version not stored: {}", lr_id, stored.error().to_string()));
            return 0;
        }
    } else {
        // The writer stays locked through both the version store and the file move inside
        // publish_display, so two builds of one photo publish in the order of their versions.
        auto w = state.writer->lock();
        if (auto published = publish_display(*w, lr_id, *r->file, version); !published) {
            quillo_core::applog::durable(
                fmt::format("[hires] {}: display not published: {}", lr_id, published.error().to_string()));
            return 0;
        }
    }
    // Reached only with the version stored. The event goes last, after the writer is released, so
    // a window that reloads on it finds the new version and file.
    state.images->hires.with([&](HiresStore& h) { h.remove(lr_id); });
    state.events->send(UIEvent{UIEvent::ImageUpdated{lr_id}});
    return version;
}

// The file's size for the time-out report, given at most one second.
std::string size_probe(const std::optional<std::string>& path) {
    if (!path || path->empty()) return "?";
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // Detached, because file_size can hang on an unresponsive drive and a join would hang with it.
    // The shared promise stays alive for the thread after this function has returned "?".
    std::thread([promise, p = quillo_core::path_text::path_bytes(*path)] {
        try {
            std::error_code ec;
            const auto n = std::filesystem::file_size(p, ec);
            promise->set_value(ec ? "?" : std::to_string(n));
        } catch (...) {
            quillo_core::log_caught("[hires] size probe failed");
        }
    }).detach();
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "?";
    return future.get();
}

}  // namespace

// Picks one of three builds (cloud, PhotoLab rendering, local sources), runs it on the blocking
// pool and waits up to `build_bound` for it. A build that overruns is not cancelled: the answer is
// "timeout" and the job records its own result when it ends.
nlohmann::json handle_local_hires(const ImagesContext& state, const std::string& lr_id) {
    PhotoRow photo = read_photo(state, lr_id);
    // The photo's own catalog wins; the one the plug-in reports open only fills a gap.
    if (!photo.catalog_path || photo.catalog_path->empty()) {
        auto open = bridge::reported_lr_catalog_path(state.plugin.get());
        if (open && !open->empty()) photo.catalog_path = open;
    }
    const std::uint32_t wanted = state.mirrors->thumbnail_size.get();
    auto stage = std::make_shared<quillo_core::Guarded<std::string>>(std::string("start"));
    auto waiter = std::make_shared<Waiter>();

    auto cloud_display = state.images->lrcloud_display.get();
    const bool cloud_photo = lr_id.size() > 2 && lr_id.starts_with("lc:");
    if (cloud_photo && !cloud_display) {
        // No cloud source in this state: nothing to wait for.
        stage->set("lrcloud");
        // Set without the lock, as no job shares the waiter yet. The wait below then returns at
        // once with an empty result, answered as "unavailable".
        waiter->finished = true;
    } else {
        std::function<std::optional<LocalDisplay>()> build;
        if (cloud_photo) {
            stage->set("lrcloud");
            build = [cloud_display, lr_id] { return cloud_display(lr_id); };
        } else if (photo.dxo_sig && photo.lr_path) {
            // The frame that was analysed came from PhotoLab: show that
            // rendering (or the photo's thumbnail), never the raw file.
            stage->set("dxo_rendering");
            // Captures copies, not references: after a timeout the job outlives the request. The
            // copied context keeps the shared state alive through its pointers.
            build = [state, path = quillo_core::path_text::path_bytes(*photo.lr_path), sig = *photo.dxo_sig,
                     wanted, lr_id]() -> std::optional<LocalDisplay> {
                const auto [written, edge] =
                    build_dxo_display(path, sig, dxo_roots(state), wanted, state.thumbnails_dir, lr_id);
                if (!written) return std::nullopt;
                // `file` stays null because the JPEG is already at the display path; record_build
                // takes that as its sign to store only the version.
                LocalDisplay d;
                d.long_edge = edge;
                d.built = true;
                return d;
            };
        } else {
            // `stage` is shared with the build, so a timeout can report the step it had reached.
            LocalDisplayInputs in{photo.lr_path, photo.preview_path, photo.preview_orient, photo.catalog_path,
                                  lr_id,         wanted,             state.thumbnails_dir, stage};
            build = [in = std::move(in)] { return build_local_display_staged(in); };
        }
        state.blocking->spawn([state, build = std::move(build), waiter, lr_id] {
            std::optional<LocalDisplay> r;
            // An exception must not skip the lines below: with `finished` never set, the request
            // would wait out the whole bound. Caught, it leaves `r` empty and the answer is
            // "unavailable".
            try {
                r = build();
            } catch (const std::exception& e) {
                quillo_core::applog::durable(fmt::format("[hires] display build failed: {}", e.what()));
            }
            std::unique_lock lock(waiter->mu);
            waiter->finished = true;
            waiter->result = r;
            if (waiter->abandoned) {
                // Released first, so the database work in record_build does not run under the
                // waiter's lock.
                lock.unlock();
                // The request answered "timeout" already; the new image must
                // still get a new version, or caches keep the old bytes.
                record_build(state, lr_id, r);
                return;
            }
            waiter->cv.notify_all();
        });
    }

    std::optional<LocalDisplay> result;
    {
        std::unique_lock lock(waiter->mu);
        // The predicate covers a build that finished before the wait began, when its notify had no
        // listener, as well as spurious wake-ups. On false the lock is held again, so the job
        // cannot finish between this test and setting `abandoned`.
        if (!waiter->cv.wait_for(lock, state.images->build_bound, [&] { return waiter->finished; })) {
            waiter->abandoned = true;
            lock.unlock();
            // Read once, so the log line and the answer name the same step even if the build moves
            // on during the size probe.
            const std::string at = stage->get();
            const std::string ext = photo.lr_path ? quillo_core::image_source::ext_of(*photo.lr_path) : "";
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.images->build_bound).count();
            quillo_core::applog::durable(
                fmt::format("[hires] I495 local display build timed out after {}s: lr_id={} ext={} size={} stage={}",
                            secs, lr_id, ext, size_probe(photo.lr_path), at));
            return {{"ok", false}, {"reason", "timeout"}, {"stage", at}};
        }
        result = waiter->result;
    }

    // Called for an empty or unbuilt result too, since a preview may still need remembering.
    // Version 0 means nothing was published, so even a finished build is then "unavailable".
    const std::int64_t version = record_build(state, lr_id, result);
    if (!result || !result->built || version == 0) return {{"ok", false}, {"reason", "unavailable"}};
    const std::uint32_t edge = result->long_edge;
    // Low means more than a tenth short of the wanted size. For 1600 the limit is 1600 - 160 =
    // 1440: an edge of 1439 is low, 1440 is not.
    const bool low_res = edge < wanted - wanted / 10;
    return {{"ok", true},
            {"displayVersion", static_cast<std::uint64_t>(version)},
            {"longEdge", edge},
            {"lowRes", low_res}};
}

}  // namespace quillo_tauri::server::images
