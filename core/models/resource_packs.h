// Resource packs: per-user folders of species embeddings for one animal
// class, each described by its own manifest.json, beside one global
// nearest-neighbour index file. This only finds and lists them; nothing here
// creates, downloads or loads a pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::models {

struct PackManifest {
    std::string name;
    std::string version;
    std::string animal_class;
    std::uint64_t species_count = 0;

    // A pack's manifest.json: the four keys are required, others ignored.
    static Result<PackManifest> parse(std::string_view json_text);
    // {"name", "version", "animal_class", "species_count"}, in that order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const PackManifest&) const = default;
};

class PackManager {
public:
    // The packs under ~/.quillo/packs; fails without a known home folder.
    // Nothing is created on disk.
    static Result<PackManager> default_paths();
    PackManager(std::filesystem::path packs_dir, std::filesystem::path root)
        : packs_dir_(std::move(packs_dir)), root_(std::move(root)) {}

    // The manifests of the installed packs (subfolders holding a
    // manifest.json), sorted by name. No packs folder means no packs; an
    // unreadable or malformed manifest fails the whole listing rather than
    // giving part of it.
    Result<std::vector<PackManifest>> list_installed() const;

    // global.usearch in the pack root, whether or not it exists.
    std::filesystem::path global_index_path() const;

    const std::filesystem::path& packs_dir() const { return packs_dir_; }

private:
    std::filesystem::path packs_dir_;
    std::filesystem::path root_;
};

}  // namespace quillo_core::models
