// The Photos library as its platform framework offers it: access status and
// the access prompt, assets by media type or identifiers, the user's folder
// and album tree, image requests with their options, image data, resource
// types and the caching manager.
//
// No Photos library exists on Linux: `UnavailablePhotoKit` is the live one
// here. It reports access as restricted (status 1: no prompt, never
// granted) and holds no asset. `ManifestPhotoKit` is a library described by
// a JSON manifest, for tests and trials; the program (and its render helper
// child) loads it when QUILLO_PHOTOS_STANDIN names such a manifest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_tauri::platform {

// Read-write access status: 0 not determined, 1 restricted, 2 denied,
// 3 authorized, 4 limited.
inline constexpr int kAuthNotDetermined = 0;
inline constexpr int kAuthRestricted = 1;
inline constexpr int kAuthDenied = 2;
inline constexpr int kAuthAuthorized = 3;
inline constexpr int kAuthLimited = 4;

// The resource type of adjustment data (an edit made in Photos).
inline constexpr int kResourceAdjustmentData = 7;

struct PkAsset {
    std::string local_id;
    std::optional<double> created;   // seconds since 1970, none without a date
    std::optional<double> modified;
    std::uint64_t pixel_width = 0;
    std::uint64_t pixel_height = 0;
    std::optional<std::pair<double, double>> location;  // latitude, longitude
};

struct PkCollection {
    std::string local_id;
    std::optional<std::string> title;  // may be missing
    bool is_folder = false;
};

// Options of one image request. Delivery 0 opportunistic, 1 high-quality
// format, 2 fast format; resize 0 none, 1 fast, 2 exact. Content mode is
// always aspect fit. A version left unset renders the default version.
struct PkImageOptions {
    int delivery = 0;
    bool synchronous = false;
    bool network = false;
    int resize = 0;
    std::optional<std::int64_t> version;
};

// A delivered image: its TIFF representation (none when it has none) and
// its size in points as the framework reports it (floats). The bytes are
// shared, as the framework's images are counted references: a consumer that
// keeps an image past its handler holds it without copying a frame's worth.
struct PkImage {
    std::shared_ptr<const std::vector<std::uint8_t>> tiff;
    double width = 0;
    double height = 0;
};

// The info dictionary of an answer; a missing key counts as false.
struct PkInfo {
    bool in_cloud = false;
    bool degraded = false;
};

// Called once or more per request: with synchronous options before the
// request returns, on the caller's thread; otherwise later, on a thread of
// the framework's. The image and the info may each be missing.
using PkImageHandler = std::function<void(const PkImage* image, const PkInfo* info)>;

// The change requests of one change block, in the order the block made
// them. Collections the block creates are named by placeholders
// ("placeholder:N") that later requests of the same block may use where a
// collection is expected.
struct PkChange {
    enum class Kind {
        create_folder,  // a new top-level folder titled `title`, as `placeholder`
        create_album,   // a new album titled `title`, as `placeholder`
        add_child,      // `child` (a placeholder) goes into the folder `target`
        add_assets,     // `assets` go into the album `target`
        remove_assets,  // `assets` leave the album `target`
    };
    Kind kind;
    std::string target;
    std::string title;
    std::string placeholder;
    std::string child;
    std::vector<std::string> assets;

    bool operator==(const PkChange&) const = default;
};

class PkChangeBlock {
public:
    // The creation requests answer the placeholder of what they create.
    std::string create_folder(std::string title);
    std::string create_album(std::string title);
    void add_child(std::string folder, std::string child);
    void add_assets(std::string album, std::vector<std::string> assets);
    void remove_assets(std::string album, std::vector<std::string> assets);

    const std::vector<PkChange>& changes() const { return changes_; }

private:
    std::string next_placeholder();
    std::vector<PkChange> changes_;
};

class PhotoKit {
public:
    virtual ~PhotoKit() = default;

    virtual int authorization_status() = 0;
    // Shows the access prompt (when the status is 0); `handler` is called
    // once with the new status, on a framework thread.
    virtual void request_authorization(std::function<void(int)> handler) = 0;

    // Every image asset, in the library's default order.
    virtual std::vector<PkAsset> fetch_images() = 0;
    // The assets of these identifiers that the library knows, in its order.
    virtual std::vector<PkAsset> fetch_assets(std::span<const std::string> ids) = 0;

    virtual std::vector<PkCollection> top_level_collections() = 0;
    virtual std::vector<PkCollection> collections_in(const std::string& folder_id) = 0;
    // The albums of these identifiers that the library knows.
    virtual std::vector<PkCollection> fetch_albums(std::span<const std::string> ids) = 0;
    // The identifiers of an album's assets, every media type, in order.
    virtual std::vector<std::string> album_members(const std::string& album_id) = 0;

    // An image request fitting the asset into side × side; the request id
    // (0 when none was made). `caching_manager`: through a new caching
    // manager instead of the default manager.
    virtual std::int64_t request_image(const std::string& asset_id, std::uint32_t side, const PkImageOptions& opts,
                                       bool caching_manager, PkImageHandler handler) = 0;
    virtual void cancel_image_request(std::int64_t request_id) = 0;
    // The asset's image data, synchronously, without network access: the
    // handler gets the bytes or nothing, once or more.
    virtual void request_image_data(const std::string& asset_id,
                                    const std::function<void(const std::vector<std::uint8_t>*)>& handler) = 0;
    virtual std::vector<int> resource_types(const std::string& asset_id) = 0;

    // The caching manager working ahead of a scan.
    virtual void start_caching(std::span<const std::string> asset_ids, std::uint32_t side,
                               const PkImageOptions& opts) = 0;
    virtual void stop_caching(std::span<const std::string> asset_ids, std::uint32_t side,
                              const PkImageOptions& opts) = 0;

    // Performs a change block and waits for it: true when every change of
    // the block was applied, false when none was.
    virtual bool perform_changes(const PkChangeBlock& block) = 0;
};

// The framework of a system without Photos.
class UnavailablePhotoKit final : public PhotoKit {
public:
    int authorization_status() override { return kAuthRestricted; }
    void request_authorization(std::function<void(int)> handler) override;
    std::vector<PkAsset> fetch_images() override { return {}; }
    std::vector<PkAsset> fetch_assets(std::span<const std::string>) override { return {}; }
    std::vector<PkCollection> top_level_collections() override { return {}; }
    std::vector<PkCollection> collections_in(const std::string&) override { return {}; }
    std::vector<PkCollection> fetch_albums(std::span<const std::string>) override { return {}; }
    std::vector<std::string> album_members(const std::string&) override { return {}; }
    std::int64_t request_image(const std::string&, std::uint32_t, const PkImageOptions&, bool,
                               PkImageHandler) override {
        return 0;
    }
    void cancel_image_request(std::int64_t) override {}
    void request_image_data(const std::string&, const std::function<void(const std::vector<std::uint8_t>*)>&) override {}
    std::vector<int> resource_types(const std::string&) override { return {}; }
    void start_caching(std::span<const std::string>, std::uint32_t, const PkImageOptions&) override {}
    void stop_caching(std::span<const std::string>, std::uint32_t, const PkImageOptions&) override {}
    bool perform_changes(const PkChangeBlock&) override { return false; }
};

// A library described by a JSON manifest:
//
//   {"status": 3, "prompt_answer": 3, "fetch_delay_ms": 0,
//    "assets": [{"id": "UUID/L0/001", "created": 1.7e9, "modified": …,
//                "width": 1600, "height": 1067, "location": [lat, lon],
//                "file": "photo.jpg" (relative to the manifest) or nothing
//                (pixels synthesised), "original": "photo.jpg" (the image
//                data bytes; the file's bytes by default),
//                "local_side": 0 (long side of the copy on this machine;
//                absent: the whole picture), "cloud_only": false,
//                "cloud_fails": false (nothing delivered, in-cloud flag set),
//                "degraded_first": false (a small degraded answer, then the
//                full one), "degraded_only": false, "two_calls": false, "error": false,
//                "unreadable_tiff": false, "no_tiff": false, "hang": false,
//                "crash": false, "edited": false, "request_id": n,
//                "reported_size": [w, h], "async_delay_ms": 0}],
//    "collections": [{"id": "F1", "title": "Trips", "folder": true,
//                     "children": [{"id": "A1", "title": "Birds",
//                                   "members": ["UUID/L0/001", "VIDEO/L0/001"]}]}]}
//
// An asset may also carry "keywords" (a list of texts). "changes_fail": n
// refuses the next n change blocks, "scripts_fail": n makes the next n
// scripts end with status 1 (see ManifestScriptRunner).
//
// The library changes: change blocks, keyword edits and items shown in
// Photos. After each change its state ({"collections", "keywords",
// "revealed"}) is written atomically to "<manifest>.state.json", where
// another process reads the result; a later load starts from that state
// when the file exists.
//
// Members that are not listed as assets count as other media types. Without
// network access an asset in the cloud only delivers nothing (in-cloud
// flag set), and one with a smaller local copy delivers that copy. A hanging
// asset blocks its request until `release_hangs`; a crashing one aborts the
// process. Counters and holds are for tests in the same process.
class ManifestPhotoKit final : public PhotoKit {
public:
    static quillo_core::Result<std::shared_ptr<ManifestPhotoKit>> load(const std::filesystem::path& manifest);
    ~ManifestPhotoKit() override;

    int authorization_status() override;
    void request_authorization(std::function<void(int)> handler) override;
    std::vector<PkAsset> fetch_images() override;
    std::vector<PkAsset> fetch_assets(std::span<const std::string> ids) override;
    std::vector<PkCollection> top_level_collections() override;
    std::vector<PkCollection> collections_in(const std::string& folder_id) override;
    std::vector<PkCollection> fetch_albums(std::span<const std::string> ids) override;
    std::vector<std::string> album_members(const std::string& album_id) override;
    std::int64_t request_image(const std::string& asset_id, std::uint32_t side, const PkImageOptions& opts,
                               bool caching_manager, PkImageHandler handler) override;
    void cancel_image_request(std::int64_t request_id) override;
    void request_image_data(const std::string& asset_id,
                            const std::function<void(const std::vector<std::uint8_t>*)>& handler) override;
    std::vector<int> resource_types(const std::string& asset_id) override;
    void start_caching(std::span<const std::string> asset_ids, std::uint32_t side,
                       const PkImageOptions& opts) override;
    void stop_caching(std::span<const std::string> asset_ids, std::uint32_t side,
                      const PkImageOptions& opts) override;
    bool perform_changes(const PkChangeBlock& block) override;

    // The keywords of a media item: false when the library has no such item.
    std::optional<std::vector<std::string>> keywords_of(const std::string& item_id) const;
    bool set_keywords(const std::string& item_id, std::vector<std::string> keywords);
    // Shows an item in Photos (recorded in the state): false when unknown.
    bool spotlight(const std::string& item_id);
    std::vector<std::string> revealed() const;
    // Whether the next script run is to fail (counting it down).
    bool take_script_failure();

    // Scripting and observation, for tests in the same process.
    // The next `n` change blocks are refused.
    void fail_changes(int n);
    void fail_scripts(int n);
    std::filesystem::path state_path() const { return state_path_; }
    // The state as written to the state file.
    nlohmann::json state() const;
    std::uint64_t change_blocks() const;
    void set_status(int status);
    void set_fetch_delay(std::chrono::milliseconds delay);
    // While held, identifier fetches wait until `release`.
    void hold();
    void release();
    void release_hangs();
    struct Counters {
        std::uint64_t fetch_assets = 0;   // identifier fetches
        std::uint64_t image_requests = 0;
        std::uint64_t prompts = 0;
        std::vector<std::int64_t> cancelled;
        std::vector<std::string> cached;    // started caching, in order
        std::vector<std::string> uncached;  // stopped caching
        std::vector<PkImageOptions> options;  // of every image request
    };
    Counters counters() const;

    // The pixels the asset renders at a long side (aspect fit of its whole
    // picture, never enlarged), as 8-bit RGBA: what a request delivers.
    struct Pixels {
        std::vector<std::uint8_t> rgba;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    std::optional<Pixels> pixels_at(const std::string& asset_id, std::uint32_t long_side) const;

    struct Asset;
    struct Node;

private:
    ManifestPhotoKit() = default;
    const Asset* find(const std::string& id) const;
    const Node* find_node(const std::vector<Node>& nodes, const std::string& id) const;
    void wait_if_held();

    // Writes the state file; the caller holds tree_mu_.
    bool save_state_locked(const std::vector<Node>& roots, const std::map<std::string, std::vector<std::string>>& kw,
                           const std::vector<std::string>& revealed) const;
    nlohmann::json state_locked(const std::vector<Node>& roots, const std::map<std::string, std::vector<std::string>>& kw,
                                const std::vector<std::string>& revealed) const;

    std::filesystem::path dir_;
    std::filesystem::path state_path_;
    std::vector<std::shared_ptr<Asset>> assets_;
    // The collection tree, keywords and reveals change: behind tree_mu_.
    mutable std::mutex tree_mu_;
    std::vector<Node> roots_;
    std::map<std::string, std::vector<std::string>> keywords_;
    std::vector<std::string> revealed_;
    int changes_fail_ = 0;
    int scripts_fail_ = 0;
    std::uint64_t change_blocks_ = 0;
    std::uint64_t next_collection_ = 1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int status_ = kAuthAuthorized;
    int prompt_answer_ = kAuthAuthorized;
    std::chrono::milliseconds fetch_delay_{0};
    bool held_ = false;
    bool hangs_released_ = false;
    std::int64_t next_request_ = 1;
    Counters counters_;
    // The last rendering's TIFF, by asset and size: a stand-in asked the same
    // picture again answers at once, so a measure of the helper's road does
    // not time the stand-in's own drawing and encoding.
    struct RenderedTiff {
        std::string asset;
        std::uint32_t long_side = 0;
        std::uint32_t width = 0, height = 0;
        std::shared_ptr<const std::vector<std::uint8_t>> tiff;
    };
    mutable std::optional<RenderedTiff> last_tiff_;
    std::vector<std::jthread> async_;
};

// The library of this process: the manifest stand-in when
// QUILLO_PHOTOS_STANDIN names one (an unreadable manifest is reported on
// standard error and gives the unavailable library), else the unavailable one.
std::shared_ptr<PhotoKit> make_photokit();

// The TIFF bytes of 8-bit RGBA pixels (uncompressed, unassociated alpha),
// as an image's TIFF representation carries them.
std::vector<std::uint8_t> rgba_to_tiff(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace quillo_tauri::platform
