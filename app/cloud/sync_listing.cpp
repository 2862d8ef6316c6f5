#include "app/cloud/sync_listing.h"

#include <optional>

#include "core/store/lrcloud_assets.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

std::expected<void, SyncError> sync_listing(quillo_core::db::WriterDb& writer, const api::Client& client,
                                            const std::string& catalog_id, const api::CancelCheck& cancel,
                                            const SyncProgress& progress) {
    // An unreadable cursor means a full listing, which is always safe.
    std::optional<std::string> cursor;
    {
        auto w = writer.lock();
        if (auto c = quillo_core::store::read_listing_cursor(*w, catalog_id)) cursor = std::move(*c);
        else quillo_core::applog::durable("lrcloud mirror: cursor unreadable: " + c.error().to_string());
    }

    std::optional<std::string> running_max = cursor;
    std::uint64_t listed = 0;
    // A page the mirror refused ends the listing: the next request sees the
    // listing as cancelled, and the cursor never moves past a lost row.
    std::optional<std::string> store_error;
    const api::CancelCheck stop = [&] { return store_error.has_value() || (cancel && cancel()); };

    auto listing = client.assets(catalog_id, cursor, stop, [&](std::vector<api::Asset> page) {
        if (store_error) return;
        listed += page.size();
        std::optional<std::string> page_max = running_max;
        for (const auto& a : page)
            if (a.updated && (!page_max || *a.updated > *page_max)) page_max = a.updated;
        {
            auto w = writer.lock();
            if (auto r = quillo_core::store::store_asset_page(*w, catalog_id, page); !r) {
                store_error = r.error().to_string();
                return;
            }
        }
        running_max = std::move(page_max);
        if (progress) progress(listed, page);
    });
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
