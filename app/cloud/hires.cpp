/*
 * Fetches a cloud photo's rendition and stages it as the photo's local display image. The catalog
 * is looked up in the database, the JPEG is downloaded and measured, and a temporary file carries
 * it to the preview generator. Each failed step ends the work with an empty result.
 */
#include "app/cloud/hires.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "app/images/thumb_cache.h"
#include "core/decode/image_source.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

using Kind = api::ApiError::Kind;

std::optional<images::LocalDisplay> build_display(const CloudContext& state, const std::filesystem::path& thumbnails_dir,
                                                  const std::string& lr_id) {
    // "lc:abc" gives the asset id "abc"; a bare "lc:" has no id and is turned away.
    if (!lr_id.starts_with("lc:") || lr_id.size() == 3) return std::nullopt;
    const std::string asset_id = lr_id.substr(3);
    std::optional<std::string> catalog_id;
    {
        // The block frees the database writer before the download starts, so a slow network holds
        // up no other writer.
        auto w = state.writer->lock();
        auto r = w->query_str("SELECT c.provider_ref FROM images i JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?",
                              quillo_core::db::params(lr_id));
        if (r) catalog_id = *r;
    }
    if (!catalog_id) return std::nullopt;
    auto c = client(state);
    if (!c) return std::nullopt;

    const auto never = api::never();
    auto bytes = c->rendition(*catalog_id, asset_id, api::RenditionKind::r2048, never);
    // Only a missing rendition leads to the smaller one; other errors would not be cured by asking
    // again.
    if (!bytes && bytes.error().kind == Kind::NotFound)
        bytes = c->rendition(*catalog_id, asset_id, api::RenditionKind::r1280, never);
    if (!bytes) {
        if (bytes.error().kind == Kind::SignInRequired) set_connected(state, false);
        return std::nullopt;
    }

    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    // Measured before anything is written, so bytes without a readable JPEG frame leave no file
    // behind.
    const auto dims = quillo_core::image_source::jpeg_frame_dims(data, 0);
    if (!dims) return std::nullopt;

    // A name of its own for each fetch: two fetches of one photo never
    // share a temporary file.
    static std::atomic<std::uint64_t> serial{0};
    const auto temp = thumbnails_dir / fmt::format(".lrcloud-{}-{}-{}.jpg", images::cache_key(lr_id), ::getpid(),
                                                   serial.fetch_add(1));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (!out.good()) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return std::nullopt;
        }
    }
    auto staged = images::generate_display_from_preview(temp, images::PreviewOrient{}, thumbnails_dir, lr_id);
    std::error_code ec;
    // Removed whether or not the staging worked.
    std::filesystem::remove(temp, ec);
    if (!staged) return std::nullopt;
    images::LocalDisplay d;
    // The size of the downloaded picture: 2048 by 1365 gives 2048.
    d.long_edge = std::max(dims->first, dims->second);
    d.built = true;
    d.file = std::make_shared<images::StagedCacheFile>(std::move(*staged));
    return d;
}

}  // namespace quillo_tauri::server::lrcloud_source
