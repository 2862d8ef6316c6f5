/*
 * Builds the picker's JSON tree from the cached albums and refreshes that cache on a detached
 * thread. handle_albums answers from the cache and starts a count when one is due; start_counting
 * claims the counting flag, runs count_albums and stores its outcome. count_albums publishes the
 * album list first, then the counts as listings finish, then the library total, so a reader may
 * meet a half-filled cache. All of them share the AlbumsCache in the state and reach it through
 * short with() calls, with the network requests made outside them.
 */
#include "app/cloud/albums.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/batch/import_switches.h"
#include "core/store/lrcloud_assets.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::lrcloud_source {

using Json = nlohmann::json;
using Kind = api::ApiError::Kind;

namespace {

constexpr std::size_t kAlbumListings = 6;
constexpr std::uint64_t kRecountAfter = 601;

// Used for sort keys only; the titles sent out keep their case.
std::string lower(const std::string& s) { return quillo_core::taxonomy::unicode_lower(s); }

// The count of a node: an album's own, or the sum of a folder's children
// when each of them has one.
Json node(const AlbumsCache& cache, const api::Album& a, std::set<std::string>& on_path) {
    Json children = Json::array();
    // Starts as null, which is what an album without a cached count answers.
    Json count;
    if (a.is_set) {
        std::uint64_t sum = 0;
        bool all_counted = true;
        // Holds the folders between the root and this one. A child already on that path is
        // skipped, so parent links that form a loop cannot recurse forever.
        on_path.insert(a.id);
        for (const auto& c : cache.albums) {
            if (c.parent_id != a.id || on_path.contains(c.id)) continue;
            Json child = node(cache, c, on_path);
            // One uncounted child makes the folder null, and that null passes up to each folder
            // above: 12 and 30 give 42, 12 and null give null. An empty folder counts 0.
            if (child["count"].is_null()) all_counted = false;
            else sum += child["count"].get<std::uint64_t>();
            children.push_back(std::move(child));
        }
        on_path.erase(a.id);
        count = all_counted ? Json(sum) : Json(nullptr);
    } else if (auto it = cache.counts.find(a.id); it != cache.counts.end()) {
        count = it->second;
    }
    return Json{{"children", std::move(children)}, {"count", std::move(count)}, {"id", a.id}, {"isFolder", a.is_set},
                {"title", a.name}};
}

bool import_allowed(const CloudContext& state) {
    // Without a batch store there is no switch to consult, and importing is allowed.
    if (!state.batches) return true;
    BatchContext b;
    b.batches = state.batches;
    return import_on(b, SourceKindCode::lrcloud);
}

}  // namespace

Json albums_json(const AlbumsCache& cache) {
    // An album whose parent is not in the list is shown as a root rather than dropped.
    std::set<std::string> ids;
    for (const auto& a : cache.albums) ids.insert(a.id);
    std::vector<const api::Album*> roots;
    for (const auto& a : cache.albums)
        if (!a.parent_id || !ids.contains(*a.parent_id)) roots.push_back(&a);
    // Folders come first because false sorts before true: folder "Zoo" stands before album "alps".
    // Children are not sorted here; they keep the cache's order, which count_albums sets by name.
    std::stable_sort(roots.begin(), roots.end(), [](const api::Album* x, const api::Album* y) {
        return std::pair(!x->is_set, lower(x->name)) < std::pair(!y->is_set, lower(y->name));
    });
    Json out = Json::array();
    std::set<std::string> on_path;
    for (const auto* r : roots) out.push_back(node(cache, *r, on_path));
    return Json{{"albums", std::move(out)},
                {"approxBytesPerPhoto", 350000},
                {"counting", cache.counting},
                {"libraryTotal", cache.library_total ? Json(*cache.library_total) : Json(nullptr)},
                {"ok", true}};
}

std::expected<void, api::ApiError> count_albums(const CloudContext& state) {
    auto c = client(state);
    if (!c) return std::unexpected(api::ApiError::of(Kind::SignInRequired));
    const auto never = api::never();
    auto catalog = c->catalog_id(never);
    if (!catalog) return std::unexpected(std::move(catalog).error());
    auto albums = c->albums(*catalog, never);
    if (!albums) return std::unexpected(std::move(albums).error());
    std::stable_sort(albums->begin(), albums->end(),
                     [](const api::Album& x, const api::Album& y) { return lower(x.name) < lower(y.name); });
    // Folders are not listed; node() sums them. The ids are taken before the list is moved into
    // the cache below.
    std::vector<std::string> album_ids;
    for (const auto& a : *albums)
        if (!a.is_set) album_ids.push_back(a.id);
    auto lr = state.lrcloud;
    lr->albums.with([&](AlbumsCache& cache) { cache.albums = std::move(*albums); });

    // Album listings run on their own threads, at most six at once, while
    // this thread syncs the catalog listing.
    std::vector<std::optional<api::ApiError>> results(album_ids.size());
    // Each fetch_add hands an index to one lister alone, so no two threads write the same slot of
    // `results`.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> listers;
    for (std::size_t t = 0; t < std::min(kAlbumListings, album_ids.size()); ++t) {
        // The listers borrow this function's locals, so they must be joined before those go; the
        // jthread destructors see to that on an early exit too.
        listers.emplace_back([&, client = *c, catalog_id = *catalog] {
            try {
                for (std::size_t i; (i = next.fetch_add(1)) < album_ids.size();) {
                    auto ids = client.album_asset_ids(catalog_id, album_ids[i], never);
                    if (!ids) {
                        // One album's error is noted and the lister goes on, so the other counts
                        // still reach the cache.
                        results[i] = std::move(ids).error();
                        continue;
                    }
                    lr->albums.with([&](AlbumsCache& cache) { cache.counts[album_ids[i]] = ids->size(); });
                }
            } catch (const std::exception& e) {
                quillo_core::applog::durable(std::string("lrcloud album count failed: ") + e.what());
            }
        });
    }

    auto synced = sync_listing(*state.writer, *c, *catalog, never, nullptr);
    std::optional<api::ApiError> failure;
    if (!synced) {
        // Held back until the listers are joined; it then takes precedence over an album's error.
        failure = synced.error().api;
    } else {
        // A failed count keeps the previous total.
        std::optional<std::uint64_t> total;
        {
            // The inner scope gives the writer back before the cache is updated.
            auto w = state.writer->lock();
            if (auto n = quillo_core::store::count_live_assets(*w, *catalog)) total = *n;
            else quillo_core::applog::durable("lrcloud library total: " + n.error().to_string());
        }
        if (total) lr->albums.with([&](AlbumsCache& cache) { cache.library_total = *total; });
    }
    for (auto& t : listers) t.join();
    if (failure) return std::unexpected(std::move(*failure));
    // Reports the first failed album in name order, whichever failed first in time.
    for (auto& r : results)
        if (r) return std::unexpected(std::move(*r));
    return {};
}

void start_counting(const CloudContext& state) {
    // Testing and setting the flag in one with() call lets only one of several callers start a
    // thread.
    const bool started = state.lrcloud->albums.with([](AlbumsCache& cache) {
        if (cache.counting) return false;
        cache.counting = true;
        cache.error.reset();
        return true;
    });
    if (!started) return;
    // The thread is detached and may outlive the caller, so it takes its own copy of the state.
    std::thread([state] {
        std::expected<void, api::ApiError> r;
        // An exception leaving the thread would end the process, so each becomes an error result
        // and the block below still clears `counting`.
        try {
            r = count_albums(state);
        } catch (const std::exception& e) {
            r = std::unexpected(api::ApiError::unexpected(e.what()));
        } catch (...) {
            r = std::unexpected(api::ApiError::unexpected("album count failed"));
        }
        state.lrcloud->albums.with([&](AlbumsCache& cache) {
            cache.counting = false;
            if (r) {
                cache.counted_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, oauth::unix_now()));
                return;
            }
            // Zero reads as never counted, so the next request for the albums tries again.
            cache.counted_at = 0;
            cache.error = error_code(r.error());
            if (r.error().kind == Kind::SignInRequired) set_connected(state, false);
        });
    }).detach();
}

bool count_is_due(const AlbumsCache& cache, std::uint64_t now) {
    // With counted_at 1000, 1600 is not due and 1601 is. Testing now > counted_at first keeps the
    // unsigned difference from wrapping when the clock went back.
    return cache.counted_at == 0 || (now > cache.counted_at && now - cache.counted_at >= kRecountAfter);
}

Json handle_albums(const CloudContext& state) {
    if (!import_allowed(state)) return forbidden_source(SourceKindCode::lrcloud);
    if (!state.lrcloud->connected.get()) return Json{{"error", "lrcloud_not_connected"}, {"ok", false}};
    // The error is judged on this copy: the request that starts a new count still reports the last
    // failure, although start_counting clears it in the cache.
    const AlbumsCache copy = state.lrcloud->albums.get();
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, oauth::unix_now()));
    if (count_is_due(copy, now) && !copy.counting) start_counting(state);
    if (copy.error) return Json{{"error", *copy.error}, {"ok", false}};
    // Read again rather than from the copy, so that a count started just above can show as
    // "counting".
    return state.lrcloud->albums.with([](const AlbumsCache& cache) { return albums_json(cache); });
}

}  // namespace quillo_tauri::server::lrcloud_source
