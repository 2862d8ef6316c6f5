// A small real library for tests that need one: copies of the Debian darknet
// sample photos in a folder source, taken in by a folder scan with the
// stand-in detector and species engine that scripts/bootstrap builds into
// the fixtures cache: photo rows, boxes in "to_review", candidates from the
// engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/sources/folder_scan.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/wiring/state.h"
#include "core/recognition/bioclip/engine.h"
#include "core/store/images.h"
#include "core/migrations/settings.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"
#include "support/test_support.h"

namespace quillo_test {

inline constexpr const char* kDarknetPhotos[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "person.jpg"};

// The fixture files the library needs under `fixtures` (see fixtures_dir).
inline std::vector<std::filesystem::path> darknet_library_fixtures(const std::filesystem::path& fixtures) {
    std::vector<std::filesystem::path> need = {fixtures / "detector" / "centernet-animals.onnx",
                                               fixtures / "engine" / "encoder.onnx", fixtures / "engine" / "index",
                                               fixtures / "engine" / "catalog.json"};
    for (const char* photo : kDarknetPhotos) need.push_back(fixtures / "darknet" / photo);
    return need;
}

struct DarknetLibrary {
    std::string catalog;
    std::int64_t session_id = 0;
    std::filesystem::path folder;
    std::vector<std::string> lr_ids;  // in ingest order: every photo, copy after copy
};

// Loads the stand-in detector and species engine into `state`.
// Throws when a model cannot be loaded.
inline void load_darknet_models(quillo_tauri::server::ServerState& state, const std::filesystem::path& fixtures) {
    auto detector =
        quillo_core::inference::load_rtdetr_from_file(fixtures / "detector" / "centernet-animals.onnx", false);
    if (!detector) throw std::runtime_error(detector.error().to_string());
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session =
            std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
    }
    const std::filesystem::path engine_dir = fixtures / "engine";
    auto engine = quillo_core::bioclip::BioclipEngine::from_file(
        engine_dir / "encoder.onnx", engine_dir / "index", engine_dir / "catalog.json", false, true, std::nullopt, false);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    quillo_tauri::server::install_engine(*state.species,
                                         std::shared_ptr<quillo_core::bioclip::BioclipEngine>(std::move(*engine)));
}

// Loads the stand-in detector and species engine into `state`, turns off
// the small-photo skip (the samples are under its floor), then copies
// every sample photo `copies` times into `folder` (copy k in the sub-folder
// "kN") and scans `folder` as the folder source `catalog` (one session).
// `lr_ids` follow the copies' order, not the scan's.
// Throws when a model cannot be loaded or the source cannot be created.
inline DarknetLibrary build_darknet_library(quillo_tauri::server::ServerState& state,
                                            const std::filesystem::path& fixtures,
                                            const std::filesystem::path& folder, int copies = 2,
                                            const std::string& catalog = "Darknet") {
    namespace fs = std::filesystem;
    load_darknet_models(state, fixtures);

    DarknetLibrary lib{catalog, 0, folder, {}};
    {
        auto w = state.writer->lock();
        auto added = w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, ?, 'folder')",
                                quillo_core::db::params(catalog, folder.string()));
        if (!added) throw std::runtime_error(added.error().to_string());
        // The sample photos are smaller than the size floor of a scan.
        auto small = quillo_core::database_migrations::set_setting(*w, "skip_small_images", "0");
        if (!small) throw std::runtime_error(small.error().to_string());
    }
    // The files go in first; one folder scan then takes them in, as it
    // does for a user's folder.
    std::vector<fs::path> paths;
    for (int k = 1; k <= copies; ++k) {
        const std::string rel_dir = fmt::format("k{}", k);
        fs::create_directories(folder / rel_dir);
        for (const char* photo : kDarknetPhotos) {
            paths.push_back(folder / rel_dir / photo);
            fs::copy_file(fixtures / "darknet" / photo, paths.back(), fs::copy_options::overwrite_existing);
        }
    }
    quillo_tauri::server::queue_folder_scan(state, catalog, folder.string(), false, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        const auto status = state.batches->batch.with([](const quillo_tauri::server::BatchState& b) {
            return std::make_pair(b.kind == "folder" ? b.status : quillo_tauri::server::BatchStatus::idle, b.halted);
        });
        if (status.first == quillo_tauri::server::BatchStatus::done) {
            if (!status.second.empty()) throw std::runtime_error("folder scan halted: " + status.second);
            break;
        }
        if (status.first == quillo_tauri::server::BatchStatus::paused ||
            status.first == quillo_tauri::server::BatchStatus::cancelled)
            throw std::runtime_error("folder scan did not finish: " + status.second);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("folder scan took over 5 min");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto w = state.writer->lock();
    for (const auto& path : paths) {
        auto id = w->query_str("SELECT lr_id FROM images WHERE lr_path = ?", quillo_core::db::params(path.string()));
        if (!id || !*id) throw std::runtime_error("not stored by the scan: " + path.string());
        lib.lr_ids.push_back(**id);
    }
    auto session = w->query_i64("SELECT MAX(session_id) FROM images WHERE catalog = ?", quillo_core::db::params(catalog));
    if (session && *session) lib.session_id = **session;
    return lib;
}

}  // namespace quillo_test
