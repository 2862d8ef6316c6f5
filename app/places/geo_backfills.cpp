/*
 * Derives country codes and nearest-place labels from photo coordinates and writes them to the
 * database. Both country passes work alike: they load candidate photos, look each point up through
 * a memo kept for that pass, collect the fixes, then write them together with a row-by-row
 * fallback. The label task works in batches: it picks rows under the writer lock, releases it
 * while places are searched, and takes it again to store the labels. The writer lock and the
 * taxonomy lock are not held together here, so a slow place search does not block other writers.
 */
#include "app/places/geo_backfills.h"

#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/settings.h"
#include "core/places/bundled_tables.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "core/places/country_names.h"
#include "core/places/places.h"
#include "core/store/image_places.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace geo = quillo_core::geo;
namespace store = quillo_core::store;
namespace dm = quillo_core::database_migrations;
using quillo_core::applog::durable;

namespace {

// Both country passes drop a point whose lookup gives an empty code or "XX", so such a photo keeps
// the country it has and is not counted as failed.
bool usable_code(const std::string& code) { return !code.empty() && code != "XX"; }

// The lookups of one pass, remembered per point: the photos of a trip share
// a handful of points, and a point far from every outline costs a search of
// every country's edges.
class PointLookups {
public:
    explicit PointLookups(const geo::GeoIndex& index) : index_(index) {}
    // The returned reference stays valid while more points are added, because an unordered_map
    // does not move its elements when it grows. It dies with this object.
    const geo::GeoResult& operator()(float lat, float lon) {
        // The key is the exact bits of both floats, latitude in the high half: 1.0 and 2.0 give
        // 0x3F80000040000000. Nothing is rounded, so only identical points share an answer, and a
        // lookup never returns the country of a neighbouring point.
        std::uint64_t key = (std::uint64_t{std::bit_cast<std::uint32_t>(lat)} << 32) | std::bit_cast<std::uint32_t>(lon);
        auto it = seen_.find(key);
        if (it == seen_.end()) it = seen_.emplace(key, index_.lookup(lat, lon)).first;
        return it->second;
    }

private:
    // Held by reference: the index must outlive the pass.
    const geo::GeoIndex& index_;
    std::unordered_map<std::uint64_t, geo::GeoResult> seen_;
};

void report_failures(std::string_view pass, const GeoPassReport& r) {
    if (r.failed > 0) durable(fmt::format("[pays] {}: {} photo(s) not updated, tried again at the next launch", pass, r.failed));
}

}  // namespace

namespace {

// Writes the fixes a pass computed: all in one statement, and when that
// fails (a row held by another writer, say) each on its own, so one bad row
// neither blocks the others nor is reported as written.
GeoPassReport write_fixes(db::Connection& conn, const std::vector<store::CountryFix>& fixes, bool replace,
                          std::string_view pass) {
    // With no fixes the report stays at zero and the database is not touched. The caller must
    // already hold the connection, since no lock is taken here.
    GeoPassReport r;
    if (fixes.empty()) return r;
    auto all = replace ? store::replace_countries(conn, fixes) : store::fill_countries(conn, fixes);
    if (all) {
        // Counts the fixes asked for, not a row count from the database.
        r.changed = static_cast<std::int64_t>(fixes.size());
        return r;
    }
    durable(fmt::format("[pays] {}: set-based update failed, writing one by one: {}", pass, all.error().to_string()));
    for (const auto& f : fixes) {
        auto one = replace ? store::replace_country(conn, f.id, f.code, f.name)
                           : store::fill_country(conn, f.id, f.code, f.name);
        // Of three fixes with one row refused, the report ends as changed 2, failed 1. The failed
        // count is what keeps a repair from being marked done.
        if (one)
            ++r.changed;
        else
            ++r.failed;
    }
    return r;
}

}  // namespace

// No marker guards this pass: it runs at each start and finds only the photos still without a
// country. A failed read is logged and returns the same zeros as a pass with nothing to do.
GeoPassReport backfill_geo(db::Connection& conn, const geo::GeoIndex& index) {
    auto photos = store::photos_without_country(conn);
    if (!photos) {
        durable("[pays] country backfill: " + photos.error().to_string());
        return {};
    }
    std::vector<store::CountryFix> fixes;
    PointLookups lookup(index);
    for (const auto& p : *photos) {
        const auto& found = lookup(static_cast<float>(p.lat), static_cast<float>(p.lon));
        if (!usable_code(found.code)) continue;
        fixes.push_back({p.id, found.code, found.country});
    }
    const GeoPassReport r = write_fixes(conn, fixes, false, "country backfill");
    if (r.changed > 0) std::fprintf(stderr, "[quillo] geo backfill: filled country for %lld photo(s)\n",
                                    static_cast<long long>(r.changed));
    report_failures("country backfill", r);
    return r;
}

// An absent setting does not compare equal to "1", so a pass that has never run counts as still
// owed.
bool geo_repair_done(db::Connection& conn, std::string_view key) {
    return dm::get_setting(conn, key) == std::optional<std::string>("1");
}

// Running this again after a partial write is harmless: a photo already corrected holds the new
// index's code, so it yields no second fix.
GeoPassReport repair_geo_countries(db::Connection& conn, const geo::GeoIndex& index, std::string_view key,
                                   const geo::GeoIndex* old) {
    if (geo_repair_done(conn, key)) return {};
    auto photos = store::photos_with_automatic_country(conn);
    if (!photos) {
        durable(fmt::format("[pays] country repair ({}): {}", key, photos.error().to_string()));
        // Returns before the marker is written, so a failed read leaves the repair owed at the
        // next start.
        return {};
    }
    std::vector<store::CountryFix> fixes;
    PointLookups lookup(index);
    // The old index needs a memo of its own: the key is only the point, and the two indexes can
    // answer differently for it.
    std::optional<PointLookups> lookup_old;
    if (old) lookup_old.emplace(*old);
    for (const auto& p : *photos) {
        const float lat = static_cast<float>(p.lat), lon = static_cast<float>(p.lon);
        // A code the old index would not have given was typed, imported or
        // corrected: it is the user's, not ours to replace.
        if (lookup_old && (*lookup_old)(lat, lon).code != p.country_code) continue;
        const auto& now = lookup(lat, lon);
        // Say the old index gives FR and the new one CH. A photo stored as FR is corrected to CH;
        // one stored as IT was already skipped above. If the new index also says FR, there is
        // nothing to write.
        if (!usable_code(now.code) || now.code == p.country_code) continue;
        fixes.push_back({p.id, now.code, now.country});
    }
    const std::string pass = fmt::format("country repair ({})", key);
    const GeoPassReport r = write_fixes(conn, fixes, true, pass);
    // A pass that found nothing to fix also has zero failures and is marked done. If the marker
    // cannot be stored, the pass simply runs again at the next start.
    if (r.failed == 0) {
        if (auto set = dm::set_setting(conn, key, "1"); !set)
            durable(fmt::format("[pays] country repair ({}): marker not stored: {}", key, set.error().to_string()));
    }
    if (r.changed > 0)
        std::fprintf(stderr, "[quillo] geo repair (%.*s): corrected country for %lld photo(s)\n",
                     static_cast<int>(key.size()), key.data(), static_cast<long long>(r.changed));
    report_failures(pass, r);
    return r;
}

void run_geo_startup_passes(db::Connection& conn, const geo::GeoIndex* index) {
    if (index) {
        backfill_geo(conn, *index);
        repair_geo_countries(conn, *index, kRepairNearestCountry, nullptr);
        // The repair tests this marker itself; testing it here first avoids loading the coarse
        // outlines at each start once the work is done. If they fail to load, the marker stays
        // unset and the next start tries again.
        if (!geo_repair_done(conn, kRepairCountry10m)) {
            // The coarse index lives only for this repair.
            auto coarse = geo::GeoIndex::from_geojson(geo::ne_110m_admin_0_countries());
            if (!coarse)
                std::fprintf(stderr, "[quillo] geo repair (1:10m): old index failed to load: %s\n",
                             coarse.error().to_string().c_str());
            else
                repair_geo_countries(conn, *index, kRepairCountry10m, &*coarse);
        }
    }
    // Runs last so that the names written by the passes above are normalised too.
    if (const auto n = quillo_core::country_names::normalize_all(conn); n > 0)
        durable(fmt::format("[pays] {} photo(s) rattachée(s) au nom canonique de leur pays", n));
}

namespace {

// The answer is a snapshot: the lock is released on return, so the batch checks the database again
// before each query.
bool places_available(TaxonomySlot& tax) {
    std::lock_guard lock(tax.mu);
    return tax.db && tax.db->has_geo_places();
}

// Copies the ids so that the progress lock is not held during the queue query.
std::vector<std::int64_t> set_aside_ids(GeoCityProgress& progress) {
    std::lock_guard lock(progress.mu);
    return {progress.set_aside.begin(), progress.set_aside.end()};
}

// Stores the batch's labels in one transaction; when that fails, each label
// on its own, and a label that still fails keeps its photo out of the queue
// until the next launch (rather than coming back every 50 ms).
void store_labels(const PlacesContext& ctx, GeoCityProgress& progress, const std::vector<store::PlaceLabel>& labels) {
    if (labels.empty()) return;
    auto w = ctx.writer->lock();
    auto batch = store::write_place_labels(*w, labels);
    if (batch) return;
    durable("[lieux] batched label write failed, writing one by one: " + batch.error().to_string());
    std::int64_t failed = 0;
    for (const auto& l : labels) {
        if (store::write_place_label(*w, l)) continue;
        ++failed;
        std::lock_guard lock(progress.mu);
        // The progress lock is taken inside the writer lock, the same order as when the queue is
        // read. Taking them the other way round elsewhere could deadlock.
        progress.set_aside.insert(l.id);
    }
    if (failed > 0) durable(fmt::format("[lieux] {} photo(s) set aside until the next launch", failed));
}

}  // namespace

// A failed queue read returns zeros, which the loop takes as the end of the cycle. The processed
// count covers each row loaded, including those deferred or set aside.
GeoCityBatch run_geo_city_backfill(const PlacesContext& ctx, GeoCityProgress& progress, std::int64_t batch) {
    GeoCityBatch out;
    const bool places = ctx.taxonomy && places_available(*ctx.taxonomy);
    std::vector<store::PlacedPhoto> rows;
    {
        auto w = ctx.writer->lock();
        // Tested only when the place table is there, so labels from the compiled-in cities stay
        // until something richer can replace them. Clearing and reading the queue happen under one
        // lock, so cleared photos can be picked up by this same batch.
        if (places && !geo_repair_done(*w, kCityPlacesVersion)) {
            // Labels computed from the compiled-in cities are computed again,
            // once, from the richer place table.
            const auto cleared = store::clear_place_labels(*w).value_or(0);
            (void)dm::set_setting(*w, kCityPlacesVersion, "1");
            durable(fmt::format("[lieux] {} lieu(x) deduit(s) remis en file ({})", cleared, kCityPlacesVersion));
        }
        auto found = store::photos_without_place_label(*w, batch, set_aside_ids(progress));
        if (!found) {
            durable("[lieux] label queue: " + found.error().to_string());
            return out;
        }
        rows = std::move(*found);
    }
    if (rows.empty()) return out;
    out.processed = static_cast<std::int64_t>(rows.size());

    // Half-degree cells: 48.85, 2.35 falls in (97, 4). Using floor rather than truncation keeps
    // -0.3 in cell -1, apart from 0.3 in cell 0.
    auto cell = [](const store::PlacedPhoto& p) {
        return std::pair(std::floor(static_cast<double>(static_cast<float>(p.lat)) * 2.0),
                         std::floor(static_cast<double>(static_cast<float>(p.lon)) * 2.0));
    };
    std::vector<store::PlaceLabel> labels;
    labels.reserve(rows.size());
    // Each run of neighbouring rows in the same cell shares one place query. Only consecutive rows
    // are compared, so unsorted rows would cost more queries but get the same labels. Both ways
    // out of the body must move begin to end, or the loop would not advance.
    for (std::size_t begin = 0; begin < rows.size();) {
        std::size_t end = begin + 1;
        while (end < rows.size() && cell(rows[end]) == cell(rows[begin])) ++end;
        std::vector<std::pair<double, double>> points;
        for (std::size_t i = begin; i < end; ++i) points.emplace_back(rows[i].lat, rows[i].lon);

        // Together these two tell three cases apart: not queried means use the compiled-in cities,
        // queried without a result means defer, and queried with a result means choose among the
        // candidates, even if there are none.
        std::optional<std::vector<std::vector<geo::City>>> near;
        bool queried = false;
        if (places) {
            // Locked per run of rows and released between them, so other users of the taxonomy can
            // get in during a long batch.
            std::lock_guard lock(ctx.taxonomy->mu);
            if (ctx.taxonomy->db && ctx.taxonomy->db->has_geo_places()) {
                queried = true;
                if (auto r = ctx.taxonomy->db->places_near_many(points, 40.0)) near = std::move(*r);
                else durable("[lieux] place query failed: " + r.error().to_string());
            }
        }
        if (queried && !near) {
            // Not "nothing near": the photos stay queued for the next cycle.
            out.deferred += static_cast<std::int64_t>(end - begin);
            begin = end;
            continue;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const auto& row = rows[i];
            std::optional<std::string_view> country;
            if (row.country) country = *row.country;
            std::string label;
            if (near) {
                // Candidate lists follow the order of the points, which start at begin: with begin
                // at 5, row 7 uses list 2.
                const auto& candidates = (*near)[i - begin];
                // With no pick the label stays empty and is still stored, which records that
                // nothing was near.
                if (const geo::City* pick = geo::pick_place(candidates, row.lat, row.lon))
                    label = geo::place_label(*pick, country);
            } else {
                label = geo::city_label(geo::CityIndex::bundled(), country, row.lat, row.lon).value_or("");
            }
            // Deferred rows never get here: 2000 rows loaded with a run of 30 unreadable gives
            // 1970 labels.
            labels.push_back({row.id, std::move(label)});
        }
        begin = end;
    }
    store_labels(ctx, progress, labels);
    return out;
}

std::int64_t geo_city_remaining(const PlacesContext& ctx) {
    auto w = ctx.writer->lock();
    return store::count_photos_without_place_label(*w).value_or(0);
}

void spawn_geo_city_loop(PeriodicRunner& runner, const PlacesContext& ctx, std::shared_ptr<GeoCityProgress> progress) {
    // One cycle spans many calls of the loop body, so its running total has to live outside the
    // lambda.
    struct Cycle {
        std::int64_t total = 0;
        bool first = true;
    };
    auto cycle = std::make_shared<Cycle>();
    runner.loop(
        "geo-city",
        [ctx, progress, cycle](std::stop_token) -> std::chrono::steady_clock::duration {
            db::BackgroundWritesScope background;
            GeoCityBatch b;
            try {
                // If the batch throws, the counts stay at zero, so the cycle ends and the task
                // rests instead of retrying at once.
                b = run_geo_city_backfill(ctx, *progress, kGeoCityBatch);
            } catch (...) {
                quillo_core::log_caught("place labels: batch");
            }
            const std::int64_t labelled = b.processed - b.deferred;
            if (labelled > 0) {
                // Computed once per cycle, after the first batch is stored, so that batch is added
                // back: with 5000 waiting and 2000 labelled, 3000 + 2000 gives 5000. The done
                // count then climbs 2000, 4000, 5000 against a fixed total.
                if (cycle->first) progress->todo = geo_city_remaining(ctx) + labelled;
                cycle->first = false;
                cycle->total += labelled;
                progress->done = cycle->total;
                // A batch whose places could not be read ends the cycle: its
                // photos wait for the next one instead of being read again
                // at once.
                if (b.deferred == 0) return std::chrono::milliseconds(50);
            }
            bool changed = false;
            for (auto* hook : {&progress->catalog_place_backfill, &progress->catalog_date_backfill}) {
                if (!*hook) continue;
                try {
                    // The call stands left of the || so that the second hook runs even when the
                    // first one changed something.
                    changed = (*hook)() || changed;
                } catch (...) {
                    quillo_core::log_caught("place labels: catalog backfill");
                }
            }
            if (changed) ++progress->gen;
            if (cycle->total > 0) {
                durable(fmt::format("[lieux] {} photo(s) nommee(s) d'apres la ville la plus proche", cycle->total));
                cycle->total = 0;
                ++progress->gen;
            }
            // Back to zero so that no progress shows during the rest, and the next cycle measures
            // its own total.
            progress->todo = 0;
            progress->done = 0;
            cycle->first = true;
            return std::chrono::seconds(10);
        },
        std::chrono::seconds(10));
}

}  // namespace quillo_tauri::server
