/*
 * Turns what the Photos library answers into the program's own types: asset records with checked
 * positions, an album tree without empty branches, and decoded RGBA frames. Render, image-data and
 * measured requests take the one render_lock, which is not recursive, so a method that takes it
 * must not be called by code already holding it. Handlers passed to the framework either fill
 * locals of the calling method, or write to shared state when they may outlive the call. An
 * outcome without pixels is kept apart where possible: a picture that is only in the cloud is a
 * value, a failed decode is an error.
 */
#include "app/photos/apple_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/decode/image_source.h"
#include "core/photos/iso_time.h"
#include "core/support/applog.h"
#include "core/support/config.h"

namespace quillo_tauri::server::apple_photos {

namespace {

using platform::PkImage;
using platform::PkImageOptions;
using platform::PkInfo;
using quillo_core::fail;

// Past this depth a folder is listed without its children (and so pruned).
constexpr int kMaxFolderDepth = 5;

// Gives back the position only when it is usable. The limits themselves pass, so latitude 90 or
// longitude -180 is kept, and a point such as (0, 12.5) is kept too; just the exact pair (0, 0)
// counts as no position.
std::optional<std::pair<double, double>> kept_location(const std::optional<std::pair<double, double>>& loc) {
    if (!loc) return std::nullopt;
    const auto [lat, lon] = *loc;
    // The finite test has to be there beside the range test: a NaN compares false with 90 and 180
    // and would otherwise pass as in range.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0) return {};
    if (lat == 0.0 && lon == 0.0) return std::nullopt;
    return loc;
}

AppleAsset to_apple_asset(const platform::PkAsset& a) {
    AppleAsset out;
    out.local_id = a.local_id;
    // An asset without a date leaves both fields at 0. With one, the whole seconds and the exact
    // value come from the same date, so they agree.
    if (a.created) {
        out.created = quillo_core::apple_photos::saturating_seconds(*a.created);
        out.created_exact = *a.created;
    }
    if (a.modified) out.modified = quillo_core::apple_photos::saturating_seconds(*a.modified);
    out.width = a.pixel_width;
    out.height = a.pixel_height;
    if (auto loc = kept_location(a.location)) {
        out.lat = loc->first;
        out.lon = loc->second;
    }
    return out;
}

// Keeps a folder only when some child survives, an album only when it
// holds something; a folder's count becomes its kept children's sum.
std::vector<AlbumNode> prune_empty(std::vector<AlbumNode> nodes) {
    std::vector<AlbumNode> out;
    for (auto& n : nodes) {
        if (n.is_folder) {
            // Children are pruned before their folder is judged, so emptiness climbs upwards: a
            // folder holding nothing but empty folders goes as well. Take a folder with albums of
            // 3, 0 and 4 photos: the second is dropped and the folder stays with a count of 7.
            n.children = prune_empty(std::move(n.children));
            if (n.children.empty()) continue;
            // The count arrives already summed by collect_nodes; without this reset the loop would
            // add the children a second time, giving 14 instead of 7.
            n.count = 0;
            for (const auto& c : n.children) n.count += c.count;
        } else if (n.count <= 0) {
            continue;
        }
        out.push_back(std::move(n));
    }
    return out;
}

// Drops the fraction, so 1024.9 gives 1024. The negated test sends NaN to 0 along with zero and
// negative values, and the upper bound is checked before the cast because converting a double
// outside the target's range is undefined behaviour.
std::uint32_t truncated_side(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the output
// order. A request that got no answer in time shows as ms = -1.
nlohmann::ordered_json ProbeResult::to_json() const {
    nlohmann::ordered_json j;
    j["label"] = label;
    j["ms"] = ms;
    j["w"] = w;
    j["h"] = h;
    j["degraded"] = degraded;
    j["in_cloud"] = in_cloud;
    j["calls"] = calls;
    return j;
}

// The file part is best effort: with no log folder, or when the open fails, the message still
// reaches standard error. The file is opened anew for each message, and O_APPEND puts the line at
// the current end even when several threads log.
void dbg_log(std::string_view msg) {
    if (auto dir = quillo_core::config::log_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        const auto path = *dir / "quillo-apple-debug.log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::time_t now = std::time(nullptr);
            const std::string line = fmt::format("[{}] {}\n", now > 0 ? now : 0, msg);
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    quillo_core::applog::write_stderr(fmt::format("[apple-auth] {}\n", msg));
}

std::optional<RgbaImage> nsimage_to_rgba(const PkImage& image) {
    if (!image.tiff || image.tiff->empty()) return std::nullopt;
    // The rendering itself, at its own size: no embedded preview to look
    // for, no fitting to the analysis size, no orientation to apply.
    auto frame = quillo_core::image_source::decode_content_full(*image.tiff);
    if (!frame) return std::nullopt;
    return RgbaImage{std::move(frame->rgba), frame->width, frame->height};
}

// ---- access

int PhotoKitAccess::authorization_status() { return kit_->authorization_status(); }

// Blocks the calling thread while the prompt is open, but only when the status is still
// undetermined. Running out of time gives false, the same as a refusal.
bool PhotoKitAccess::authorize(std::uint64_t timeout_s) {
    const int status = authorization_status();
    if (is_granted(status)) return true;
    if (status != platform::kAuthNotDetermined) return false;
    // Shared with the handler by value, since the user may answer after this method has given up
    // and returned.
    auto answer = std::make_shared<Channel<int>>(1);
    kit_->request_authorization([answer](int s) { answer->try_send(s); });
    // The cap keeps the wait from overflowing when it is converted to nanoseconds: 2^30 seconds is
    // about 1.07e18 ns, below the signed 64-bit limit of about 9.2e18.
    const auto wait = std::chrono::seconds(std::min<std::uint64_t>(timeout_s, 1u << 30));
    auto got = answer->recv_for(wait);
    // A status arriving after the wait is dropped.
    answer->close();
    return got && is_granted(*got);
}

// The handler uses try_send, so it does not block when the receiver has closed the channel or its
// queue is full. A null reply is allowed: the status is then just logged.
void PhotoKitAccess::begin_authorization(std::shared_ptr<Channel<bool>> reply) {
    dbg_log("begin_authorization: on main thread, about to call requestAuthorizationForAccessLevel");
    kit_->request_authorization([reply](int s) {
        dbg_log(fmt::format("begin_authorization: HANDLER fired new_status={}", s));
        if (reply) reply->try_send(is_granted(s));
    });
    dbg_log("begin_authorization: requestAuthorization dispatched, returning");
}

std::vector<AppleAsset> PhotoKitAccess::enumerate_assets() {
    const auto fetched = kit_->fetch_images();
    std::vector<AppleAsset> out;
    out.reserve(fetched.size());
    for (const auto& a : fetched) out.push_back(to_apple_asset(a));
    return out;
}

std::uint64_t PhotoKitAccess::image_asset_count() { return kit_->fetch_images().size(); }

// An empty optional means "cannot tell" and 0 means "none of them is left"; callers must keep the
// two apart, or missing access would look like a library whose photos are all gone.
std::optional<std::uint64_t> PhotoKitAccess::count_present(std::span<const std::string> ids) {
    if (ids.empty()) return std::nullopt;
    if (!is_granted(authorization_status())) return std::nullopt;
    return kit_->fetch_assets(ids).size();
}

std::optional<platform::PkAsset> PhotoKitAccess::fetch_asset(const std::string& id) {
    auto found = kit_->fetch_assets(std::span<const std::string>(&id, 1));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<AlbumNode> PhotoKitAccess::collect_nodes(const std::vector<platform::PkCollection>& collections,
                                                     int depth) {
    std::vector<AlbumNode> out;
    for (const auto& c : collections) {
        AlbumNode n;
        n.id = c.local_id;
        n.title = c.title && !c.title->empty() ? *c.title : "Untitled";
        n.is_folder = c.is_folder;
        if (c.is_folder) {
            // The top level is depth 0, so a folder at depth 5 is still opened while one at depth
            // 6 keeps no children and a count of 0. The limit also bounds the recursion.
            if (depth <= kMaxFolderDepth) {
                n.children = collect_nodes(kit_->collections_in(c.local_id), depth + 1);
                for (const auto& ch : n.children) n.count += ch.count;
            }
        } else {
            n.count = static_cast<std::int64_t>(kit_->album_members(c.local_id).size());
        }
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<AlbumNode> PhotoKitAccess::enumerate_album_tree() {
    return prune_empty(collect_nodes(kit_->top_level_collections(), 0));
}

// The album is looked up first, so an unknown identifier gives an empty list, just as an album
// without photos does.
std::vector<std::string> PhotoKitAccess::album_asset_ids(const std::string& album_id) {
    auto albums = kit_->fetch_albums(std::span<const std::string>(&album_id, 1));
    if (albums.empty()) return {};
    return kit_->album_members(albums.front().local_id);
}

// Has three outcomes: a Frame when an image came and decoded, Unavailable when no image came and
// the framework reported it in the cloud, and an error for the rest. A degraded image is still
// returned as a Frame, with a line on standard error.
quillo_core::Result<Rendered> PhotoKitAccess::render_rgba(const std::string& id, std::uint32_t side, bool analyse) {
    std::optional<PkImage> kept;
    bool in_cloud = false, degraded = false;
    {
        // Only the request to the framework is serialised. The delivered
        // image holds its own bytes, so reading its pixels is the worker's
        // own work and overlaps the other workers' requests.
        std::lock_guard lock(render_lock);
        if (!fetch_asset(id)) return fail("apple: asset {} not found", id);
        PkImageOptions opts;
        opts.delivery = analyse ? 1 : 2;
        // The handler below writes to locals by reference, and they are read right after the
        // block, so it has to finish before request_image returns.
        opts.synchronous = true;
        opts.network = true;
        opts.resize = 2;
        // Should the handler run more than once, the flags describe the last call, while the image
        // kept is the last one that was not null.
        kit_->request_image(id, side, opts, false, [&](const PkImage* image, const PkInfo* info) {
            in_cloud = info && info->in_cloud;
            degraded = info && info->degraded;
            if (image) kept = *image;
        });
    }
    if (kept) {
        if (degraded)
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] apple render {}: DEGRADED rendition analysed (in_cloud={})\n", id, in_cloud));
        if (!kept->tiff) return fail("apple: TIFFRepresentation failed for {}", id);
        if (kept->tiff->empty()) return fail("apple: empty TIFF for {}", id);
        if (auto frame = quillo_core::image_source::decode_content_full(*kept->tiff))
            return Rendered{Rendered::Frame{std::move(frame->rgba), frame->width, frame->height, in_cloud}};
        // Only the general road names what is wrong with the bytes.
        auto frame = quillo_core::image_source::decode_image_bytes(*kept->tiff, "render.tiff");
        if (!frame) return fail("apple: decode TIFF for {}: {}", id, frame.error().message());
        return Rendered{Rendered::Frame{std::move(frame->rgba), frame->width, frame->height, in_cloud}};
    }
    if (in_cloud) return Rendered{Rendered::Unavailable{true, degraded}};
    return fail("apple: no image rendered for {}", id);
}

// The caller must hold render_lock. Unlike render_rgba it keeps the network off, so it can serve
// only what is on this machine, and it decodes the pixels while the lock is still held.
quillo_core::Result<Rendered> PhotoKitAccess::render_at_locked(const std::string& id, std::uint32_t side) {
    if (!fetch_asset(id)) return fail("apple: asset {} not found", id);
    PkImageOptions opts;
    opts.delivery = 1;
    opts.synchronous = true;
    opts.network = false;
    opts.resize = 1;
    std::optional<PkImage> kept;
    kit_->request_image(id, side, opts, false, [&](const PkImage* image, const PkInfo*) {
        if (image) kept = *image;
    });
    // With network access off, no image means the picture is not here.
    if (!kept) return Rendered{Rendered::Unavailable{true, false}};
    auto px = nsimage_to_rgba(*kept);
    if (!px) return fail("apple: could not read pixels for {}", id);
    return Rendered{Rendered::Frame{std::move(px->rgba), px->width, px->height, false}};
}

quillo_core::Result<Rendered> PhotoKitAccess::render_at(const std::string& id, std::uint32_t side) {
    std::lock_guard lock(render_lock);
    return render_at_locked(id, side);
}

// Renders the first asset once per object and ignores the result. Threads arriving meanwhile wait
// in call_once until it ends. It takes render_lock through render_at, so it must be called without
// that lock; an empty library uses up the one run too.
void PhotoKitAccess::warm_up_photokit() {
    std::call_once(WARM, [&] {
        const auto assets = enumerate_assets();
        if (!assets.empty()) (void)render_at(assets.front().local_id, 800);
    });
}

// Tries the sides in the order given and returns the first that works, so the caller puts its
// preferred side first. The lock is taken separately for the probe and the render, letting other
// requests run in between.
std::optional<LocalRendition> PhotoKitAccess::render_local_first(const std::string& id,
                                                                std::span<const std::uint32_t> ladder) {
    warm_up_photokit();
    for (const std::uint32_t s : ladder) {
        // Filled by position, so it depends on the member order of RequestStrategy: high quality,
        // synchronous, fast resize, no network. These match render_at_locked, which lets the
        // probed size stand for what the render will give.
        RequestStrategy measure{"local-first", 1, true, 1, false, s, false, false};
        const ProbeResult p = probe_one(id, measure);
        // The longer side is what counts. For s = 800 the bound is 760: a probe of 760 x 500 goes
        // on to the render, one of 759 x 500 moves to the next side. No image leaves m at 0 and is
        // skipped as well.
        const std::uint32_t m = std::max(p.w, p.h);
        // The local copy must be nearly the size asked for (5% short at most).
        if (p.ms < 0 || m == 0 || s * 0.95 > m) continue;
        auto r = render_at(id, s);
        if (!r) continue;
        const Rendered::Frame* f = r->frame();
        // The size is tested again on the decoded frame, because the render is a second request
        // and may deliver something other than what the probe reported.
        if (!f || std::max(f->width, f->height) < s * 0.95) continue;
        return LocalRendition{f->rgba, f->width, f->height, s};
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> PhotoKitAccess::read_asset_original_bytes(const std::string& id) {
    std::lock_guard lock(render_lock);
    if (!fetch_asset(id)) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> kept;
    kit_->request_image_data(id, [&](const std::vector<std::uint8_t>* data) {
        if (data) kept = *data;
    });
    // No data and zero-length data both become an empty optional, so a returned value holds at
    // least one byte.
    if (!kept || kept->empty()) return std::nullopt;
    return kept;
}

// An asset counts as edited when adjustment data is among its resources. An unknown identifier
// gives false, and render_lock is not taken, so this does not wait for a running render.
bool PhotoKitAccess::is_edited(const std::string& id) {
    if (!fetch_asset(id)) return false;
    const auto types = kit_->resource_types(id);
    return std::find(types.begin(), types.end(), platform::kResourceAdjustmentData) != types.end();
}

ProbeResult PhotoKitAccess::probe_one(const std::string& id, const RequestStrategy& strategy) {
    std::lock_guard lock(render_lock);
    // The clock starts once the lock is held, so time spent queuing behind other renders is left
    // out, while the asset lookup is counted.
    const auto start = std::chrono::steady_clock::now();
    struct Answer {
        bool image = false;
        std::uint32_t w = 0, h = 0;
        bool in_cloud = false, degraded = false;
    };
    // Both outlive this call: an asynchronous handler may still run later.
    auto answers = std::make_shared<Channel<Answer>>(4);
    auto calls = std::make_shared<std::atomic<std::uint32_t>>(0);

    // Stays 0 when the asset is unknown and no request was made; the cancel step at the end relies
    // on that.
    std::int64_t request = 0;
    if (fetch_asset(id)) {
        PkImageOptions opts;
        opts.delivery = strategy.delivery;
        opts.synchronous = strategy.synchronous;
        opts.network = strategy.network;
        opts.resize = strategy.resize;
        request = kit_->request_image(id, strategy.side, opts, strategy.caching_manager,
                                      [answers, calls](const PkImage* image, const PkInfo* info) {
                                          // Counted before the send, so calls whose answer is
                                          // dropped by a full channel still show in the total.
                                          calls->fetch_add(1);
                                          Answer a;
                                          if (info) {
                                              a.degraded = info->degraded;
                                              a.in_cloud = info->in_cloud;
                                          }
                                          if (image) {
                                              a.image = true;
                                              a.w = truncated_side(image->width);
                                              a.h = truncated_side(image->height);
                                          }
                                          answers->try_send(a);
                                      });
    }
    const auto wait = strategy.network ? network_wait : local_wait;
    // Just the first answer is measured, even if a better image follows it. The render lock stays
    // held during this wait.
    auto first = answers->recv_for(wait);
    answers->close();

    ProbeResult out;
    out.label = strategy.label;
    if (first) {
        out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (first->image) {
            out.w = first->w;
            out.h = first->h;
        }
        out.degraded = first->degraded;
        out.in_cloud = first->in_cloud;
    }
    // A snapshot: handler calls arriving after this point are not in the result.
    out.calls = calls->load();
    if (strategy.cancel && request != 0) kit_->cancel_image_request(request);
    return out;
}

// ---- caching manager

PkImageOptions AppleImageCache::opts() {
    // Shared by prefetch and release, because PhotoKit matches a stop to its start by the same
    // assets, target size and options. Changing them for one side alone would leave images cached.
    PkImageOptions o;
    o.delivery = 1;
    o.network = true;
    o.resize = 1;
    return o;
}

std::vector<std::string> AppleImageCache::assets(std::span<const std::string> ids) const {
    if (ids.empty()) return {};
    std::vector<std::string> out;
    for (const auto& a : access_->kit().fetch_assets(ids)) out.push_back(a.local_id);
    return out;
}

void AppleImageCache::prefetch(std::span<const std::string> ids) const {
    const auto found = assets(ids);
    // With nothing found, the caching manager is not called at all.
    if (found.empty()) return;
    access_->kit().start_caching(found, target_, opts());
}

void AppleImageCache::release(std::span<const std::string> ids) const {
    const auto found = assets(ids);
    if (found.empty()) return;
    access_->kit().stop_caching(found, target_, opts());
}

}  // namespace quillo_tauri::server::apple_photos
