// The server's one installed taxonomy handle, and the synchronisation of the
// renamed-species table that follows every install.
//
// Lock order: the slot's mutex is taken after a writer or reader guard, never
// before one; the synchronisation releases the slot before taking the writer.
#pragma once

#include <mutex>
#include <optional>

#include "core/db/gate.h"
#include "core/support/config.h"
#include "core/taxonomy/sources.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_tauri::server {

struct TaxonomySlot {
    std::mutex mu;
    std::optional<quillo_core::taxonomy::TaxonomyDb> db;
    bool geo_attached = false;  // copy of the installed handle's flag, for the health report
    // The installed handle's fingerprint, kept apart from `mu`: the health
    // report must not wait behind a pass that holds the taxonomy for minutes.
    std::mutex fingerprint_mu;
    std::optional<std::string> fingerprint;
    // The hosts every installed handle builds its site links for.
    quillo_core::taxonomy::SiteHosts site_hosts;
};

// The site hosts the configuration names, each checked to be a bare host
// name (letters, digits, '-' and '.', an optional ":port"); a host that is
// not keeps the site's public one, and the refusal is logged.
quillo_core::taxonomy::SiteHosts site_hosts_from(const quillo_core::config::SiteHostNames& configured);
// The same from the configuration file (the public hosts when it cannot be read).
quillo_core::taxonomy::SiteHosts configured_site_hosts();

// Lists the renames under the slot's lock, then rewrites `species_current`
// and installs the process-wide current-name map under the writer lock.
void sync_species_current(TaxonomySlot& slot, quillo_core::db::WriterDb& writer);
// The same with a writer connection the caller already holds.
void sync_species_current(TaxonomySlot& slot, quillo_core::db::Connection& writer_conn);

// Installs `db` in the slot with the slot's site hosts (dropping the old
// handle and its caches), then synchronises the renamed species.
void install_taxonomy(TaxonomySlot& slot, quillo_core::taxonomy::TaxonomyDb db, quillo_core::db::WriterDb& writer);

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

// The taxonomy to use at start-up: `taxonomy.duckdb` beside the application
// database when it opens and has the required tables (otherwise it is set
// aside, left unchanged, and logged), else the resources' `taxonomy.duckdb`,
// installed even with missing tables (logged as a packaging defect). None
// when neither opens: the application then runs without a taxonomy.
std::optional<quillo_core::taxonomy::TaxonomyDb> open_startup_taxonomy(const std::filesystem::path& data_dir,
                                                                       const std::filesystem::path& resources_dir);

}  // namespace quillo_tauri::server
