/*
 * Reports the state of the advanced focus module and installs it, through one GET and one POST
 * route. The status merges the slot's engine and flags, a count of boxes waiting for a score and a
 * snapshot of the shared downloads into one JSON object. The install downloads two model files,
 * checks that they are on disk, loads an engine from them and passes it to
 * `enable_focus_advanced`, which starts the backfill. Both choose the files by the Core ML
 * setting, and the status arithmetic relies on the install fetching the eye detector before the
 * mask.
 */
#include "app/quality/focus_routes.h"

#include <limits>

#include <fmt/format.h>

#include "app/analysis/road_report.h"
#include "app/models/model_downloads.h"
#include "app/quality/focus_pass.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "core/store/detections.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace models = quillo_core::models;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

// Either entry is empty when the manifest offers no pick; the status then counts its size as 0,
// while the install refuses with a 500.
struct FocusSpecs {
    std::optional<models::ResourceSpec> mask;
    std::optional<models::ResourceSpec> eye;
};

FocusSpecs pick_specs(bool coreml) {
    const auto m = models::ModelManifest::embedded();
    FocusSpecs s;
    // The spec is copied out because the pointer must not be used after the local manifest `m` is
    // gone.
    if (const auto* p = m.optional_backend_pick(models::Role::FocusMask, coreml)) s.mask = *p;
    if (const auto* p = m.optional_backend_pick(models::Role::EyeDetector, coreml)) s.eye = *p;
    return s;
}

// Adds without wrapping round. The test subtracts from the maximum so that it cannot overflow
// itself: with a = max - 5, b = 5 gives exactly max and b = 6 is held at max.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Response error_reply(unsigned status, std::string text) { return Response::json({{"error", std::move(text)}}, status); }

// Clears the install flag whatever ends an install.
struct InstallFlagGuard {
    std::atomic<bool>& flag;
    ~InstallFlagGuard() { flag.store(false); }
};

}  // namespace

json focus_advanced_status(const QualityContext& state, const ModelDownloads& downloads) {
    auto& slot = *state.focus_advanced;
    json out;
    const auto engine = slot.engine();
    out["loaded"] = engine != nullptr;
    out["eyeLoaded"] = engine && engine->has_eye_detector();
    out["backfilling"] = slot.backfill_running.load();
    {
        const float min_conf = state.mirrors->rtdetr_min_confidence.get();
        auto r = state.read_pool->lock();
        auto n = quillo_core::store::count_focus_advanced_unscored(*r, min_conf);
        // A failed count is shown as 0 rather than failing the whole status.
        out["waiting"] = n ? *n : 0;
    }
    const auto specs = pick_specs(state.mirrors->coreml_enabled.get());
    const std::uint64_t eye_size = specs.eye ? specs.eye->size : 0;
    const std::uint64_t size = add_sat(specs.mask ? specs.mask->size : 0, eye_size);
    out["sizeBytes"] = size;

    const auto p = progress_snapshot(downloads);
    // Names the first file in the snapshot that belongs to this module. It stays empty when the
    // shared downloader is busy with other models, so their progress is not reported as an
    // install.
    std::optional<std::string> phase;
    for (const auto& f : p.files) {
        if (specs.eye && f.id == specs.eye->id) phase = "eye-detector";
        else if (specs.mask && f.id == specs.mask->id) phase = "u2net";
        if (phase) break;
    }
    const bool downloading = p.active && phase.has_value();
    const bool flag = slot.installing.load();
    out["installing"] = downloading || flag;
    // True while an install runs with none of its files downloading, for example while the engine
    // is being loaded.
    out["finalizing"] = flag && !downloading;
    out["phase"] = downloading ? json(*phase) : json(nullptr);
    std::uint64_t received = 0;
    // The eye detector comes first, so its full size is added once the mask is downloading. With
    // an eye file of 10 bytes and a mask of 90, 4 bytes received in the first phase show as 4 of
    // 100, and 30 in the second as 40 of 100.
    if (downloading) received = *phase == "eye-detector" ? p.overall_received : add_sat(eye_size, p.overall_received);
    out["received"] = received;
    out["total"] = downloading ? size : 0;
    out["error"] = downloading && p.error ? json(*p.error) : json(nullptr);
    return out;
}

Response install_focus_advanced(const QualityContext& state, ModelDownloads& downloads) {
    auto& slot = *state.focus_advanced;
    // With an engine already loaded nothing is downloaded; the call only turns the module back on
    // and asks for a backfill.
    if (const auto engine = slot.engine()) {
        enable_focus_advanced(state, nullptr);
        return Response::json({{"ok", true}, {"alreadyInstalled", true}, {"eyeLoaded", engine->has_eye_detector()}});
    }
    if (slot.installing.exchange(true)) return error_reply(409, "already_installing");
    // Created only after the exchange succeeded: in a refused request it would clear the flag of
    // the install under way.
    InstallFlagGuard guard{slot.installing};

    const bool coreml = state.mirrors->coreml_enabled.get();
    const auto specs = pick_specs(coreml);
    // Both specs are checked before the first download. The eye detector is required here,
    // although loading installed models accepts its absence.
    if (!specs.mask) return error_reply(500, "no_mask_spec_in_manifest");
    if (!specs.eye) return error_reply(500, "no_eye_spec_in_manifest");
    // The eye detector must stay first, since the status computes its progress from this order. A
    // failure stops the loop before the next file.
    for (const auto* spec : {&*specs.eye, &*specs.mask})
        if (auto r = run_download_id(downloads, spec->id); !r) return error_reply(502, r.error().to_string());

    const auto mask_path = specs.mask->dest(downloads.models_dir);
    const auto eye_path = specs.eye->dest(downloads.models_dir);
    // With an error code `exists` does not throw; a path that cannot be examined counts as absent.
    std::error_code ec1, ec2;
    if (!std::filesystem::exists(mask_path, ec1) || !std::filesystem::exists(eye_path, ec2))
        return Response::json({{"error", "focus_advanced_not_visible"},
                               {"installedTo", quillo_core::taxonomy::utf8_lossy(downloads.models_dir.native())}},
                              500);
    std::shared_ptr<const FocusEngine> engine;
    // Loading can fail through its result or by an exception; both become a 500 reply, and the
    // guard clears the install flag on return.
    try {
        std::size_t copies = 3;
        {
            auto r = state.read_pool->lock();
            copies = road_worker_count(*r);
        }
        auto loaded = FocusEngine::load(mask_path, eye_path, coreml, copies);
        if (!loaded) return error_reply(500, "load: " + loaded.error().to_string());
        engine = std::make_shared<const FocusEngine>(std::move(*loaded));
    } catch (const std::exception& e) {
        return error_reply(500, e.what());
    }
    // Read before the move below, which leaves `engine` null.
    const bool eye = engine->has_eye_detector();
    enable_focus_advanced(state, std::move(engine));
    durable("[focus-avance] module installe");
    return Response::json({{"ok", true}, {"eyeLoaded", eye}});
}

namespace quality_routes {

void register_routes(Router& router, const QualityContext& state, std::shared_ptr<ModelDownloads> downloads) {
    // The status takes a pooled connection and runs a query, so it goes through the blocking pool.
    router.get("/models/focus-advanced", blocking_handler(*state.blocking, [state, downloads](Request&) {
                   return Response::json(focus_advanced_status(state, *downloads));
               }),
               RouteOptions().light());
    // The install answers when it is over; a client that goes away
    // meanwhile does not stop it.
    router.post("/models/focus-advanced", [state, downloads](Request&, Responder res) {
        // The job holds its own copies of the context, the downloads and the responder, so it does
        // not depend on this handler still running. If it could not be started, the reply is sent
        // here instead.
        if (!run_detached(*downloads->threads, "quillo-focus-in", [state, downloads, res] { res.send(install_focus_advanced(state, *downloads)); }))
            res.send(Response::internal_error());
    }, RouteOptions().on_io_thread());
}

}  // namespace quality_routes

}  // namespace quillo_tauri::server
