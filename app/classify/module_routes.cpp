/*
 * Answers status requests for two optional models from the running engine, the database and a
 * snapshot of the download runner, and carries out their installs. Both installs keep one order:
 * an engine or its index folder must be there, the download runs to its end, the engine takes the
 * model, and only then does the waiting work start. A step that fails ends the install with its
 * own reply: 409 without an engine, 502 for the download, 500 for what comes after it. The
 * handlers hold copies of the context and share the download state, so both outlive the
 * registration call.
 */
#include "app/classify/module_routes.h"

#include <fmt/format.h>

#include "app/classify/backlog.h"
#include "app/classify/breeds.h"
#include "app/classify/reclassify.h"
#include "app/models/apply_pending_models.h"
#include "app/models/model_downloads.h"
#include "app/models/species_slot.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "core/models/install.h"
#include "core/recognition/breed/classifier.h"
#include "core/recognition/breed/labels.h"
#include "core/store/detections.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace models = quillo_core::models;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

// The same id finds the manifest size, the progress entry and the download, so all three must know
// it.
constexpr std::string_view kInsectIndexId = "index-insect";
constexpr std::string_view kBreedId = "breed";
// The breed model's file in the models folder, as the start-up loader looks for it.
constexpr std::string_view kBreedModelFile = "67ace5.onnx";

// The size comes from the built-in manifest, not from a file on disk, so a status can give it
// before anything is downloaded. An id the manifest lacks gives 0.
std::uint64_t embedded_size(std::string_view id) {
    const auto m = models::ModelManifest::embedded();
    const auto* s = m.by_id(id);
    return s ? s->size : 0;
}

// The download of `id` while the runner is busy with it: the phase, the
// run's byte counts and its error; zeros and nulls otherwise.
void put_module_progress(json& out, const models::DownloadProgress& p, std::string_view id) {
    // Points into `p`, so it must not be kept beyond this call. It stays null when the runner is
    // idle, even if the last run's files are still listed.
    const models::FileProgress* file = nullptr;
    if (p.active)
        for (const auto& f : p.files)
            if (f.id == id) {
                file = &f;
                break;
            }
    out["installing"] = file != nullptr;
    out["phase"] = file ? json(file->state) : json(nullptr);
    out["received"] = file ? p.overall_received : 0;
    out["total"] = file ? p.overall_total : 0;
    out["error"] = file && p.error ? json(*p.error) : json(nullptr);
}

// Bytes that are not valid UTF-8 are replaced, because nlohmann's default `dump` throws on a
// string that holds them.
std::string path_text(const std::filesystem::path& p) { return quillo_core::taxonomy::utf8_lossy(p.native()); }

Response error_reply(unsigned status, std::string text) { return Response::json({{"error", std::move(text)}}, status); }

}  // namespace

json insect_index_status(const ClassifyContext& state, const ModelDownloads& downloads) {
    json out;
    if (auto engine = current_engine(*state.species)) {
        out["present"] = engine->insect_index_present();
        out["gateArmed"] = engine->insect_gate_armed();
        out["gateLoaded"] = engine->has_insect_gate();
    } else {
        // Null means that no engine is there to ask, while false means that a loaded engine lacks
        // the index.
        out["present"] = nullptr;
        out["gateArmed"] = false;
        out["gateLoaded"] = false;
    }
    const float min_conf = state.mirrors->rtdetr_min_confidence.get();
    {
        // The scope gives the read connection back before the manifest and the download runner are
        // consulted.
        auto r = state.read_pool->lock();
        out["gatedCount"] = count_insect_gated(*r, min_conf);
    }
    out["sizeBytes"] = embedded_size(kInsectIndexId);
    put_module_progress(out, progress_snapshot(downloads), kInsectIndexId);
    return out;
}

Response install_insect_index(const ClassifyContext& state, ModelDownloads& downloads) {
    // Checked before the download, so a request that has no index folder to reload ends without
    // fetching anything.
    const auto index_dir = state.species->index_dir.get();
    if (!index_dir) return error_reply(409, "bioclip_not_loaded");

    if (auto r = run_download_id(downloads, kInsectIndexId); !r) return error_reply(502, r.error().to_string());

    // The new shard may wait beside one in use: put it in place under the
    // running engine. A failure here is only logged; the reload decides.
    if (!models::pending_in(downloads.models_dir).empty()) {
        try {
            (void)apply_pending_models_now(state, downloads.models_dir);
        } catch (...) {
            quillo_core::log_caught("[models] pose à chaud interrompue");
        }
    }

    // Asked for after the download and the hot swap, so the reload works on the engine that is
    // current by then.
    auto engine = current_engine(*state.species);
    if (!engine) return error_reply(409, "bioclip_not_loaded");
    std::pair<std::size_t, bool> loaded;
    try {
        // A returned error and a thrown exception both end in a 500 whose text starts with
        // "reload: ".
        auto r = engine->reload_index(*index_dir);
        if (!r) return error_reply(500, "reload: " + r.error().to_string());
        loaded = *r;
    } catch (const std::exception& e) {
        return error_reply(500, fmt::format("reload: {}", e.what()));
    }
    const auto [shards, insect] = loaded;
    // A reload can succeed without the insect shard: a result of (2, false) stops here, and the
    // gated boxes stay held back. Both folders are named so that they can be compared.
    if (!insect)
        return Response::json({{"error", "fragment_not_visible"},
                               {"indexDir", path_text(*index_dir)},
                               {"installedTo", path_text(downloads.models_dir)}},
                              500);

    std::int64_t freed = 0;
    {
        // Boxes are released only once the insect shard is loaded. The scope frees the writer
        // before the backlog is resumed.
        auto w = state.writer->lock();
        auto released = quillo_core::store::release_insect_gated(*w);
        if (!released) {
            durable("[insectes] liberation des zones impossible: " + released.error().to_string());
            return Response::internal_error();
        }
        freed = *released;
    }
    durable(fmt::format("[insectes] fragment installe: {} fragment(s), {} zone(s) liberee(s)", shards, freed));
    resume_bioclip_backlog(state);
    return Response::json({{"ok", true}, {"shards", shards}, {"freed", freed}});
}

json breed_status(const ClassifyContext& state, const ModelDownloads& downloads) {
    json out;
    out["loaded"] = breed_module_loaded(state);
    out["backfilling"] = state.species->breed_backfill.load();
    {
        auto r = state.read_pool->lock();
        auto n = quillo_core::store::count_dogs_without_breed(*r);
        // A failed count is shown as 0, so the rest of the status is still answered.
        out["dogsWaiting"] = n ? *n : 0;
    }
    out["sizeBytes"] = embedded_size(kBreedId);
    // The number of labels of the list the classifier loads.
    out["breeds"] = quillo_core::breed::known_labels().size();
    put_module_progress(out, progress_snapshot(downloads), kBreedId);
    return out;
}

Response install_breed(const ClassifyContext& state, ModelDownloads& downloads) {
    auto engine = current_engine(*state.species);
    if (!engine) return error_reply(409, "bioclip_not_loaded");
    // With the model already attached nothing is downloaded, but the backfill is still asked for,
    // so repeating the request can restart it.
    if (engine->breed_loaded()) {
        spawn_breed_backfill(state);
        return Response::json({{"ok", true}, {"alreadyInstalled", true}});
    }
    if (auto r = run_download_id(downloads, kBreedId); !r) return error_reply(502, r.error().to_string());

    const auto path = downloads.models_dir / kBreedModelFile;
    std::error_code ec;
    // The `error_code` overload does not throw; a folder that cannot be examined counts as a
    // missing file.
    if (!std::filesystem::exists(path, ec))
        return Response::json({{"error", "breed_not_visible"}, {"installedTo", path_text(downloads.models_dir)}}, 500);
    std::optional<quillo_core::breed::BreedClassifier> classifier;
    try {
        auto loaded = quillo_core::breed::BreedClassifier::load(path);
        if (!loaded) return error_reply(500, "load: " + loaded.error().to_string());
        classifier = std::move(*loaded);
    } catch (const std::exception& e) {
        return error_reply(500, e.what());
    }
    // Counted before the move on the next line, which leaves `classifier` without its contents.
    const std::size_t breeds = classifier->labels().size();
    engine->set_breed(std::move(classifier));
    durable(fmt::format("[race] module installe: {} races", breeds));
    // Started after `set_breed`, so the backfill finds the model attached.
    spawn_breed_backfill(state);
    return Response::json({{"ok", true}, {"breeds", breeds}});
}

json breed_labels() {
    json labels = json::array();
    for (const auto& l : quillo_core::breed::known_labels()) labels.push_back(l);
    // Each inner pair begins with a string, so nlohmann builds an object here, not an array. The
    // wolf label is named apart because a box bearing it is not a domestic dog, as the rarity
    // scoring also holds.
    return {{"labels", std::move(labels)}, {"wolf", "wolf"}};
}

namespace classify_routes {

void register_routes(Router& router, const ClassifyContext& state, std::shared_ptr<ModelDownloads> downloads) {
    // An install runs on a thread of its own and answers when it is over; a
    // client that goes away meanwhile does not stop it.
    auto install = [downloads](const char* thread, Response (*fn)(const ClassifyContext&, ModelDownloads&),
                               const ClassifyContext& ctx) {
        // The handler returns while the install still runs, so the thread gets its own copies.
        // `thread` is a bare pointer and must name a string literal.
        return [downloads, thread, fn, ctx](Request&, Responder res) {
            // `res` is copied into the task, not moved, so it can still answer here when the
            // thread cannot be started.
            if (!run_detached(*downloads->threads, thread, [downloads, fn, ctx, res] { res.send(fn(ctx, *downloads)); }))
                res.send(Response::internal_error());
        };
    };
    // Status requests wait for a read connection and run a count, so they go to the blocking pool.
    router.get("/models/insect-index", blocking_handler(*state.blocking, [state, downloads](Request&) {
                   return Response::json(insect_index_status(state, *downloads));
               }),
               RouteOptions().light());
    // Fit for the I/O thread because the handler only starts a thread and returns.
    router.post("/models/insect-index", install("quillo-insects", &install_insect_index, state),
                RouteOptions().on_io_thread());
    router.get("/models/breed", blocking_handler(*state.blocking, [state, downloads](Request&) {
                   return Response::json(breed_status(state, *downloads));
               }),
               RouteOptions().light());
    router.post("/models/breed", install("quillo-breed", &install_breed, state), RouteOptions().on_io_thread());
    router.get("/models/breed/labels", sync_handler([](Request&) { return Response::json(breed_labels()); }),
               RouteOptions().on_io_thread());
}

}  // namespace classify_routes

}  // namespace quillo_tauri::server
