#include "app/runtime/plugin_state.h"
#include "app/analysis/identify_route.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "app/lightroom/backfills.h"
#include "app/lightroom/catalog_file.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "app/lightroom/registry.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/identify_task.h"
#include "app/analysis/place.h"
#include "app/analysis/persist.h"
#include "app/analysis/rehome.h"
#include "app/analysis/stall_watchdog.h"
#include "app/models/detector_slot.h"
#include "app/http/multipart.h"
#include "app/runtime/perf.h"
#include "app/places/photo_places.h"
#include "app/http/router.h"
#include "app/analysis/analysis_context.h"
#include "app/analysis/diag_dump.h"
#include "app/classify/bounded.h"
#include "app/classify/classify_context.h"
#include "app/runtime/settings_mirrors.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/places/country_index.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/sources/path_text.h"
#include "core/sources/refresh_decision.h"
#include "core/store/images.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace inference = quillo_core::inference;
using quillo_core::taxonomy::valid_utf8;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool is_true(std::string_view v) { return v == "true" || v == "1"; }

// A text field, none when the bytes are not UTF-8.
std::optional<std::string> text_of(std::string_view data) {
    if (!valid_utf8(data)) return std::nullopt;
    return std::string(data);
}

// A text field whose empty value means absent.
std::optional<std::string> non_empty(std::string_view data) {
    auto t = text_of(data);
    if (t && t->empty()) return std::nullopt;
    return t;
}

void fill(IdentifyForm& f, std::string_view name, std::string_view data) {
    if (name == "lr_id") f.lr_id = text_of(data).value_or(std::string());
    else if (name == "image") f.image = std::vector<std::uint8_t>(data.begin(), data.end());
    else if (name == "catalog") f.catalog = non_empty(data);
    else if (name == "catalog_path") f.catalog_path = non_empty(data);
    else if (name == "path") f.path = non_empty(data);
    else if (name == "filename") f.filename = non_empty(data);
    else if (name == "index") f.index = valid_utf8(data) ? parse_form_u64(data) : std::nullopt;
    else if (name == "total") f.total = valid_utf8(data) ? parse_form_u64(data) : std::nullopt;
    else if (name == "rating") f.rating = valid_utf8(data) ? parse_form_i32(data) : std::nullopt;
    else if (name == "color_label") f.color_label = clean_color_label(text_of(data));
    else if (name == "edited") f.edited = valid_utf8(data) ? std::optional<bool>(is_true(data)) : std::nullopt;
    else if (name == "captured_at") f.captured_at = non_empty(data);
    else if (name == "develop_sig") f.develop_sig = non_empty(data);
    else if (name == "camera_make") f.gear.camera_make = non_empty(data);
    else if (name == "camera_model") f.gear.camera_model = non_empty(data);
    else if (name == "lens") f.gear.lens = non_empty(data);
    else if (name == "iso") f.gear.iso = non_empty(data);
    else if (name == "aperture") f.gear.aperture = non_empty(data);
    else if (name == "shutter_speed") f.gear.shutter_speed = non_empty(data);
    else if (name == "focal_length")
        f.gear.focal_mm = valid_utf8(data) ? quillo_core::image_source::parse_focal_mm(data) : std::nullopt;
    else if (name == "lat") f.lat = valid_utf8(data) ? parse_form_f64(data) : std::nullopt;
    else if (name == "lon") f.lon = valid_utf8(data) ? parse_form_f64(data) : std::nullopt;
    else if (name == "country") f.country = non_empty(data);
    else if (name == "city") f.city = non_empty(data);
    else if (name == "state") f.state = non_empty(data);
    else if (name == "location") f.location = non_empty(data);
    else if (name == "iso_country_code") f.iso_country_code = non_empty(data);
    else if (name == "lr_crop") f.lr_crop = valid_utf8(data) ? lrcat::parse_lr_crop(data) : std::nullopt;
    else if (name == "thumb_source") f.thumb_source = non_empty(data);
    else if (name == "export_ms") f.export_ms = valid_utf8(data) ? parse_form_f64(data) : std::nullopt;
    else if (name == "refresh") f.refresh = is_true(data);
    else if (name == "force") f.force = is_true(data);
    else if (name == "manual_select") f.manual_select = is_true(data);
}

json reply(std::string_view lr_id, const json& detections, std::string_view control) {
    return {{"lr_id", lr_id}, {"detections", detections}, {"count", detections.size()}, {"control", control}};
}

// The control word for the plug-in, with the plug-in batch's counters
// advanced by this photo.
std::string control_word(const AnalysisContext& state, const IdentifyForm& f) {
    auto& bs = *state.batches;
    return bs.batch.with([&](BatchState& b) -> std::string {
        const bool active_lr = b.kind == "lr" && b.active();
        if (active_lr && f.manual_select) return "run";
        if (active_lr) {
            if (f.total) b.total = *f.total;
            if (f.index) b.done = std::max(b.done, *f.index);
            if (f.thumb_source && *f.thumb_source != "preview") ++b.master_reads;
            b.processed_ids.insert(f.lr_id);
            return std::string(control_name(b.control));
        }
        if ((!f.index && !f.total) || f.manual_select) return "run";
        // The plug-in still runs a batch this application no longer has:
        // stop it, and let a "cancel" it echoes back count as such.
        bs.echo_window_until.set(unix_secs_now() + 25);
        return "cancel";
    });
}

// The program is quitting: the photo is not taken in. The plug-in is told
// so with the answer it sends again later on, as for a busy server; a
// success here would be a photo it never sends again and nobody stores.
Response not_taken_at_quit(std::string_view lr_id) {
    fmt::print(stderr, "[quillo] identify lr_id={} not taken in: the program is quitting\n", lr_id);
    Response r = Response::json({{"error", "quitting: photo not stored, send it again"}, {"lr_id", lr_id}}, 503);
    r.set_header("retry-after", "1");
    return r;
}

// Width over height of JPEG bytes, from the header or else a full decode.
std::optional<double> jpeg_aspect(std::span<const std::uint8_t> bytes) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> d = images::jpeg_header_dims(bytes);
    if (!d) {
        auto img = inference::decode_jpeg_bytes(bytes);
        if (!img) return std::nullopt;
        d = std::pair{img->width, img->height};
    }
    return static_cast<double>(d->first) / static_cast<double>(std::max<std::uint32_t>(d->second, 1));
}

// Whether a refresh request may skip this photo.
bool refresh_can_skip(const AnalysisContext& state, const IdentifyForm& f,
                      const std::optional<std::string>& new_digest) {
    quillo_core::refresh_decision::RefreshFacts facts;
    {
        auto w = state.writer->lock();
        auto row = quillo_core::store::find_stored_rendering(*w, f.lr_id);
        if (row && *row) {
            facts.has_row = true;
            facts.stored_digest = (*row)->preview_digest;
            facts.stored_develop_sig = (*row)->develop_sig;
        }
    }
    facts.new_aspect = jpeg_aspect(*f.image);
    const fs::path thumb = images::thumb_path_for(state.thumbnails_dir, images::cache_key(f.lr_id), false);
    if (auto bytes = images::read_cache_file(thumb)) facts.stored_aspect = jpeg_aspect(*bytes);
    facts.new_digest = new_digest;
    facts.new_develop_sig = f.develop_sig;
    return quillo_core::refresh_decision::should_skip_reanalysis(facts);
}

// The photo's Lightroom rendering did not change: only its stored metadata
// is refreshed. Each statement stands alone, so one failure loses only its
// own columns.
void refresh_skip(const AnalysisContext& state, const IdentifyForm& f, const std::optional<std::string>& digest) {
    std::optional<float> lat, lon;
    if (f.lat && f.lon) lat = static_cast<float>(*f.lat), lon = static_cast<float>(*f.lon);
    std::optional<std::string> country = f.country, code;
    if (lat && lon && state.geo_index) {
        auto found = state.geo_index->lookup(*lat, *lon);
        if (!country && !found.name.empty()) country = found.name;
        if (!found.code.empty() && found.code != "XX") code = found.code;
    }
    auto w = state.writer->lock();
    if (auto r = refresh_image_metadata(*w, f.lr_id, lat, lon, country, code, f.rating, f.color_label, f.edited,
                                        f.captured_at, f.gear, digest);
        !r)
        fmt::print(stderr, "[quillo] identify refresh {}: {}\n", f.lr_id, r.error().to_string());
    quillo_core::best_effort(apply_iptc_place(*w, f.lr_id, f.location, f.city, f.state, f.iso_country_code),
                             fmt::format("identify refresh {}: place not stored", f.lr_id));
    if (f.develop_sig)
        quillo_core::best_effort(
            quillo_core::store::set_develop_sig(*w, f.lr_id, *f.develop_sig),
            fmt::format("identify refresh {}: develop signature not stored", f.lr_id));
}

// The catalog's own place of the photo, for identify_place: none when the
// catalog cannot be read or does not hold the photo. Read through the
// connection kept open for the catalog, not one open per photo.
std::optional<IptcPlace> catalog_place(const AnalysisContext& state, const fs::path& catalog, std::string_view lr_id) {
    const std::vector<std::string> ids{std::string(lr_id)};
    auto places = lrcat::catalog_places(state.identify->catalog_places_cache, catalog.string(), ids);
    if (!places) return std::nullopt;
    auto it = places->find(ids[0]);
    if (it == places->end()) return std::nullopt;
    return std::move(it->second);
}

struct DetectorRun {
    std::vector<inference::Detection> boxes;
    std::optional<inference::RgbaImage> frame;
};

DetectorRun run_detector(const AnalysisContext& state, const IdentifyForm& f) {
    // The handle is shared: taken under the slot's lock, run outside it.
    std::shared_ptr<inference::ModelSession> session;
    if (state.detector_slot) session = current_detector(*state.detector_slot);
    fmt::print(stderr, "[quillo] identify model_ready={}\n", session != nullptr);
    if (!session) {
        fmt::print(stderr, "[quillo] identify skipped — model not loaded\n");
        return {};
    }
    auto out = inference::identify_detector_stage(
        *session, *f.image, f.lr_id, Clock::now(),
        [&perf = *state.perf](std::string_view line) { perf_log(perf, line); });
    if (!out) {
        fmt::print(stderr, "[quillo] identify RT-DETR error: {}\n", out.error().to_string());
        return {};
    }
    fmt::print(stderr, "[quillo] identify detections={} (all stored; threshold applied at read)\n",
               out->detections.size());
    return {std::move(out->detections), std::move(out->frame)};
}

// The analysis dump of a photo the plug-in sent: its frame, boxes and the
// species its best box would get, for explaining why it shows up or not.
void dump_plugin_analysis(const AnalysisContext& state, const IdentifyForm& f, const DetectorRun& run,
                          float threshold) {
    DiagRecord r;
    r.tag = "plugin";
    r.lr_id = f.lr_id;
    if (f.path) r.source_file = fs::path(*f.path);
    r.keep_threshold = threshold;
    r.pixel_source = f.thumb_source.value_or("plugin");
    r.source_path = "lr_export:" + f.thumb_source.value_or("?");
    if (run.frame) {
        r.frame = run.frame->rgba;
        r.frame_w = run.frame->width;
        r.frame_h = run.frame->height;
    }
    r.boxes = run.boxes;
    if (run.frame && !run.boxes.empty())
        r.best_species = diag_bioclip_top(ClassifyContext(state), run.frame->rgba, run.frame->width,
                                          run.frame->height, run.boxes, threshold);
    diag_dump_analysis(diag_dump_dir(state.thumbnails_dir), r);
}

}  // namespace

std::optional<std::uint64_t> parse_form_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::int32_t> parse_form_i32(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<double> parse_form_f64(std::string_view text) {
    // Decimal syntax only: no blanks, no hexadecimal floats.
    if (text.empty() || text.find_first_of(" \t\r\n\f\vxX") != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

ReadIdentifyForm read_identify_form(MultipartReader& reader) {
    ReadIdentifyForm out;
    for (;;) {
        auto part = reader.next();
        if (!part) {
            out.error = part.error().to_string();
            break;
        }
        if (!*part) break;
        fill(out.form, (*part)->name, (*part)->data);
    }
    return out;
}

Response handle_identify(const AnalysisContext& state, Request& req) {
    // 1-2. The form.
    const auto started = Clock::now();
    auto reader = MultipartReader::from(req);
    if (!reader) return reader.error().response();
    auto [f, read_error] = read_identify_form(*reader);

    // 3. Coordinates only as a mappable pair, compared as 32-bit floats.
    std::optional<float> lat32, lon32;
    if (f.lat) lat32 = static_cast<float>(*f.lat);
    if (f.lon) lon32 = static_cast<float>(*f.lon);
    if (!quillo_core::geo::mappable_pair(lat32, lon32)) f.lat = f.lon = std::nullopt;

    // 4. Refusals.
    const char* refusal = f.lr_id.empty() ? "missing lr_id" : !f.image ? "missing image" : nullptr;
    // Both paths are opened later; a NUL would cut them short there.
    for (const auto& [field, value] : {std::pair{"path", &f.path}, std::pair{"catalog_path", &f.catalog_path}}) {
        if (refusal || !*value) continue;
        if (auto why = quillo_core::path_text::control_char_refusal(field, **value)) {
            quillo_core::applog::durable(fmt::format("/identify REFUSED — {}, lr_id={}", *why, f.lr_id));
            return Response::json({{"error", "invalid path"}, {"detail", *why}}, 400);
        }
    }
    if (refusal) {
        const std::string detail = read_error ? fmt::format(" (multipart: {})", *read_error) : std::string();
        quillo_core::applog::durable(fmt::format("/identify REFUSED — {}{}, lr_id={}", refusal, detail, f.lr_id));
        return Response::json({{"error", refusal}, {"detail", read_error ? json(*read_error) : json()}}, 400);
    }

    // A quit has begun: nothing of this photo is kept or counted.
    if (state.ingest_tasks->closed.load()) return not_taken_at_quit(f.lr_id);

    // 5. The plug-in's catalog; a photo filed under the placeholder moves to it.
    const bool named = f.catalog && lrcat::note_open_catalog(state, *f.catalog, f.catalog_path);
    if (named && UNCLASSIFIED_MAY_HOLD.load()) {
        auto w = state.writer->lock();
        rehome_unclassified(*w, std::span<const std::string>(&f.lr_id, 1), *f.catalog);
    }
    // The catalog this photo belongs to is the one its request named, else
    // the one open now. It is taken here: the photo is stored later on its
    // own task, and the open catalog changes meanwhile with every heartbeat
    // and every other catalog's request (even between the note above and
    // this line, while the note waits for the writer).
    const std::optional<std::string> catalog_name =
        named ? f.catalog : bridge::reported_lr_catalog(state.plugin.get());
    const std::optional<std::string> catalog_path = lr_catalog_path(state);

    // 6. The catalog's own place of the photo wins over the sent one.
    if (const auto& catalog = catalog_path) {
        IptcPlace sent{f.country, f.iso_country_code, f.city, f.location, f.state};
        try {
            IptcPlace place = identify_place(
                [&state](const fs::path& c, std::string_view id) { return catalog_place(state, c, id); },
                fs::path(*catalog), f.lr_id, std::move(sent));
            f.country = std::move(place.country);
            f.iso_country_code = std::move(place.country_code);
            f.city = std::move(place.city);
            f.location = std::move(place.location);
            f.state = std::move(place.state);
        } catch (const std::exception& e) {
            fmt::print(stderr, "[quillo] identify place {}: {}\n", f.lr_id, e.what());
        }
    }

    // 7. The request counts as in flight from here.
    IdentifyGuard guard(f.lr_id, started, state.identify->identify_inflight, state.perf);
    const double parse_ms = ms_since(started);

    // 8. The road the JPEG came by names the timing line of the plug-in's
    // export, so slow exports show per road.
    const std::string bucket = quillo_core::acq_bucket_from_thumb_source(f.thumb_source);
    if (f.export_ms)
        perf_log(*state.perf, fmt::format("stage=lr_export_{} ms={:.1f} lr_id={}", bucket, *f.export_ms, f.lr_id));

    // 9. Liveness and progress.
    const std::uint64_t now = unix_secs_now();
    state.identify->plugin_last_seen.set(now);
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.updated_at = now;
        if (f.index && f.total) p.advance(*f.index, *f.total, f.filename, now);
    });
    if (f.index == 1u) state.identify->identify_new_run.set(true);

    // 10-11. The control word; a cancelled photo is neither analysed nor stored.
    const std::string control = control_word(state, f);
    if (control == "cancel") return Response::json(reply(f.lr_id, json::array(), control));

    // 12. One line per photo received, so the log shows what the plug-in
    // sent even when a later step fails.
    fmt::print(stderr, "[quillo] identify lr_id={} image={} bytes\n", f.lr_id, f.image->size());

    // 13. The photo's current Lightroom preview digest.
    const auto digest_start = Clock::now();
    std::optional<std::string> digest;
    if (catalog_path) digest = lrcat::resolve_lr_preview_digest(*catalog_path, f.lr_id);
    perf_log(*state.perf, fmt::format("stage=ingest_pre lr_id={} parse_ms={:.1f} digest_ms={:.1f}", f.lr_id, parse_ms,
                         ms_since(digest_start)));

    // 14. Refresh: an unchanged rendering only refreshes the metadata.
    if (f.refresh && !f.force && refresh_can_skip(state, f, digest)) {
        refresh_skip(state, f, digest);
        fmt::print(stderr, "[quillo] identify refresh-skip (unchanged) lr_id={} — metadata refreshed\n", f.lr_id);
        return Response::json(reply(f.lr_id, json::array(), control));
    }

    // 15. Detection; every box is stored, whatever its confidence.
    DetectorRun run = run_detector(state, f);
    const float threshold = state.mirrors ? state.mirrors->rtdetr_min_confidence.get() : 0.5f;
    if (state.mirrors && state.mirrors->diag_dump.get()) dump_plugin_analysis(state, f, run, threshold);

    // 17. The boxes shown are those at or above the threshold.
    json shown = json::array();
    for (const auto& d : run.boxes)
        if (d.confidence >= threshold) shown.push_back(d.to_json());

    // 18. The interface draws the boxes now, before the photo is stored and
    // named.
    state.events->send(UIEvent{UIEvent::DetectionsChanged{f.lr_id, shown}});

    // 19. Back-pressure: at most the permits' capacity of photos between
    // detection and the end of their identify task.
    const auto wait_start = Clock::now();
    auto permit = state.ingest_tasks->ingest_permits.acquire();
    perf_log(*state.perf, fmt::format("stage=ingest_wait ms={:.1f} lr_id={}", ms_since(wait_start), f.lr_id));

    // 20. The identify task stores the photo and names its species.
    IdentifyJob job;
    job.lr_id = f.lr_id;
    job.image = std::move(*f.image);
    job.frame = std::move(run.frame);
    job.has_boxes = !run.boxes.empty();
    job.boxes = std::move(run.boxes);
    job.lr_crop = f.lr_crop;
    if (f.lat && f.lon) job.lat = static_cast<float>(*f.lat), job.lon = static_cast<float>(*f.lon);
    job.country = f.country;
    job.city = f.city;
    job.location = f.location;
    job.state = f.state;
    job.iso_country_code = f.iso_country_code;
    job.rating = f.rating;
    job.color_label = f.color_label;
    job.edited = f.edited;
    job.captured_at = f.captured_at;
    job.path = f.path;
    job.gear = f.gear;
    job.develop_sig = f.develop_sig;
    job.force = f.force;
    job.catalog = catalog_name;
    job.catalog_path = catalog_path;
    job.preview_digest = digest;
    job.acquisition_bucket = bucket;
    job.ingest_permit.emplace(std::move(permit));
    // A quit that began while the photo was detected or waited for its
    // permit: it is not stored, and the plug-in must not be told it was.
    if (!spawn_identify_task(state, std::move(job))) return not_taken_at_quit(f.lr_id);

    // 21. The plug-in has its answer at once; storing and naming go on in
    // the identify task.
    return Response::json(reply(f.lr_id, shown, control));
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server::analysis {

void register_routes(Router& router, const AnalysisContext& state) {
    router.post("/identify",
                blocking_handler(*state.blocking, [state](Request& req) { return handle_identify(state, req); }),
                RouteOptions().multipart().limit(kIdentifyBodyLimit));
}

}  // namespace quillo_tauri::server::analysis
