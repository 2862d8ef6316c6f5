/*
 * Repairs stored photos from their Lightroom Classic catalogs, once per catalog and kind of
 * repair. Each repair takes the catalogs still due, lists the photos concerned, reads their values
 * from the catalog file, writes them in chunks and sets the marker last. A step that fails leaves
 * the marker unset, so the catalog comes up again at the next run. The writer lock is taken anew
 * for each store step and is not held while a catalog file is read.
 */
#include "app/lightroom/backfills.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <span>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/place.h"
#include "core/db/duckdb.h"
#include "core/lightroom/facts.h"
#include "core/migrations/settings.h"
#include "core/sources/scan_log.h"
#include "core/store/lr_backfills.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::lrcat {

namespace fs = std::filesystem;
using quillo_core::debug_quoted;
using quillo_core::applog::durable;
namespace lr = quillo_core::lrcat;
namespace store = quillo_core::store;

namespace {

// The catalog's name is appended to form the settings key, so a catalog called "Birds" has the key
// "lr_dates_from_lrcat_v1:Birds". Changing a prefix makes every catalog due again.
constexpr std::string_view kDatesMarker = "lr_dates_from_lrcat_v1:";
constexpr std::string_view kPlacesMarker = "lr_places_from_lrcat_v1:";

// The catalogs whose marker is not "1".
std::vector<std::pair<std::string, std::string>> due_catalogs(const server::LightroomContext& state,
                                                              std::string_view marker) {
    auto w = state.writer->lock();
    auto all = store::lightroom_catalog_paths(*w);
    // An unreadable list counts as nothing due. No marker is touched, so the next run tries again.
    if (!all) {
        durable(fmt::format("[quillo] catalog repairs: catalogs not read: {}", all.error().to_string()));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> due;
    // A marker that was never stored reads as "0", which makes a newly registered catalog due.
    for (auto& [name, path] : *all)
        if (quillo_core::database_migrations::get_setting(*w, std::string(marker) + name, "0") != "1")
            due.emplace_back(std::move(name), std::move(path));
    return due;
}

// Any error counts as absent, for example a volume that does not answer. The repairs then pass
// over the catalog and leave it due.
bool file_present(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

// Called only once a catalog has nothing left to write. If the marker cannot be stored the catalog
// simply stays due, and the repair is repeated.
void set_marker(const server::LightroomContext& state, std::string_view marker, const std::string& name,
                const std::string& line) {
    auto w = state.writer->lock();
    quillo_core::best_effort(quillo_core::database_migrations::set_setting(*w, std::string(marker) + name, "1"),
                             fmt::format("catalog repair of {}: marker not stored", name));
    durable(line);
}

// Runs `write(conn, id)` for each id of each chunk of at most 500, one
// transaction a chunk; a chunk whose statement fails is rolled back
// whole. Gives what the committed chunks counted and whether every chunk
// committed.
template <class Write>
std::pair<std::uint64_t, bool> write_in_chunks(const server::LightroomContext& state, const std::string& name,
                                               const std::vector<std::string>& ids, Write write) {
    std::uint64_t total = 0;
    bool all = true;
    for (std::size_t at = 0; at < ids.size(); at += kBackfillChunk) {
        // The last chunk takes what is left: 1200 ids give chunks of 500, 500 and 200.
        const auto chunk = std::span(ids).subspan(at, std::min(kBackfillChunk, ids.size() - at));
        // Taken again for each chunk, so other writers can get in between two transactions of a
        // long repair.
        auto w = state.writer->lock();
        // TRY leaves this lambda and not the function, so a failing id ends its own chunk while
        // the loop goes on. `n` is added to the total only after the commit.
        auto done = [&]() -> quillo_core::Result<std::uint64_t> {
            auto tx = TRY(quillo_core::db::Transaction::begin(*w));
            std::uint64_t n = 0;
            for (const auto& id : chunk) n += TRY(write(*w, id));
            TRY(tx.commit());
            return n;
        }();
        if (done) {
            total += *done;
        } else {
            // One failed chunk is enough to keep the catalog due, yet later chunks are still
            // written. With 1200 ids and the second chunk failing, the total covers the other 700
            // ids.
            all = false;
            durable(fmt::format("[quillo] catalog repair of {}: {} photo(s) not written, tried again at the next start: {}",
                                name, chunk.size(), done.error().to_string()));
        }
    }
    return {total, all};
}

}  // namespace

namespace {

// The hook sits in a function-local static, created at first use. It has no lock of its own, so it
// must be set before any reader runs.
std::function<void(std::size_t)>& places_read_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

}  // namespace

void set_catalog_places_read_hook_for_tests(std::function<void(std::size_t)> hook) {
    places_read_hook() = std::move(hook);
}

std::optional<std::unordered_map<std::string, lr::IptcPlace>> catalog_places(CatalogPlacesCache& cache,
                                                                              const std::string& path,
                                                                              const std::vector<std::string>& lr_ids) {
    // The kept connection is taken out under the lock and read outside it:
    // a start-up repair reading thousands of photos must not make a one-
    // photo read of the plug-in wait. A reader that finds it taken opens
    // its own, which replaces the kept one when it is given back.
    std::optional<lr::Catalog> conn = cache.with([&](std::optional<std::pair<std::string, lr::Catalog>>& held) {
        std::optional<lr::Catalog> out;
        if (held && held->first == path) out.emplace(std::move(held->second));
        // The slot is emptied in either case: a connection of the wanted path has just been moved
        // out, and one of another path is closed here.
        held.reset();
        return out;
    });
    if (!conn) {
        // A live connection sees what Lightroom Classic writes later, so it can be reused. An
        // immutable one assumes the file never changes and would go stale if kept.
        if (auto live = lr::open_catalog_live(path)) {
            conn.emplace(std::move(*live));
        } else {
            // A catalog that only opens immutable is read once and not kept.
            auto other = lr::open_catalog(path);
            if (!other) return std::nullopt;
            if (const auto& hook = places_read_hook()) hook(lr_ids.size());
            auto places = lr::read_places(other->get(), lr_ids);
            if (!places) return std::nullopt;
            return std::move(*places);
        }
    }
    if (const auto& hook = places_read_hook()) hook(lr_ids.size());
    auto places = lr::read_places(conn->get(), lr_ids);
    if (!places) {
        // The connection that failed is dropped, not given back.
        std::cerr << fmt::format("[quillo] lieux du catalogue {} illisibles ({})\n", debug_quoted(path),
                                 places.error().to_string());
        return std::nullopt;
    }
    // Reached only after a successful read. Two readers of one path may each hold a connection for
    // a while, but the slot keeps just the one given back last.
    cache.with([&](std::optional<std::pair<std::string, lr::Catalog>>& held) { held.emplace(path, std::move(*conn)); });
    return std::move(*places);
}

// Rows of committed chunks count even when another chunk of the same catalog failed. Trouble with
// one catalog moves on to the next and never ends the run.
std::uint64_t run_lr_date_backfill(const server::LightroomContext& state) {
    std::uint64_t changed = 0;
    for (const auto& [name, path] : due_catalogs(state, kDatesMarker)) {
        if (!file_present(path)) continue;
        quillo_core::Result<std::vector<std::string>> ids;
        {
            auto w = state.writer->lock();
            ids = store::photos_without_capture(*w, name);
        }
        if (!ids) {
            durable(fmt::format("[quillo] capture times of {}: photos not read: {}", name, ids.error().to_string()));
            continue;
        }
        // With no photo lacking a date the catalog is not opened at all, and goes straight to its
        // marker.
        if (!ids->empty()) {
            auto catalog = lr::open_catalog(path);
            if (!catalog) {
                std::cerr << fmt::format("[quillo] capture times of {} unreadable ({})\n", debug_quoted(path),
                                         catalog.error().to_string());
                continue;
            }
            auto times = lr::read_capture_times(catalog->get(), *ids);
            if (!times) {
                std::cerr << fmt::format("[quillo] capture times of {} unreadable ({})\n", debug_quoted(path),
                                         times.error().to_string());
                continue;
            }
            // The times are already in memory, so the catalog file is closed before the writes,
            // which may take long.
            catalog->conn.reset();
            auto [n, all] = write_in_chunks(state, name, *ids,
                                            [&](quillo_core::db::Connection& c, const std::string& id)
                                                -> quillo_core::Result<std::uint64_t> {
                                                auto it = times->find(id);
                                                // A photo the catalog gives no time for counts as 0
                                                // and is no failure, so it does not hold back the
                                                // marker.
                                                if (it == times->end()) return 0;
                                                return static_cast<std::uint64_t>(
                                                    TRY(store::fill_capture_date(c, id, name, it->second)));
                                            });
            changed += n;
            if (!all) continue;
        }
        set_marker(state, kDatesMarker, name,
                   fmt::format("[dates] {}: capture dates read back from the Lightroom catalog", name));
    }
    return changed;
}

// Follows the same steps as the date repair, but reads through the connection cache shared with
// identification, so the catalog's connection may stay open there afterwards.
std::uint64_t run_lr_place_backfill(const server::LightroomContext& state) {
    std::uint64_t placed = 0;
    for (const auto& [name, path] : due_catalogs(state, kPlacesMarker)) {
        if (!file_present(path)) continue;
        quillo_core::Result<std::vector<std::string>> ids;
        {
            auto w = state.writer->lock();
            ids = store::photos_not_placed_by_hand(*w, name);
        }
        if (!ids) {
            durable(fmt::format("[quillo] places of {}: photos not read: {}", name, ids.error().to_string()));
            continue;
        }
        auto places = catalog_places(state.identify->catalog_places_cache, path, *ids);
        if (!places) continue;
        auto [n, all] = write_in_chunks(state, name, *ids,
                                        [&](quillo_core::db::Connection& c, const std::string& id)
                                            -> quillo_core::Result<std::uint64_t> {
                                            auto it = places->find(id);
                                            // A photo without an entry in the catalog's answer
                                            // keeps its stored place as it is.
                                            if (it == places->end()) return 0;
                                            const auto& p = it->second;
                                            TRY(server::apply_iptc_place(c, id, p.location, p.city, p.state,
                                                                         p.country_code));
                                            // Counts the photo as written, whether or not the
                                            // place differs from the one stored before.
                                            return 1;
                                        });
        placed += n;
        if (!all) continue;
        set_marker(state, kPlacesMarker, name,
                   fmt::format("[lieux] {} : lieux relus dans le catalogue Lightroom", name));
    }
    return placed;
}

}  // namespace quillo_tauri::lrcat
