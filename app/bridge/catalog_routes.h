// The source list and the maintenance of Lightroom Classic catalogs: GET
// /catalogs, GET /catalog/remove-progress, GET /catalog/preview-coverage
// and POST /catalog/relink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::bridge {

struct CatalogRoutesContext {
    SourcesContext sources;
    // Set once the database stopped answering; never cleared.
    std::shared_ptr<std::atomic<bool>> db_fatal;

    CatalogRoutesContext() = default;
    template <class State>
        requires(!std::is_same_v<State, CatalogRoutesContext>)
    CatalogRoutesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : sources(s), db_fatal(s.db_fatal) {}
};

// {"catalogs": [rows], "active": the reported catalog or null}, or
// {"catalogs": [], "dbFatal": true} once the database no longer answers.
nlohmann::json handle_catalogs(const CatalogRoutesContext& ctx);

// The shared removal progress, keys in the order the interface reads them.
nlohmann::ordered_json handle_remove_progress(const SourcesContext& state);

// previews × 100 ÷ total, rounded half away from zero; 0 for no photo. Not
// capped: a cache holding more entries than the catalog has photos gives
// more than 100. Multiplying first keeps exact halves exact (1005 of 1000
// is 100.5, where dividing first gives 100.4999…).
std::int64_t coverage_percent(std::uint64_t previews, std::uint64_t total);

// GET /catalog/preview-coverage for the catalog the plug-in reported.
// Blocking.
nlohmann::json handle_preview_coverage(const SourcesContext& state);

// POST /catalog/relink {"name", "path"}. Only an absolute path to an
// existing ".lrcat" file is accepted: a relative one would be resolved
// against the server's working folder, then stored and opened later.
nlohmann::json handle_catalog_relink(const SourcesContext& state, const std::string& name, const std::string& path);

void register_catalog_routes(Router& router, const CatalogRoutesContext& ctx);

}  // namespace quillo_tauri::server::bridge
