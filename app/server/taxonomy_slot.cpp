/*
 * Carries the renamed species of the taxonomy database into the species_current table and the
 * in-memory map built from it. The renames are listed under the slot's lock, which is released
 * before the writer is locked, so neither lock waits on the other here.
 */
#include "app/server/taxonomy_slot.h"

#include <fmt/format.h>

#include "core/applog.h"
#include "core/species_current.h"

namespace quillo_tauri::server {

namespace sc = quillo_core::species_current;
using quillo_core::taxonomy::RenamedSpecies;

namespace {

std::optional<std::vector<RenamedSpecies>> list_renames(TaxonomySlot& slot) {
    std::lock_guard lk(slot.mu);
    // No database gives an empty list, which is still synced; a failed listing gives none, which
    // stops the sync with table and map untouched.
    if (!slot.db) return std::vector<RenamedSpecies>{};
    auto r = slot.db->renamed_species();
    if (!r) {
        quillo_core::applog::durable("[taxonomy] renamed species not listed: " + r.error().to_string());
        return std::nullopt;
    }
    return std::move(*r);
}

void refresh_and_install(db::Connection& conn, const std::vector<RenamedSpecies>& renames) {
    auto n = sc::refresh(conn, renames);
    if (!n) quillo_core::applog::durable("[taxonomy] species_current not refreshed: " + n.error().to_string());
    else if (*n > 0) quillo_core::applog::durable(fmt::format("[taxonomy] {} former species names linked", *n));
    // The map is reloaded even after a failed refresh: the table still holds
    // its former rows.
    sc::install(sc::CurrentMap::load(conn));
}

}  // namespace

void sync_species_current(TaxonomySlot& slot, WriterDb& writer) {
    auto renames = list_renames(slot);
    if (!renames) return;
    auto guard = writer.lock();
    refresh_and_install(guard.conn(), *renames);
}

// For a caller that already holds the writer's connection; the other overload would lock the
// writer again.
void sync_species_current(TaxonomySlot& slot, db::Connection& writer_conn) {
    auto renames = list_renames(slot);
    if (!renames) return;
    refresh_and_install(writer_conn, *renames);
}

void install_taxonomy(TaxonomySlot& slot, quillo_core::taxonomy::TaxonomyDb db, WriterDb& writer) {
    {
        std::lock_guard lk(slot.mu);
        // Read before `db` is moved from on the next line.
        slot.geo_attached = db.geo_attached();
        slot.db.emplace(std::move(db));
    }
    // Called after the block has released slot.mu, because list_renames takes that lock again.
    sync_species_current(slot, writer);
}

}  // namespace quillo_tauri::server
