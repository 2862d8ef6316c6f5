#include "app/cloud/sync_listing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "core/store/lrcloud_assets.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace {

// Pages stored together: their assets one after another, each page's size.
struct StoredPages {
    std::vector<api::Asset> assets;
    std::vector<std::size_t> sizes;
    std::optional<std::string> error;
};

}  // namespace

std::expected<void, SyncError> sync_listing(quillo_core::db::WriterDb& writer, const api::Client& client,
                                            const std::string& catalog_id, const api::CancelCheck& cancel,
                                            const SyncProgress& progress) {
    // An unreadable cursor means a full listing, which is always safe.
    std::optional<std::string> cursor;
    // A full listing of a catalog the mirror holds nothing of appends its
    // pages without looking for rows to replace, until a page holds an
    // asset already stored (listed twice while the listing runs).
    bool fresh = false;
    {
        auto w = writer.lock();
        if (auto c = quillo_core::store::read_listing_cursor(*w, catalog_id)) cursor = std::move(*c);
        else quillo_core::applog::durable("lrcloud mirror: cursor unreadable: " + c.error().to_string());
        if (!cursor)
            if (auto held = quillo_core::store::mirror_has_catalog(*w, catalog_id)) fresh = !*held;
    }

    std::optional<std::string> running_max = cursor;
    std::uint64_t listed = 0;
    // A page the mirror refused ends the listing: the next request sees the
    // listing as cancelled, and the cursor never moves past a lost row.
    std::atomic<bool> refused{false};
    std::optional<std::string> store_error;
    const api::CancelCheck stop = [&] { return refused.load() || (cancel && cancel()); };

    // Pages are stored while the next ones are listed, in the listing's
    // order and one store at a time. Pages listed while a store runs wait
    // and go together in the next one, which keeps the mirror in step with a
    // listing faster than one commit per page. Each page's progress is told
    // on this thread once it is stored.
    const auto store = [&writer, &catalog_id, &fresh, &refused](StoredPages pages) {
        StoredPages out = std::move(pages);
        auto w = writer.lock();
        if (fresh) {
            if (quillo_core::store::append_new_asset_page(*w, catalog_id, out.assets)) return out;
            fresh = false;
        }
        if (auto r = quillo_core::store::store_asset_page(*w, catalog_id, out.assets); !r) {
            out.error = r.error().to_string();
            refused.store(true);
        }
        return out;
    };
    std::future<StoredPages> pending;
    // Tells each stored page in turn, as if stored alone.
    const auto settle = [&] {
        if (!pending.valid()) return;
        StoredPages done = pending.get();
        if (done.error) {
            store_error = std::move(done.error);
            return;
        }
        auto from = done.assets.begin();
        for (const std::size_t n : done.sizes) {
            std::vector<api::Asset> page(std::make_move_iterator(from), std::make_move_iterator(from + n));
            from += n;
            listed += page.size();
            for (const auto& a : page)
                if (a.updated && (!running_max || *a.updated > *running_max)) running_max = a.updated;
            if (progress) progress(listed, page);
        }
    };
    StoredPages waiting;
    const auto launch = [&] {
        // Held apart, so a thread that cannot start leaves the pages whole.
        auto held = std::make_shared<StoredPages>(std::move(waiting));
        waiting = StoredPages{};
        const auto task = [store, held] { return store(std::move(*held)); };
        try {
            pending = std::async(std::launch::async, task);
        } catch (const std::system_error&) {
            // No thread to spare: the pages are stored when they are settled.
            pending = std::async(std::launch::deferred, task);
        }
    };
    constexpr std::size_t kMostWaiting = 10'000;

    auto listing = client.assets(catalog_id, cursor, stop, [&](std::vector<api::Asset> page) {
        if (store_error) return;
        const bool busy =
            pending.valid() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        waiting.sizes.push_back(page.size());
        waiting.assets.insert(waiting.assets.end(), std::make_move_iterator(page.begin()),
                              std::make_move_iterator(page.end()));
        if (busy && waiting.assets.size() < kMostWaiting) return;
        settle();
        if (store_error) return;
        launch();
    });
    // Pages listed before a failure are stored all the same, as each would
    // have been in turn.
    settle();
    if (!store_error && !waiting.sizes.empty()) {
        launch();
        settle();
    }
    if (store_error) return std::unexpected(SyncError{api::ApiError::network(*store_error), true});
    if (!listing) return std::unexpected(SyncError{std::move(listing).error(), false});

    {
        auto w = writer.lock();
        if (auto r = quillo_core::store::write_listing_cursor(*w, catalog_id, running_max); !r)
            quillo_core::applog::durable("lrcloud mirror: cursor not stored: " + r.error().to_string());
    }
    return {};
}

}  // namespace quillo_tauri::server::lrcloud_source
