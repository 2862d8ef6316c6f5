// The Photos library: the species albums an asset is filed in and the
// keywords it carries.
//
// No Photos library exists on Linux. `UnavailablePhotosLibrary` is the live
// library here: every edit and every reveal fails with a clear error, so the
// edits stay pending and nothing counts them delivered. (With the manifest
// stand-in, the program uses the PhotoKit library of app/photos over that
// stand-in instead.) `FakePhotosLibrary` is for tests:
// it keeps each asset's albums and keywords, applies edits to them, records
// every call, and can be told to refuse calls or to hold keyword batches
// until released.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace quillo_tauri::platform {

// The keyword changes of one asset: the keywords to take off, then those to put on.
struct KeywordEdit {
    std::string asset;
    std::vector<std::string> add;
    std::vector<std::string> remove;

    bool operator==(const KeywordEdit&) const = default;
};
// "asset +[add…] -[remove…]", for test failures and logs.
std::string to_string(const KeywordEdit& e);

class PhotosLibrary {
public:
    virtual ~PhotosLibrary() = default;
    // Files the asset into each named species album under the application's
    // top-level album folder, creating missing albums and skipping those
    // that already hold it, in one change request: on error nothing changed.
    virtual quillo_core::Result<> add_to_species_albums(const std::string& asset,
                                                        std::span<const std::string> albums) = 0;
    // Takes the asset out of each named species album under that folder, in
    // one change request; an album that does not hold it is skipped.
    virtual quillo_core::Result<> remove_from_species_albums(const std::string& asset,
                                                             std::span<const std::string> albums) = 0;
    // Applies the keyword edits of several assets as one batch: on error
    // none of them was applied.
    virtual quillo_core::Result<> apply_keyword_edits(std::span<const KeywordEdit> batch) = 0;
    // Brings Photos forward showing the asset.
    virtual quillo_core::Result<> reveal_in_photos(const std::string& asset) = 0;
};

// One request the library received, as the recorders keep it.
struct PhotosCall {
    enum class Kind { add_to_albums, remove_from_albums, keyword_batch, reveal };
    Kind kind;
    std::string asset;                // the album calls' and the reveal's asset
    std::vector<std::string> albums;  // the album calls' names
    std::vector<KeywordEdit> edits;   // a keyword batch's edits

    bool operator==(const PhotosCall&) const = default;
};

// Why an edit fails on a system without a Photos library.
inline constexpr const char* kNoPhotosLibrary = "the Photos library is not available on this platform";

// The library of a system without Photos: refuses every request.
class UnavailablePhotosLibrary final : public PhotosLibrary {
public:
    quillo_core::Result<> add_to_species_albums(const std::string& asset,
                                                std::span<const std::string> albums) override;
    quillo_core::Result<> remove_from_species_albums(const std::string& asset,
                                                     std::span<const std::string> albums) override;
    quillo_core::Result<> apply_keyword_edits(std::span<const KeywordEdit> batch) override;
    // Nothing can be shown: fails as a missing script runner does.
    quillo_core::Result<> reveal_in_photos(const std::string& asset) override;
};

// A library whose contents and answers a test sets.
class FakePhotosLibrary final : public PhotosLibrary {
public:
    quillo_core::Result<> add_to_species_albums(const std::string& asset,
                                                std::span<const std::string> albums) override;
    quillo_core::Result<> remove_from_species_albums(const std::string& asset,
                                                     std::span<const std::string> albums) override;
    quillo_core::Result<> apply_keyword_edits(std::span<const KeywordEdit> batch) override;
    quillo_core::Result<> reveal_in_photos(const std::string& asset) override;

    // Calls of `kind` fail with `error` (and change nothing) the next
    // `times` times, or until cleared when `times` is negative; no error
    // clears the script.
    void fail(PhotosCall::Kind kind, std::optional<std::string> error, int times = -1);
    // While held, keyword batches wait inside the library (already
    // recorded as calls) until `release_keyword_batches`.
    void hold_keyword_batches();
    void release_keyword_batches();

    void set_albums(const std::string& asset, std::set<std::string> albums);
    void set_keywords(const std::string& asset, std::vector<std::string> keywords);
    std::set<std::string> albums_of(const std::string& asset) const;
    // In the order they were put on.
    std::vector<std::string> keywords_of(const std::string& asset) const;

    // Every call received, failed ones included, in order.
    std::vector<PhotosCall> calls() const;
    std::vector<PhotosCall> calls_of(PhotosCall::Kind kind) const;

private:
    struct Script {
        std::string error;
        int times = 0;  // negative: until cleared
    };
    // Records the call; the scripted error for its kind, if any is due.
    std::optional<std::string> receive(PhotosCall call);

    mutable std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
    std::map<PhotosCall::Kind, Script> scripts_;
    std::map<std::string, std::set<std::string>> albums_;
    std::map<std::string, std::vector<std::string>> keywords_;
    std::vector<PhotosCall> calls_;
};

}  // namespace quillo_tauri::platform
