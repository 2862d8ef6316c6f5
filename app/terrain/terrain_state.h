// The process's record of the shaded relief: the packs installed and open,
// the tile source over them, the tiles built from them, and the state of
// the pack download.
#pragma once

#include <thread>

#include <condition_variable>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "core/terrain/terrarium.h"
#include "core/terrain/tile_cache.h"

namespace quillo_terrain {

namespace fs = std::filesystem;

struct PackPart {
    std::optional<std::uint64_t> installed;  // the open pack's file size
    std::string name;
    std::string file_name;
    std::uint64_t nominal_bytes = 0;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 0;
};

// The two downloadable parts, base then detail.
std::vector<PackPart> pack_parts();

struct DownloadStatus {
    std::string state = "idle";  // idle, running, installing, cancelled, error
    std::optional<std::string> part;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;
};

// Limits of one download's requests; the stall limit is a parameter so that
// tests need not wait a minute.
struct DownloadLimits {
    std::chrono::seconds connect_timeout{30};
    std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
};

class TerrainState : public std::enable_shared_from_this<TerrainState> {
public:
    // Opens the packs present in `dir`; an unreadable one is logged and
    // counts as not installed. Never fails.
    static std::shared_ptr<TerrainState> open(fs::path dir, DownloadLimits limits = {});
    // The download's thread holds the state while it runs, so the last
    // holder may be that thread itself: it is then let go, else joined.
    ~TerrainState();

    const fs::path& dir() const { return dir_; }
    quillo_core::terrain::TerrariumSource& source() { return *source_; }
    // The built tiles kept for the routes.
    quillo_core::terrain::TileCache& tiles() { return tiles_; }
    const DownloadLimits& limits() const { return limits_; }

    bool ready() const;
    std::uint8_t max_level() const;
    nlohmann::json status_json() const;
    bool is_installed(std::string_view part) const;

    // Starts the download task of a part unless one runs; the error text
    // otherwise. `base` is the pack server's address, none when no address
    // is configured (the task then ends in "error").
    std::optional<std::string> start_download(std::string_view part, std::optional<std::string> base);
    void cancel() { cancel_requested_.store(true); }
    // At quit: refuses new downloads, cancels the running one and waits at
    // most `limit` for its thread to end (it then is joined); false when it
    // was still running, and is left to end on its own.
    bool stop_downloads(std::chrono::milliseconds limit);
    bool cancel_requested() const { return cancel_requested_.load(); }
    bool busy() const { return busy_.load(); }

    // The download task's updates.
    void set_download_finished(std::uint64_t bytes);
    void set_download_failed(const quillo_core::Error& error);
    void set_download_cancelled();
    // done and total together, with the state they imply.
    void publish_progress(std::uint64_t done, std::uint64_t total);
    void mark_installed(const PackPart& part, std::uint64_t bytes);
    DownloadStatus download() const;

private:
    TerrainState() = default;
    void run_download(PackPart part, std::optional<std::string> base);

    fs::path dir_;
    DownloadLimits limits_;
    std::unique_ptr<quillo_core::terrain::TerrariumSource> source_;
    quillo_core::terrain::TileCache tiles_;
    mutable std::shared_mutex parts_mutex_;
    std::vector<PackPart> parts_;
    mutable std::mutex download_mutex_;
    DownloadStatus download_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_requested_{false};
    // The download's thread, joined before the next one starts or at quit.
    std::mutex worker_mutex_;
    std::thread worker_;
    bool quitting_ = false;
    // `busy_` cleared, under `ended_mutex_`.
    std::mutex ended_mutex_;
    std::condition_variable ended_;
};

// The terrain folder: QUILLO_TERRAIN_DIR when set and not empty, else the
// resources' terrain folder.
fs::path terrain_dir();

// The process's relief state, created by the first caller.
std::shared_ptr<TerrainState> state();

// At quit: stops the download of the process's relief state, when that
// state was ever created (see TerrainState::stop_downloads).
bool stop_downloads_at_quit(std::chrono::milliseconds limit);

// Builds the layers' indexes once per process on a thread of its own, so
// that the first tiles do not wait for them.
void warm_outlines();

}  // namespace quillo_terrain
