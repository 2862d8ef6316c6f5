// Re-acquisition: photos already stored are taken back to their source and
// read again. POST /reacquire sorts the photos by where they can be re-read
// from, queues one batch per source as one chain ("reacq-…"), and the
// dispatcher runs them one after the other: file sources re-read their
// files (reacquire_files.h), the Photos library its scan, and Lightroom
// Classic photos are re-exported by the plug-in (`start_lr_reacquire`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/http/router.h"
#include "core/db/duckdb.h"

namespace quillo_tauri::server::reacquire {

// Photos by where they go; each map keyed in ascending order, photos in
// request order.
struct ReacquirePlan {
    std::map<std::string, std::vector<std::string>> files;      // by catalog: folders, independent files
    std::map<std::string, std::vector<std::string>> apple;      // by catalog: the Photos library
    std::map<std::string, std::vector<std::string>> lightroom;  // by catalog: the one open in Lightroom
    std::map<std::string, std::vector<std::string>> skipped;    // by refusal reason

    // Photos in files, apple and lightroom together.
    std::size_t queued() const;
};

// Sorts the photos: "unknown_photo", "google_read_only", "vantor_owned",
// "lrcloud_read_only", "lr_closed" (a Lightroom catalog while no plug-in
// is connected: `open_catalog` none), "lr_other_catalog".
ReacquirePlan plan_reacquire(quillo_core::db::Connection& conn, const std::vector<std::string>& ids,
                             const std::optional<std::string>& open_catalog);

// The service behind POST /reacquire; `body` is the request's JSON.
nlohmann::json handle_reacquire(const BatchContext& state, const nlohmann::json& body);

// The runner of a `ReacquireLightroom` batch `seq`: while Lightroom Classic
// still has `catalog` open, arms the photos as a scope and asks the plug-in
// to re-export it (the plug-in's batch routes then end the batch);
// otherwise gives the batch up with a durable line and moves the queue on.
void start_lr_reacquire(const BatchContext& state, std::uint64_t seq, const std::string& catalog,
                        const std::vector<std::string>& ids);

void register_reacquire_lightroom_runner(const BatchContext& state);
void register_routes(Router& router, const BatchContext& state);

}  // namespace quillo_tauri::server::reacquire
