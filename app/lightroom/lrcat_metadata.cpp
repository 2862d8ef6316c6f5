#include "app/lightroom/lrcat_metadata.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/place.h"
#include "app/batch/batch_state.h"
#include "app/lightroom/direct_acquire.h"
#include "app/metadata/source_metadata.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/sources/sources_context.h"
#include "core/db/duckdb.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/places/country_index.h"
#include "core/places/country_names.h"
#include "core/sources/scan_log.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace lr = quillo_core::lrcat;
using quillo_core::debug_quoted;
using quillo_core::Result;

namespace {

// The photos of a tranche that hold a position in the database but none in
// the catalog, as the two position statements select them.
constexpr std::string_view kNoGpsSelect =
    "SELECT images.id FROM images JOIN lr_nogps g ON images.lr_id = g.lr_id WHERE images.catalog = ? AND "
    "images.lat IS NOT NULL AND NOT COALESCE(images.location_manual, FALSE) AND images.trip_id IS NULL";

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

// The tranche's facts and the clearing of the positions the catalog no
// longer holds, in one transaction: (photos updated, positions changed).
Result<quillo_core::store::SourceFactsOutcome> write_tranche(const SourcesContext& state, db::Connection& conn,
                                                             const std::string& catalog,
                                                             std::span<const lr::LrcatPhoto> tranche,
                                                             const std::unordered_map<std::int64_t, std::string>& makers) {
    std::map<std::string, SourceFacts> facts;
    std::vector<std::string> no_gps;
    for (const lr::LrcatPhoto& p : tranche) {
        std::optional<std::string> maker;
        if (auto it = makers.find(p.id_local); it != makers.end()) maker = it->second;
        SourceFacts f;
        f.meta = lrcat_direct_meta(p, maker);
        if (p.rating) f.meta.rating = static_cast<std::uint32_t>(std::max(0, *p.rating));
        f.color_label = p.color_label;
        facts[p.id_global] = std::move(f);
        if (!quillo_core::geo::mappable_pair(p.gps_lat, p.gps_lon)) no_gps.push_back(p.id_global);
    }

    auto tx = TRY_CTX("begin", db::Transaction::begin(conn));
    auto out = TRY(apply_source_metadata_with(conn, state.geo_index.get(), catalog, facts, true));
    if (!no_gps.empty()) {
        TRY_CTX("no-GPS table", conn.exec("DROP TABLE IF EXISTS lr_nogps; CREATE TEMP TABLE lr_nogps (lr_id VARCHAR)"));
        {
            auto app = TRY_CTX("no-GPS rows", db::Appender::create(conn, "lr_nogps"));
            for (const auto& id : no_gps) TRY_CTX("no-GPS rows", app.append_row(id));
            TRY_CTX("no-GPS rows", app.close());
        }
        TRY_CTX("clear box places",
                conn.execute(fmt::format("UPDATE detections SET candidates_geo = NULL WHERE image_id IN ({})",
                                         kNoGpsSelect),
                             db::params(catalog)));
        const std::int64_t cleared = TRY_CTX(
            "clear positions",
            conn.execute(fmt::format("UPDATE images SET lat = NULL, lon = NULL, country = NULL, country_code = NULL, "
                                     "geo_city = NULL WHERE id IN ({})",
                                     kNoGpsSelect),
                         db::params(catalog)));
        out.moved += cleared;
        TRY_CTX("no-GPS table", conn.exec("DROP TABLE IF EXISTS lr_nogps"));
    }
    TRY_CTX("commit", tx.commit());
    return out;
}

// The code a photo keeps once the tranche's place is applied: its own, or
// the catalog's where it has none.
constexpr std::string_view kCodeAfter =
    "CASE WHEN p.code IS NOT NULL AND NULLIF(TRIM(COALESCE(images.country_code, '')), '') IS NULL THEN p.code "
    "ELSE images.country_code END";
// The photos of the catalog whose country the tranche changes.
constexpr std::string_view kCountryChanges =
    "(images.catalog = ? AND p.country IS NOT NULL AND images.country IS DISTINCT FROM p.country)";

// The IPTC place, the missing country codes and the countries of the
// tranche, set-based: the values go into a temporary table, and one
// transaction updates every photo from it, a changed country in its
// canonical form. A failure rolls the tranche's places back as a whole (its
// facts, committed before, stay) and is logged: never a partial write that
// would look stored.
Result<> write_places_in_transaction(db::Connection& conn, const std::string& catalog,
                                     std::span<const lr::LrcatPhoto> tranche) {
    auto tx = TRY_CTX("begin", db::Transaction::begin(conn));
    TRY_CTX("place table",
            conn.exec("CREATE OR REPLACE TEMP TABLE lr_places (lr_id VARCHAR, place_with_point VARCHAR, "
                      "place_without_point VARCHAR, code VARCHAR, country VARCHAR)"));
    {
        auto app = TRY_CTX("place rows", db::Appender::create(conn, "lr_places"));
        for (const lr::LrcatPhoto& p : tranche) {
            const auto& pl = p.place;
            TRY_CTX("place rows", app.append_row(p.id_global, iptc_place_text(pl.location, pl.city, pl.state, true),
                                                 iptc_place_text(pl.location, pl.city, pl.state, false),
                                                 iptc_country_code(pl.country_code), trimmed_country(pl.country)));
        }
        TRY_CTX("place rows", app.close());
    }
    // A tranche names few countries, each written a few ways: the canonical
    // form of each (country, code) pair it gives a photo is found once.
    const auto pairs = TRY_CTX(
        "countries",
        TRY_CTX("countries", conn.query(fmt::format("SELECT DISTINCT p.country, {} FROM images JOIN lr_places p ON "
                                                    "images.lr_id = p.lr_id WHERE NOT COALESCE(images.location_manual, "
                                                    "FALSE) AND {}",
                                                    kCodeAfter, kCountryChanges),
                                        db::params(catalog)))
            .rows());
    TRY_CTX("country names",
            conn.exec("CREATE OR REPLACE TEMP TABLE lr_country_names (country VARCHAR, code VARCHAR, name VARCHAR, "
                      "canonical_code VARCHAR)"));
    {
        auto app = TRY_CTX("country names", db::Appender::create(conn, "lr_country_names"));
        for (const auto& r : pairs) {
            const std::string country = r.str(0);
            const std::optional<std::string> code = r.opt_str(1);
            const auto c = quillo_core::country_names::canonical(
                country, code ? std::optional<std::string_view>(*code) : std::nullopt);
            if (c) TRY_CTX("country names", app.append_row(country, code, c->name, c->code));
        }
        TRY_CTX("country names", app.close());
    }
    // A place set by hand is the user's word: neither its text, its code
    // nor its country is touched.
    const std::string canonical = fmt::format(
        "(SELECT n.{{}} FROM lr_country_names n WHERE n.country = p.country AND n.code IS NOT DISTINCT FROM {})",
        kCodeAfter);
    TRY_CTX("places",
            conn.execute(fmt::format("UPDATE images SET location = CASE WHEN images.lat IS NOT NULL AND images.lon IS "
                                     "NOT NULL THEN p.place_with_point ELSE p.place_without_point END, "
                                     "country = CASE WHEN {changes} THEN COALESCE({name}, p.country) "
                                     "ELSE images.country END, "
                                     "country_code = CASE WHEN {changes} THEN COALESCE({code}, {after}) "
                                     "ELSE {after} END "
                                     "FROM lr_places p WHERE images.lr_id = p.lr_id "
                                     "AND NOT COALESCE(images.location_manual, FALSE)",
                                     fmt::arg("changes", kCountryChanges),
                                     fmt::arg("name", fmt::format(fmt::runtime(canonical), "name")),
                                     fmt::arg("code", fmt::format(fmt::runtime(canonical), "canonical_code")),
                                     fmt::arg("after", kCodeAfter)),
                         db::params(catalog, catalog)));
    TRY_CTX("place table", conn.exec("DROP TABLE lr_places; DROP TABLE lr_country_names"));
    TRY_CTX("commit", tx.commit());
    return {};
}

void write_places(db::Connection& conn, const std::string& catalog, std::span<const lr::LrcatPhoto> tranche) {
    if (auto r = write_places_in_transaction(conn, catalog, tranche); !r)
        std::fprintf(stderr, "[quillo] lrcat metadata %s: places of %zu photo(s) not stored (%s)\n",
                     debug_quoted(catalog).c_str(), tranche.size(), r.error().to_string().c_str());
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
        if (auto m = lr::read_camera_makes(cat->get(), locals)) makers = std::move(*m);
    }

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
            outcome = write_tranche(state, w.conn(), run.catalog, tranche, makers);
            if (outcome) write_places(w.conn(), run.catalog, tranche);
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

    // 5. The summary.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    quillo_core::scan_log(fmt::format("lrcat metadata {}: {} known photo(s), {} updated, {} position(s) changed, no "
                                      "analysis, in {:.0f} ms",
                                      debug_quoted(run.catalog), photos.size(), updated, moved, ms));
    return true;
}

}  // namespace quillo_tauri::server
