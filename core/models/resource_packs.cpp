#include "core/models/resource_packs.h"

#include <algorithm>

#include "core/support/atomic_file.h"
#include "core/support/config.h"

namespace quillo_core::models {

namespace fs = std::filesystem;
using nlohmann::json;

Result<PackManifest> PackManifest::parse(std::string_view text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!doc.is_object()) return fail("pack manifest must be an object");
    PackManifest m;
    for (auto [key, field] : {std::pair{"name", &m.name}, {"version", &m.version}, {"animal_class", &m.animal_class}}) {
        auto it = doc.find(key);
        if (it == doc.end()) return fail("missing field `{}`", key);
        if (!it->is_string()) return fail("field `{}` must be a string", key);
        *field = it->get<std::string>();
    }
    auto it = doc.find("species_count");
    if (it == doc.end()) return fail("missing field `species_count`");
    if (!it->is_number_unsigned()) return fail("field `species_count` must be a non-negative integer");
    m.species_count = it->get<std::uint64_t>();
    return m;
}

nlohmann::ordered_json PackManifest::to_json() const {
    return {{"name", name}, {"version", version}, {"animal_class", animal_class}, {"species_count", species_count}};
}

Result<PackManager> PackManager::default_paths() {
    auto home = config::home_dir();
    if (!home || home->empty()) return fail("cannot determine home directory");
    const fs::path root = *home / ".quillo";
    return PackManager(root / "packs", root);
}

Result<std::vector<PackManifest>> PackManager::list_installed() const {
    std::vector<PackManifest> out;
    std::error_code ec;
    if (!fs::exists(packs_dir_, ec) || ec) return out;
    fs::directory_iterator it(packs_dir_, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("read packs dir"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(Error(ec.message()).context("read packs dir"));
        const fs::path manifest = it->path() / "manifest.json";
        std::error_code mec;
        if (!fs::exists(manifest, mec)) continue;
        auto text = read_file(manifest);
        if (!text) return std::unexpected(std::move(text).error().context(fmt::format("read {}", manifest.string())));
        auto m = PackManifest::parse(*text);
        if (!m) return std::unexpected(std::move(m).error().context(fmt::format("parse {}", manifest.string())));
        out.push_back(std::move(*m));
    }
    std::stable_sort(out.begin(), out.end(), [](const PackManifest& a, const PackManifest& b) { return a.name < b.name; });
    return out;
}

fs::path PackManager::global_index_path() const { return root_ / "global.usearch"; }

}  // namespace quillo_core::models
