/*
 * Serves, receives and reveals cached JPEGs of photos over HTTP, and builds the JSON of a shared
 * photo. A thumbnail request runs from its route lambda through handle_thumbnail to
 * thumbnail_bytes, which picks a source by the "s" query value and falls back from the pushed
 * JPEGs in memory to files on disk and last to the path in the photo's row. A pushed JPEG enters
 * memory first and reaches disk later on the blocking pool, so memory can be ahead of the files.
 * The route lambdas hold their own copy of the ImagesContext, through which the handlers reach the
 * database, the store and the events.
 */
#include "app/images/routes.h"

#include "app/runtime/blocking_pool.h"
#include "core/sources/path_text.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/images/display.h"
#include "app/images/images_state.h"
#include "app/http/multipart.h"
#include "app/runtime/settings_mirrors.h"
#include "core/db/duckdb.h"
#include "core/store/images.h"

namespace quillo_tauri::server::images {

namespace {

Response image_answer(Bytes bytes, const QueryMap& query) {
    Response r;
    r.status = 200;
    r.set_header("Content-Type", "image/jpeg");
    // Only the presence of "v" counts, its value is not compared with the file. A URL that carries
    // it may be kept for a year (31536000 seconds) without asking again, so a changed image needs
    // a changed URL; without "v" nothing is kept and each view fetches the current bytes.
    r.set_header("Cache-Control", query.contains("v") ? "public, max-age=31536000, immutable" : "no-store");
    r.body.assign(bytes.begin(), bytes.end());
    return r;
}

Response not_found() {
    Response r = Response::empty(404);
    r.body = "not found";
    return r;
}

// The thumbnail through the path stored with the photo's row.
std::optional<Bytes> stored_thumbnail(const ImagesContext& state, std::string_view lr_id) {
    std::optional<std::string> stored;
    {
        // The lock lives only in this block and the path is copied out, so the file read below
        // does not hold a pooled connection.
        auto r = state.read_pool->lock();
        // A failed query leaves the path unset, which ends like a photo without a stored path: no
        // image.
        if (auto v = quillo_core::store::image_thumbnail_path(*r, lr_id)) stored = *v;
    }
    if (!stored) return std::nullopt;
    return read_cache_file(thumb_read_path(state.thumbnails_dir, lr_id, *stored));
}

std::optional<Bytes> thumbnail_only(const ImagesContext& state, std::string_view lr_id, const fs::path& thumb) {
    // The file under the photo's own key is tried first, as it needs no database query; the row
    // matters only when that file cannot be read.
    if (auto b = read_cache_file(thumb)) return b;
    return stored_thumbnail(state, lr_id);
}

}  // namespace

std::optional<Bytes> thumbnail_bytes(const ImagesContext& state, std::string_view lr_id, const QueryMap& query) {
    const std::string key = cache_key(lr_id);
    const fs::path& root = state.thumbnails_dir;
    const fs::path thumb = thumb_path_for(root, key, false);
    const auto s = query.find("s");
    // Whatever build_xs gives is final: when it gives nothing there is no fall back to a larger
    // image.
    if (s != query.end() && s->second == "xs")
        return build_xs(xs_path_for(root, key), thumb, lr_id, root, key, *state.read_pool);
    // Skips the pushed JPEG and the display file, so a caller asking for the thumbnail does not
    // get the large image. Other values of "s" fall through to the full lookup, as if it were
    // absent.
    if (s != query.end() && s->second == "1") return thumbnail_only(state, lr_id, thumb);
    // Held for the whole lookup so a JPEG just pushed wins over files on disk.
    return state.images->hires.with([&](HiresStore& h) -> std::optional<Bytes> {
        if (auto b = h.get(lr_id)) return b;
        if (auto b = read_cache_file(thumb_path_for(root, key, true))) return b;
        return thumbnail_only(state, lr_id, thumb);
    });
}

namespace {

Response handle_thumbnail(const ImagesContext& state, std::string_view lr_id, const QueryMap& query) {
    auto bytes = thumbnail_bytes(state, lr_id, query);
    return bytes ? image_answer(std::move(*bytes), query) : not_found();
}

// Reveals the original photo if its file exists, else the display JPEG, else the thumbnail, and
// answers 404 when none is there. The writer lock is released before the file checks.
Response handle_reveal_thumbnail(const ImagesContext& state, const std::string& lr_id) {
    std::optional<std::string> lr_path;
    {
        auto w = state.writer->lock();
        if (auto v = quillo_core::store::image_lr_path(*w, lr_id)) lr_path = *v;
    }
    std::error_code ec;
    fs::path target;
    const std::string file = lr_path ? quillo_core::path_text::path_bytes(*lr_path) : std::string();
    // The error_code form does not throw: a path that cannot be examined counts as absent and the
    // cache files are tried instead.
    if (!file.empty() && fs::exists(file, ec)) {
        target = file;
    } else {
        const std::string key = cache_key(lr_id);
        const fs::path display = thumb_path_for(state.thumbnails_dir, key, true);
        const fs::path thumb = thumb_path_for(state.thumbnails_dir, key, false);
        if (fs::exists(display, ec)) target = display;
        else if (fs::exists(thumb, ec)) target = thumb;
        else return Response::json({{"error", "thumbnail not found"}}, 404);
    }
    (void)state.images->launcher->reveal(target);
    return Response::json({{"ok", true}});
}

Response handle_image_hires(const ImagesContext& state, Request& req) {
    auto reader = MultipartReader::from(req);
    if (!reader) return reader.error().response();
    std::optional<std::string> lr_id;
    // Just a view of the part's data, copied once after the loop. When a name comes twice, the
    // later part wins.
    std::optional<std::string_view> image;
    for (;;) {
        auto part = reader->next();
        if (!part || !*part) break;
        if ((*part)->name == "lr_id") lr_id = std::string((*part)->data);
        else if ((*part)->name == "image") image = (*part)->data;
    }
    if (!lr_id || !image) return Response::json({{"error", "missing lr_id or image"}}, 400);

    Bytes bytes(image->begin(), image->end());
    // The store takes its own copy, because the same buffer is moved into the disk task below. It
    // is filled before the event goes out, so a client that refetches at once gets the new image
    // even while the write is still queued.
    state.images->hires.with([&](HiresStore& h) { h.insert(*lr_id, bytes); });
    // Read here and not inside the task, so the file is made for the size set at the time of the
    // upload.
    const std::uint32_t wanted = state.mirrors->thumbnail_size.get();
    // Captures the state, id and bytes by value, as the task may run after this handler has
    // returned and its locals are gone.
    state.blocking->spawn([state, id = *lr_id, bytes = std::move(bytes), wanted] {
        (void)write_pushed_display(state.thumbnails_dir, id, bytes, wanted, *state.writer);
    });
    state.events->send(UIEvent{UIEvent::ImageUpdated{*lr_id}});
    if (auto delivered = state.images->on_hires_delivered.get()) delivered(*lr_id);
    return Response::json({{"ok", true}});
}

// The plug-in's uploaded JPEG of a photo, byte for byte; the id is matched
// exactly (letter case included).
Response handle_get_hires(const ImagesContext& state, std::string_view lr_id) {
    // Looks in memory alone: once the store has evicted the photo this answers 404, even if its
    // display file is on disk. The bytes are copied out under the store's lock.
    auto bytes = state.images->hires.with([&](HiresStore& h) { return h.get(lr_id); });
    Response r;
    if (!bytes) {
        r.status = 404;
        r.body = "not found";
        return r;
    }
    r.status = 200;
    r.set_header("Content-Type", "image/jpeg");
    r.body.assign(bytes->begin(), bytes->end());
    return r;
}

}  // namespace

// Absent texts become null, and so does a score that is NaN or infinite, since JSON has no number
// for those.
nlohmann::json share_item_json(const ShareRecord& rec, const fs::path& root,
                               const std::map<std::string, std::int64_t, std::less<>>& species_numbers) {
    auto text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
    // Stays null when the record has no scientific name or the map has no number for it.
    nlohmann::json number;
    if (rec.sci)
        if (auto it = species_numbers.find(*rec.sci); it != species_numbers.end()) number = it->second;
    // Versions are the modification times of the cache files in seconds, 0 for a missing file, so
    // they change when a file is rewritten in a later second.
    const auto v = thumb_versions(root, rec.lr_id);
    return {{"lrId", rec.lr_id},
            {"species", text(rec.species)},
            {"sci", text(rec.sci)},
            {"country", text(rec.country)},
            {"capturedAt", text(rec.captured_at)},
            {"shareScore", std::isfinite(rec.share_score) ? nlohmann::json(static_cast<double>(rec.share_score))
                                                          : nlohmann::json()},
            {"speciesNum", number},
            {"thumbVersion", v.thumb},
            {"displayVersion", v.display}};
}

void register_routes(Router& router, const ImagesContext& state) {
    router.get("/thumbnail/{lr_id}", blocking_handler(*state.blocking, [state](Request& req) {
                   return handle_thumbnail(state, req.param("lr_id"), req.query);
               }),
               RouteOptions().image());
    router.get("/thumbnail/{lr_id}/reveal", blocking_handler(*state.blocking, [state](Request& req) {
                   return handle_reveal_thumbnail(state, std::string(req.param("lr_id")));
               }));
    router.post("/image-hires",
                blocking_handler(*state.blocking, [state](Request& req) { return handle_image_hires(state, req); }),
                RouteOptions().multipart().limit(kImageHiresBodyLimit));
    // Runs on the I/O thread because the handler only copies from memory; the routes that touch
    // files or the database go through the blocking pool.
    router.get("/image-hires/{lr_id}",
               sync_handler([state](Request& req) { return handle_get_hires(state, req.param("lr_id")); }),
               RouteOptions().image().on_io_thread());
    router.post("/thumbnail/{lr_id}/local-hires", blocking_handler(*state.blocking, [state](Request& req) {
                    return Response::json(handle_local_hires(state, std::string(req.param("lr_id"))));
                }));
}

void register_v1_routes(Router& v1, const ImagesContext& state) {
    v1.get("/photos/{id}/thumbnail", blocking_handler(*state.blocking, [state](Request& req) {
               // A copy, so the request stays as it came. "size=recognition" becomes the internal
               // "s=1", replacing an "s" the caller sent; other parameters, such as "v", pass
               // through unchanged.
               QueryMap query = req.query;
               if (auto size = query.find("size"); size != query.end() && size->second == "recognition")
                   query["s"] = "1";
               return handle_thumbnail(state, req.param("id"), query);
           }),
           RouteOptions().image());
}

}  // namespace quillo_tauri::server::images
