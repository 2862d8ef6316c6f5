// What the sharing routes use: the writer (for the settings they keep),
// the read pool and its permits, the species numbers shown beside species
// names and the thumbnails folder; for the subject cut-out, the settings
// mirrors, the model downloads, the advanced-focus engine and the cut-out's
// own masker.
//
// The members carry the names the server state gives them, so the whole
// state converts to this slice by copying the shared pointers it holds.
// The cut-out's own members are made with the slice and shared by every
// copy of it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_core::subject_mask {
class SubjectMasker;
}

namespace quillo_tauri::server {

class BlockingPool;
struct Gates;
namespace images {
struct ImagesState;
}
namespace bridge {
struct PluginState;
}
struct SpeciesSlot;
struct SettingsMirrors;
struct ModelDownloads;
struct FocusAdvancedSlot;
namespace detections {
class SpeciesNumbers;
}

struct ShareState {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;
    std::filesystem::path thumbnails_dir;
    // The PhotoLab cache roots in use, and the catalog the plug-in reported.
    std::shared_ptr<images::ImagesState> images;
    std::shared_ptr<bridge::PluginState> plugin;
    // Where the rating answer is posted from.
    std::shared_ptr<BlockingPool> blocking;
    // The detector's confidence floor and the CoreML switch.
    std::shared_ptr<SettingsMirrors> mirrors;
    // The model download runner, its models folder and its progress.
    std::shared_ptr<ModelDownloads> downloads;
    // The advanced-focus engine, whose subject masker the cut-out borrows.
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::filesystem::path data_dir;

    // The masker the cut-out loaded itself, kept for the life of the process.
    std::shared_ptr<quillo_core::Guarded<std::shared_ptr<const quillo_core::subject_mask::SubjectMasker>>>
        own_masker = std::make_shared<
            quillo_core::Guarded<std::shared_ptr<const quillo_core::subject_mask::SubjectMasker>>>();
    // The last error met loading or installing the mask model.
    std::shared_ptr<quillo_core::Guarded<std::optional<std::string>>> last_error =
        std::make_shared<quillo_core::Guarded<std::optional<std::string>>>();
    // Set while the installer downloads the mask model.
    std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
    // Whether this system can run CoreML models at all; Linux cannot, so
    // the CoreML switch alone never picks a CoreML model here.
    bool coreml_platform = false;

    ShareState() = default;
    template <class State>
        requires(!std::is_same_v<State, ShareState>)
    ShareState(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool), gates(s.gates), species(s.species), species_numbers(s.species_numbers),
          thumbnails_dir(s.thumbnails_dir),
          images(s.images),
          plugin(s.plugin),
          blocking(s.blocking),
          mirrors(s.mirrors),
          downloads(s.downloads),
          focus_advanced(s.focus_advanced),
          data_dir(s.data_dir) {}
};

}  // namespace quillo_tauri::server
