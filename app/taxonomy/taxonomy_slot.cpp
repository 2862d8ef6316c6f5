/*
 * Installs a taxonomy handle in the shared slot, then brings the `species_current` table and the
 * process-wide name map into line with it. `open_startup_taxonomy` picks the handle to start with,
 * and `site_hosts_from` filters the configured hosts. An install copies the hosts from the slot
 * into the handle, so they must be in the slot beforehand. Problems met on the way go to the
 * durable log, and the callers carry on with what they have.
 */
#include "app/taxonomy/taxonomy_slot.h"

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/taxonomy/species_current.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace sc = quillo_core::species_current;
using quillo_core::taxonomy::RenamedSpecies;

namespace {

// Nullopt means the listing failed, and the callers then leave table and map alone. An empty
// vector, given also when no handle is installed, is a real answer and still goes through the
// refresh.
std::optional<std::vector<RenamedSpecies>> list_renames(TaxonomySlot& slot) {
    std::lock_guard lk(slot.mu);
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

void sync_species_current(TaxonomySlot& slot, db::WriterDb& writer) {
    auto renames = list_renames(slot);
    if (!renames) return;
    // `list_renames` has already released the slot's mutex here, so this overload never holds the
    // slot and the writer together.
    auto guard = writer.lock();
    refresh_and_install(guard.conn(), *renames);
}

void sync_species_current(TaxonomySlot& slot, db::Connection& writer_conn) {
    // The caller's writer guard comes first and the slot's mutex second, which is the permitted
    // lock order.
    auto renames = list_renames(slot);
    if (!renames) return;
    refresh_and_install(writer_conn, *renames);
}

namespace {

bool bare_host(std::string_view h) {
    const auto colon = h.find(':');
    const std::string_view name = h.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = h.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (c < '0' || c > '9') return false;
    }
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    // Starting as if after a dot puts the first character under the rule for a label's start, so
    // "-a" is refused. The last label has no dot behind it, which is why its final hyphen is
    // tested after the loop.
    char prev = '.';
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.') return false;
        // No empty label, and no label that starts or ends with a hyphen.
        if (c == '.' && (prev == '.' || prev == '-')) return false;
        if (c == '-' && prev == '.') return false;
        prev = c;
    }
    return prev != '-';
}

}  // namespace

quillo_core::taxonomy::SiteHosts site_hosts_from(const quillo_core::config::SiteHostNames& configured) {
    quillo_core::taxonomy::SiteHosts hosts;
    // `into` arrives holding the default host and keeps it when the value is absent or refused; an
    // absent value is not logged.
    auto take = [](const char* site, const std::optional<std::string>& v, std::string& into) {
        if (!v) return;
        if (bare_host(*v))
            into = *v;
        else
            quillo_core::applog::durable(
                fmt::format("[taxonomy] site_hosts.{}: \"{}\" is not a host name; {} is used", site, *v, into));
    };
    take("inat", configured.inat, hosts.inat);
    take("wikidata", configured.wikidata, hosts.wikidata);
    take("ebird", configured.ebird, hosts.ebird);
    take("gbif", configured.gbif, hosts.gbif);
    return hosts;
}

quillo_core::taxonomy::SiteHosts configured_site_hosts() {
    auto cfg = quillo_core::config::load_config();
    if (!cfg) {
        quillo_core::applog::durable("[taxonomy] site hosts: " + cfg.error().to_string() + "; public hosts used");
        return {};
    }
    return site_hosts_from(cfg->site_hosts);
}

void install_taxonomy(TaxonomySlot& slot, quillo_core::taxonomy::TaxonomyDb db, quillo_core::db::WriterDb& writer) {
    {
        std::lock_guard lk(slot.mu);
        // The hosts are set before the handle becomes visible in the slot, and the flag and
        // fingerprint are read before `db` is moved from.
        db.set_site_hosts(slot.site_hosts);
        slot.geo_attached = db.geo_attached();
        auto fingerprint = db.fingerprint();
        slot.db.emplace(std::move(db));
        // Nested inside `mu`: code that needs both mutexes must take them in this order, or two
        // threads could deadlock.
        std::lock_guard fp(slot.fingerprint_mu);
        slot.fingerprint = std::move(fingerprint);
    }
    sync_species_current(slot, writer);
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

std::optional<quillo_core::taxonomy::TaxonomyDb> open_startup_taxonomy(const std::filesystem::path& data_dir,
                                                                       const std::filesystem::path& resources_dir) {
    using quillo_core::applog::durable;
    using quillo_core::taxonomy::TaxonomyDb;
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return s;
    };
    auto local = data_dir / "taxonomy.duckdb";
    std::error_code ec;
    // A file that is simply absent gives false with `ec` clear, so only a check that really failed
    // is logged.
    const bool local_present = std::filesystem::exists(local, ec);
    // A file that cannot be checked is set aside like one that does not open.
    if (ec) durable(fmt::format("[taxonomy] {} set aside: cannot be checked: {}", local.string(), ec.message()));
    if (local_present) {
        auto t = TaxonomyDb::open(local);
        if (!t) {
            durable(fmt::format("[taxonomy] {} set aside: {}", local.string(), t.error().to_string()));
        } else if (auto missing = t->missing_required_tables(); !missing.empty()) {
            durable(fmt::format("[taxonomy] {} set aside: missing tables {}", local.string(), joined(missing)));
        } else {
            durable(fmt::format("[taxonomy] loaded {} (geo_attached={}, geo_places={})", local.string(),
                                t->geo_attached(), t->has_geo_places()));
            return std::move(*t);
        }
    }
    auto bundled = resources_dir / "taxonomy.duckdb";
    auto t = TaxonomyDb::open(bundled);
    if (!t) {
        durable(fmt::format("[taxonomy] no taxonomy: {}", t.error().to_string()));
        return std::nullopt;
    }
    // Missing tables do not stop the load here, unlike for the local file: there is no further
    // copy to fall back on.
    if (auto missing = t->missing_required_tables(); !missing.empty())
        durable(fmt::format("[taxonomy] packaging defect: {} lacks tables {}", bundled.string(), joined(missing)));
    durable(fmt::format("[taxonomy] loaded {} (geo_attached={}, geo_places={})", bundled.string(), t->geo_attached(),
                        t->has_geo_places()));
    return std::move(*t);
}

}  // namespace quillo_tauri::server
