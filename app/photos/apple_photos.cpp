#include "app/photos/apple_photos.h"

#include "app/photos/photos_state.h"

namespace quillo_tauri::server::apple_photos {

namespace {

quillo_core::Result<std::shared_ptr<platform::PhotosLibrary>> library_of(const PhotosContext& ctx) {
    auto library = ctx.photos ? ctx.photos->library.get() : nullptr;
    if (!library) return quillo_core::fail("no Photos library is available");
    return library;
}

}  // namespace

std::string asset_id(std::string_view lr_id) {
    while (lr_id.starts_with("ap:")) lr_id.remove_prefix(3);
    return std::string(lr_id);
}

void enqueue_keywords(const PhotosContext& ctx, std::string asset, std::vector<std::string> add,
                      std::vector<std::string> remove, KeywordsReport report) {
    if (!ctx.photos) {
        if (report) report(quillo_core::fail("no Photos library is available"));
        return;
    }
    ctx.photos->keywords.push(platform::KeywordEdit{std::move(asset), std::move(add), std::move(remove)},
                              std::move(report));
}

quillo_core::Result<> add_to_species_albums(const PhotosContext& ctx, const std::string& asset,
                                            std::span<const std::string> albums) {
    auto library = TRY(library_of(ctx));
    return library->add_to_species_albums(asset, albums);
}

quillo_core::Result<> remove_from_species_albums(const PhotosContext& ctx, const std::string& asset,
                                                 std::span<const std::string> albums) {
    auto library = TRY(library_of(ctx));
    return library->remove_from_species_albums(asset, albums);
}

}  // namespace quillo_tauri::server::apple_photos
