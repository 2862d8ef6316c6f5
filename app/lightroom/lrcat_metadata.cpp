#include "app/lightroom/lrcat_metadata.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/place.h"
#include "app/batch/batch_state.h"
#include "app/lightroom/direct_acquire.h"
#include "app/metadata/source_metadata.h"
#include "app/places/geo_backfills.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/sources/sources_context.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/places/country_index.h"
#include "core/sources/scan_log.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace lr = quillo_core::lrcat;
using quillo_core::debug_quoted;
using quillo_core::Result;

namespace {

std::uint64_t unix_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Waits while the batch is paused; false when it was cancelled or replaced.
bool permission(const SourcesContext& state, std::uint64_t run_id) {
    for (;;) {
        BatchControl control = BatchControl::run;
        const bool current = state.batches->batch.with([&](const BatchState& b) {
            control = b.control;
            return b.seq == run_id;
        });
        if (!current || control == BatchControl::cancel) return false;
        if (control == BatchControl::run) return true;
        // The progress keeps a fresh time so the wait does not look stalled.
        state.identify->processing_progress.with([&](ProcessingProgress& p) { p.updated_at = unix_now(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

void show_progress(const SourcesContext& state, const LrcatMetadataRun& run, std::uint64_t done,
                   std::optional<std::uint64_t> total) {
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq != run.run_id) return;
        if (total) b.total = *total;
        b.done = done;
    });
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.max_index = done;
        if (total) {
            p.total = *total;
            p.label.reset();
        }
        p.updated_at = unix_now();
    });
}

std::optional<std::string> trimmed_country(const std::optional<std::string>& c) {
    if (!c) return std::nullopt;
    std::string t(quillo_core::taxonomy::trim_unicode(*c));
    if (t.empty()) return std::nullopt;
    return t;
}

using PhotoIds = std::unordered_map<std::string, std::int64_t>;

// What the refresh knows of the catalog's stored photos: read once, in the
// hold that starts the refresh, and kept in step with what each tranche
// commits. It stands for the database only while no one else has held the
// writer since the refresh last did (the writer counts its holds); once
// another hold came between, each tranche reads its own rows again, as
// everything may have changed.
struct StoredCache {
    std::unordered_map<std::int64_t, quillo_core::store::StoredPlace> places;  // by id
    std::unordered_set<std::int64_t> with_verdicts;  // photos with a box holding a geographic verdict
    std::optional<std::uint64_t> holds_if_ours;      // the writer's hold count while nobody else came

    bool trusted(const db::WriterDb& writer) const { return holds_if_ours && writer.held().holds == *holds_if_ours; }
    // Called while holding the writer: its release is the next hold.
    void still_ours(const db::WriterDb& writer) { holds_if_ours = writer.held().holds + 1; }

    // The stored values after `photos` committed.
    void committed(std::span<const quillo_core::store::RefreshedPhoto> photos) {
        for (const auto& r : photos) {
            auto it = places.find(r.id);
            if (it == places.end()) continue;
            auto& p = it->second;
            p.lat = r.lat && r.lon ? r.lat : std::nullopt;
            p.lon = r.lat && r.lon ? r.lon : std::nullopt;
            p.country = r.country;
            p.country_code = r.country_code;
            if (r.leave_trip) {
                p.location_manual = false;
                p.on_trip = false;
                p.pre_trip_location.reset(), p.pre_trip_country.reset(), p.pre_trip_country_code.reset();
            }
            if (r.clear_verdicts) with_verdicts.erase(r.id);
        }
    }
};

// A known photo without a geographic verdict has none to clear: its boxes
// need no statement.
void drop_needless_clears(std::vector<quillo_core::store::RefreshedPhoto>& photos, const StoredCache& cache) {
    for (auto& r : photos)
        if (r.clear_verdicts && !cache.with_verdicts.contains(r.id)) r.clear_verdicts = false;
}

Result<> write_plan(db::Connection& conn, std::span<const quillo_core::store::RefreshedPhoto> photos) {
    auto tx = TRY_CTX("begin", db::Transaction::begin(conn));
    TRY(quillo_core::store::write_refreshed_photos(conn, photos));
    TRY_CTX("commit", tx.commit());
    return {};
}

// One tranche: its facts, positions, places and countries commit together.
// When that write fails, the facts and positions are written again without
// the places, in a transaction of their own: a place that cannot be stored
// costs the tranche's places (logged), never its facts. An error means
// nothing of the tranche was stored.
Result<quillo_core::store::SourceFactsOutcome> write_tranche(const SourcesContext& state, db::WriterGuard& writer,
                                                             const std::string& catalog,
                                                             std::span<const lr::LrcatPhoto> tranche,
                                                             const std::unordered_map<std::int64_t, std::string>& makers,
                                                             const PhotoIds& known, PointCountries& lookups,
                                                             StoredCache& cache) {
    db::Connection& conn = writer.conn();
    std::unordered_map<std::string, CatalogValues> values;
    std::vector<std::string> ids;
    values.reserve(tranche.size());
    ids.reserve(tranche.size());
    for (const lr::LrcatPhoto& p : tranche) {
        std::optional<std::string> maker;
        if (auto it = makers.find(p.id_local); it != makers.end()) maker = it->second;
        SourceFacts f;
        f.meta = lrcat_direct_meta(p, maker);
        if (p.rating) f.meta.rating = static_cast<std::uint32_t>(std::max(0, *p.rating));
        f.color_label = p.color_label;
        const auto& pl = p.place;
        CatalogValues v{.facts = source_facts_row(p.id_global, f),
                        .no_gps = !quillo_core::geo::mappable_pair(p.gps_lat, p.gps_lon),
                        .place_with_point = iptc_place_text(pl.location, pl.city, pl.state, true),
                        .place_without_point = iptc_place_text(pl.location, pl.city, pl.state, false),
                        .code = iptc_country_code(pl.country_code),
                        .country = trimmed_country(pl.country)};
        // A photo listed twice takes its last entry.
        auto [it, fresh] = values.insert_or_assign(p.id_global, std::move(v));
        if (fresh) ids.push_back(p.id_global);
    }

    std::vector<std::int64_t> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids)
        if (auto it = known.find(id); it != known.end()) rows.push_back(it->second);
    const bool trusted = cache.trusted(*state.writer);
    std::vector<quillo_core::store::StoredPlace> stored;
    if (trusted) {
        stored.reserve(rows.size());
        for (const std::int64_t id : rows)
            if (auto it = cache.places.find(id); it != cache.places.end()) stored.push_back(it->second);
    } else {
        // Someone else wrote since: from here on each tranche reads its rows.
        cache.holds_if_ours.reset();
        stored = TRY_CTX("read photos", quillo_core::store::read_stored_places(conn, catalog, rows));
    }
    // A row whose lr_id changed since the ids were listed is not this photo.
    std::erase_if(stored, [&](const quillo_core::store::StoredPlace& p) { return !values.contains(p.lr_id); });
    TranchePlan plan = plan_tranche(state.geo_index.get(), lookups, stored, values, true);
    if (trusted) {
        drop_needless_clears(plan.with_places, cache);
        drop_needless_clears(plan.facts_only, cache);
    }
    std::span<const quillo_core::store::RefreshedPhoto> written = plan.with_places;
    if (auto all = write_plan(conn, plan.with_places); !all) {
        written = plan.facts_only;
        if (auto facts = write_plan(conn, plan.facts_only); !facts) {
            cache.holds_if_ours.reset();
            return std::unexpected(std::move(facts.error()).context("facts"));
        }
        std::fprintf(stderr, "[quillo] lrcat metadata %s: places of %zu photo(s) not stored (%s)\n",
                     debug_quoted(catalog).c_str(), tranche.size(), all.error().to_string().c_str());
    }
    if (trusted) {
        cache.committed(written);
        cache.still_ours(*state.writer);
    }
    return plan.outcome;
}

}  // namespace

bool refresh_lrcat_metadata(const SourcesContext& state, const LrcatMetadataRun& run,
                            const std::vector<lr::LrcatPhoto>& photos) {
    if (photos.empty()) return true;
    // 1. Under "metadata" the refresh is the run: it shows its own progress.
    if (run.metadata_scope) show_progress(state, run, 0, photos.size());

    // 2. The camera makers, once for the whole list.
    std::unordered_map<std::int64_t, std::string> makers;
    if (auto cat = lr::open_sqlite_immutable(run.path)) {
        std::vector<std::int64_t> locals;
        locals.reserve(photos.size());
        for (const auto& p : photos) locals.push_back(p.id_local);
        if (auto m = lr::read_camera_makes(cat->get(), locals))
            makers = std::move(*m);
        else  // no maker is written then: the stored ones stay
            std::fprintf(stderr, "[quillo] lrcat metadata %s: camera makers not read (%s)\n",
                         debug_quoted(run.catalog).c_str(), m.error().to_string().c_str());
    }

    // The photos' row ids, read once: each tranche then reads and writes
    // its rows by id, which spares a pass over every photo's lr_id per
    // tranche. Rows are never renumbered; a photo first stored after this
    // read was stored from the same catalog's values.
    PhotoIds known;
    PointCountries lookups;
    StoredCache cache;
    {
        auto w = state.writer->lock();
        auto places = quillo_core::store::read_catalog_places(w.conn(), run.catalog);
        if (!places) {
            std::fprintf(stderr, "[quillo] lrcat metadata %s: photos not read (%s)\n", debug_quoted(run.catalog).c_str(),
                         places.error().to_string().c_str());
            return true;
        }
        known.reserve(places->size());
        cache.places.reserve(places->size());
        for (auto& p : *places) {
            known.emplace(p.lr_id, p.id);
            const std::int64_t id = p.id;
            cache.places.emplace(id, std::move(p));
        }
        // Without the verdicts the tranches simply read their own rows.
        if (auto verdicts = quillo_core::store::photos_with_geo_verdicts(w.conn(), run.catalog)) {
            cache.with_verdicts = std::move(*verdicts);
            cache.still_ours(*state.writer);
        }
    }
    // The tranches' temporary table goes with the refresh, however it ends.
    struct DropTable {
        const SourcesContext& state;
        ~DropTable() {
            auto w = state.writer->lock();
            quillo_core::store::drop_refresh_table(w.conn());
        }
    } drop_table{state};

    // 3-4. The tranches.
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t processed = 0, updated = 0, moved = 0;
    const std::span<const lr::LrcatPhoto> all(photos);
    for (std::size_t at = 0; at < all.size(); at += kLrcatMetadataTranche) {
        if (!permission(state, run.run_id)) return false;
        const auto tranche = all.subspan(at, std::min(kLrcatMetadataTranche, all.size() - at));
        Result<quillo_core::store::SourceFactsOutcome> outcome = quillo_core::store::SourceFactsOutcome{};
        {
            auto gate = state.gates->removal_gate.write();
            auto w = state.writer->lock();
            outcome = write_tranche(state, w, run.catalog, tranche, makers, known, lookups, cache);
        }
        if (!outcome) {
            std::fprintf(stderr, "[quillo] lrcat metadata %s: tranche failed (%s)\n", debug_quoted(run.catalog).c_str(),
                         outcome.error().to_string().c_str());
        } else {
            updated += static_cast<std::uint64_t>(std::max<std::int64_t>(0, outcome->updated));
            moved += static_cast<std::uint64_t>(std::max<std::int64_t>(0, outcome->moved));
        }
        processed += tranche.size();
        if (run.metadata_scope) show_progress(state, run, processed, std::nullopt);
        state.events->send(UIEvent{UIEvent::DataChanged{}});
    }

    // Photos of other tranches or catalogs still without a country get it
    // from their point, as after any move.
    if (moved > 0 && state.geo_index) {
        auto w = state.writer->lock();
        backfill_geo(w.conn(), *state.geo_index);
    }

    // 5. The summary.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    quillo_core::scan_log(fmt::format("lrcat metadata {}: {} known photo(s), {} updated, {} position(s) changed, no "
                                      "analysis, in {:.0f} ms",
                                      debug_quoted(run.catalog), photos.size(), updated, moved, ms));
    return true;
}

}  // namespace quillo_tauri::server
