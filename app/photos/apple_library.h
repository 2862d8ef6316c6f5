// Reading the Photos library: access, the image assets and the album tree,
// renders to RGBA at a requested size, image data, the edited flag, the
// caching manager kept ahead of a scan, measured requests, and the Photos
// debug log.
//
// One `PhotoKitAccess` per process holds the library and the render lock:
// every render, image data request and measured request of the process
// asks the framework under that lock, one at a time (reading the pixels of
// a delivered image is done after it is let go).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/photokit.h"
#include "core/support/error.h"

namespace quillo_tauri::server::apple_photos {

// A bounded channel: sends never wait (a full or closed channel drops the
// value), the receiver waits with a time limit.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    bool try_send(T value) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }
    // The receiver is gone: later sends are dropped.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool closed_ = false;
};

struct AppleAsset {
    std::string local_id;
    std::int64_t created = 0;      // whole seconds, 0 without a date
    double created_exact = 0.0;
    std::int64_t modified = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::optional<double> lat;     // both or neither
    std::optional<double> lon;
};

struct Rendered {
    struct Frame {
        std::vector<std::uint8_t> rgba;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool in_cloud = false;
    };
    struct Unavailable {
        bool in_cloud = false;
        bool degraded = false;
    };
    std::variant<Frame, Unavailable> value;

    const Frame* frame() const { return std::get_if<Frame>(&value); }
    const Unavailable* unavailable() const { return std::get_if<Unavailable>(&value); }
};

struct AlbumNode {
    std::string id;
    std::string title;
    std::vector<AlbumNode> children;
    std::int64_t count = 0;
    bool is_folder = false;
};

// A local-first rendition: pixels, their size and the side that served them.
struct LocalRendition {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t side = 0;
};

// The outcome of one measured request, serialised with its members in
// this order.
struct ProbeResult {
    std::string label;
    double ms = -1.0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool degraded = false;
    bool in_cloud = false;
    std::uint32_t calls = 0;

    nlohmann::ordered_json to_json() const;
};

// How a measured request asks for its image.
struct RequestStrategy {
    std::string label;
    int delivery = 0;       // 0 opportunistic, 1 high quality, 2 fast
    bool synchronous = false;
    int resize = 0;         // 0 none, 1 fast, 2 exact
    bool network = false;
    std::uint32_t side = 800;
    bool cancel = false;    // cancel the request after the wait
    bool caching_manager = false;
};

// Access granted for reading and writing: authorized or limited.
inline bool is_granted(int status) { return status == platform::kAuthAuthorized || status == platform::kAuthLimited; }

class PhotoKitAccess;

// The caching manager kept ahead of a scan.
class AppleImageCache {
public:
    AppleImageCache(std::shared_ptr<PhotoKitAccess> access, std::uint32_t target)
        : access_(std::move(access)), target_(target) {}
    void prefetch(std::span<const std::string> ids) const;
    void release(std::span<const std::string> ids) const;
    static platform::PkImageOptions opts();
    // The identifiers the library knows, in its order; empty for none.
    std::vector<std::string> assets(std::span<const std::string> ids) const;
    std::uint32_t target() const { return target_; }

private:
    std::shared_ptr<PhotoKitAccess> access_;
    std::uint32_t target_;
};

class PhotoKitAccess {
public:
    explicit PhotoKitAccess(std::shared_ptr<platform::PhotoKit> kit) : kit_(std::move(kit)) {}

    platform::PhotoKit& kit() const { return *kit_; }
    const std::shared_ptr<platform::PhotoKit>& kit_handle() const { return kit_; }

    int authorization_status();
    // Granted at once for 3 or 4, refused at once for another non-zero
    // status; status 0 asks and waits at most `timeout_s` for the answer.
    bool authorize(std::uint64_t timeout_s);
    // Asks (the access prompt) and returns at once; the answer comes on
    // `reply` as granted or not. Runs on the main thread.
    void begin_authorization(std::shared_ptr<Channel<bool>> reply);

    std::vector<AppleAsset> enumerate_assets();
    std::uint64_t image_asset_count();
    // How many of `ids` the library still knows; none for an empty list or
    // without access (never prompting).
    std::optional<std::uint64_t> count_present(std::span<const std::string> ids);
    std::optional<platform::PkAsset> fetch_asset(const std::string& id);
    std::vector<AlbumNode> enumerate_album_tree();
    std::vector<std::string> album_asset_ids(const std::string& album_id);

    quillo_core::Result<Rendered> render_rgba(const std::string& id, std::uint32_t side, bool analyse);
    quillo_core::Result<Rendered> render_at(const std::string& id, std::uint32_t side);
    std::optional<LocalRendition> render_local_first(const std::string& id, std::span<const std::uint32_t> ladder);
    void warm_up_photokit();
    std::optional<std::vector<std::uint8_t>> read_asset_original_bytes(const std::string& id);
    bool is_edited(const std::string& id);

    // One request with a strategy, measured; never fails.
    ProbeResult probe_one(const std::string& id, const RequestStrategy& strategy);

    // Serialises every image request of the process.
    std::mutex render_lock;
    // The one-time warm-up.
    std::once_flag WARM;
    // The measured request's waits for the first answer (tests shorten them).
    std::chrono::milliseconds local_wait{std::chrono::seconds(20)};
    std::chrono::milliseconds network_wait{std::chrono::seconds(200)};

private:
    std::vector<AlbumNode> collect_nodes(const std::vector<platform::PkCollection>& collections, int depth);
    quillo_core::Result<Rendered> render_at_locked(const std::string& id, std::uint32_t side);

    std::shared_ptr<platform::PhotoKit> kit_;
};

// The RGBA pixels of a delivered image, through its TIFF representation;
// none when it has none or the TIFF cannot be read.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::optional<RgbaImage> nsimage_to_rgba(const platform::PkImage& image);

// Appends "[secs] msg" to the Photos debug log in the log folder and echoes
// "[apple-auth] msg" on standard error; never fails.
void dbg_log(std::string_view msg);

}  // namespace quillo_tauri::server::apple_photos
