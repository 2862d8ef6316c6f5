// The services of other areas that the ingest routes call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "app/sources/photo_removal.h"
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::v1_ingest {

// What the ingest routes need of areas that themselves use the API (the
// analysis road, the sources' photo removal), bound by the composition root
// to the live services.
struct IngestServices {
    // Runs one photo down the road (`ingest_frame` with the source label
    // "vantor" and the minimum long edge), `with_photo` committing with it
    // when it is stored new with its species result; the caller holds no
    // writer. False when no detector could look at the frame (none loaded,
    // or its run failed), so nothing of it was stored.
    std::function<bool(std::string_view catalog, std::int64_t session_id, std::string_view lr_id,
                       std::string_view file_path, AcquiredFrame frame, IngestIdentity identity,
                       CommitWithPhoto* with_photo)>
        analyse;
    // Moves the photo's decided boxes from the old frame into the new one,
    // inside the caller's transaction.
    std::function<quillo_core::Result<std::int64_t>(quillo_core::db::Connection&, quillo_core::sync::Signal&,
                                                    std::string_view lr_id,
                                                    const quillo_core::vantor_link::Geometry& old_geometry,
                                                    const quillo_core::vantor_link::Geometry& new_geometry)>
        reproject;
    // Tells the window that the data changed.
    std::function<void()> data_changed;
    // Removes photos with their boxes and journals each removal, inside the
    // caller's transaction (which checkpoints after its commit); readers of
    // the journal are woken once it commits.
    std::function<quillo_core::Result<RemovedCounts>(quillo_core::db::Connection&, quillo_core::sync::Signal&,
                                                     const std::vector<std::string>& lr_ids)>
        remove_photos;

    // What decides whether a Lightroom Classic catalog can be brought up to
    // date without frames: the plug-in's state, the direct-analysis switch
    // and whether a catalog's previews can be read directly.
    std::function<bool(std::string_view catalog_name)> plugin_has_open;
    std::function<bool()> direct_analysis_on;
    std::function<bool(std::string_view catalog_path)> previews_readable;
    // Queues the Lightroom batch of new photos of `catalog` and starts it
    // when nothing else runs; the queue id (0: that work is the active batch).
    std::function<std::uint64_t(std::string_view catalog)> queue_lightroom_new;
    // The photo's file-sync status, and the forced write of its metadata
    // into its file target.
    std::function<nlohmann::json(std::string_view lr_id)> file_sync_status;
    std::function<void(std::string_view lr_id)> send_metadata;
};

}  // namespace quillo_tauri::server::v1_ingest
