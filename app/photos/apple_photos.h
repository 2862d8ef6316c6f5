// Edits of the Photos library: species albums, and keywords through the
// keyword queue.
//
// `PhotoKitPhotosLibrary` is the library that really edits Photos: species
// albums through one change block per call, all of them in the top-level
// folder "Quillo"; keyword batches as one AppleScript run through the
// script runner; showing an item through a short AppleScript.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/photos/keyword_queue.h"
#include "app/photos/photos_context.h"
#include "app/platform/photokit.h"
#include "app/platform/photos_library.h"
#include "app/platform/script_runner.h"
#include "core/support/error.h"

namespace quillo_tauri::server::apple_photos {

class PhotoKitAccess;

// The title of the top-level folder holding the species albums.
inline constexpr const char* kSpeciesFolder = "Quillo";

class PhotoKitPhotosLibrary final : public platform::PhotosLibrary {
public:
    PhotoKitPhotosLibrary(std::shared_ptr<PhotoKitAccess> access, std::shared_ptr<platform::ScriptRunner> scripts)
        : access_(std::move(access)), scripts_(std::move(scripts)) {}

    quillo_core::Result<> add_to_species_albums(const std::string& asset,
                                                std::span<const std::string> albums) override;
    quillo_core::Result<> remove_from_species_albums(const std::string& asset,
                                                     std::span<const std::string> albums) override;
    // One keyword script for the whole batch (`write_keywords_batch`).
    quillo_core::Result<> apply_keyword_edits(std::span<const platform::KeywordEdit> batch) override;
    quillo_core::Result<> reveal_in_photos(const std::string& asset) override;

    // The species folder: the first top-level folder titled exactly "Quillo".
    std::optional<platform::PkCollection> find_top_folder();
    // The folder's direct child albums with a title, by title (the first
    // of two with one title wins).
    std::map<std::string, platform::PkCollection> child_albums(const platform::PkCollection& folder);
    bool album_contains(const platform::PkCollection& album, const std::string& asset);

    // Serialises the species-album calls: two never decide at once.
    std::mutex album_lock;

private:
    std::shared_ptr<PhotoKitAccess> access_;
    std::shared_ptr<platform::ScriptRunner> scripts_;
};

// An AppleScript string literal: backslashes doubled, double quotes
// escaped, the whole in double quotes.
std::string as_script_string(std::string_view text);
// The AppleScript of a keyword batch: the list helper, then one "try"
// block per edit (removals before additions), inside one "tell".
std::string keyword_batch_script(std::span<const platform::KeywordEdit> edits);
// Runs the batch's script; its failure carries the script's trimmed
// standard error.
quillo_core::Result<> write_keywords_batch(platform::ScriptRunner& runner,
                                           std::span<const platform::KeywordEdit> edits);
// The AppleScript that brings Photos forward on one item.
std::string spotlight_script(std::string_view asset);

// The library the program edits: the PhotoKit one over the manifest
// stand-in when the read side is that stand-in, else the library of a
// system without Photos, which refuses every edit.
std::shared_ptr<platform::PhotosLibrary> make_photos_library(const std::shared_ptr<PhotoKitAccess>& access);

// The Photos asset identifier of a photo: its `lr_id` without the "ap:"
// prefix (every leading one); an id without it is the asset id whole.
std::string asset_id(std::string_view lr_id);

// Queues the keyword edit of one asset for the next batch; `report`, when
// given, learns whether that batch was applied.
void enqueue_keywords(const PhotosContext& ctx, std::string asset, std::vector<std::string> add,
                      std::vector<std::string> remove, KeywordsReport report = {});

// Files the asset into the named species albums (created when missing), in
// one change request.
quillo_core::Result<> add_to_species_albums(const PhotosContext& ctx, const std::string& asset,
                                            std::span<const std::string> albums);
// Takes the asset out of the named species albums, in one change request.
quillo_core::Result<> remove_from_species_albums(const PhotosContext& ctx, const std::string& asset,
                                                 std::span<const std::string> albums);
// Shows the asset (a local identifier) in Photos. Blocks until the script ends.
quillo_core::Result<> reveal_in_photos(const PhotosContext& ctx, const std::string& asset);

}  // namespace quillo_tauri::server::apple_photos
