/*
 * Cuts a photo's subject out as a PNG mask, and manages the model that this needs. A request
 * gathers the photo's detection boxes and its best stored picture, shrinks the picture, runs the
 * masker on the area around the boxes and places the result back into a frame of the working size.
 * The masker comes from a loaded focus engine, from the slot shared by the copies of the state, or
 * from a model file loaded on first use. The install route downloads that file if it is absent and
 * then proves that it loads, while the capabilities route reports readiness, progress and the last
 * error from the same shared state.
 */
#include "app/share/share_subject.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "app/models/model_downloads.h"
#include "app/quality/focus_pass.h"
#include "app/runtime/settings_mirrors.h"
#include "core/decode/image_resample.h"
#include "core/decode/image_source.h"
#include "core/decode/png_encode.h"
#include "core/models/manifest.h"
#include "core/quality/focus_advanced.h"
#include "core/quality/subject_mask.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::share_subject {

namespace fs = std::filesystem;
namespace models = quillo_core::models;
namespace resample = quillo_core::image_resample;
using nlohmann::json;

namespace {

Response refuse(unsigned status, std::string_view text) {
    return Response::json({{"error", std::string(text)}}, status);
}

// What an error says at its outermost level, without the causes under it.
std::string outer_text(const quillo_core::Error& e) {
    return e.contexts().empty() ? e.message() : e.contexts().back();
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Clears the install flag on every way out of an install, a request the
// client gave up on included.
struct InstallingGuard {
    std::atomic<bool>& flag;
    explicit InstallingGuard(std::atomic<bool>& f) : flag(f) {}
    InstallingGuard(const InstallingGuard&) = delete;
    InstallingGuard& operator=(const InstallingGuard&) = delete;
    ~InstallingGuard() { flag.store(false); }
};

}  // namespace

// ------------------------------------------------------------ pixels

Region subject_roi(std::span<const Box> boxes, std::uint32_t width, std::uint32_t height) {
    // Boxes are fractions of the frame, and the region is the union of the valid ones plus a fifth
    // of its size on each side. With a width of 1024, a box at x 0.25 and w 0.5 gets a margin of
    // 0.1, so it spans 0.15 to 0.85, which is pixels 153 to 871 and a region 718 wide.
    const Region whole{0, 0, width, height};
    constexpr float inf = std::numeric_limits<float>::infinity();
    float min_x = inf, min_y = inf, max_x = -inf, max_y = -inf;
    for (const Box& b : boxes) {
        // One NaN or infinite value would spoil the union, so such a box is left out and the
        // others still count.
        if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) || !std::isfinite(b.h)) continue;
        if (!(b.w > 0) || !(b.h > 0)) continue;
        min_x = std::min(min_x, b.x);
        min_y = std::min(min_y, b.y);
        max_x = std::max(max_x, b.x + b.w);
        max_y = std::max(max_y, b.y + b.h);
    }
    // With no valid box the minimums are still +infinity and the maximums -infinity, so this test
    // fails and the whole frame is used.
    if (!(max_x > min_x) || !(max_y > min_y)) return whole;

    // The detector's box hugs the animal; the masker wants some background
    // around it to tell the two apart.
    const float margin_x = 0.2f * (max_x - min_x);
    const float margin_y = 0.2f * (max_y - min_y);
    auto axis = [](float lo, float hi, float margin, std::uint32_t size) {
        const float s = static_cast<float>(size);
        // The start is rounded down and the end up, so rounding never trims the subject. Clamping
        // to 0..1 first keeps the conversion to unsigned in range when the margin reaches past the
        // frame.
        const auto a = static_cast<std::uint32_t>(std::floor(std::clamp(lo - margin, 0.0f, 1.0f) * s));
        const auto b = std::min(size, static_cast<std::uint32_t>(std::ceil(std::clamp(hi + margin, 0.0f, 1.0f) * s)));
        return std::pair{a, b};
    };
    const auto [x0, x1] = axis(min_x, max_x, margin_x, width);
    const auto [y0, y1] = axis(min_y, max_y, margin_y, height);
    // A region less than two pixels wide or high falls back to the whole frame. This also catches
    // a box lying wholly outside, whose two ends clamp to the same edge. The sum is taken in 64
    // bits so that it cannot wrap.
    if (std::uint64_t{x0} + 1 >= x1 || std::uint64_t{y0} + 1 >= y1) return whole;
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<std::uint8_t> full_frame_matte(std::uint32_t width, std::uint32_t height, const Region& region,
                                           std::span<const std::uint8_t> region_matte) {
    // Pixels outside the region stay 0, which becomes fully transparent in the PNG. A region that
    // leaves the frame, or a matte whose length is not width times height of the region, yields an
    // all-zero matte and no error.
    std::vector<std::uint8_t> out(std::size_t{width} * height, 0);
    const bool fits = std::uint64_t{region.y} + region.height <= height &&
                      std::uint64_t{region.x} + region.width <= width &&
                      region_matte.size() == std::uint64_t{region.width} * region.height && region.height > 0;
    if (!fits) return out;
    // Rows are copied one by one because the region's rows are shorter than the frame's. For a
    // region at x 5, y 10 in a frame 100 wide, row 0 lands at offset 1005 and row 1 at 1105.
    for (std::uint32_t r = 0; r < region.height; ++r)
        std::copy_n(region_matte.data() + std::size_t{r} * region.width, region.width,
                    out.data() + (std::size_t{region.y} + r) * width + region.x);
    return out;
}

std::optional<std::vector<std::uint8_t>> matte_png(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> matte) {
    if (matte.size() != std::uint64_t{width} * height) return std::nullopt;
    // Two bytes per pixel, grey then alpha: the grey is always white and the matte is the alpha,
    // so a matte value of 128 is written as 255, 128.
    std::vector<std::uint8_t> ga(matte.size() * 2);
    for (std::size_t i = 0; i < matte.size(); ++i) {
        ga[2 * i] = 255;
        ga[2 * i + 1] = matte[i];
    }
    return quillo_core::png_encode::encode_grey_alpha(ga, width, height);
}

std::expected<std::vector<std::uint8_t>, CutoutFailure> cutout_png(std::span<const std::uint8_t> jpeg,
                                                                   std::span<const Box> boxes,
                                                                   const RegionMatte& matte, std::string_view lr_id) {
    // The working image: at most 1024 on its longer side, 8-bit RGB.
    auto frame = quillo_core::image_source::decode_content_full(jpeg, true);
    if (!frame || frame->width == 0 || frame->height == 0) return std::unexpected(CutoutFailure{404, "unreadable_image"});
    std::uint32_t W = frame->width, H = frame->height;
    std::vector<std::uint8_t> rgb;
    if (std::max(W, H) > kWorkingMaxSide) {
        const auto [nw, nh] = resample::fit_inside(W, H, kWorkingMaxSide);
        rgb = resample::resample_rgb(frame->rgba, W, H, nw, nh, resample::Filter::Triangle);
        W = nw;
        H = nh;
    } else {
        rgb = resample::rgba_to_rgb(frame->rgba);
    }
    // The decoded RGBA frame is dropped here, so its memory is not held while the masker runs.
    frame.reset();
    // The row copies below index by W, H and three bytes a pixel, so a buffer of another length
    // must stop here.
    if (rgb.size() != std::size_t{W} * H * 3) return std::unexpected(CutoutFailure{404, "unreadable_image"});

    // Only the region around the animal goes through the masker.
    const Region region = subject_roi(boxes, W, H);
    // subject_roi already stays inside the frame, so these limits leave its values as they are.
    // They have to agree with the region, because full_frame_matte below is given the region
    // itself and accepts only a matte of exactly its size.
    const std::uint32_t cx = std::min(region.x, W), cy = std::min(region.y, H);
    const std::uint32_t cw = std::min(region.width, W - cx), ch = std::min(region.height, H - cy);
    std::vector<std::uint8_t> crop(std::size_t{cw} * ch * 3);
    for (std::uint32_t r = 0; r < ch; ++r)
        std::copy_n(rgb.data() + ((std::size_t{cy} + r) * W + cx) * 3, std::size_t{cw} * 3,
                    crop.data() + std::size_t{r} * cw * 3);

    // The result has two layers: an empty optional means no masker could be obtained, which the
    // client can cure by installing the model (409), while an error inside it means the masker ran
    // and failed (500).
    auto got = matte(crop, cw, ch);
    if (!got) return std::unexpected(CutoutFailure{409, "mask_model_missing"});
    if (!*got) {
        std::fprintf(stderr, "[quillo] share cut-out failed for %.*s: %s\n", static_cast<int>(lr_id.size()),
                     lr_id.data(), got->error().to_string().c_str());
        return std::unexpected(CutoutFailure{500, "mask_failed"});
    }
    // The PNG has the size of the working image, which can be smaller than the photo, so it must
    // be scaled to be laid over the original.
    const auto full = full_frame_matte(W, H, region, **got);
    auto png = matte_png(W, H, full);
    if (!png) return std::unexpected(CutoutFailure{500, "encode_failed"});
    return std::move(*png);
}

// ------------------------------------------------------------ sources

std::optional<std::vector<std::uint8_t>> photo_bytes(const ShareState& state, std::string_view lr_id) {
    // The plug-in's high-resolution JPEG is the best picture there is.
    if (state.images) {
        auto pushed = state.images->hires.with([&](const images::HiresStore& h) { return h.get(lr_id); });
        if (pushed) return pushed;
    }
    // The photo's identifier reaches the file system only through its key.
    const std::string key = images::cache_key(lr_id);
    // The display variant is tried before the other one, and both before the database, so a cached
    // photo costs no query.
    for (bool display : {true, false})
        if (auto bytes = images::read_cache_file(images::thumb_path_for(state.thumbnails_dir, key, display)))
            return bytes;
    std::optional<std::string> stored;
    {
        // The inner block gives the reader back before the file is read.
        auto reader = state.read_pool->lock();
        auto row = reader->query_row("SELECT thumbnail_path FROM images WHERE lr_id = ?",
                                     quillo_core::db::params(std::string(lr_id)));
        if (!row || !*row) return std::nullopt;
        stored = (*row)->opt_str(0);
    }
    if (!stored) return std::nullopt;
    return images::read_cache_file(images::thumb_read_path(state.thumbnails_dir, lr_id, *stored));
}

std::vector<Box> photo_boxes(const ShareState& state, std::string_view lr_id) {
    // Detections without a confidence are kept, and the others must reach the floor set in the
    // settings.
    const float floor = state.mirrors->rtdetr_min_confidence.get();
    std::vector<Box> boxes;
    auto reader = state.read_pool->lock();
    auto rows = reader->query(
        "SELECT d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.lr_id = ? AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)",
        quillo_core::db::params(std::string(lr_id), static_cast<double>(floor)));
    // A failed read gives no boxes, not an error: subject_roi then takes the whole frame and the
    // cut-out still goes ahead.
    if (!rows) return boxes;
    auto list = rows->rows();
    if (!list) return boxes;
    for (const auto& r : *list) {
        const auto x = r.opt_f64(0), y = r.opt_f64(1), w = r.opt_f64(2), h = r.opt_f64(3);
        if (!x || !y || !w || !h) continue;
        boxes.push_back({static_cast<float>(*x), static_cast<float>(*y), static_cast<float>(*w),
                         static_cast<float>(*h)});
    }
    return boxes;
}

// ------------------------------------------------------------ the masker

bool coreml_allowed(const ShareState& state) {
    return state.coreml_platform && state.mirrors->coreml_enabled.get();
}

std::optional<models::ResourceSpec> mask_spec(const ShareState& state) {
    const auto manifest = models::ModelManifest::embedded();
    // The entry is returned by value, so callers hold no pointer into the manifest made here.
    if (const auto* spec = manifest.optional_backend_pick(models::Role::FocusMask, coreml_allowed(state)))
        return *spec;
    return std::nullopt;
}

std::optional<fs::path> mask_model_path(const ShareState& state) {
    const fs::path models_dir = state.downloads->models_dir;
    // The file named by the manifest wins when it is on disk. Otherwise the fixed names below are
    // tried, each in both folders before the next name, so the first name in the data folder beats
    // the second name in the models folder.
    if (const auto spec = mask_spec(state)) {
        const fs::path installed = spec->dest(models_dir);
        if (path_exists(installed)) return installed;
    }
    const fs::path data_models = state.data_dir / "models";
    for (const char* name : {"6c4f0d.mlmodelc", "6c4f0d.mlpackage", "6c4f2b.onnx"})
        for (const fs::path& dir : {models_dir, data_models})
            if (const fs::path p = dir / name; path_exists(p)) return p;
    return std::nullopt;
}

// Returns true once the operation has run, and false without running it when there is no model
// file or the load fails. Only a failed load leaves a text in last_error. Exceptions thrown by the
// operation itself pass through to the caller.
bool with_masker_do(const ShareState& state, const std::function<void(const Masker&)>& operation) {
    // A loaded advanced-focus engine already holds the model: no second copy.
    // Its handle keeps the engine alive while the operation runs.
    if (state.focus_advanced)
        if (const auto engine = state.focus_advanced->engine()) {
            operation(engine->masker());
            return true;
        }
    if (const auto own = state.own_masker->get()) {
        operation(*own);
        return true;
    }
    const auto path = mask_model_path(state);
    if (!path) return false;
    // Loaded without a lock held: two first uses may both load, and the one
    // stored last stays.
    auto load = [&]() -> quillo_core::Result<Masker> {
        // An exception from the load is turned into an error result, so both kinds of failure are
        // reported by the same branch below.
        try {
            return Masker::load(*path, coreml_allowed(state), 1);
        } catch (const std::exception& e) {
            return std::unexpected(quillo_core::Error(e.what()));
        }
    };
    auto loaded = load();
    if (!loaded) {
        std::fprintf(stderr, "[quillo] share cut-out: mask model failed to load: %s\n",
                     loaded.error().to_string().c_str());
        // The log gets the full chain of causes, while the state that clients can read gets only
        // the outermost text.
        state.last_error->set("load: " + outer_text(loaded.error()));
        return false;
    }
    auto masker = std::make_shared<const Masker>(std::move(*loaded));
    // The masker is stored before it is used, so later calls find it even if this operation
    // throws. The operation works on the local pointer, which stays valid if another first use
    // replaces the stored one. Clearing the error also removes one left by an earlier download.
    state.own_masker->set(masker);
    state.last_error->set(std::nullopt);
    operation(*masker);
    return true;
}

// ------------------------------------------------------------ services

std::expected<std::vector<std::uint8_t>, CutoutFailure> subject_cutout(const ShareState& state,
                                                                       std::string_view lr_id) {
    // Each helper returns its reader before the next one asks for its own, so a request never
    // holds two from the pool.
    const auto boxes = photo_boxes(state, lr_id);
    const auto jpeg = photo_bytes(state, lr_id);
    if (!jpeg) return std::unexpected(CutoutFailure{404, "no_image"});
    // cutout_png sees only this callback and knows nothing of the state or of where the masker
    // comes from. The model is therefore looked up only after the picture has been decoded and
    // cropped.
    RegionMatte matte = [&](std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
        return with_masker(state, [&](const Masker& m) { return m.matte(rgb, w, h); });
    };
    return cutout_png(*jpeg, boxes, matte, lr_id);
}

json capabilities(const ShareState& state) {
    const auto spec = mask_spec(state);
    const bool engine = state.focus_advanced && state.focus_advanced->engine() != nullptr;
    // The checks run from cheapest to dearest, and the disk is searched only when no masker is in
    // memory. A model file counts as ready even if it has not been loaded yet.
    const bool ready = engine || state.own_masker->get() != nullptr || mask_model_path(state).has_value();
    const bool installing = state.installing->load();
    std::uint64_t received = 0, total = 0;
    // Byte counts are given only while an install is on and the active download lists this model,
    // so another model's download is not shown as this one's. They cover the whole run, and stay 0
    // otherwise.
    if (installing && spec) {
        const auto p = progress_snapshot(*state.downloads);
        const bool listed = std::ranges::any_of(p.files, [&](const auto& f) { return f.id == spec->id; });
        if (p.active && listed) {
            received = p.overall_received;
            total = p.overall_total;
        }
    }
    const auto error = state.last_error->get();
    json mask = json::object();
    mask["error"] = error ? json(*error) : json(nullptr);
    mask["installing"] = installing;
    mask["ready"] = ready;
    mask["received"] = received;
    mask["sizeBytes"] = spec ? spec->size : std::uint64_t{0};
    mask["total"] = total;
    json out = json::object();
    out["subjectMask"] = std::move(mask);
    return out;
}

Response install_mask_model(const ShareState& state) {
    // With a model file already on disk the download is skipped, and the call only checks that it
    // loads.
    if (!mask_model_path(state)) {
        // The exchange sets the flag and reads its old value in one step, so of two simultaneous
        // installs just one goes on. The guard must come after this test: made earlier, it would
        // clear the running install's flag when the second caller is refused.
        if (state.installing->exchange(true)) return refuse(409, "already_installing");
        InstallingGuard guard(*state.installing);
        const auto spec = mask_spec(state);
        if (!spec) return refuse(500, "no_mask_spec_in_manifest");
        // The download checks the file's digest before it installs it, so
        // nothing unverified is ever loaded below.
        if (auto r = run_download_id(*state.downloads, spec->id); !r) {
            const std::string text = r.error().to_string();
            state.last_error->set(text);
            return refuse(502, text);
        }
    }
    bool loaded = false;
    try {
        // The empty operation is there to force a load. On success the masker stays in memory, so
        // the first cut-out does not have to wait for it.
        loaded = with_masker(state, [](const Masker&) { return true; }).has_value();
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[share] subject mask check failed: {}", e.what()));
    }
    if (loaded) {
        quillo_core::applog::durable("[share] subject mask installed");
        return Response::json({{"ok", true}});
    }
    // The fallback text is for a masker that could not be had although no error was recorded, as
    // when no model file is found after the download.
    return refuse(500, state.last_error->get().value_or("mask_model_missing"));
}

void register_routes(Router& router, const ShareState& state) {
    // Handlers keep their own copy of the state, but its pointers are shared, so they all see the
    // same masker, error and install flag.
    router.get("/subject-mask/{lr_id}", [state](Request& req, Responder res) {
        const std::string lr_id(req.param("lr_id"));
        try {
            auto png = subject_cutout(state, lr_id);
            if (!png) {
                res.send(refuse(png.error().status, png.error().error));
                return;
            }
            Response r;
            r.body.assign(png->begin(), png->end());
            r.set_header("Content-Type", "image/png");
            r.set_header("Cache-Control", "no-store");
            res.send(std::move(r));
        } catch (const std::exception& e) {
            res.send(refuse(500, e.what()));
        }
    }, RouteOptions().image());
    router.get("/share/capabilities", [state](Request&, Responder res) {
        res.send(Response::json(capabilities(state)));
    }, RouteOptions().light());
    // The install answers when it is over; a client that goes away meanwhile
    // does not stop it, and the install flag is cleared when it ends.
    router.post("/share/subject-mask/install", [state](Request&, Responder res) {
        // The responder is captured by copy, so this handler can still answer with an error when
        // the thread does not start. Exceptions are caught inside the task, so the client gets a
        // reply in that case too.
        const bool started = run_detached(*state.downloads->threads, "quillo-mask-in", [state, res] {
            try {
                res.send(install_mask_model(state));
            } catch (const std::exception& e) {
                res.send(refuse(500, e.what()));
            }
        });
        if (!started)
            res.send(Response::internal_error());
    }, RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::share_subject
