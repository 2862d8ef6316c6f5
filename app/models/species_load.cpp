/*
 * Finds the species model files in the models folders, builds the engine from them and publishes
 * it in the species slot. The launch load resolves the paths, tries the accelerator when the
 * setting allows it and then the CPU, attaches the optional models, and records the index folder,
 * identity and load paths before it installs the engine. A missing file or a failed load returns
 * an error before the slot is touched.
 */
#include "app/models/species_load.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/models/model_identity.h"
#include "app/models/species_slot.h"
#include "app/models/models_context.h"
#include "app/runtime/settings_mirrors.h"
#include "core/recognition/animal_gate.h"
#include "core/support/applog.h"
#include "core/recognition/breed/classifier.h"
#include "core/inference/detector_load.h"
#include "core/recognition/insect_gate.h"
#include "core/models/search_paths.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
using quillo_core::applog::durable;

namespace {

// Folder order decides: when the second and third folders both hold the name, the second one's
// path is returned. A folder that cannot be examined counts as not holding it.
std::optional<fs::path> first_with(const std::vector<fs::path>& dirs, std::string_view name) {
    for (const auto& d : dirs) {
        std::error_code ec;
        if (fs::exists(d / name, ec)) return d / name;
    }
    return std::nullopt;
}

// Looks at direct entries only and wants a regular file, so a subfolder named "x.usearch" does not
// count. A folder that cannot be opened ends the loop at once and gives false.
bool holds_shard(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() == ".usearch" && it->is_regular_file(ec)) return true;
    }
    return false;
}

}  // namespace

// The three models are independent: one that fails to load does not keep the next from being
// tried. The search stops at the first folder holding the file, so a copy there that fails to load
// is not replaced by one from a later folder.
void attach_optional_models(quillo_core::bioclip::BioclipEngine& engine, const std::vector<fs::path>& model_dirs,
                            std::string_view log_prefix) {
    if (auto p = first_with(model_dirs, "d4a1f8.onnx")) {
        if (auto g = quillo_core::insect_gate::InsectGate::load(*p))
            engine.set_insect_gate(std::move(*g));
        else
            fmt::print(stderr, "[quillo] {}: portillon insecte indisponible: {}\n", log_prefix, g.error().to_string());
    }
    if (auto p = first_with(model_dirs, "9c4e27.onnx")) {
        if (auto g = quillo_core::animal_gate::AnimalGate::load(*p))
            engine.set_animal_gate(std::move(*g));
        else
            fmt::print(stderr, "[quillo] {}: portillon faux-positif indisponible: {}\n", log_prefix,
                       g.error().to_string());
    }
    if (auto p = first_with(model_dirs, "67ace5.onnx")) {
        if (auto b = quillo_core::breed::BreedClassifier::load(*p))
            engine.set_breed(std::move(*b));
        else
            fmt::print(stderr, "[quillo] {}: races indisponibles: {}\n", log_prefix, b.error().to_string());
    }
}

std::optional<BioclipLoadPaths> find_species_files(const std::vector<fs::path>& model_dirs, const fs::path& catalog,
                                                   bool accelerate, std::string& why) {
    std::optional<fs::path> encoder;
    // Names form the outer loop and folders the inner one, so an earlier name found in the last
    // folder wins over a later name found in the first.
    for (const auto& name : quillo_core::models::candidate_filenames(quillo_core::models::Role::Encoder, accelerate)) {
        if ((encoder = first_with(model_dirs, name))) break;
    }
    if (!encoder) {
        why = "no species encoder in the models folders";
        return std::nullopt;
    }
    // Chosen separately from the encoder, so the shards may lie in another folder than the encoder
    // does.
    std::optional<fs::path> index_dir;
    for (const auto& d : model_dirs) {
        if (holds_shard(d)) {
            index_dir = d;
            break;
        }
    }
    if (!index_dir) {
        why = "no index shard (.usearch) in the models folders";
        return std::nullopt;
    }
    return BioclipLoadPaths{.encoder = *encoder, .catalog = catalog, .index_dir = *index_dir, .model_dirs = model_dirs};
}

quillo_core::Result<> load_species_engine_at_launch(const ModelsContext& state, const fs::path& catalog) {
    const bool accelerate = state.mirrors->coreml_enabled.get();
    const std::vector<fs::path> dirs = quillo_core::inference::detector_search_dirs();
    std::string why;
    auto paths = find_species_files(dirs, catalog, accelerate, why);
    if (!paths) {
        durable(fmt::format("[bioclip] species identification off: {}", why));
        return quillo_core::fail("{}", why);
    }
    // Started before the first attempt, so the logged time includes a failed accelerated load and
    // the optional models.
    const auto started = std::chrono::steady_clock::now();
    // Both attempts share the resolved paths; only the accelerated one is given the attempt file's
    // path. The CPU retry is made below, where the accelerated load's error can still be logged.
    auto load = [&](bool accel) {
        return quillo_core::bioclip::BioclipEngine::from_file(
            paths->encoder, paths->index_dir, paths->catalog, accel, /*cpu_fallback=*/false,
            accel ? std::optional<fs::path>(state.data_dir / "bioclip-accel.attempt") : std::nullopt,
            /*dual=*/false, quillo_core::inference::intra_threads_for(state.species->concurrent_runs.load()));
    };
    auto loaded = load(accelerate);
    if (!loaded && accelerate) {
        // An accelerator this machine lacks is no reason to go without
        // species identification: the CPU loads the same files.
        durable(fmt::format("[bioclip] accelerated load failed ({}); loading on the CPU", loaded.error().to_string()));
        loaded = load(false);
    }
    if (!loaded) {
        durable(fmt::format("[bioclip] species identification off: load failed: {}", loaded.error().to_string()));
        return std::unexpected(loaded.error());
    }
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine = std::move(*loaded);
    attach_optional_models(*engine, paths->model_dirs, "launch");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    durable(fmt::format("[bioclip] species engine loaded ({}, {}) from {} in {} ms", engine->backend(),
                        engine->model_version().value_or("?"), paths->encoder.string(), ms));
    // The descriptions are set before the engine, so a reader who finds this engine in the slot
    // also finds its index folder, identity and load paths.
    state.species->index_dir.set(paths->index_dir);
    // Four parts joined by "#", with "?" for one that cannot be read: version v2, a 100-byte
    // encoder and an unreadable catalog give "v2#enc.onnx:100:5#?#idx:7".
    state.species->identity.set(fmt::format(
        "{}#{}#{}#{}", engine->model_version().value_or("?"), model_file_identity(paths->encoder).value_or("?"),
        model_file_identity(paths->catalog).value_or("?"), model_file_identity(paths->index_dir).value_or("?")));
    // Moves the paths away, so it must follow the last use of `paths` above.
    state.species->load_paths.set(std::move(*paths));
    install_engine(*state.species, std::move(engine));
    return {};
}

}  // namespace quillo_tauri::server
