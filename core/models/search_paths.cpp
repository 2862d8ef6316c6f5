#include "core/models/search_paths.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/models/install.h"

namespace quillo_core::models {

namespace fs = std::filesystem;

std::vector<std::string> fixed_model_names(Role role) {
    switch (role) {
        case Role::Index: return {"c1d9a4.usearch", "f30b72.usearch", "species.usearch"};
        case Role::Detector: return {"ae142a.mlmodelc", "ae142a.mlpackage", "238bfa.mlmodelc", "01ef96.pak"};
        case Role::Encoder:
            return {"BioCLIP2ImageEncoder.mlmodelc", "BioCLIP2ImageEncoder.mlpackage",
                    "BioCLIP2ImageEncoder_fp16.onnx"};
        case Role::Gate: return {"d4a1f8.onnx"};
        case Role::GateFp: return {"9c4e27.onnx"};
        case Role::Breed: return {"67ace5.onnx"};
        case Role::EyeDetector: return {"2e91a7.mlmodelc", "2e91a7.mlpackage", "2e91b3.onnx"};
        case Role::FocusMask: return {"6c4f0d.mlmodelc", "6c4f0d.mlpackage", "6c4f2b.onnx"};
    }
    return {};
}

namespace {

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Present in the models folder with exactly its own revision recorded.
bool is_installed(const ResourceSpec& r, const fs::path& models_dir, const InstalledState& state) {
    if (!exists_quietly(r.dest(models_dir))) return false;
    auto recorded = state.version_of(r.id);
    return recorded && *recorded == r.version;
}

}  // namespace

fs::path first_run_sentinel() { return config::app_support_dir() / ".factory-reset"; }

bool first_run_forced() {
    std::error_code ec;
    return fs::exists(first_run_sentinel(), ec);
}

std::optional<fs::path> dev_model_dir() {
#ifdef QUILLO_DEV_MODEL_DIR
    if (first_run_forced()) return std::nullopt;
    return fs::path(QUILLO_DEV_MODEL_DIR);
#else
    return std::nullopt;
#endif
}

std::vector<fs::path> extra_search_dirs() {
    std::vector<fs::path> out{config::resolve_data_dir() / "models"};
    if (auto dev = dev_model_dir()) out.push_back(*dev);
    return out;
}

std::vector<std::string> candidate_filenames(Role role, bool coreml_allowed) {
    std::vector<std::string> out;
    for (const auto& r : ModelManifest::embedded().required(coreml_allowed, true, true))
        if (r.role == role) out.push_back(r.install_as);
    for (auto& n : fixed_model_names(role))
        if (std::ranges::find(out, n) == out.end()) out.push_back(std::move(n));
    return out;
}

ModelManifest backfill_missing_roles(ModelManifest remote) {
    auto embedded = ModelManifest::embedded();
    auto first_det = std::ranges::find_if(embedded.resources,
                                          [](const ResourceSpec& r) { return r.role == Role::Detector; });
    if (first_det != embedded.resources.end()) {
        const std::string expected = first_det->model_version;
        auto is_other = [&](const ResourceSpec& r) {
            return r.role == Role::Detector && r.model_version != expected;
        };
        auto removed = std::erase_if(remote.resources, is_other);
        if (removed > 0) {
            applog::durable(fmt::format(
                "[models] manifeste distant : detecteur d'une autre version que {} ignore ({} ressource(s))",
                expected, removed));
            // A remote manifest whose detectors disagree keeps none of them;
            // the compiled-in ones are put back below.
            std::erase_if(remote.resources, [](const ResourceSpec& r) { return r.role == Role::Detector; });
        }
    }
    for (Role role : kAllRoles) {
        bool has = std::ranges::any_of(remote.resources, [role](const ResourceSpec& r) { return r.role == role; });
        if (has) continue;
        std::vector<ResourceSpec> add;
        for (const auto& r : embedded.resources)
            if (r.role == role) add.push_back(r);
        if (add.empty()) continue;
        applog::durable(fmt::format("[models] manifeste distant sans role {} — complete par l'embarque ({} ressource(s))",
                                    role_name(role), add.size()));
        for (auto& r : add) remote.resources.push_back(std::move(r));
    }
    return remote;
}

std::vector<ResourceSpec> with_extras(const ModelManifest& manifest, const std::vector<ResourceSpec>& needed,
                                      const std::vector<std::string>& extra_ids, const fs::path& models_dir) {
    auto state = InstalledState::load(models_dir);
    std::vector<ResourceSpec> out;
    for (const auto& id : extra_ids) {
        const ResourceSpec* r = manifest.by_id(id);
        if (!r) continue;
        if (std::ranges::any_of(needed, [&](const ResourceSpec& n) { return n.id == r->id; })) continue;
        if (!is_installed(*r, models_dir, state)) out.push_back(*r);
    }
    out.insert(out.end(), needed.begin(), needed.end());
    return out;
}

nlohmann::json optional_insect_index(const ModelManifest& manifest) {
    return optional_insect_index(manifest, config::models_cache_dir());
}

nlohmann::json optional_insect_index(const ModelManifest& manifest, const fs::path& models_dir) {
    const ResourceSpec* r = manifest.by_id("index-insect");
    if (!r) return nullptr;
    bool present = is_installed(*r, models_dir, InstalledState::load(models_dir));
    return nlohmann::json{{"id", r->id}, {"present", present}, {"size", r->size}};
}

}  // namespace quillo_core::models
