#include "core/models/model_status.h"

#include <algorithm>

#include "core/models/install.h"
#include "core/models/search_paths.h"

namespace quillo_core::models {

namespace fs = std::filesystem;
using nlohmann::json;

json model_status(const ModelManifest& manifest, bool coreml_allowed, const fs::path& models_dir,
                  const std::vector<fs::path>& search_dirs) {
    const auto required = manifest.required(coreml_allowed, true, true);
    const auto needs = needs_in(required, models_dir, search_dirs);
    const auto missing = specs_of(needs, NeedKind::Missing);
    const auto outdated = specs_of(needs, NeedKind::Outdated);

    json resources = json::array();
    for (const auto& r : required) {
        const auto need = std::ranges::find_if(needs, [&](const Need& n) { return n.spec.id == r.id; });
        json entry = {{"id", r.id},     {"installAs", r.install_as}, {"modelVersion", r.model_version},
                      {"need", nullptr}, {"present", true},          {"size", r.size}};
        if (need != needs.end()) {
            entry["need"] = need->kind == NeedKind::Missing ? "absent" : "outdated";
            entry["present"] = false;
        }
        resources.push_back(std::move(entry));
    }
    json update_ids = json::array();
    for (const auto& r : outdated) update_ids.push_back(r.id);
    return {{"downloadBytes", total_size(missing)},
            {"insectIndex", optional_insect_index(manifest, models_dir)},
            {"missingCount", missing.size()},
            {"missingCritical", !missing.empty()},
            {"ready", missing.empty()},
            {"resources", std::move(resources)},
            {"updateAvailable", !outdated.empty()},
            {"updateBytes", total_size(outdated)},
            {"updateCount", outdated.size()},
            {"updateIds", std::move(update_ids)}};
}

nlohmann::ordered_json packs_status(const PackManager& packs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (auto listed = packs.list_installed())
        for (const auto& m : *listed) list.push_back(m.to_json());
    std::error_code ec;
    const bool global = fs::exists(fs::symlink_status(packs.global_index_path(), ec));
    return {{"globalIndexReady", global}, {"packs", std::move(list)}};
}

}  // namespace quillo_core::models
