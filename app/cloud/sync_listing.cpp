#include "app/cloud/sync_listing.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "core/store/lrcloud_assets.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace {

struct StoredPage {
    std::vector<api::Asset> page;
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

    // Each page is stored while the next one is fetched, one page at a time
    // and in the listing's order; its progress is told on this thread once
    // it is stored.
    const auto store = [&writer, &catalog_id, &fresh, &refused](std::vector<api::Asset> page) {
        StoredPage out{std::move(page), std::nullopt};
        auto w = writer.lock();
        if (fresh) {
            if (quillo_core::store::append_new_asset_page(*w, catalog_id, out.page)) return out;
            fresh = false;
        }
        if (auto r = quillo_core::store::store_asset_page(*w, catalog_id, out.page); !r) {
            out.error = r.error().to_string();
            refused.store(true);
        }
        return out;
    };
    std::future<StoredPage> pending;
    const auto settle = [&] {
        if (!pending.valid()) return;
        StoredPage done = pending.get();
        if (done.error) {
            store_error = std::move(done.error);
            return;
        }
        listed += done.page.size();
        for (const auto& a : done.page)
            if (a.updated && (!running_max || *a.updated > *running_max)) running_max = a.updated;
        if (progress) progress(listed, done.page);
    };

    auto listing = client.assets(catalog_id, cursor, stop, [&](std::vector<api::Asset> page) {
        settle();
        if (store_error) return;
        // Held apart, so a thread that cannot start leaves the page whole.
        auto held = std::make_shared<std::vector<api::Asset>>(std::move(page));
        const auto task = [store, held] { return store(std::move(*held)); };
        try {
            pending = std::async(std::launch::async, task);
        } catch (const std::system_error&) {
            // No thread to spare: the page is stored when it is settled.
            pending = std::async(std::launch::deferred, task);
        }
    });
    settle();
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
